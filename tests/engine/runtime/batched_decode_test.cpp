// The batched greedy decoder on real step graphs: a transition table looked up by each
// utterance's token, so the next token is known for every step.
#include <vector>

#include <gtest/gtest.h>

#include "ggml-alloc.h"
#include "runtime/backends.h"
#include "runtime/threads.h"
#include "runtime/threads.h"
#include "tests/engine/support/log_capture.h"
#include "tests/engine/support/toy_family.h"

namespace engine_runtime_batched_decode_test {
namespace {

// Runs the batched greedy decoder on a table of next tokens instead of a network. The fixture
// keeps the table in a backend buffer, and its builder makes a graph that looks up the row of each
// utterance's token and takes the largest entry. A test sets the transitions, calls decode and
// compares outputs, step count and truncation flags with a sequence worked out by hand. The graph
// has no cache, so the window size it is given is only recorded, which shows when the decoder
// rebuilds.
constexpr int kVocab = 4;
constexpr int32_t kEot = 3;

class BatchedDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu_ = transcribe::init_cpu_backend();
    // Room for the metadata of one tensor only. The last field stops the context from allocating
    // data, which comes from the backend buffer two steps later.
    ggml_init_params p{ggml_tensor_overhead(), nullptr, true};
    weights_ctx_ = ggml_init(p);
    table_ = ggml_new_tensor_2d(weights_ctx_, GGML_TYPE_F32, kVocab, kVocab);
    weights_ = ggml_backend_alloc_ctx_tensors(weights_ctx_, cpu_);
    sched_ = ggml_backend_sched_new(&cpu_, nullptr, 1, 64, false, false);
  }
  void TearDown() override {
    // Null when no graph was ever built. The backend is freed last because the scheduler and the
    // weights buffer were created on it.
    if (graph_ctx_ != nullptr) ggml_free(graph_ctx_);
    ggml_backend_sched_free(sched_);
    ggml_backend_buffer_free(weights_);
    ggml_free(weights_ctx_);
    ggml_backend_free(cpu_);
  }
  // next[t] is the token that follows t.
  void set_transitions(const std::vector<int>& next) {
    std::vector<float> logits(kVocab * kVocab, 0.0f);
    // Row t holds a single 1 in the column of its successor, so the largest entry is unique. With
    // 2 following 1, the 1 goes to index 1 * 4 + 2 = 6.
    for (int t = 0; t < kVocab; ++t) logits[static_cast<size_t>(t * kVocab + next[static_cast<size_t>(t)])] = 1.0f;
    ggml_backend_tensor_set(table_, logits.data(), 0, logits.size() * sizeof(float));
  }
  transcribe::StepBuilder builder(int n) {
    return [this, n](int n_kv, transcribe::EncDecStepIO& io) {
      windows_.push_back(n_kv);
      // Each rebuild frees the previous graph, so tensors from an earlier build must not be used
      // after this point. The last one is left to TearDown.
      if (graph_ctx_ != nullptr) ggml_free(graph_ctx_);
      ggml_init_params p{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
      graph_ctx_ = ggml_init(p);
      io.tokens = ggml_new_tensor_1d(graph_ctx_, GGML_TYPE_I32, n);
      ggml_set_input(io.tokens);
      // Selects one row of the table per utterance and reduces it to one token each, giving n next
      // tokens for n input tokens.
      io.next_tokens = ggml_argmax(graph_ctx_, ggml_get_rows(graph_ctx_, table_, io.tokens));
      ggml_set_output(io.next_tokens);
      io.graph = ggml_new_graph(graph_ctx_);
      ggml_build_forward_expand(io.graph, io.next_tokens);
      return true;
    };
  }
  transcribe_status decode(int n, std::vector<bool> active, int max_new, int window, int capacity) {
    // The prompt ends in 1, so the first generated token is whatever follows 1; what follows 0 is
    // computed during the prompt but not used.
    const int32_t prompt[] = {0, 1};
    return transcribe::batched_greedy_decode(session_, sched_, builder(n), prompt, 2, window, max_new, capacity, kEot, n,
                                             active, outputs_, &steps_, &truncated_);
  }

  ggml_backend_t cpu_ = nullptr;
  ggml_context* weights_ctx_ = nullptr;
  ggml_context* graph_ctx_ = nullptr;
  ggml_tensor* table_ = nullptr;
  ggml_backend_buffer_t weights_ = nullptr;
  ggml_backend_sched_t sched_ = nullptr;
  engine_test::ToySession session_;
  std::vector<int> windows_;
  std::vector<std::vector<int32_t>> outputs_;
  std::vector<bool> truncated_;
  int steps_ = 0;
};

// The end token is not stored in the output, and stopping on it does not count as truncation.
TEST_F(BatchedDecode, ImmediateEndGivesEmptyOutputs) {
  set_transitions({kEot, kEot, kEot, kEot});
  ASSERT_EQ(decode(2, {true, true}, 10, 8, 16), 0);
  EXPECT_EQ(steps_, 2);  // the prompt's steps only
  EXPECT_TRUE(outputs_[0].empty());
  EXPECT_TRUE(outputs_[1].empty());
  EXPECT_EQ(truncated_, (std::vector<bool>{false, false}));
}

TEST_F(BatchedDecode, GeneratesUntilTheEndToken) {
  // Two prompt steps yield 2, and a third step feeds the 2 and yields the end, hence three steps.
  // The inactive middle utterance keeps its place with an empty output.
  set_transitions({1, 2, kEot, kEot});  // after the prompt's 1: 2, then the end
  ASSERT_EQ(decode(3, {true, false, true}, 10, 8, 16), 0);
  EXPECT_EQ(outputs_[0], (std::vector<int32_t>{2}));
  EXPECT_TRUE(outputs_[1].empty());
  EXPECT_EQ(outputs_[2], (std::vector<int32_t>{2}));
  EXPECT_EQ(steps_, 3);
  EXPECT_EQ(truncated_, (std::vector<bool>{false, false, false}));
}

TEST_F(BatchedDecode, BudgetOfOneTokenFlagsTruncation) {
  set_transitions({1, 2, 0, kEot});
  ASSERT_EQ(decode(2, {true, false}, 1, 8, 16), 0);
  EXPECT_EQ(outputs_[0], (std::vector<int32_t>{2}));
  // Only the active utterance is flagged; the inactive one was never cut short.
  EXPECT_EQ(truncated_, (std::vector<bool>{true, false}));
  ASSERT_EQ(decode(1, {true}, 4, 8, 16), 0);
  EXPECT_EQ(outputs_[0], (std::vector<int32_t>{2, 0, 1, 2}));  // at most the budget
}

TEST_F(BatchedDecode, WindowGrowsByDoublingUpToTheCapacity) {
  set_transitions({1, 2, 0, kEot});
  ASSERT_EQ(decode(1, {true}, 1000, 64, 448), 0);
  // Doubling 256 would give 512, which is cut to the capacity of 448. The budget of 1000 is not
  // reached, so the full cache ends the run and marks it as truncated.
  EXPECT_EQ(windows_, (std::vector<int>{64, 128, 256, 448}));
  EXPECT_EQ(steps_, 448);  // generation stops when the cache is full
  EXPECT_TRUE(truncated_[0]);
}

TEST_F(BatchedDecode, AbortAndFailedBuilds) {
  set_transitions({1, 2, 0, kEot});
  static int polls = 0;
  polls = 0;
  // Polls one to three let decoding go on, and the fourth stops it.
  session_.abort_callback = [](void*) { return ++polls > 3 ? 1 : 0; };
  EXPECT_EQ(decode(1, {true}, 10, 8, 16), 13);
  EXPECT_TRUE(session_.aborted);
  // Cleared so that the calls below fail through their builders and not through the abort.
  session_.abort_callback = nullptr;

  const int32_t prompt[] = {0};
  // Fails on the very first build. The step count and the truncation flags are passed as null
  // here, which the decoder allows.
  auto failing = [](int, transcribe::EncDecStepIO&) { return false; };
  EXPECT_EQ(transcribe::batched_greedy_decode(session_, sched_, failing, prompt, 1, 8, 4, 16, kEot, 1, {true}, outputs_,
                                              nullptr, nullptr),
            TRANSCRIBE_STATUS_OUT_OF_MEMORY);
  engine_test::LogCapture capture;
  int builds = 0;
  // The first build succeeds with a window of 2. The third step no longer fits, and the rebuild
  // for a larger window fails, so this covers an error in the middle of decoding.
  auto first_only = [&](int n_kv, transcribe::EncDecStepIO& io) { return ++builds == 1 && builder(1)(n_kv, io); };
  EXPECT_EQ(transcribe::batched_greedy_decode(session_, sched_, first_only, prompt, 1, 2, 10, 16, kEot, 1, {true},
                                              outputs_, nullptr, nullptr),
            7);
  EXPECT_TRUE(capture.has(TRANSCRIBE_LOG_ERROR, "batched decode: step graph allocation failed — out of memory."));
}

}  // namespace
}  // namespace engine_runtime_batched_decode_test

// The decoder-only language-model blocks: the cache and its sizing rule, the prefill masks and chunk
// length, gate/up packing, the five layer forms on real ggml graphs (a prompt taken whole, in
// chunks or token by token, alone or batched, must give the same states) and batched generation
// on a step graph whose next token is known.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "blocks/causal_lm.h"
#include "ggml-alloc.h"
#include "runtime/backends.h"
#include "tests/engine/support/log_capture.h"
#include "tests/engine/support/reference_models.h"
#include "tests/engine/support/toy_family.h"

namespace engine_blocks_causal_lm_test {
namespace {

namespace lm = transcribe::causal_lm;

// The small helpers are checked by exact value and exact log line, while the layer forms are
// checked against each other: with weights drawn from a fixed seed, a whole-prompt prefill
// supplies the states that chunks, steps and batches must reproduce. Those runs depend on order: a
// cache is initialised first, earlier positions are written before later ones read them, and
// inputs are uploaded once the scheduler has given the graph memory. The generation tests replace
// the model by a lookup table, so tokens, step counts and stop reasons can be worked out by hand.
TEST(CausalLm, CacheSizeRule) {
  // The expected sizes fit doubling from 1024 until the need is covered, then a cap at the
  // maximum: 4097 does not fit 4096 and gets 8192, 9000 would get 16384 but is cut to 10000, and
  // 700 is cut from 1024 to 800. A maximum of zero or below gives 0.
  const struct {
    int needed, maximum, want;
  } cases[] = {{1, 65536, 1024},    {1024, 65536, 1024}, {1025, 65536, 2048}, {4096, 65536, 4096},
               {4097, 65536, 8192}, {9000, 10000, 10000}, {700, 800, 800},   {5, 0, 0},
               {5000, -3, 0}};
  for (const auto& c : cases) EXPECT_EQ(lm::kv_ctx_size(c.needed, c.maximum), c.want) << c.needed << " " << c.maximum;
}

TEST(CausalLm, PrefillMaskOpensEachRowUpToItsPosition) {
  const float inf = INFINITY;
  std::vector<ggml_fp16_t> m(16);
  // With three positions already cached, row 0 opens columns 0 to 3 and row 1 columns 0 to 4. A
  // closed cell is minus infinity because the mask is added to the scores before the softmax,
  // which then gives that cell no weight.
  ASSERT_TRUE(lm::prefill_mask(m.data(), 8, 2, 3));
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 8; ++j) {
      EXPECT_EQ(ggml_fp16_to_fp32(m[static_cast<size_t>(i * 8 + j)]), j <= 3 + i ? 0.0f : -inf) << i << "," << j;
    }
  }
  // Six past positions and two rows fill the eight columns exactly, so the last row is open
  // throughout. One more past position makes 7 + 2 = 9, which is the first refused case below.
  ASSERT_TRUE(lm::prefill_mask(m.data(), 8, 2, 6));
  for (int j = 0; j < 8; ++j) EXPECT_EQ(ggml_fp16_to_fp32(m[static_cast<size_t>(8 + j)]), 0.0f);

  engine_test::LogCapture log;
  const struct {
    ggml_fp16_t* buffer;
    int max_n_kv, t, n_past;
    const char* message;
  } bad[] = {{m.data(), 8, 2, 7, "causal_lm prefill mask: bad geometry (max_n_kv=8 T_chunk=2 n_past=7)"},
             {nullptr, 8, 2, 0, "causal_lm prefill mask: bad geometry (max_n_kv=8 T_chunk=2 n_past=0)"},
             {m.data(), 0, 2, 0, "causal_lm prefill mask: bad geometry (max_n_kv=0 T_chunk=2 n_past=0)"},
             {m.data(), 8, 0, 0, "causal_lm prefill mask: bad geometry (max_n_kv=8 T_chunk=0 n_past=0)"},
             {m.data(), 8, 2, -1, "causal_lm prefill mask: bad geometry (max_n_kv=8 T_chunk=2 n_past=-1)"}};
  // Each refusal reports the three numbers but not the buffer, so the null-buffer row is
  // recognisable only by numbers that would otherwise be accepted.
  for (const auto& c : bad) {
    EXPECT_FALSE(lm::prefill_mask(c.buffer, c.max_n_kv, c.t, c.n_past));
    EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, c.message)) << c.message;
  }
}

TEST(CausalLm, PrefillChunkFromTheEnvironment) {
  // An empty value counts as unset and takes the default silently. Digits are read up to the first
  // other character, so 512abc means 512; a value with no number in front, or one outside 1 to
  // 32768, falls back to 2048 with a warning. Both ends of the range are accepted.
  const struct {
    const char* value;
    int want;
    bool warns;
  } cases[] = {{nullptr, 2048, false}, {"", 2048, false},     {"512", 512, false},   {"512abc", 512, false},
               {"1", 1, false},        {"32768", 32768, false}, {"0", 2048, true},   {"40000", 2048, true},
               {"word", 2048, true},   {"-5", 2048, true}};
  for (const auto& c : cases) {
    // A new capture for each case keeps the warning of one value from spoiling the check for
    // silence on another.
    engine_test::LogCapture log;
    if (c.value == nullptr) {
      unsetenv("TRANSCRIBE_PREFILL_CHUNK");
    } else {
      setenv("TRANSCRIBE_PREFILL_CHUNK", c.value, 1);
    }
    EXPECT_EQ(lm::prefill_chunk(), c.want) << (c.value ? c.value : "unset");
    if (c.warns) {
      // The row with a null value has warns set to false, so the string is built from a real
      // pointer here.
      const std::string line = std::string("TRANSCRIBE_PREFILL_CHUNK=") + c.value +
                               " out of range (1..32768) \xE2\x80\x94 using 2048";
      EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_WARN, line)) << line;
    } else {
      EXPECT_TRUE(log.lines().empty()) << (c.value ? c.value : "unset");
    }
  }
  // The environment belongs to the whole process, so the variable is removed for tests that run
  // after this one.
  unsetenv("TRANSCRIBE_PREFILL_CHUNK");
}

TEST(CausalLm, CacheLayoutTypesAndNames) {
  ggml_backend_t cpu = transcribe::init_cpu_backend();
  ASSERT_NE(cpu, nullptr);
  engine_test::LogCapture log;
  lm::KvCache c;
  // The numbers are 16 positions, 2 key/value heads, 4 values per head, 3 layers and the raw type
  // code. The code is refused before anything is allocated, which is why the buffer must still be
  // null.
  EXPECT_FALSE(lm::kv_init(c, cpu, 16, 2, 4, 3, 2));
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "causal_lm kv_init: unsupported kv_type=2"));
  EXPECT_EQ(c.buffer, nullptr);
  EXPECT_FALSE(lm::kv_init_batched(c, cpu, 16, 2, 4, 3, 2, -1));
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "causal_lm kv_init_batched: unsupported kv_type=-1"));

  // Session settings are not raw type codes: the raw 2 was refused above, yet a session value of 2
  // is accepted further down. They have to pass through kv_type_for_session, which maps 1 to F32
  // and both 0 and 2 to F16.
  ASSERT_TRUE(lm::kv_init(c, cpu, 16, 2, 4, 3, lm::kv_type_for_session(1)));
  EXPECT_EQ(c.k->type, GGML_TYPE_F32);
  EXPECT_EQ(ggml_nelements(c.k), 16 * 2 * 4 * 3);
  EXPECT_STREQ(ggml_get_name(c.k), "kv_self_k");
  EXPECT_STREQ(ggml_get_name(c.v), "kv_self_v");
  EXPECT_EQ(c.n_batch, 1);
  // The vector starts as ones so that the zeros found after the read must have come from the cache
  // memory itself.
  std::vector<float> bytes(static_cast<size_t>(ggml_nelements(c.k)), 1.0f);
  ggml_backend_tensor_get(c.k, bytes.data(), 0, ggml_nbytes(c.k));
  for (float v : bytes) ASSERT_EQ(v, 0.0f);

  // The counters are made non-zero and the cache is initialised again without kv_free in between,
  // to show that initialising also rewinds the position and fill counts.
  c.n_past = c.n_filled = 7;
  ASSERT_TRUE(lm::kv_init_batched(c, cpu, 16, 2, 4, 3, 3, lm::kv_type_for_session(0)));
  EXPECT_EQ(c.k->type, GGML_TYPE_F16);
  // A batch multiplies the element count by its size: 384 values for one sequence become 1152 for
  // three.
  EXPECT_EQ(ggml_nelements(c.v), 16 * 2 * 4 * 3 * 3);
  EXPECT_STREQ(ggml_get_name(c.k), "kv_self_k_batched");
  EXPECT_EQ(c.n_batch, 3);
  EXPECT_EQ(c.n_past + c.n_filled, 0);
  // A batch of one takes the plain tensor name, without the batched suffix.
  ASSERT_TRUE(lm::kv_init_batched(c, cpu, 16, 2, 4, 3, 1, lm::kv_type_for_session(2)));
  EXPECT_STREQ(ggml_get_name(c.k), "kv_self_k");
  EXPECT_EQ(c.k->type, GGML_TYPE_F16);
  // Freeing clears the tensor and buffer handles but leaves the geometry, so n_ctx still reads 16.
  // The second call checks that an already freed cache can be passed again. The backend goes last
  // because the cache buffers were allocated from it.
  lm::kv_free(c);
  EXPECT_EQ(c.k, nullptr);
  EXPECT_EQ(c.buffer, nullptr);
  EXPECT_EQ(c.n_ctx, 16);
  lm::kv_free(c);
  ggml_backend_free(cpu);
}

// Owns the tensor headers in the context and, separately, the backend buffer holding their data;
// the contexts are created without data memory, so freeing the context alone would not release the
// buffer. Either handle may be null if set-up stopped early. An instance is kept in one place and
// not copied, since its destructor frees what it points to.
struct Weights {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ~Weights() {
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
  }
};

TEST(CausalLm, PackGateUpJoinsTheTwoAndRefusesMixedTypes) {
  ggml_backend_t cpu = transcribe::init_cpu_backend();
  Weights w;
  ggml_init_params p{ggml_tensor_overhead() * 6, nullptr, true};
  w.ctx = ggml_init(p);
  ggml_tensor* gate = ggml_new_tensor_2d(w.ctx, GGML_TYPE_F32, 4, 3);
  ggml_tensor* up = ggml_new_tensor_2d(w.ctx, GGML_TYPE_F32, 4, 3);
  // Rows here are 32 wide because Q8_0 stores values in blocks of 32, and a row must be a whole
  // number of blocks.
  ggml_tensor* gate16 = ggml_new_tensor_2d(w.ctx, GGML_TYPE_F16, 32, 3);
  ggml_tensor* up8 = ggml_new_tensor_2d(w.ctx, GGML_TYPE_Q8_0, 32, 3);
  ggml_tensor* narrow = ggml_new_tensor_2d(w.ctx, GGML_TYPE_F32, 4, 2);
  w.buffer = ggml_backend_alloc_ctx_tensors(w.ctx, cpu);
  std::vector<float> g(12), u(12);
  // Gate counts from 0 and up from 100, so swapped or interleaved halves would show in the
  // comparison.
  for (int i = 0; i < 12; ++i) {
    g[static_cast<size_t>(i)] = static_cast<float>(i);
    u[static_cast<size_t>(i)] = 100.0f + static_cast<float>(i);
  }
  ggml_backend_tensor_set(gate, g.data(), 0, 48);
  ggml_backend_tensor_set(up, u.data(), 0, 48);

  ggml_tensor* packed = nullptr;
  lm::PackedGateUp holder;
  // The packed tensor lives in the holder's context and buffer, so the pointer is good only until
  // free_packed_gate_up is called on that holder.
  ASSERT_TRUE(transcribe::pack_gate_up(cpu, 4, 3, {{gate, up, &packed}}, holder, "test"));
  ASSERT_NE(packed, nullptr);
  EXPECT_EQ(packed->ne[0], 4);
  // The joined tensor keeps the width and doubles the rows: gate fills rows 0 to 2 and up rows 3
  // to 5, which puts the first up value at index 12.
  EXPECT_EQ(packed->ne[1], 6);
  std::vector<float> got(24);
  ggml_backend_tensor_get(packed, got.data(), 0, 96);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(got[static_cast<size_t>(i)], g[static_cast<size_t>(i)]);
    EXPECT_EQ(got[static_cast<size_t>(12 + i)], u[static_cast<size_t>(i)]);
  }
  lm::free_packed_gate_up(holder);
  EXPECT_EQ(holder.ctx, nullptr);
  EXPECT_EQ(holder.buffer, nullptr);

  engine_test::LogCapture log;
  // Entry numbers in the messages count from zero, and in the first case a valid entry 0 does not
  // hide the mismatch in entry 1. In the size case a 4 by 6 float tensor needs 96 bytes, while
  // gate brings 48 and the two-row tensor only 32.
  const struct {
    int hidden, inter;
    std::vector<lm::GateUpEntry> entries;
    const char* message;
  } bad[] = {
      {4, 3, {{gate, up, &packed}, {gate16, up8, &packed}}, "test: pack_gate_up entry 1 gate/up type mismatch (1 vs 8)"},
      {4, 3, {{gate, nullptr, &packed}}, "test: pack_gate_up entry 0 has null member"},
      {0, 3, {{gate, up, &packed}}, "test: pack_gate_up invalid args (hidden=0 intermediate=3 n=1)"},
      {4, 3, {}, "test: pack_gate_up invalid args (hidden=4 intermediate=3 n=0)"},
      {4, 3, {{gate, narrow, &packed}}, "test: pack_gate_up size mismatch (96 vs 48 + 32)"},
  };
  for (const auto& c : bad) {
    lm::PackedGateUp h;
    EXPECT_FALSE(transcribe::pack_gate_up(cpu, c.hidden, c.inter, c.entries, h, "test"));
    EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, c.message)) << c.message;
    // The holder is freed after a refusal too, so a failed call has to leave it in a state that
    // can be freed.
    lm::free_packed_gate_up(h);
  }
  ggml_backend_free(cpu);
}

// Two random layers with query/key norms and grouped heads, and graphs over them on the CPU.
class Forms : public ::testing::Test {
 protected:
  // Two key/value heads serve four query heads, so keys and values are 8 wide where queries are
  // 16. The cache has 8 positions for prompts of 6, which leaves unwritten cells that the masks
  // must hide.
  static constexpr int D = 16, kHeads = 4, kKvHeads = 2, kHd = 4, kFf = 24, kLayers = 2, kCtx = 8;

  void SetUp() override {
    cpu_ = transcribe::init_cpu_backend();
    transcribe::set_n_threads(cpu_, 1);  // tiny graphs: no waiting on busy cores
    hp_.n_head = kHeads;
    hp_.n_head_kv = kKvHeads;
    hp_.head_dim = kHd;
    hp_.n_ctx_orig = 4096;
    hp_.rms_eps = 1e-6f;
    hp_.rope_freq_base = 10000.0f;
    ggml_init_params p{ggml_tensor_overhead() * 12 * kLayers, nullptr, true};
    w_.ctx = ggml_init(p);
    auto m = [&](int64_t a, int64_t b) { return ggml_new_tensor_2d(w_.ctx, GGML_TYPE_F32, a, b); };
    auto v = [&](int64_t a) { return ggml_new_tensor_1d(w_.ctx, GGML_TYPE_F32, a); };
    for (auto& l : layers_) {
      // The braces fill the struct by position, so this order has to follow its declaration;
      // several neighbours share a shape, and swapping them would still compile. The feed-forward
      // input matrix has 2 * kFf = 48 rows because gate and up are stored as one tensor.
      l = {v(D), v(D), m(D, kHeads * kHd), m(D, kKvHeads * kHd), m(D, kKvHeads * kHd), m(kHeads * kHd, D),
           v(kHd), v(kHd), m(D, 2 * kFf), m(kFf, D), nullptr};
    }
    w_.buffer = ggml_backend_alloc_ctx_tensors(w_.ctx, cpu_);
    std::mt19937 rng(3);
    std::normal_distribution<float> n(0.0f, 1.0f);
    for (auto& l : layers_) {
      for (ggml_tensor* t : {l.attn_norm, l.ffn_norm, l.wq, l.wk, l.wv, l.wo, l.q_norm, l.k_norm, l.ffn_gate_up,
                             l.ffn_down}) {
        std::vector<float> x(static_cast<size_t>(ggml_nelements(t)));
        // Norm vectors scatter around 1 with deviation 0.2. Matrices are centred on 0 with
        // deviation one over the square root of their input width, 0.25 for a width of 16, which
        // keeps the states from growing or fading through the layers.
        const float s = ggml_n_dims(t) == 1 ? 0.2f : 1.0f / std::sqrt(static_cast<float>(t->ne[0]));
        for (float& e : x) e = (ggml_n_dims(t) == 1 ? 1.0f : 0.0f) + s * n(rng);
        ggml_backend_tensor_set(t, x.data(), 0, ggml_nbytes(t));
      }
    }
    input_.resize(static_cast<size_t>(D) * 6 * 2);
    for (float& e : input_) e = n(rng);
    // The scheduler's graph size matches the 4096 nodes that compute() reserves for each graph.
    sched_ = ggml_backend_sched_new(&cpu_, nullptr, 1, 4096, false, false);
  }
  void TearDown() override {
    // The cache buffer and the scheduler were made on this backend and are released before it.
    lm::kv_free(cache_);
    ggml_backend_sched_free(sched_);
    ggml_backend_free(cpu_);
  }

  // Builds a graph with `body` (given the context and graph, returning the output), allocates it,
  // lets `fill` upload the inputs, computes, and returns the output's values.
  std::vector<float> compute(const std::function<ggml_tensor*(ggml_context*, ggml_cgraph*)>& body,
                             std::vector<std::function<void()>>& uploads) {
    ggml_init_params p{ggml_tensor_overhead() * 4096 + ggml_graph_overhead_custom(4096, false), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, 4096, false);
    ggml_tensor* out = body(ctx, graph);
    // Marking the result as an output stops the allocator from reusing its memory before it is
    // read back.
    ggml_set_output(out);
    ggml_build_forward_expand(graph, out);
    // One scheduler serves each graph of a test in turn, so the assignments of the previous graph
    // are dropped before this one is allocated.
    ggml_backend_sched_reset(sched_);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched_, graph));
    // Tensors have no memory until the allocation above, so uploads are queued while the graph is
    // built and run only now.
    for (auto& u : uploads) u();
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched_, graph), GGML_STATUS_SUCCESS);
    std::vector<float> v(static_cast<size_t>(ggml_nelements(out)));
    ggml_backend_tensor_get(out, v.data(), 0, ggml_nbytes(out));
    ggml_free(ctx);
    // The queued uploads point at tensors of the context just freed. Emptying the list also lets a
    // caller pass the same vector to its next graph.
    uploads.clear();
    return v;
  }

  ggml_tensor* in(ggml_context* ctx, ggml_type type, std::vector<int64_t> ne, const void* data,
                  std::vector<std::function<void()>>& uploads) {
    // A shape has one, two or four entries; anything longer than two is read as four, which is why
    // a batch of prompts is passed with a trailing 1.
    ggml_tensor* t = ne.size() == 1   ? ggml_new_tensor_1d(ctx, type, ne[0])
                     : ne.size() == 2 ? ggml_new_tensor_2d(ctx, type, ne[0], ne[1])
                                      : ggml_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]);
    ggml_set_input(t);
    // Only the pointer is stored, not the values, so the caller's data must stay alive and in
    // place until compute() returns.
    uploads.push_back([t, data] { ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t)); });
    return t;
  }

  static std::vector<ggml_fp16_t> causal(int n_kv, int t, int n_past) {
    // Callers keep n_past + t within n_kv, the range prefill_mask accepts.
    std::vector<ggml_fp16_t> m(static_cast<size_t>(n_kv) * t);
    lm::prefill_mask(m.data(), n_kv, t, n_past);
    return m;
  }

  // The whole prompt of T tokens of utterance u (its first T input columns) from position 0.
  std::vector<float> prefill(int T, bool flash, bool last_only, int u = 0, int slot = 0, int n_slots = 1) {
    std::vector<std::function<void()>> up;
    const auto mask = causal(T, T, 0);
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    return compute(
        [&](ggml_context* ctx, ggml_cgraph* g) {
          // Utterances lie six tokens apart, so utterance 1 starts at value 96 whatever T is; T
          // may be at most 6.
          ggml_tensor* x = in(ctx, GGML_TYPE_F32, {D, T}, &input_[static_cast<size_t>(u) * D * 6], up);
          ggml_tensor* m = in(ctx, GGML_TYPE_F16, {T, T}, mask.data(), up);
          ggml_tensor* p = in(ctx, GGML_TYPE_I32, {T}, pos.data(), up);
          for (int il = 0; il < kLayers; ++il) {
            // Dropping the other positions is left to the top layer, because each layer below must
            // hand on states for the full prompt: the next layer builds its keys and values from
            // them.
            x = lm::block_prefill(ctx, g, x, layers_[il], hp_, cache_, il, T, m, p, flash,
                                  last_only && il == kLayers - 1, slot, n_slots);
          }
          return x;
        },
        up);
  }

  // T tokens from position n_past, written by row and attending over n_kv positions; one token
  // with block_step.
  std::vector<float> chunk(int n_past, int T, int n_kv, bool flash) {
    std::vector<std::function<void()>> up;
    const auto mask = causal(n_kv, T, n_past);
    std::vector<int32_t> pos(static_cast<size_t>(T));
    std::vector<int64_t> rows(static_cast<size_t>(T));
    // Positions and cache rows are the same numbers in two integer types, one for the rotary
    // encoding and one for where keys and values are written. A chunk of two after four tokens
    // uses 4 and 5 for both.
    for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = n_past + i, rows[static_cast<size_t>(i)] = n_past + i;
    return compute(
        [&](ggml_context* ctx, ggml_cgraph* g) {
          // The input always comes from utterance 0, starting at the column of the first new
          // position.
          ggml_tensor* x = in(ctx, GGML_TYPE_F32, {D, T}, &input_[static_cast<size_t>(n_past) * D], up);
          // The mask spans n_kv cells, not just the written ones. For one token at position 5 in a
          // cache of 8 it opens 0 to 5 and closes 6 and 7, which hold nothing yet.
          ggml_tensor* m = in(ctx, GGML_TYPE_F16, {n_kv, T}, mask.data(), up);
          ggml_tensor* p = in(ctx, GGML_TYPE_I32, {T}, pos.data(), up);
          ggml_tensor* r = in(ctx, GGML_TYPE_I64, {T}, rows.data(), up);
          for (int il = 0; il < kLayers; ++il) {
            x = T == 1 ? lm::block_step(ctx, g, x, layers_[il], hp_, cache_, il, n_kv, m, p, r, flash)
                       : lm::block_chunk(ctx, g, x, layers_[il], hp_, cache_, il, T, n_kv, m, p, r, flash);
          }
          return x;
        },
        up);
  }

  static void expect_near(const std::vector<float>& got, const float* want, size_t n, const char* what) {
    // Only the first n values are compared, so a longer result passes; the size check comes first
    // to keep the comparison inside the vector.
    ASSERT_GE(got.size(), n) << what;
    EXPECT_LT(engine_test::relative_difference(got.data(), want, n), 1e-4) << what;
  }

  ggml_backend_t cpu_ = nullptr;
  ggml_backend_sched_t sched_ = nullptr;
  Weights w_;
  lm::HParams hp_;
  lm::LayerWeights layers_[kLayers];
  lm::KvCache cache_;
  std::vector<float> input_;  // two utterances of six tokens of D values
};

TEST_F(Forms, ChunksStepsAndLastOnlyEqualOnePrefill) {
  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "flash" : "explicit softmax");
    ASSERT_TRUE(lm::kv_init(cache_, cpu_, kCtx, kKvHeads, kHd, kLayers, 0));
    const std::vector<float> whole = prefill(6, flash, false);
    ASSERT_EQ(whole.size(), static_cast<size_t>(D) * 6);
    const float* last = &whole[static_cast<size_t>(D) * 5];
    expect_near(prefill(6, flash, true), last, D, "last_only");

    // A fresh cache makes sure the chunks read keys and values they wrote themselves, not those
    // left by the whole prefill.
    ASSERT_TRUE(lm::kv_init(cache_, cpu_, kCtx, kKvHeads, kHd, kLayers, 0));
    expect_near(chunk(0, 4, kCtx, flash), whole.data(), static_cast<size_t>(D) * 4, "first chunk");
    expect_near(chunk(4, 2, kCtx, flash), &whole[static_cast<size_t>(D) * 4], static_cast<size_t>(D) * 2,
                "second chunk");

    ASSERT_TRUE(lm::kv_init(cache_, cpu_, kCtx, kKvHeads, kHd, kLayers, 0));
    // The returned state is ignored; this call is made to fill positions 0 to 4 for the step at
    // position 5.
    prefill(5, flash, true);
    expect_near(chunk(5, 1, kCtx, flash), last, D, "step");
  }
}

TEST_F(Forms, F16CacheStaysClose) {
  ASSERT_TRUE(lm::kv_init(cache_, cpu_, kCtx, kKvHeads, kHd, kLayers, 0));
  const std::vector<float> f32 = prefill(6, true, false);
  ASSERT_TRUE(lm::kv_init(cache_, cpu_, kCtx, kKvHeads, kHd, kLayers, 1));
  // The first five tokens are prefilled and the sixth stepped, because the step has to take the
  // earlier keys and values back from the cache, where half precision has rounded them. Hence a
  // bound of 2e-2 instead of the 1e-4 used elsewhere.
  prefill(5, true, true);
  const std::vector<float> f16 = chunk(5, 1, kCtx, true);
  EXPECT_LT(engine_test::relative_difference(f16.data(), &f32[static_cast<size_t>(D) * 5], D), 2e-2);
}

TEST_F(Forms, BatchedFormsEqualSingleRunsAndNeedFlash) {
  // Five of the six tokens form the prompt, leaving the sixth of each utterance for the batched
  // step.
  constexpr int T = 5, B = 2;
  // Each utterance alone.
  std::vector<float> alone[B];
  for (int u = 0; u < B; ++u) {
    ASSERT_TRUE(lm::kv_init(cache_, cpu_, kCtx, kKvHeads, kHd, kLayers, 0));
    alone[u] = prefill(T, true, false, u);
  }
  ASSERT_TRUE(lm::kv_init_batched(cache_, cpu_, kCtx, kKvHeads, kHd, kLayers, B, 0));
  std::vector<std::function<void()>> up;
  std::vector<float> x(static_cast<size_t>(D) * T * B);
  for (int u = 0; u < B; ++u) {
    // The prompts are packed closer than in input_: utterance 1 moves from value 96 to value 80.
    std::copy_n(&input_[static_cast<size_t>(u) * D * 6], D * T, &x[static_cast<size_t>(u) * D * T]);
  }
  const auto mask = causal(T, T, 0);
  std::vector<int32_t> pos(T);
  std::vector<int64_t> rows(static_cast<size_t>(T) * B);
  for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
  // Cache rows restart for each utterance, giving 0 to 4 twice; index 7, for example, is row 2 of
  // utterance 1.
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int64_t>(i % T);
  const std::vector<float> batched = compute(
      [&](ggml_context* ctx, ggml_cgraph* g) {
        ggml_tensor* h = in(ctx, GGML_TYPE_F32, {D, T, B, 1}, x.data(), up);
        ggml_tensor* m = in(ctx, GGML_TYPE_F16, {T, T}, mask.data(), up);
        ggml_tensor* p = in(ctx, GGML_TYPE_I32, {T}, pos.data(), up);
        ggml_tensor* r = in(ctx, GGML_TYPE_I64, {T, B}, rows.data(), up);
        for (int il = 0; il < kLayers; ++il) {
          h = lm::block_prefill_batched(ctx, g, h, layers_[il], hp_, cache_, il, T, B, m, p, r, true);
        }
        return h;
      },
      up);
  for (int u = 0; u < B; ++u) {
    expect_near(std::vector<float>(batched.begin() + u * D * T, batched.begin() + (u + 1) * D * T), alone[u].data(),
                static_cast<size_t>(D) * T, "batched prefill");
  }

  // One token each at position T of the batched cache against the same step on a single cache.
  std::vector<float> next(static_cast<size_t>(D) * B);
  for (int u = 0; u < B; ++u) {
    std::copy_n(&input_[static_cast<size_t>(u) * D * 6 + static_cast<size_t>(D) * T], D, &next[static_cast<size_t>(u) * D]);
  }
  std::vector<ggml_fp16_t> step_mask(static_cast<size_t>(kCtx) * B);
  // Each utterance gets its own mask row, here open from 0 to 5, and the batch sits on the fourth
  // axis of the tensor.
  for (int u = 0; u < B; ++u) lm::prefill_mask(&step_mask[static_cast<size_t>(u) * kCtx], kCtx, 1, T);
  const std::vector<int32_t> step_pos(B, T);
  const std::vector<int64_t> step_rows(B, T);
  const std::vector<float> stepped = compute(
      [&](ggml_context* ctx, ggml_cgraph* g) {
        ggml_tensor* h = in(ctx, GGML_TYPE_F32, {D, B}, next.data(), up);
        ggml_tensor* m = in(ctx, GGML_TYPE_F16, {kCtx, 1, 1, B}, step_mask.data(), up);
        ggml_tensor* p = in(ctx, GGML_TYPE_I32, {B}, step_pos.data(), up);
        ggml_tensor* r = in(ctx, GGML_TYPE_I64, {1, B}, step_rows.data(), up);
        for (int il = 0; il < kLayers; ++il) {
          h = lm::block_step_batched(ctx, g, h, layers_[il], hp_, cache_, il, kCtx, B, m, p, r, true);
        }
        return h;
      },
      up);
  for (int u = 0; u < B; ++u) {
    // This replaces the batched cache, so the batched step had to be computed before this loop.
    // The single cache is then filled from utterance u alone.
    ASSERT_TRUE(lm::kv_init(cache_, cpu_, kCtx, kKvHeads, kHd, kLayers, 0));
    prefill(T, true, true, u);
    // The single step's input is utterance u's token T, which chunk() takes from utterance 0's
    // columns; put it there for the call.
    std::vector<float> saved(input_.begin() + D * T, input_.begin() + D * (T + 1));
    std::copy_n(&next[static_cast<size_t>(u) * D], D, &input_[static_cast<size_t>(D) * T]);
    const std::vector<float> single = chunk(T, 1, kCtx, true);
    // Putting the column back keeps input_ as SetUp made it for the next round.
    std::copy(saved.begin(), saved.end(), input_.begin() + D * T);
    expect_near(std::vector<float>(stepped.begin() + u * D, stepped.begin() + (u + 1) * D), single.data(), D,
                "batched step");
  }

  engine_test::LogCapture log;
  ggml_init_params p{ggml_tensor_overhead() * 64, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* h = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, B);
  // The graph, mask, positions and rows are null on purpose: the refusal has to come before any of
  // them is used.
  EXPECT_EQ(lm::block_step_batched(ctx, nullptr, h, layers_[0], hp_, cache_, 0, kCtx, B, nullptr, nullptr, nullptr,
                                   false),
            nullptr);
  EXPECT_EQ(lm::block_prefill_batched(ctx, nullptr, h, layers_[0], hp_, cache_, 0, T, B, nullptr, nullptr, nullptr,
                                      false),
            nullptr);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "causal_lm block_step_batched: non-flash path unsupported"));
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "causal_lm block_prefill_batched: non-flash unsupported"));
  ggml_free(ctx);
}

// A step graph whose next token is a table lookup of the fed token.
class Generate : public ::testing::Test {
 protected:
  static constexpr int kVocab = 5, kNkv = 16;
  static constexpr int32_t kEot = 4;
  void SetUp() override {
    cpu_ = transcribe::init_cpu_backend();
    sched_ = ggml_backend_sched_new(&cpu_, nullptr, 1, 64, false, false);
  }
  void TearDown() override {
    ggml_backend_buffer_free(buffer_);
    ggml_free(ctx_);
    ggml_backend_sched_free(sched_);
    ggml_backend_free(cpu_);
  }
  // Called once per test, before generate(); TearDown releases what it creates.
  void build(int n, const std::vector<int>& next) {
    ggml_init_params p{ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
    ctx_ = ggml_init(p);
    ggml_tensor* table = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, kVocab, kVocab);
    io_.tokens = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, n);
    // Positions, rows and mask feed no node of this graph. They are created in the same context so
    // that they receive memory along with the tokens and the table.
    io_.positions = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, n);
    io_.kv_rows = ggml_new_tensor_2d(ctx_, GGML_TYPE_I64, 1, n);
    io_.mask = ggml_new_tensor_4d(ctx_, GGML_TYPE_F16, kNkv, 1, 1, n);
    io_.next_tokens = ggml_argmax(ctx_, ggml_get_rows(ctx_, table, io_.tokens));
    io_.graph = ggml_new_graph(ctx_);
    ggml_build_forward_expand(io_.graph, io_.next_tokens);
    buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, cpu_);
    std::vector<float> rows(kVocab * kVocab, 0.0f);
    // Row t holds a single 1 in the column of its successor, so fetching the row of the fed token
    // and taking the argmax gives the next token: with 3 listed for token 2, feeding 2 yields 3.
    for (int t = 0; t < kVocab; ++t) rows[static_cast<size_t>(t * kVocab + next[static_cast<size_t>(t)])] = 1.0f;
    ggml_backend_tensor_set(table, rows.data(), 0, rows.size() * sizeof(float));
  }
  transcribe_status generate(const lm::BatchState& state, int max_new) {
    return lm::generate_batched(session_, sched_, io_, static_cast<int>(state.active.size()), kNkv, kEot, max_new,
                                state, outputs_, &stats_, &truncated_);
  }

  ggml_backend_t cpu_ = nullptr;
  ggml_backend_sched_t sched_ = nullptr;
  ggml_context* ctx_ = nullptr;
  ggml_backend_buffer_t buffer_ = nullptr;
  transcribe::EncDecStepIO io_;
  engine_test::ToySession session_;
  std::vector<std::vector<int32_t>> outputs_;
  std::vector<bool> truncated_;
  lm::GenerateStats stats_;
};

TEST_F(Generate, StopsAtTheEndTokenTheBudgetAndTheCache) {
  build(4, {1, 2, 3, 0, kEot});  // 0 -> 1 -> 2 -> 3 -> 0 ..., never the end from 0
  // Utterance 0 starts on the end token, 1 loops forever, 2 is inactive, 3 starts at 2 and ends after
  // 3 -> 0 ... (it loops too); the budget of 3 stops the loops.
  lm::BatchState s{{1, 1, 0, 1}, {kEot, 0, 0, 2}, {4, 4, 4, 14}};
  ASSERT_EQ(generate(s, 3), 0);
  EXPECT_TRUE(outputs_[0].empty());
  EXPECT_EQ(outputs_[1], (std::vector<int32_t>{1, 2, 3}));
  EXPECT_TRUE(outputs_[2].empty());
  EXPECT_EQ(outputs_[3], (std::vector<int32_t>{3, 0}));  // positions 15 and 16: the cache is full
  // Running out of budget or cache counts as truncated; starting on the end token or being
  // inactive does not.
  EXPECT_EQ(truncated_, (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(stats_.steps, 3);
}

TEST_F(Generate, EndTokenIsKeptAndEveryStepAsksTheAbortCallback) {
  // Sequence 0 goes 0 to 1 to the end token in two steps, while sequence 1 ends after one. A
  // generated end token stays in the output, unlike one that was fed at the start.
  build(2, {1, kEot, kEot, kEot, kEot});
  lm::BatchState s{{1, 1}, {0, 1}, {3, 3}};
  outputs_.assign(2, {});
  ASSERT_EQ(generate(s, 10), 0);
  EXPECT_EQ(outputs_[0], (std::vector<int32_t>{1, kEot}));
  EXPECT_EQ(outputs_[1], (std::vector<int32_t>{kEot}));
  EXPECT_EQ(truncated_, (std::vector<bool>{false, false}));
  EXPECT_EQ(stats_.steps, 2);

  // Every sequence done at the start still costs one step.
  lm::BatchState all_done{{1, 0}, {kEot, 0}, {3, 3}};
  outputs_.assign(2, {});
  ASSERT_EQ(generate(all_done, 10), 0);
  EXPECT_EQ(stats_.steps, 1);

  // The callback lambda captures nothing, so the counter needs static storage to be reachable. Its
  // initialiser runs once per process, hence the separate reset for repeated runs.
  static int polls = 0;
  polls = 0;
  // The first poll lets a step through and the second asks to stop, before sequence 0 can reach
  // its end token.
  session_.abort_callback = [](void*) { return ++polls >= 2 ? 1 : 0; };
  outputs_.assign(2, {});
  EXPECT_EQ(generate(s, 10), TRANSCRIBE_STATUS_ABORTED);
  EXPECT_TRUE(session_.aborted);
  EXPECT_EQ(polls, 2);
  EXPECT_EQ(outputs_[0], (std::vector<int32_t>{1}));  // kept what the first step produced
}

}  // namespace
}  // namespace engine_blocks_causal_lm_test

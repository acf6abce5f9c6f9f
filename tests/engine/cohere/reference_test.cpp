// The Cohere ASR engine against the independent numpy model of tools/cohere/reference.py on the
// same random weights: encoder and bridge output, every layer's cross keys and values, the prompt's
// log-probabilities and the greedy tokens; and the fixed-step and batched decoders (the GPU paths,
// taken here on the CPU) against the per-token one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cohere/graphs.h"
#include "cohere/hparams.h"
#include "ggml-backend.h"
#include "tests/engine/cohere/cohere_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace engine_cohere_reference_test {
namespace {

using cohere_test::Loaded;
using engine_test::relative_difference;
using transcribe::cohere::CohereModel;
using transcribe::cohere::CohereSession;

// The bytes are copied out through the backend without conversion, so the tensor has to hold
// 32-bit floats: the vector is sized by element count, the copy by byte count, and the two agree
// only at four bytes per element.
std::vector<float> read_cache(ggml_tensor* t) {
  std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
  return out;
}

// The prompt's logits through the decoder graph with the arg-max off, on the session's cache
// as the last run left it.
std::vector<float> prompt_logits(const CohereModel& m, CohereSession& s, const std::vector<int32_t>& prompt, int t_enc) {
  // With no_alloc true the 4 MiB arena holds only tensor and graph descriptions; the scheduler
  // below gives the tensors their memory.
  ggml_init_params ip{size_t{4} << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  auto g = transcribe::cohere::build_decoder_graph_kv(ctx, m.weights, m.hparams, s.kv, static_cast<int>(prompt.size()),
                                                      0, t_enc, false, true);
  // These are EXPECT and not ASSERT because a fatal gtest assertion returns without a value, which
  // a function that returns a vector can't do.
  EXPECT_NE(g.graph, nullptr);
  EXPECT_EQ(g.argmax, nullptr);
  // The scheduler constructor wants a pointer to non-const backend handles, while the model is
  // const here; the cast only passes the list on and nothing in this function changes it.
  auto& list = const_cast<std::vector<ggml_backend_t>&>(m.weight_buffer.backends.backends);
  ggml_backend_sched_t sched = ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), 8192, false, true);
  // Allocation has to come before the tensor_set calls, since the input tensors have no memory to
  // write to until the scheduler has placed them.
  EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
  const int p = static_cast<int>(prompt.size());
  std::vector<int32_t> pos(prompt.size());
  std::vector<float> mask(prompt.size() * prompt.size(), 0.0f);
  // Positions count from 0 because the whole prompt is fed in one step. The mask is row by query,
  // column by key: with p = 3, row 0 is {0, -1e9, -1e9} and row 2 is all zero, so a token sees
  // itself and what came before it.
  for (int i = 0; i < p; ++i) {
    pos[static_cast<size_t>(i)] = i;
    for (int j = i + 1; j < p; ++j) mask[static_cast<size_t>(i * p + j)] = -1e9f;
  }
  ggml_backend_tensor_set(g.token_ids, prompt.data(), 0, ggml_nbytes(g.token_ids));
  ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, ggml_nbytes(g.pos_ids));
  ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, ggml_nbytes(g.causal_mask));
  EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
  // The logits live in the scheduler's compute buffer, so they are copied out before the scheduler
  // and the context are freed.
  std::vector<float> out(static_cast<size_t>(ggml_nelements(g.logits)));
  ggml_backend_tensor_get(g.logits, out.data(), 0, ggml_nbytes(g.logits));
  ggml_backend_sched_free(sched);
  ggml_free(ctx);
  return out;
}

// The ids keep the order of the pieces. The lookup result is pushed unchecked, so callers pass
// pieces that the test vocabulary holds.
std::vector<int32_t> ids_of(const CohereModel& m, const std::vector<std::string>& pieces) {
  std::vector<int32_t> ids;
  for (const std::string& p : pieces) ids.push_back(m.vocab.find_token(p));
  return ids;
}

// Ten tokens, with the language piece in two consecutive places. The list must be the prompt that
// the engine itself builds for this language, or the logits compared with the reference would
// belong to another input.
std::vector<int32_t> prompt_of(const CohereModel& m, const std::string& lang) {
  const std::string l = "<|" + lang + "|>";
  return ids_of(m, {"\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", l, l, "<|pnc|>",
                    "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"});
}

TEST(CohereReference, EncoderCrossKeysPromptAndTokensMatchNumpy) {
  vorsaline::testing::TempDir dir;
  const struct {
    const char* name;
    std::string config;
    const char* language;
    // Length of the audio in tenths of a second at 16 kHz: 10 gives 16000 samples, 7 gives 11200.
    // The differing lengths give the encoder differing frame counts.
    int seconds_x10;
  } cases[] = {
      {"relu_en", cohere_test::config(), "en", 10},
      {"silu_de_raw_logits", cohere_test::config(R"("activation":"silu","log_softmax":false,"seed":9)"), "de", 7},
      {"one_block", cohere_test::config(R"("n_layers":1,"dec_layers":1,"kernel":5,"seed":11)"), "en", 13},
  };
  std::vector<std::pair<std::string, std::string>> models;
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  // All three model files are made in one call, before the loop opens them by name.
  ASSERT_TRUE(cohere_test::make_models(dir.path(), models));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".gguf");
    Loaded l = cohere_test::open(path);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    const auto audio = engine_test::test_signal(1600 * c.seconds_x10);
    const transcribe_run_params rp = cohere_test::params(c.language);
    const transcribe_status st = transcribe_run(l.session.get(), audio.data(), static_cast<int>(audio.size()), &rp);
    // Random weights need not pick end of text before the room runs out, so a truncated run is as
    // good as a finished one; its tokens are compared all the same.
    ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) << st;
    CohereSession& s = l.s();
    // The mel buffer holds 128 values per frame, so the division gives the frame count.
    const int frames = static_cast<int>(s.mel.size() / 128);
    cohere_test::Reference ref;
    // The reference takes the session's own mel features, so a difference found below comes from
    // the network and not from the audio front end. It also gets the length of the self-attention
    // cache, so that its greedy loop ends where the engine's does.
    ASSERT_TRUE(cohere_test::reference_run(path, s.mel, frames, s.kv.n_self, c.language, ref));
    // Checked first, since ref.frames is later handed to the decoder graph as the length of the
    // cross cache.
    ASSERT_EQ(ref.frames, s.kv.n_cross);
    ASSERT_EQ(s.encoder_out.size(), ref.encoder.size());
    EXPECT_LT(relative_difference(s.encoder_out.data(), ref.encoder.data(), ref.encoder.size()), 1e-3);
    // The cross keys and values are what the run above left in the session's cache, which is why
    // the run has to come first.
    const auto k = read_cache(s.kv.kv_cross_k), v = read_cache(s.kv.kv_cross_v);
    ASSERT_EQ(k.size(), ref.cross_k.size());
    EXPECT_LT(relative_difference(k.data(), ref.cross_k.data(), k.size()), 1e-3);
    EXPECT_LT(relative_difference(v.data(), ref.cross_v.data(), v.size()), 1e-3);
    // This too depends on the finished run: the graph attends to the cross cache that the run
    // filled. The sizes are asserted equal before the comparison walks both arrays.
    const auto z = prompt_logits(l.m(), s, prompt_of(l.m(), c.language), ref.frames);
    ASSERT_EQ(z.size(), ref.logits.size());
    EXPECT_LT(relative_difference(z.data(), ref.logits.data(), z.size()), 1e-3);
    // The tokens are compared as text: the reference's ids go through the model's own vocabulary,
    // and the result must equal what the session reports.
    EXPECT_EQ(transcribe_full_text(l.session.get()), engine_test::decoded_text(l.m().vocab, ref.tokens));
  }
}

// The fixed-step graph and the batched step decode what the per-token graphs decode, whatever the
// cache precision.
TEST(CohereReference, StepAndBatchedDecodersMatchThePerTokenPath) {
  vorsaline::testing::TempDir dir;
  const auto path = cohere_test::make_model(dir.path(), "m", cohere_test::config(R"("max_seq_len":30)"));
  ASSERT_FALSE(path.empty());
  // Three unequal lengths, so that the batch below has to carry utterances with different numbers
  // of encoder frames side by side.
  const std::vector<float> a = engine_test::test_signal(16000, 3), b = engine_test::test_signal(9000, 4),
                           c = engine_test::test_signal(12000, 5);
  for (int kv : {1, 2}) {
    SCOPED_TRACE(kv);
    // Two sessions on the same file and cache setting; only the gpu_paths flag set below tells
    // them apart, so a difference in text can only come from the decoding path.
    Loaded cpu = cohere_test::open(path, 0, kv), gpu = cohere_test::open(path, 0, kv);
    ASSERT_EQ(cpu.status, TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(gpu.status, TRANSCRIBE_STATUS_OK);
    gpu.s().gpu_paths = true;
    std::vector<std::string> texts;
    std::vector<transcribe_status> statuses;
    // The per-token session sets the expected status and text for each clip, and the other session
    // must repeat both. Statuses are compared with each other and not with OK, because random
    // weights may run into the length limit.
    for (const auto* x : {&a, &b, &c}) {
      statuses.push_back(transcribe_run(cpu.session.get(), x->data(), static_cast<int>(x->size()), nullptr));
      texts.push_back(transcribe_full_text(cpu.session.get()));
      EXPECT_EQ(transcribe_run(gpu.session.get(), x->data(), static_cast<int>(x->size()), nullptr), statuses.back());
      EXPECT_EQ(transcribe_full_text(gpu.session.get()), texts.back());
    }
    const float* samples[] = {a.data(), b.data(), c.data()};
    const int counts[] = {static_cast<int>(a.size()), static_cast<int>(b.size()), static_cast<int>(c.size())};
    // The expected results came from runs with null parameters, so the comparison relies on these
    // parameters asking for the same thing as the defaults.
    const transcribe_run_params rp = cohere_test::params();
    transcribe_session* s = gpu.session.get();
    // The batch is called through the family's function table and not through the public API, so
    // the test itself empties the result list; the size check below would otherwise count older
    // entries too.
    s->batch_results.clear();
    ASSERT_EQ(gpu.m().ops->run_batch(s, samples, counts, 3, rp), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(s->batch_results.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(s->batch_results[i].status, statuses[i]) << i;
      EXPECT_EQ(s->batch_results[i].text, texts[i]) << i;
    }
    // A cache made for three utterances shows that they were decoded together and not one after
    // another.
    EXPECT_EQ(gpu.s().kv.n_batch, 3);
  }
}

}  // namespace
}  // namespace engine_cohere_reference_test

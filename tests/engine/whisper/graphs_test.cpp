// The Whisper encoder and decoder graphs on small random-weight models against the numpy reference
// of tools/whisper/whisper_test_model.py, and the legacy and GGUF builds of the same weights.
#include <gtest/gtest.h>

#include "runtime/backends.h"
#include "tests/engine/support/log_capture.h"
#include "tests/engine/whisper/whisper_graph_runner.h"

namespace engine_whisper_graphs_test {
namespace {

using whisper_test::read_f32;
using whisper_test::relative_error;
using whisper_test::Runner;

// The prompt fills positions 0 to 2, so the step token that follows is fed at position 3
// throughout these tests.
const std::vector<int32_t> kPrompt = {50258, 50259, 50359};
constexpr int32_t kStepToken = 1000;

// References are kept by weight type and not by file format, so f32.gguf and f32.bin are held to
// the same numbers.
std::string ref(const std::string& dtype, const char* name) {
  return whisper_test::model_path("ref_" + dtype + "/" + name);
}

// The dtype picks the reference directory, the file picks the model, and the tolerance bounds the
// relative error of the encoder, prompt and step outputs alike.
struct Precision {
  const char* dtype;
  const char* file;
  double tolerance;
};

// F32 is held tight enough to tell the exact GELU from its tanh approximation (2e-7 against 2e-4);
// F16 and the quantised types round the activations as well as the weights (Q4/Q5 matrices take
// 8-bit activations, so they are held to the Q8_0 bound).
const Precision kPrecisions[] = {{"f32", "f32.gguf", 1e-5},  {"f16", "f16.gguf", 1e-3},  {"q8_0", "q8_0.gguf", 2e-2},
                                 {"q5_1", "q5_1.gguf", 2e-2}, {"q4_0", "q4_0.gguf", 2e-2}, {"f32", "f32.bin", 1e-5},
                                 {"f16", "f16.bin", 1e-3},    {"q8_0", "q8_0.bin", 2e-2},  {"q5_1", "q5_1.bin", 2e-2},
                                 {"q4_0", "q4_0.bin", 2e-2}};

class Reference : public ::testing::TestWithParam<Precision> {};

TEST_P(Reference, EncoderPromptAndStepMatchNumpy) {
  const Precision& p = GetParam();
  Runner run(p.file);
  ASSERT_TRUE(run.ok());
  const auto mel = read_f32(ref(p.dtype, "mel.f32"));
  const auto want_enc = read_f32(ref(p.dtype, "encoder.f32"));
  const auto want_prompt = read_f32(ref(p.dtype, "prompt_logits.f32"));
  const auto want_step = read_f32(ref(p.dtype, "step_logits.f32"));
  // Both attention paths are held to the same reference and the same bound, so neither may drift
  // from the other by more than the tolerance allows.
  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "flash" : "softmax");
    const auto enc = run.encode(mel, flash);
    EXPECT_LT(relative_error(enc, want_enc), p.tolerance);

    // The decoder attends the reference's encoder output, so its error is its own.
    const int kv_type = transcribe::whisper::choose_kv_type(run.s());
    ASSERT_TRUE(run.prepare_decoder(want_enc, 16, kv_type));
    // Padding rounds the visible part of the cache up to a multiple: with 4, the three prompt
    // tokens see four cells, and the mask has to hide the unused one. The logits must not change
    // for it.
    for (int pad : {1, 4}) {
      SCOPED_TRACE(pad);
      // The prompt must run before the step, which reads the keys and values the prompt left in
      // the cache. Repeating the pair for each padding writes those cells afresh.
      EXPECT_LT(relative_error(run.prompt(kPrompt, pad, flash), want_prompt), p.tolerance);
      EXPECT_LT(relative_error(run.step(kStepToken, 3, 8, flash), want_step), p.tolerance);
    }
  }
}

// Gives one test per row of the table, so another model file needs a row and a reference directory
// for its dtype.
INSTANTIATE_TEST_SUITE_P(Models, Reference, ::testing::ValuesIn(kPrecisions));

// Equality is exact here, with no tolerance: both files hold the same weights and go through the
// same graph, so a difference would point to the loading.
TEST(WhisperGraphs, GgufAndLegacyFilesGiveIdenticalEncoderOutputs) {
  for (const char* dtype : {"f32", "f16", "q8_0", "q4_0"}) {
    SCOPED_TRACE(dtype);
    Runner gguf(std::string(dtype) + ".gguf"), bin(std::string(dtype) + ".bin");
    ASSERT_TRUE(gguf.ok());
    ASSERT_TRUE(bin.ok());
    const auto mel = read_f32(ref(dtype, "mel.f32"));
    const auto a = gguf.encode(mel, true), b = bin.encode(mel, true);
    // Two failed encodes would both be empty and compare equal, so one is checked first.
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b);
  }
}

// Two numberings meet here. The session's setting follows the model's weights when left at its
// default, and 1 forces F32 and 2 forces F16; the returned value is the cache's type, 0 for F32
// and 1 for F16.
TEST(WhisperGraphs, KvPrecisionFollowsTheSessionOrTheModel) {
  Runner f32("f32.gguf"), f16("f16.gguf");
  ASSERT_TRUE(f32.ok());
  ASSERT_TRUE(f16.ok());
  EXPECT_EQ(transcribe::whisper::choose_kv_type(f32.s()), 0);
  EXPECT_EQ(transcribe::whisper::choose_kv_type(f16.s()), 1);
  f32.s().kv_type = 2;
  EXPECT_EQ(transcribe::whisper::choose_kv_type(f32.s()), 1);
  f16.s().kv_type = 1;
  EXPECT_EQ(transcribe::whisper::choose_kv_type(f16.s()), 0);
  // An F16 cache still gives the reference's step logits on an F32 model.
  const auto want_enc = read_f32(ref("f32", "encoder.f32"));
  ASSERT_TRUE(f32.prepare_decoder(want_enc, 16, 1));
  // Run for its effect on the cache, which the step below reads; its logits only need to exist.
  ASSERT_FALSE(f32.prompt(kPrompt, 1, true).empty());
  // The bound is 2e-3 and not the 1e-5 of the F32 table rows, because the cached keys and values
  // are rounded to half precision.
  EXPECT_LT(relative_error(f32.step(kStepToken, 3, 16, true), read_f32(ref("f32", "step_logits.f32"))), 2e-3);
}

TEST(WhisperGraphs, BuilderRefusals) {
  Runner run("f32.gguf");
  ASSERT_TRUE(run.ok());
  const auto& m = run.m();
  engine_test::LogCapture log;
  using transcribe::whisper::build_encoder_graph;
  struct EncoderCase {
    int T_mel;
    const char* message;
  };
  // The encoder halves the mel frames, and this model has 16 positions. 32 frames are therefore
  // the longest input: 34 would give 17 positions, and an odd 33 cannot be halved evenly.
  for (const EncoderCase& c : {EncoderCase{0, "whisper encoder: invalid arg (ctx="},
                               EncoderCase{33, "whisper encoder: n_mel_frames=33 must be even (stride-2 conv2 would "
                                               "produce fractional T_enc)"},
                               EncoderCase{34, "whisper encoder: T_enc=17 exceeds max_source_positions=16"}}) {
    log.clear();
    const auto g = build_encoder_graph(run.fresh_ctx(), m.tensors, m.hp, c.T_mel, true);
    EXPECT_EQ(g.graph, nullptr) << c.T_mel;
    EXPECT_EQ(g.mel_in, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.T_mel;
  }
  // The shortest window uses a one-column view of the position table; the full one the table itself.
  auto shortest = build_encoder_graph(run.fresh_ctx(), m.tensors, m.hp, 2, false);
  ASSERT_NE(shortest.graph, nullptr);
  EXPECT_EQ(shortest.pos_emb->ne[1], 1);
  EXPECT_EQ(shortest.out->ne[1], 1);
  EXPECT_EQ(shortest.block_outputs.size(), 2u);
  auto full = build_encoder_graph(run.fresh_ctx(), m.tensors, m.hp, 32, false);
  // Compares pointers: at full length the graph uses the model's own tensor and no view of it.
  EXPECT_EQ(full.pos_emb, m.tensors.enc_pos_emb);

  ASSERT_TRUE(run.prepare_decoder(read_f32(ref("f32", "encoder.f32")), 16, 0));
  const auto& kv = run.s().kv;
  // Only 16 frames were prepared, yet the cross cache has 256 rows, because its capacity is
  // rounded up to a multiple of 256. The spare rows are why the cross mask below is needed.
  EXPECT_EQ(kv.n_cross_cap, 256);
  log.clear();
  // 10 new tokens after 7 cached ones need 17 cells, one more than the cache has.
  auto over = transcribe::whisper::build_decoder_kv_graph(run.fresh_ctx(), m.tensors, m.hp, kv, 10, 7, 16, 1, true, true);
  EXPECT_EQ(over.graph, nullptr);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: n_kv=17 exceeds n_ctx=16"));
  // One token at position 0 without padding needs no causal mask; the cross cache has spare rows.
  auto single = transcribe::whisper::build_decoder_kv_graph(run.fresh_ctx(), m.tensors, m.hp, kv, 1, 0, 16, 1, true, true);
  ASSERT_NE(single.graph, nullptr);
  EXPECT_EQ(single.causal_mask, nullptr);
  ASSERT_NE(single.cross_mask, nullptr);
  // The mask spans the capacity of 256 rows and not the 16 frames in use, so the other 240 have to
  // be hidden through it.
  EXPECT_EQ(single.cross_mask->ne[0], 256);
  auto padded = transcribe::whisper::build_decoder_kv_graph(run.fresh_ctx(), m.tensors, m.hp, kv, 3, 0, 16, 8, true, true);
  ASSERT_NE(padded.causal_mask, nullptr);
  // Three tokens with a padding of 8 see 8 cells, which sets the width of the mask.
  EXPECT_EQ(padded.causal_mask->ne[0], 8);
  EXPECT_EQ(padded.logits, nullptr);
  // With the flag before the last one false, the graph's output is its logits tensor; in the
  // padded graph above that flag is true and logits stays null.
  auto with_softmax = transcribe::whisper::build_decoder_kv_graph(run.fresh_ctx(), m.tensors, m.hp, kv, 3, 0, 16, 1,
                                                                  false, true);
  EXPECT_EQ(with_softmax.out, with_softmax.logits);

  // A window equal to the cache's 16 cells is still accepted; the next size up is refused.
  EXPECT_NE(transcribe::whisper::build_step_graph(run.fresh_ctx(), m.tensors, m.hp, kv, 16, 16, true).graph, nullptr);
  log.clear();
  EXPECT_EQ(transcribe::whisper::build_step_graph(run.fresh_ctx(), m.tensors, m.hp, kv, 17, 16, true).graph, nullptr);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "whisper step: max_n_kv=17 exceeds kv_cache.n_ctx=16"));
  log.clear();
  EXPECT_EQ(transcribe::whisper::build_cross_kv_graph(run.fresh_ctx(), m.tensors, m.hp, kv, nullptr, 16).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "whisper cross_kv: invalid arg (ctx="));
  log.clear();
  // Without a cache the limit comes from the model's own position table, so the message names a
  // different bound from the step graph's.
  EXPECT_EQ(transcribe::whisper::build_decoder_graph(run.fresh_ctx(), m.tensors, m.hp, 17, 16, true).graph, nullptr);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "whisper decoder: seq_len=17 exceeds max_target_positions=16"));
}

// Decodes the prompt and the step token in one pass. Its last row must then agree with what a
// cached step after the prompt gives, so the step reference serves here too.
TEST(WhisperGraphs, CacheFreeDecoderMatchesNumpy) {
  Runner run("f32.gguf");
  ASSERT_TRUE(run.ok());
  const auto& m = run.m();
  const auto enc = read_f32(ref("f32", "encoder.f32"));
  const std::vector<int32_t> tokens = {50258, 50259, 50359, kStepToken};
  auto g = transcribe::whisper::build_decoder_graph(run.fresh_ctx(), m.tensors, m.hp, 4, 16, false);
  // The inputs are written in a callback inside compute, because ggml can only set a tensor once
  // it has storage.
  ASSERT_TRUE(run.compute(g.graph, [&] {
    ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.encoder_out, enc.data(), 0, enc.size() * sizeof(float));
    // Row t is the token that looks and column j the one looked at. A 0 leaves a score as it is,
    // so row 1 reads 0, 0, hidden, hidden: a token sees itself and those before it.
    std::vector<float> mask(16);
    for (int t = 0; t < 4; ++t)
      for (int j = 0; j < 4; ++j) mask[static_cast<size_t>(t * 4 + j)] = j <= t ? 0.0f : transcribe::whisper::kMaskHidden;
    ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
  }));
  const int V = m.hp.vocab_size;
  std::vector<float> logits(static_cast<size_t>(V) * 4);
  ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
  // The graph gives log-probabilities; the reference's raw logits of the last token, normalised.
  auto want = read_f32(ref("f32", "step_logits.f32"));
  // Subtracting the largest logit first keeps exp from overflowing and the sum at 1 or more. For
  // logits 1000 and 999 the sum is 1 + 0.368, its logarithm 0.313, and the results are -0.313 and
  // -1.313.
  double top = -INFINITY, sum = 0;
  for (float v : want) top = std::max(top, static_cast<double>(v));
  for (float v : want) sum += std::exp(v - top);
  for (float& v : want) v = static_cast<float>(v - top - std::log(sum));
  // The last V values are the row of the fourth token, the only one the step reference covers.
  EXPECT_LT(relative_error(std::vector<float>(logits.end() - V, logits.end()), want), 1e-3);
  // The other rows have no reference here, but each must still add up to a probability of 1, which
  // raw logits would not.
  for (int t = 0; t < 4; ++t) {
    double total = 0;
    for (int v = 0; v < V; ++v) total += std::exp(static_cast<double>(logits[static_cast<size_t>(t) * V + v]));
    EXPECT_NEAR(total, 1.0, 1e-4);
  }
}

TEST(WhisperCaches, SizesAndRefusals) {
  ggml_backend_t cpu = transcribe::init_cpu_backend();
  ASSERT_NE(cpu, nullptr);
  transcribe::whisper::WhisperKvCache kv;
  ASSERT_TRUE(transcribe::whisper::kv_cache_init(kv, cpu, 448, 1500, 64, 2, 1));
  // 1500 frames are rounded up to 1536, which is 6 times 256, while n_cross keeps the number asked
  // for. The cross tensors are sized by the capacity, the self tensors by the 448 positions.
  EXPECT_EQ(kv.n_cross_cap, 1536);
  EXPECT_EQ(kv.n_cross, 1500);
  EXPECT_EQ(ggml_nelements(kv.kv_self_k), 64 * 2 * 448);
  EXPECT_EQ(ggml_nelements(kv.kv_cross_v), 64 * 2 * 1536);
  EXPECT_EQ(kv.kv_self_k->type, GGML_TYPE_F16);
  EXPECT_STREQ(kv.kv_cross_k->name, "kv_cross_k");
  ASSERT_TRUE(transcribe::whisper::kv_cache_init(kv, cpu, 448, 1536, 64, 2, 0));
  // 1536 is already a multiple of 256, so nothing is added.
  EXPECT_EQ(kv.n_cross_cap, 1536);
  EXPECT_EQ(kv.kv_self_k->type, GGML_TYPE_F32);
  ASSERT_TRUE(transcribe::whisper::kv_cache_init_batched(kv, cpu, 256, 1500, 64, 2, 3, 1));
  EXPECT_EQ(kv.n_batch, 3);
  // The batched cache takes the frame count as it is, without rounding, and its tensors grow by
  // the number of utterances.
  EXPECT_EQ(kv.n_cross_cap, 1500);
  EXPECT_EQ(ggml_nelements(kv.kv_self_v), 64 * 2 * 256 * 3);
  EXPECT_STREQ(kv.kv_self_v->name, "kv_self_v_b");
  {
    engine_test::LogCapture log;
    // Here 2 is a cache type and is refused, although the session setting of 2 is valid and means
    // F16; choose_kv_type translates between them.
    EXPECT_FALSE(transcribe::whisper::kv_cache_init(kv, cpu, 448, 1500, 64, 2, 2));
    EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "whisper kv_cache: unsupported kv_type=2 (only F16/F32)"));
    EXPECT_FALSE(transcribe::whisper::kv_cache_init_batched(kv, cpu, 448, 1500, 64, 2, 2, 8));
    EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "whisper kv_cache(batched): unsupported kv_type=8"));
  }
  transcribe::whisper::kv_cache_free(kv);
  EXPECT_EQ(kv.buffer, nullptr);
  // Freeing also takes the batch size back to 1, so a cache that held a batch no longer looks like
  // one.
  EXPECT_EQ(kv.n_batch, 1);
  transcribe::whisper::WhisperEncoderOutput out;
  ASSERT_TRUE(transcribe::whisper::enc_out_init(out, cpu, 64, 1500));
  EXPECT_STREQ(out.tensor->name, "enc_out");
  EXPECT_EQ(out.n_frames, 1500);
  transcribe::whisper::enc_out_free(out);
  // The backend goes last, after the cache and the encoder output that were allocated on it.
  ggml_backend_free(cpu);
}

}  // namespace
}  // namespace engine_whisper_graphs_test

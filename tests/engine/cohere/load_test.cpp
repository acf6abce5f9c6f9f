// Cohere ASR loading: every refusal with its message, what a loaded model declares, the front end
// it builds, the weight rewrites of the load and the session's settings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "cohere/model.h"
#include "tests/engine/cohere/cohere_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/engine/support/session_checks.h"
#include "tests/support/temp_dir.h"

namespace engine_cohere_load_test {
namespace {

using cohere_test::config;
using cohere_test::override;

// Every case is a small model with a fault written into its file. All files are made first, then
// each one is loaded and must be refused with the message in its row.
TEST(CohereLoad, RefusalsNameTheirCause) {
  // Prefixes of the metadata keys, joined with the key's last part in the rows below.
  const std::string e = "stt.cohere.encoder.", d = "stt.cohere.decoder.", f = "stt.frontend.";
  const struct {
    // Also the stem of the model's file name, so it must be unique within the table.
    const char* name;
    // Most rows change one entry and leave the rest valid, so the load gets as far as the check
    // meant. "fft_400" works because the window is 400 long and still fits, which leaves the power
    // of two to fail. "two_faults" breaks two entries on purpose and pins the order of the checks.
    std::string config;
    // The numbers follow from the small config: 16 is not divisible by 3 heads, the 10 prompt
    // tokens and one more make the minimum of 11 positions, and a filterbank of 128 bands by 257
    // bins has 32896 elements.
    const char* message;
  } cases[] = {
      {"no_layers", override(e + "n_layers", "uint32", "0"), "cohere: encoder hparams must be positive"},
      {"heads_split_width", override(e + "n_heads", "uint32", "3"),
       "cohere: encoder d_model (16) not divisible by n_heads (3)"},
      {"no_inner", override(d + "inner_size", "uint32", "0"), "cohere: decoder hparams must be positive"},
      {"decoder_heads", override(d + "n_heads", "uint32", "3"), "cohere: decoder hidden (16) not divisible by n_heads (3)"},
      {"gelu", override(d + "activation", "string", R"("gelu")"),
       "cohere: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
      {"hop_zero", override(f + "hop_length", "uint32", "0"), "cohere: frontend dimensions must be positive"},
      {"window_past_fft", override(f + "win_length", "uint32", "600"), "cohere: frontend win_length (600) > n_fft (512)"},
      {"empty_band", override(f + "f_max", "float32", "0.0"),
       "cohere: frontend mel band invalid: f_min=0.000000 f_max=0.000000"},
      {"mfcc", override(f + "type", "string", R"("mfcc")"), "cohere: unsupported frontend type \"mfcc\" (only \"mel\")"},
      {"periodic_hann", override(f + "window", "string", R"("hann_periodic")"),
       "cohere: unsupported frontend window \"hann_periodic\" (only \"hann\" is implemented)"},
      {"no_normalize", override(f + "normalize", "string", R"("none")"),
       "cohere: unsupported frontend normalize \"none\" (only \"per_feature\" is implemented)"},
      // The window fits, but the FFT needs a power of two.
      {"fft_400", override(f + "n_fft", "uint32", "400"), "cohere: frontend n_fft (400) must be a power of 2"},
      {"zeros_pad", override(f + "pad_mode", "string", R"("zeros")"),
       "cohere: unsupported frontend pad_mode \"zeros\" (only \"reflect\" and \"constant\" are implemented)"},
      // An earlier check wins over a later one.
      {"two_faults",
       config(R"("kv_override":{"stt.cohere.decoder.n_heads":["uint32",3],"stt.frontend.pad_mode":["string","zeros"]})"),
       "cohere: decoder hidden (16) not divisible by n_heads (3)"},
      {"no_width", config(R"("drop_kv":["stt.cohere.encoder.d_model"])"),
       "cohere: required KV \"stt.cohere.encoder.d_model\" missing or wrong type"},
      {"signed_layers", override(d + "n_layers", "int32", "2"),
       "cohere: required KV \"stt.cohere.decoder.n_layers\" missing or wrong type"},
      {"bias_flag_number", override(e + "use_bias", "uint32", "1"),
       "cohere: optional KV \"stt.cohere.encoder.use_bias\" has wrong type"},
      {"no_eos", config(R"("drop_kv":["tokenizer.ggml.eos_token_id"])"),
       "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter"},
      // Shapes the graphs cannot take are refused here, not by an assertion in the middle of a run.
      {"subsampling_4", override(e + "subsampling_factor", "uint32", "4"),
       "cohere encoder: unsupported geometry subsampling_factor=4 num_mels=128 (only 8/128 implemented)"},
      {"mels_80", override(f + "num_mels", "uint32", "80"),
       "cohere encoder: unsupported geometry subsampling_factor=8 num_mels=80 (only 8/128 implemented)"},
      {"even_kernel", config(R"("kernel":4)"), "cohere: encoder conv_kernel (4) must be odd"},
      {"short_positions", config(R"("max_seq_len":10)"),
       "cohere: decoder max_seq_len (10) must be at least 11 (the prompt and one token)"},
      {"huge_layers", override(e + "n_layers", "uint32", "5000"), "cohere: encoder hparams exceed the supported sizes"},
      {"huge_positions", override(d + "max_seq_len", "uint32", "100000"),
       "cohere: decoder hparams exceed the supported sizes"},
      {"no_running_var", config(R"("drop_tensors":["enc.blocks.1.conv.bn.running_var"])"),
       "cohere: missing tensor \"enc.blocks.1.conv.bn.running_var\""},
      {"f16_head_bias", config(R"("retype":{"head.bias":"F16"})"), "cohere: tensor \"head.bias\" type mismatch"},
      {"no_cross_bias", config(R"("drop_tensors":["dec.blocks.1.cross_attn.out.bias"])"),
       "cohere: missing tensor \"dec.blocks.1.cross_attn.out.bias\""},
      {"no_embedding", config(R"("drop_tensors":["dec.embed.token.weight"])"),
       "cohere: missing tensor \"dec.embed.token.weight\""},
      {"narrow_embedding", config(R"("embed_width":8)"), "cohere: dec.embed.token.weight ne[0]=8, expected 16"},
      {"short_filterbank", config(R"("tables":{"filterbank":100})"),
       "cohere: tensor \"frontend.mel_filterbank\" has 100 elements, expected 32896"},
      {"f16_window", config(R"("tables":{"window":0},"retype":{"frontend.window":"F16"})"),
       "cohere: tensor \"frontend.window\" has type 1, expected F32 (0)"},
  };
  vorsaline::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> models;
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  // Fatal, because without the files every load would fail for a reason other than the one in its
  // row.
  ASSERT_TRUE(cohere_test::make_models(dir.path(), models));
  engine_test::expect_load_refusals(dir.path(), cases, cohere_test::load);
}

// "plain" is checked field by field; "unlimited" differs from it in its position limit and its
// variant name.
TEST(CohereLoad, WhatALoadedModelDeclares) {
  vorsaline::testing::TempDir dir;
  ASSERT_TRUE(cohere_test::make_models(
      dir.path(), {{"plain", config()},
                   {"unlimited", config(R"("pos_emb_max_len":0,"kv_override":{"stt.variant":["string","2b"]})")}}));
  // Opened before the load, because the message about the fused biases is logged while the model
  // loads.
  engine_test::LogCapture log;
  cohere_test::Loaded l = cohere_test::open(dir / "plain.gguf");
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const transcribe::cohere::CohereModel& m = l.m();
  EXPECT_EQ(m.variant, "cohere-asr");
  EXPECT_EQ(m.caps.sample_rate, 16000);
  EXPECT_EQ(m.caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
  EXPECT_EQ(m.caps.translate, 0);
  EXPECT_EQ(m.caps.max_audio_ms, 400000);  // 5000 frames of 80 ms
  EXPECT_TRUE(transcribe_model_supports(l.model.get(), 3));
  for (int bit : {TRANSCRIBE_FEATURE_PNC, TRANSCRIBE_FEATURE_ITN, TRANSCRIBE_FEATURE_DIARIZATION}) {
    EXPECT_FALSE(transcribe_model_supports(l.model.get(), bit)) << bit;
  }
  EXPECT_TRUE(m.limits.has_positions && m.limits.has_budget);
  // The file's max_seq_len. It bounds the prompt and the generated tokens together, so with a
  // prompt of 10 this model reaches its 40 positions long before the 512 new tokens.
  EXPECT_EQ(m.limits.max_decoder_positions, 40);
  EXPECT_EQ(m.limits.prompt_tokens, 10);
  EXPECT_EQ(m.limits.max_new_tokens, 512);
  EXPECT_DOUBLE_EQ(m.limits.encoder_frame_ms, 80.0);
  // Keys and values (2), width 16, 2 layers: 64 elements for each cached token.
  EXPECT_EQ(m.limits.kv_elements_per_token, 2 * 16 * 2);
  EXPECT_EQ(m.hparams.vocab_size, 31);
  // The ids are compared with a lookup by the token's text, so the check holds if the vocabulary
  // is laid out differently.
  EXPECT_EQ(m.hparams.eos_id, m.vocab.find_token("<|endoftext|>"));
  EXPECT_EQ(m.hparams.bos_id, m.vocab.find_token("<|startoftranscript|>"));
  // Every block's query bias went into its position biases.
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for 2 encoder blocks"));
  for (const auto& b : m.weights.enc_blocks) {
    // A null q_b marks a bias that now sits inside pos_u and pos_v; were it still added to the
    // query, it would count twice there.
    EXPECT_EQ(b.q_b, nullptr);
    EXPECT_NE(b.bn_scale, nullptr);
  }

  cohere_test::Loaded u = cohere_test::open(dir / "unlimited.gguf");
  ASSERT_EQ(u.status, TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(u.m().variant, "2b");
  // A pos_emb_max_len of 0 means no limit, and the capability reports that as 0 ms rather than as
  // an audio length of zero.
  EXPECT_EQ(u.m().caps.max_audio_ms, 0);
}

// Three files: one without a padding key or tables, one that carries its own filterbank and
// window, and one whose window is as long as the FFT.
TEST(CohereLoad, FrontEndTakesTheFileTablesAndPadding) {
  vorsaline::testing::TempDir dir;
  ASSERT_TRUE(cohere_test::make_models(
      dir.path(), {{"computed", config(R"("drop_kv":["stt.frontend.pad_mode"])")},
                   {"tables", config(R"("tables":{"filterbank":0,"window":0})")},
                   {"full_window", cohere_test::override("stt.frontend.win_length", "uint32", "512")}}));
  cohere_test::Loaded computed = cohere_test::open(dir / "computed.gguf");
  ASSERT_EQ(computed.status, TRANSCRIBE_STATUS_OK);
  // A reference into the loaded model, which therefore has to stay open while a is used.
  const transcribe::MelFrontend& a = *computed.m().frontend;
  // "reflect" is what a file without the pad_mode key gets. The "tables" file keeps its key, and
  // its front end reports "constant".
  EXPECT_EQ(a.config().pad_mode, "reflect");
  EXPECT_EQ(a.config().window, "hann_symmetric");
  // Left empty when the file has no filterbank, so an empty vector here is no error.
  EXPECT_TRUE(a.config().mel_filterbank.empty());
  // The computed window is the symmetric Hann: its last weight is back at zero.
  EXPECT_NEAR(a.window()[56], 0.0, 1e-12);
  // The 400 weights sit in the middle of the 512-point FFT: (512 - 400) / 2 = 56 zeros come first,
  // so the last weight is at 56 + 399 = 455.
  EXPECT_NEAR(a.window()[56 + 399], 0.0, 1e-12);

  cohere_test::Loaded tables = cohere_test::open(dir / "tables.gguf");
  ASSERT_EQ(tables.status, TRANSCRIBE_STATUS_OK);
  const transcribe::MelFrontend& b = *tables.m().frontend;
  EXPECT_EQ(b.config().pad_mode, "constant");
  // The config keeps the file's 400 weights without the padding to 512. The size is asserted
  // because the next line reads index 399.
  ASSERT_EQ(b.config().window_weights.size(), 400u);
  // A periodic Hann window of 400 ends at sin²(399π/400), about 6.2e-5, where a symmetric one ends
  // at zero; 1e-5 lies between the two.
  EXPECT_GT(b.config().window_weights[399], 1e-5f);  // the file's periodic window, not the computed one
  // 128 mel bands by 512 / 2 + 1 = 257 frequency bins.
  EXPECT_EQ(b.config().mel_filterbank.size(), 128u * 257u);

  // A window of exactly n_fft samples is the longest one accepted; the refusals above include one
  // of 600.
  EXPECT_EQ(cohere_test::open(dir / "full_window.gguf").status, TRANSCRIBE_STATUS_OK);
}

// The model is stored in F16, so the types seen after loading show which weights were converted.
TEST(CohereLoad, SessionSettingsAndPromotedWeights) {
  vorsaline::testing::TempDir dir;
  const auto path = cohere_test::make_model(dir.path(), "f16", config(R"("type":"F16")"));
  ASSERT_FALSE(path.empty());
  cohere_test::Loaded l = cohere_test::open(path, 12, 2);
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  // On the CPU the pointwise convolutions are computed from F32 copies.
  for (const auto& b : l.m().weights.enc_blocks) {
    EXPECT_EQ(b.pw1_w->type, GGML_TYPE_F32);
    EXPECT_EQ(b.pw2_w->type, GGML_TYPE_F32);
    // The feed-forward weight keeps its F16 type: the promotion covers the pointwise convolutions
    // and not the whole block.
    EXPECT_EQ(b.ff1_w1->type, GGML_TYPE_F16);
  }
  // The 12 positions asked for are kept as they are, being fewer than the model's 40.
  EXPECT_EQ(l.s().n_ctx, 12);
  // Flash attention is on in both halves of the model when nothing is set; the cases below cover
  // the settings that change it.
  EXPECT_TRUE(l.s().flash_encoder);
  EXPECT_TRUE(l.s().flash_decoder);

  // In each triple the last value is the expected state. The first setting alone turns flash
  // attention off; the second turns it on and wins when both are given.
  ASSERT_NO_FATAL_FAILURE(engine_test::expect_flash_settings<transcribe::cohere::CohereSession>(
      l.model.get(), {{"1", nullptr, false}, {"1", "1", true}, {nullptr, "1", true}}));
}

}  // namespace
}  // namespace engine_cohere_load_test

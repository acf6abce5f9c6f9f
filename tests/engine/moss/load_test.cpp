// MOSS loading: every refusal with its message, what a loaded model declares, and the session's
// settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "moss/model.h"
#include "tests/engine/moss/moss_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/engine/support/session_checks.h"
#include "tests/support/temp_dir.h"

namespace engine_moss_load_test {
namespace {

using moss_test::config;
using moss_test::override;

// Each case damages one small model file and expects the loader to refuse it with a message that
// names the cause. A case changes as little as it can, so that no other check fires first.
// merge_two has to change two keys: with a merge of 2 the adaptor input must be 16 x 2 = 32 to
// pass the width check, and only then does the load get as far as the adaptor.fc1.weight shape,
// which is still 64.
TEST(MossLoad, RefusalsNameTheirCause) {
  // Key prefixes for the overrides below. A key's stored type counts as much as its value:
  // signed_layers writes the same layer count of 2 as int32 instead of uint32 and is refused all
  // the same.
  const std::string e = "stt.moss.encoder.", d = "stt.moss.decoder.", m = "stt.moss.", f = "stt.frontend.";
  // Shared tail of the id range messages. The vocabulary has 79 tokens, so 79 is the first id past
  // the end and -1 the first below it; the cases try both sides, and for arrays the message also
  // gives the index of the bad entry.
  const char* vocab = "is outside the decoder vocabulary (0..78)";
  const struct {
    // Also the stem of the case's model file, so it must be unique within the table.
    const char* name;
    std::string config;
    std::string message;
  } cases[] = {
      {"no_layers", override(e + "n_layers", "uint32", "0"), "moss: encoder hparams must be positive"},
      {"no_mels", override(e + "num_mel_bins", "uint32", "0"), "moss: encoder hparams must be positive"},
      {"heads_split_width", override(e + "n_heads", "uint32", "3"),
       "moss: encoder d_model (16) not divisible by n_heads (3)"},
      {"relu_encoder", override(e + "activation", "string", R"("relu")"),
       "moss: unsupported encoder activation \"relu\" (only gelu)"},
      // The adaptor's input is the merged frames' width, which the encoder's width fixes.
      {"adaptor_width", override(m + "adaptor.input_dim", "uint32", "32"),
       "moss: adaptor_input_dim (32) != enc_d_model (16) * merge (4)"},
      {"no_merge", override(m + "audio_merge_size", "uint32", "0"),
       "moss: adaptor_input_dim (64) != enc_d_model (16) * merge (0)"},
      {"no_inter", override(d + "intermediate_size", "uint32", "0"), "moss: decoder hparams must be positive"},
      {"kv_heads", override(d + "n_kv_heads", "uint32", "3"), "moss: n_heads (4) not divisible by n_kv_heads (3)"},
      {"gelu_decoder", override(d + "hidden_act", "string", R"("gelu")"),
       "moss: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"mfcc", override(f + "type", "string", R"("mfcc")"), "moss: unsupported frontend type \"mfcc\""},
      {"untied", override(d + "tie_word_embeddings", "bool", "false"),
       "moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)"},
      {"many_layers", override(e + "n_layers", "uint32", "1025"),
       "moss: encoder n_layers (1025) and decoder n_layers (2) must be at most 1024"},
      {"mel_rows", override(f + "num_mels", "uint32", "40"),
       "moss: stt.frontend.num_mels (40) != encoder num_mel_bins (32)"},
      {"zero_rate", override(m + "audio_tokens_per_second", "float32", "0"),
       "moss: stt.moss.audio_tokens_per_second (0) must be finite and above 0"},
      {"negative_rate", override(m + "audio_tokens_per_second", "float32", "-12.5"),
       "moss: stt.moss.audio_tokens_per_second (-12.5) must be finite and above 0"},
      {"infinite_rate", override(m + "audio_tokens_per_second", "float32", "Infinity"),
       "moss: stt.moss.audio_tokens_per_second (inf) must be finite and above 0"},
      {"audio_id", override(m + "audio_token_id", "uint32", "79"), std::string("moss: stt.moss.audio_token_id=79 ") + vocab},
      {"prefix_id", override(m + "prompt_prefix_tokens", "int32_array", "[1,200]"),
       std::string("moss: stt.moss.prompt_prefix_tokens[1]=200 ") + vocab},
      {"suffix_id", override(m + "prompt_suffix_tokens", "int32_array", "[-1]"),
       std::string("moss: stt.moss.prompt_suffix_tokens[0]=-1 ") + vocab},
      {"digit_id", override(m + "digit_tokens", "int32_array", "[17,18,19,20,21,22,23,24,25,79]"),
       std::string("moss: stt.moss.digit_tokens[9]=79 ") + vocab},
      {"nine_digits", override(m + "digit_tokens", "int32_array", "[17,18,19,20,21,22,23,24,25]"),
       "moss: stt.moss.digit_tokens must have 10 entries, got 9"},
      {"empty_prefix", override(m + "prompt_prefix_tokens", "int32_array", "[]"),
       "moss: KV stt.moss.prompt_prefix_tokens is an empty array"},
      {"no_suffix", config(R"("drop_kv":["stt.moss.prompt_suffix_tokens"])"),
       "moss: missing required KV stt.moss.prompt_suffix_tokens"},
      {"digits_text", override(m + "digit_tokens", "string", R"("0123456789")"),
       "moss: KV stt.moss.digit_tokens has wrong type (want i32 array)"},
      {"no_width", config(R"("drop_kv":["stt.moss.encoder.d_model"])"),
       "moss: required KV \"stt.moss.encoder.d_model\" missing or wrong type"},
      {"signed_layers", override(d + "n_layers", "int32", "2"),
       "moss: required KV \"stt.moss.decoder.n_layers\" missing or wrong type"},
      {"integer_rate", override(m + "audio_tokens_per_second", "uint32", "12"),
       "moss: required KV \"stt.moss.audio_tokens_per_second\" missing or wrong type"},
      {"no_spacing", config(R"("drop_kv":["stt.moss.time_marker_every_seconds"])"),
       "moss: required KV \"stt.moss.time_marker_every_seconds\" missing or wrong type"},
      {"signed_window", override(f + "n_samples", "int32", "32000"), "moss: \"stt.frontend.n_samples\" has wrong type"},
      {"pad_number", override(f + "pad_mode", "uint32", "1"), "moss: optional KV \"stt.frontend.pad_mode\" has wrong type"},
      {"marker_number", override(m + "enable_time_marker", "uint32", "1"),
       "moss: optional KV \"stt.moss.enable_time_marker\" has wrong type"},
      {"vocab_size", override(d + "vocab_size", "uint32", "78"), "moss: tokenizer vocab (79) != decoder vocab_size (78)"},
      {"no_eos", config(R"("drop_kv":["tokenizer.ggml.eos_token_id"])"), "moss: GGUF tokenizer has no eos_token_id"},
      {"hop_zero", override(f + "hop_length", "uint32", "0"), "moss: front end: hop_length must be at least 1 (got 0)"},
      {"no_fc2_bias", config(R"("drop_tensors":["enc.blocks.1.ffn.fc2.bias"])"),
       "moss: missing tensor \"enc.blocks.1.ffn.fc2.bias\""},
      {"f16_conv_bias", config(R"("retype":{"enc.conv.0.bias":"F16"})"), "moss: tensor \"enc.conv.0.bias\" type mismatch"},
      {"short_positions", override(e + "max_source_positions", "uint32", "120"),
       "moss: tensor \"enc.pos_emb.weight\" shape mismatch: expected ne[1]=120, got 100"},
      {"merge_two",
       config(R"("kv_override":{"stt.moss.audio_merge_size":["uint32",2],"stt.moss.adaptor.input_dim":["uint32",32]})"),
       "moss: tensor \"adaptor.fc1.weight\" shape mismatch: expected ne[0]=32, got 64"},
      {"no_norm_out", config(R"("drop_tensors":["adaptor.norm_out.bias"])"), "moss: missing tensor \"adaptor.norm_out.bias\""},
      {"no_embedding", config(R"("drop_tensors":["dec.token_embd.weight"])"),
       "moss: missing tensor \"dec.token_embd.weight\""},
      {"transposed_embedding", config(R"("transpose_embedding":true)"),
       "moss: dec.token_embd.weight shape [79,32], expected [32,79]"},
      {"mixed_gate_up", config(R"("retype":{"dec.blocks.1.ffn.gate.weight":"Q8_0","dec.blocks.1.ffn.up.weight":"F16"})"),
       "moss: ffn gate/up dtype mismatch at layer 1"},
      {"no_k_norm", config(R"("drop_tensors":["dec.blocks.0.attn.k_norm.weight"])"),
       "moss: missing tensor \"dec.blocks.0.attn.k_norm.weight\""},
      {"no_output_norm", config(R"("drop_tensors":["dec.output_norm.weight"])"),
       "moss: missing tensor \"dec.output_norm.weight\""},
  };
  // Declared ahead of everything that uses the files, so it is destroyed last.
  vorsaline::testing::TempDir dir;
  // make_models takes plain name and config pairs, so the expected messages stay behind in the
  // table.
  std::vector<std::pair<std::string, std::string>> models;
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  // The files must all exist before the loads start: otherwise a failed load could come from a
  // missing file and not from the damage under test.
  ASSERT_TRUE(moss_test::make_models(dir.path(), models));
  engine_test::expect_load_refusals(dir.path(), cases, moss_test::load);
}

// Two models cover the two ways a setting is found: "plain" leaves out optional keys and shows the
// defaults, "quantised" states its variant and window and shows that stored values and tensor
// types survive loading.
TEST(MossLoad, WhatALoadedModelDeclares) {
  vorsaline::testing::TempDir dir;
  // The three dropped keys are optional, so the load must still succeed. Zero for n_samples is
  // accepted too, and is resolved later by window_samples.
  ASSERT_TRUE(moss_test::make_models(
      dir.path(),
      {{"plain", config(R"("n_samples":0,"drop_kv":["stt.moss.decoder.tie_word_embeddings","stt.frontend.pad_mode",)"
                        R"("stt.moss.enable_time_marker"])")},
       {"quantised", config(R"("type":"Q8_0","kv_override":{"stt.variant":["string","moss-small"]})")}}));
  moss_test::Loaded l = moss_test::open(dir / "plain.gguf");
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const transcribe::moss::MossModel& m = l.m();
  const transcribe::moss::HParams& hp = m.hparams;
  EXPECT_EQ(m.variant, "moss-transcribe-diarize");
  EXPECT_EQ(m.caps.sample_rate, 16000);
  EXPECT_EQ(m.caps.timestamps, TRANSCRIBE_TIMESTAMPS_SEGMENT);
  EXPECT_EQ(m.caps.translate, 0);
  EXPECT_TRUE(transcribe_model_supports(l.model.get(), 3));
  EXPECT_TRUE(transcribe_model_supports(l.model.get(), TRANSCRIBE_FEATURE_DIARIZATION));
  EXPECT_FALSE(transcribe_model_supports(l.model.get(), TRANSCRIBE_FEATURE_PNC));
  // Compares addresses: the model hands out its own vocabulary, not a copy, so the pointer is good
  // only as long as the model lives.
  EXPECT_EQ(m.tokenizer(), &m.vocab);
  // This key and the time marker key were dropped from the file, so both true values are defaults.
  // An explicit false for the tied embeddings is refused, as the untied case above shows.
  EXPECT_TRUE(hp.tie_word_embeddings);
  EXPECT_TRUE(hp.enable_time_marker);
  EXPECT_EQ(hp.vocab_size, 79);
  EXPECT_EQ(hp.n_vocab, 79);
  // Special ids are checked by looking up their text, so the test holds if the fixture's
  // vocabulary is renumbered.
  EXPECT_EQ(hp.eos_id, m.vocab.find_token("<|im_end|>"));
  EXPECT_EQ(hp.bos_id, -1);
  EXPECT_EQ(hp.audio_token_id, m.vocab.find_token("<|audio_pad|>"));
  ASSERT_EQ(hp.digit_tokens.size(), 10u);
  // digit_tokens is indexed by the digit's value, which is why the loader insists on exactly 10
  // entries.
  EXPECT_EQ(hp.digit_tokens[7], m.vocab.find_token("7"));
  // The field keeps the stored zero; the 30 s fallback, 480000 samples, exists only in the result
  // of window_samples. Code that needs the window length must call that function and not read the
  // field.
  EXPECT_EQ(hp.n_samples, 0);
  EXPECT_EQ(transcribe::moss::window_samples(hp), 30 * 16000);
  // Another default, since pad_mode was dropped as well.
  EXPECT_EQ(m.frontend->config().pad_mode, "reflect");
  EXPECT_EQ(m.frontend->config().num_mels, 32);
  EXPECT_FALSE(m.chat_template.empty());
  // Each layer's gate and up rows in one packed weight.
  for (const auto& b : m.tensors.dec_blocks) {
    ASSERT_NE(b.w_gate_up, nullptr);
    EXPECT_EQ(b.w_gate_up->ne[0], 32);
    // 96 rows are 48 of gate and 48 of up. One tensor has one type, so a layer whose gate and up
    // types differ cannot be packed and is refused at load.
    EXPECT_EQ(b.w_gate_up->ne[1], 96);
  }
  // Audio tokens per window: ceil(samples / (2 · 160 · 4)).
  for (const auto& [samples, tokens] : std::vector<std::pair<int64_t, int32_t>>{{0, 0}, {1, 1}, {1280, 1}, {1281, 2},
                                                                               {32000, 25}}) {
    // One token covers 1280 samples: 1280 gives 1, a single sample more gives 2, and 32000 / 1280
    // is exactly 25. Empty audio gives 0, so there is no minimum of one token.
    EXPECT_EQ(transcribe::moss::audio_token_count(samples, hp), tokens) << samples;
  }

  moss_test::Loaded q = moss_test::open(dir / "quantised.gguf");
  ASSERT_EQ(q.status, TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(q.m().variant, "moss-small");
  EXPECT_EQ(q.m().tensors.token_embd->type, GGML_TYPE_Q8_0);
  // Packing keeps the quantised type. Q8_0 stores blocks of 32 values, so a row of width 32 is
  // exactly one block and rows can be joined without requantising.
  EXPECT_EQ(q.m().tensors.dec_blocks[0].w_gate_up->type, GGML_TYPE_Q8_0);
  // Here the file gives the window, 32000 samples or 2 s at 16 kHz, and the 30 s fallback stays
  // out of it.
  EXPECT_EQ(transcribe::moss::window_samples(q.m().hparams), 32000);
}

// Opens the same file once for each cache type setting, with a context of 1300, and checks what
// the session made of both.
TEST(MossLoad, SessionSettings) {
  vorsaline::testing::TempDir dir;
  // A failed build leaves the path empty, which the assertion below turns into a clean stop before
  // any load.
  const auto path = moss_test::make_models(dir.path(), {{"m", config()}}) ? dir / "m.gguf" : std::filesystem::path{};
  ASSERT_FALSE(path.empty());
  for (int kv : {0, 1, 2}) {
    moss_test::Loaded l = moss_test::open(path, 1300, kv);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(l.s().n_ctx, 1300);
    EXPECT_TRUE(l.s().encoder_use_flash);
    EXPECT_TRUE(l.s().decoder_use_flash);
    // The cache's size does not follow the requested 1300: a new session starts with the fixed
    // kSessionCachePositions, while the request is kept in the session's own n_ctx.
    EXPECT_EQ(l.s().kv.n_ctx, transcribe::moss::kSessionCachePositions);
    // Only setting 1 selects F32; 0 and 2 both end up as F16.
    EXPECT_EQ(l.s().kv.k->type, kv == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16);
  }
}

}  // namespace
}  // namespace engine_moss_load_test

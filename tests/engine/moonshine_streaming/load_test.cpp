// Streaming Moonshine loading: every refusal with its message (the rules in their order, the
// getters' type checks and the tensor catalogue), what a loaded model declares, the values derived
// from the windows and head widths, and the session's settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "moonshine_streaming/hparams.h"
#include "moonshine_streaming/model.h"
#include "tests/engine/moonshine_streaming/moonshine_streaming_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/engine/support/session_checks.h"
#include "tests/support/temp_dir.h"

namespace engine_moonshine_streaming_load_test {
namespace {

using moonshine_streaming_test::config;
using moonshine_streaming_test::override;

// Each case starts from the small valid model and, apart from "two_faults", breaks one thing, so
// the message shows which rule caught it. "two_faults" pins the order: its decoder head width (2 *
// 6 = 12, not 16) is reported rather than its "mel" frontend. A rule that is moved ahead of
// another can therefore change which message a file with several faults gets.
TEST(MoonshineStreamingLoad, RefusalsNameTheirCause) {
  // Key prefixes for the encoder, the decoder and the family as a whole; frontend and capability
  // keys lie outside them and are written out in full.
  const std::string e = "stt.moonshine_streaming.encoder.", d = "stt.moonshine_streaming.decoder.",
                    m = "stt.moonshine_streaming.";
  // The rows go from value rules through the getters' type checks to the tensor catalogue. The
  // catalogue rows need settings that pass the earlier rules: a frame_len of 40 is valid in itself
  // and fails only against the embedder weight, which was written for 80. Likewise 300 positions
  // are an acceptable count, but the table in the file has 256 rows.
  const struct {
    // Also the stem of the model file, so names must be unique within the table.
    const char* name;
    // An override changes the key's value or type and leaves the tensors as the base model has
    // them, which is how a file comes to disagree with itself. The base has 2 encoder layers, so
    // its window list needs 4 entries, left and right for each layer; in [3, 2, 0, 0] the zeros
    // belong to layer 1. Its vocabulary has 23 entries, so 22 is the last valid token id and 23
    // the first refused.
    std::string config;
    // The text carries the offending values, so it also shows that they were read correctly, such
    // as -3 staying signed in "negative_window". The escaped bytes are the UTF-8 form of the "at
    // least" sign. In "windows_float" the 6 is GGUF's type number for float32.
    const char* message;
  } cases[] = {
      {"no_layers", override(e + "n_layers", "uint32", "0"), "moonshine_streaming: encoder hparams must be positive"},
      {"no_head_dim", override(e + "head_dim", "uint32", "0"), "moonshine_streaming: encoder hparams must be positive"},
      // Eight heads of 48 are wider than the model's 320; eight of 32 load (see below).
      {"attention_too_wide", config(R"("d_model":320,"n_heads":8,"head_dim":48)"),
       "moonshine_streaming: encoder d_model (320) < n_heads (8) * head_dim (48)"},
      {"no_dec_ffn", override(d + "ffn_dim", "uint32", "0"), "moonshine_streaming: decoder hparams must be positive"},
      {"no_positions", override(d + "max_position_embeddings", "uint32", "0"),
       "moonshine_streaming: decoder hparams must be positive"},
      {"dec_heads", override(d + "head_dim", "uint32", "6"),
       "moonshine_streaming: decoder d_model (16) != n_heads (2) * head_dim (6)"},
      {"relu_encoder", override(e + "activation", "string", R"("relu")"),
       "moonshine_streaming: only \"gelu\" encoder activation supported (got \"relu\")"},
      {"gelu_decoder", override(d + "activation", "string", R"("gelu")"),
       "moonshine_streaming: only \"silu\" decoder activation supported (got \"gelu\")"},
      // The separate head is in the file; the tie is refused all the same.
      {"tied", override(d + "tie_word_embeddings", "bool", "true"),
       "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
       "proj_out.weight)"},
      {"attention_bias", override(m + "attention_bias", "bool", "true"),
       "moonshine_streaming: attention_bias=true is not supported"},
      {"rotary_zero", override(m + "partial_rotary_factor", "float32", "0.0"),
       "moonshine_streaming: invalid partial_rotary_factor=0 (expected (0, 1])"},
      {"rotary_past_one", override(m + "partial_rotary_factor", "float32", "1.5"),
       "moonshine_streaming: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
      {"mel_frontend", override("stt.frontend.type", "string", R"("mel")"),
       "moonshine_streaming: unsupported frontend type \"mel\" (only \"raw\")"},
      {"rate_8k", override("stt.frontend.sample_rate", "uint32", "8000"),
       "moonshine_streaming: unsupported sample_rate=8000 (only 16000 Hz)"},
      {"no_frame_len", override(e + "frame_len", "uint32", "0"), "moonshine_streaming: invalid encoder frame_len=0"},
      {"short_windows", override(e + "sliding_windows", "uint32_array", "[3, 2, 2]"),
       "moonshine_streaming: encoder.sliding_windows length 3 != 2 * n_layers (2)"},
      // A window side of 0 leaves a query without any key: its attention would be all -inf.
      {"empty_window", override(e + "sliding_windows", "int32_array", "[3, 2, 0, 0]"),
       "moonshine_streaming: encoder.sliding_windows of layer 1 must be \xE2\x89\xA5 1 (left=0, right=0)"},
      {"negative_window", override(e + "sliding_windows", "int32_array", "[-3, 2, 2, 3]"),
       "moonshine_streaming: encoder.sliding_windows of layer 0 must be \xE2\x89\xA5 1 (left=-3, right=2)"},
      {"hidden_differs", override(m + "encoder_hidden_size", "uint32", "32"),
       "moonshine_streaming: encoder_hidden_size (32) disagrees with encoder.d_model (16)"},
      {"eos_unset", override(m + "eos_token_id", "uint32", "4294967295"),
       "moonshine_streaming: special token IDs must be set"},
      // Each id picks a row of the token embedding.
      {"start_past_vocab", override(m + "decoder_start_token_id", "uint32", "23"),
       "moonshine_streaming: token ids must be < vocab_size (decoder_start_token_id=23, vocab_size=23)"},
      {"positions_huge", override(d + "max_position_embeddings", "uint32", "100000"),
       "moonshine_streaming: hparams exceed the supported sizes"},
      {"window_huge", override(e + "sliding_windows", "uint32_array", "[3, 2, 2, 1000000]"),
       "moonshine_streaming: hparams exceed the supported sizes"},
      // An earlier rule wins over a later one.
      {"two_faults",
       config(R"("kv_override":{"stt.moonshine_streaming.decoder.head_dim":["uint32",6],"stt.frontend.type":["string","mel"]})"),
       "moonshine_streaming: decoder d_model (16) != n_heads (2) * head_dim (6)"},
      // The getters' type checks.
      {"kv_heads_float", override(e + "n_kv_heads", "float32", "2.0"),
       "moonshine_streaming: KV stt.moonshine_streaming.encoder.n_kv_heads has wrong type"},
      {"eps_int", override(m + "cmvn_eps", "uint32", "1"),
       "moonshine_streaming: KV stt.moonshine_streaming.cmvn_eps has wrong type"},
      {"windows_float", override(e + "sliding_windows", "float32_array", "[3.0, 2.0, 2.0, 3.0]"),
       "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows array element type is not u32/i32 "
       "(got 6)"},
      {"windows_scalar", override(e + "sliding_windows", "uint32", "3"),
       "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows is not an array"},
      {"no_windows", config(R"("drop_kv":["stt.moonshine_streaming.encoder.sliding_windows"])"),
       "moonshine_streaming: missing required KV stt.moonshine_streaming.encoder.sliding_windows"},
      {"frame_ms_int", override(e + "frame_ms", "uint32", "5"),
       "moonshine_streaming: required KV \"stt.moonshine_streaming.encoder.frame_ms\" missing or wrong type"},
      {"no_head_dim_key", config(R"("drop_kv":["stt.moonshine_streaming.decoder.head_dim"])"),
       "moonshine_streaming: required KV \"stt.moonshine_streaming.decoder.head_dim\" missing or wrong type"},
      {"proj_number", override(m + "adapter_has_proj", "uint32", "1"),
       "moonshine_streaming: optional KV \"stt.moonshine_streaming.adapter_has_proj\" has wrong type"},
      {"timestamps_number", override("stt.capability.timestamps", "uint32", "1"),
       "moonshine_streaming: optional KV \"stt.capability.timestamps\" has wrong type"},
      // The catalogue.
      {"f16_norm", config(R"("retype":{"enc.blocks.0.norm_attn.weight":"F16"})"),
       "moonshine_streaming: tensor \"enc.blocks.0.norm_attn.weight\" type mismatch"},
      {"f16_log_k", config(R"("retype":{"enc.embedder.comp.log_k":"F16"})"),
       "moonshine_streaming: tensor \"enc.embedder.comp.log_k\" type mismatch"},
      {"no_head", config(R"("drop_tensors":["dec.lm_head.weight"])"),
       "moonshine_streaming: missing tensor \"dec.lm_head.weight\""},
      {"proj_missing", override(m + "adapter_has_proj", "bool", "true"),
       "moonshine_streaming: missing tensor \"adapter.proj.weight\""},
      {"frame_len_mismatch", override(e + "frame_len", "uint32", "40"),
       "moonshine_streaming: tensor \"enc.embedder.linear.weight\" shape mismatch: expected ne[0]=40, got 80"},
      {"short_table", override(d + "max_position_embeddings", "uint32", "300"),
       "moonshine_streaming: tensor \"adapter.pos_emb.weight\" shape mismatch: expected ne[1]=300, got 256"},
  };
  vorsaline::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> models;
  // The files are all requested in one call, so the reference tool receives the whole list at once
  // instead of one model at a time.
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  ASSERT_TRUE(moonshine_streaming_test::make_models(dir.path(), models));
  engine_test::expect_load_refusals(dir.path(), cases, engine_test::load_on_cpu);
}

// Three files cover the optional keys: "plain" leaves several out and shows the defaults,
// "narrow_attention" has heads that do not fill the model width, and "not_streaming" sets values
// that must win over the defaults.
TEST(MoonshineStreamingLoad, WhatALoadedModelDeclares) {
  vorsaline::testing::TempDir dir;
  ASSERT_TRUE(moonshine_streaming_test::make_models(
      dir.path(),
      {{"plain", config(R"("drop_kv":["stt.moonshine_streaming.encoder_hidden_size","stt.moonshine_streaming.)"
                        R"(partial_rotary_factor","stt.moonshine_streaming.encoder.n_kv_heads","stt.capability.streaming"])")},
       // 8 heads of 32 fill 256 of 320: the attention may be narrower than the model.
       {"narrow_attention", config(R"("d_model":320,"n_heads":8,"head_dim":32,"dec_d_model":16,"proj":true)")},
       {"not_streaming", config(R"("kv_override":{"general.languages":["string_array",["en"]],)"
                                R"("stt.variant":["string","tiny"],"stt.capability.streaming":["bool",false]})")}}));
  moonshine_streaming_test::Loaded l = moonshine_streaming_test::open(dir / "plain.gguf");
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const auto& model = l.m();
  EXPECT_EQ(model.variant, "moonshine-streaming");
  EXPECT_EQ(model.caps.sample_rate, 16000);
  EXPECT_EQ(model.caps.translate, 0);
  // The streaming key was dropped from this file, so 1 is the default; "not_streaming" below shows
  // that an explicit false is kept.
  EXPECT_EQ(model.caps.streaming, 1);
  EXPECT_EQ(model.caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
  // The position table holds 256 encoder frames of 4 x 80 samples: 5.12 s, not 256 x 250 ms.
  EXPECT_EQ(model.caps.max_audio_ms, 5120);
  EXPECT_TRUE(transcribe_model_supports(l.model.get(), 3));
  // These three keys are missing from the file too. The hidden size falls back to the encoder's
  // d_model of 16, the key/value heads to its 2 attention heads, and the rotary factor to 0.8.
  EXPECT_EQ(model.hparams.encoder_hidden_size, 16);
  EXPECT_EQ(model.hparams.enc_n_kv_heads, 2);
  EXPECT_FLOAT_EQ(model.hparams.partial_rotary_factor, 0.8f);
  // Without adapter_has_proj the catalogue has no projection and nothing looks for one.
  EXPECT_EQ(model.tensors.adapter_proj_w, nullptr);
  // The output head is a tensor of its own, never an alias of the token embedding, in line with
  // the refusal of tied embeddings.
  EXPECT_NE(model.tensors.lm_head_w, model.tensors.token_embd_w);
  // Each side of a window includes the current frame, so a layer adds one less than its setting:
  // (3 - 1) + (2 - 1) = 3 to the left and (2 - 1) + (3 - 1) = 3 ahead.
  EXPECT_EQ(transcribe::moonshine_streaming::total_left(model.hparams), 3);
  EXPECT_EQ(transcribe::moonshine_streaming::total_lookahead(model.hparams), 3);

  moonshine_streaming_test::Loaded n = moonshine_streaming_test::open(dir / "narrow_attention.gguf");
  ASSERT_EQ(n.status, TRANSCRIBE_STATUS_OK);
  // In ggml's order ne[1] of a weight is its output width: 8 * 32 = 256 for the queries, although
  // the model is 320 wide. The adapter's projection below ends at the decoder's width of 16.
  EXPECT_EQ(n.m().tensors.enc_blocks[0].attn_q_w->ne[1], 256);
  EXPECT_EQ(n.m().tensors.adapter_proj_w->ne[1], 16);

  moonshine_streaming_test::Loaded t = moonshine_streaming_test::open(dir / "not_streaming.gguf");
  ASSERT_EQ(t.status, TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(t.m().caps.streaming, 0);
  EXPECT_EQ(t.m().variant, "tiny");
  EXPECT_EQ(t.m().languages, (std::vector<std::string>{"en"}));
}

// The helpers need nothing but the hyperparameters, so the struct is filled by hand and no model
// is loaded. The same object serves the whole test, each step overwriting the fields it depends
// on.
TEST(MoonshineStreamingLoad, DerivedValues) {
  using transcribe::moonshine_streaming::MoonshineStreamingHParams;
  MoonshineStreamingHParams hp;
  // Emptied first because the loop appends; entries already in the list would count as extra
  // layers.
  hp.sliding_windows.clear();
  for (int i = 0; i < 6; ++i) hp.sliding_windows.insert(hp.sliding_windows.end(), {16, 4});
  // Six layers of (16, 4) give 6 * 15 = 90 frames of left context and 6 * 3 = 18 of lookahead.
  EXPECT_EQ(transcribe::moonshine_streaming::total_left(hp), 90);
  EXPECT_EQ(transcribe::moonshine_streaming::total_lookahead(hp), 18);
  // The list is read in pairs: (1, 1), (2, 1), (1, 2). Only the second layer looks back and only
  // the third looks ahead, so each total is 1; mixing up the sides or the pairing would change
  // them.
  hp.sliding_windows = {1, 1, 2, 1, 1, 2};
  EXPECT_EQ(transcribe::moonshine_streaming::total_left(hp), 1);
  EXPECT_EQ(transcribe::moonshine_streaming::total_lookahead(hp), 1);

  // The first four values and the factor are inputs, the rest expected results. The encoder's head
  // width is given directly, while the decoder's follows from its width and head count. The third
  // row makes them differ, 64 against 52, so a helper that used the other side's width would be
  // noticed.
  const struct {
    int enc_head_dim, dec_d_model, dec_heads, pad;
    float factor;
    int enc_padded, dec_head, dec_padded, rotary;
  } cases[] = {
      {36, 288, 8, 0, 0.8f, 36, 36, 36, 28},  // 28.8, cut to 28
      {36, 288, 8, 16, 0.8f, 48, 36, 48, 28},
      {64, 416, 8, 0, 0.9f, 64, 52, 52, 46},  // 46.8, cut to even
      {32, 320, 10, 1, 1.0f, 32, 32, 32, 32},
  };
  for (const auto& c : cases) {
    // The padding is part of the trace because the first two rows share the decoder width 288;
    // they show as 28800 and 28816.
    SCOPED_TRACE(c.dec_d_model * 100 + c.pad);
    hp.enc_head_dim = c.enc_head_dim;
    hp.dec_d_model = c.dec_d_model;
    hp.dec_n_heads = c.dec_heads;
    hp.dec_head_dim = c.dec_d_model / c.dec_heads;
    // Padding rounds a head up to the next multiple: 36 becomes 48 for 16. Both 0 and 1 leave the
    // width unchanged.
    hp.pad_head_dim_to_multiple_of = c.pad;
    hp.partial_rotary_factor = c.factor;
    const auto enc = transcribe::moonshine_streaming::encoder_heads(hp);
    const auto dec = transcribe::moonshine_streaming::decoder_heads(hp);
    EXPECT_EQ(enc.padded_head_dim, c.enc_padded);
    EXPECT_EQ(dec.head_dim, c.dec_head);
    EXPECT_EQ(dec.padded_head_dim, c.dec_padded);
    // The rotary part comes from the unpadded head. In the second row 36 * 0.8 = 28.8 still gives
    // 28, whereas the padded 48 would give 38. The count has to be even because rotary embedding
    // turns dimensions in pairs.
    EXPECT_EQ(dec.rotary_dims, c.rotary);
  }
}

TEST(MoonshineStreamingLoad, SessionSettings) {
  vorsaline::testing::TempDir dir;
  const auto path = moonshine_streaming_test::make_model(dir.path(), "m", config());
  ASSERT_FALSE(path.empty());
  // KV type 2 and 3 threads both differ from the helper's defaults of 0 and 2, so the checks below
  // cannot pass on values that were never handed over.
  moonshine_streaming_test::Loaded l = moonshine_streaming_test::open(path, 2, 3);
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(l.s().n_threads, 3);
  EXPECT_EQ(l.s().kv_type, 2);
  EXPECT_TRUE(l.s().flash_encoder);
  EXPECT_TRUE(l.s().flash_decoder);
  // Set after the first session exists: the variable is picked up when a session is created, so a
  // second session on the same loaded model is enough to see its effect.
  setenv("TRANSCRIBE_NO_FLASH", "1", 1);
  transcribe_session* s = nullptr;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  ASSERT_EQ(transcribe_session_init(l.model.get(), &sp, &s), TRANSCRIBE_STATUS_OK);
  // The downcast holds because the session was created from a model of this family.
  auto* ms = static_cast<transcribe::moonshine_streaming::MoonshineStreamingSession*>(s);
  EXPECT_FALSE(ms->flash_encoder);
  EXPECT_FALSE(ms->flash_decoder);
  // This session is a raw pointer owned by the test, and it is released while `l` still keeps the
  // model alive.
  transcribe_session_free(s);
  // The environment belongs to the whole process, so leaving the variable set would turn flash
  // attention off for sessions that later tests create.
  unsetenv("TRANSCRIBE_NO_FLASH");
  // Only the stream extension "MSST" is accepted, never a run extension.
  const auto& ops = *l.m().ops;
  // Shifts bind tighter than |, so 'M' is the lowest byte and 'T' the highest, the same layout the
  // stream helper writes into its extension's tag.
  const uint32_t msst = 'M' | 'S' << 8 | 'S' << 16 | static_cast<uint32_t>('T') << 24;
  EXPECT_TRUE(ops.ext_check(l.model.get(), TRANSCRIBE_EXT_STREAM, msst));
  EXPECT_FALSE(ops.ext_check(l.model.get(), TRANSCRIBE_EXT_RUN, msst));
  // Flipping the lowest bit turns the 'M' into an 'L', which shows that the whole tag is compared
  // and a near miss is refused.
  EXPECT_FALSE(ops.ext_check(l.model.get(), TRANSCRIBE_EXT_STREAM, msst ^ 1));
  // The family installs no hook for checking run parameters, so code that goes through this table
  // has to test the pointer before calling it.
  EXPECT_EQ(ops.validate_run_params, nullptr);
}

}  // namespace
}  // namespace engine_moonshine_streaming_load_test

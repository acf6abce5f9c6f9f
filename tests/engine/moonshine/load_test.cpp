// Moonshine loading: every refusal with its message (the rules in their order, the getters' type
// checks and the tensor catalogue), what a loaded model declares, the head widths and the
// session's settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "moonshine/hparams.h"
#include "moonshine/model.h"
#include "tests/engine/moonshine/moonshine_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/engine/support/session_checks.h"
#include "tests/support/temp_dir.h"

namespace engine_moonshine_load_test {
namespace {

using moonshine_test::config;
using moonshine_test::override;

// Writes small Moonshine models with chosen metadata or tensors changed, loads them, and checks
// either the refusal or the fields of the loaded model and its session. The refusal table is
// written in one batch and handed to a shared checker together with the loader. The tests of
// loaded models use an owner object that gives access to model and session, while the head-width
// test works on hyperparameters alone. The session test also opens further sessions on one model,
// because the flash settings are read from the environment when a session is created.
TEST(MoonshineLoad, RefusalsNameTheirCause) {
  // Key prefixes for the table. The loop over the rows further down names its variable `c` as well
  // and hides this one there.
  const std::string e = "stt.moonshine.encoder.", d = "stt.moonshine.decoder.", m = "stt.moonshine.",
                    c = "stt.moonshine.conv_stem.";
  // An override alters the metadata and leaves the tensors as the tool wrote them, so a wrong size
  // first has to pass the rules on the hyperparameters and is then caught by the catalogue. For
  // example, ffn_dim=48 is a valid width, but the gated projection then needs 2 * 48 = 96 rows and
  // the file has 48. In the same way a vocabulary of 24 passes the rules and fails on an embedding
  // of 23 rows. The first rule broken decides the message, so a new rule placed ahead of others
  // can change what a row reports.
  const struct {
    // The limits are tested from just outside: token id 23 is one past the last row of a 23-entry
    // vocabulary, and a rotary factor of 1.01 is refused while 1.0 loads in a later test. The
    // unset end token is 4294967295, the largest 32-bit value, which is -1 when read as signed.
    const char* name;
    std::string config;
    // The text names the values that were read, so a reworded message in the loader has to be
    // changed here too.
    const char* message;
  } cases[] = {
      {"no_layers", override(e + "n_layers", "uint32", "0"), "moonshine: encoder hparams must be positive"},
      {"enc_heads", override(e + "n_heads", "uint32", "3"), "moonshine: enc d_model (16) not divisible by n_heads (3)"},
      {"no_dec_ffn", override(d + "ffn_dim", "uint32", "0"), "moonshine: decoder hparams must be positive"},
      {"no_positions", override(d + "max_position_embeddings", "uint32", "0"),
       "moonshine: decoder hparams must be positive"},
      {"dec_heads", override(d + "n_heads", "uint32", "3"), "moonshine: dec d_model (16) not divisible by n_heads (3)"},
      {"widths_differ", override(d + "d_model", "uint32", "32"),
       "moonshine: encoder d_model (16) != decoder d_model (32); cross-attn would mismatch"},
      {"relu_encoder", override(e + "activation", "string", R"("relu")"),
       "moonshine: only \"gelu\" encoder activation is supported (got \"relu\")"},
      {"gelu_decoder", override(d + "activation", "string", R"("gelu")"),
       "moonshine: only \"silu\" decoder activation is supported (got \"gelu\")"},
      {"untied", override(d + "tie_word_embeddings", "bool", "false"),
       "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)"},
      {"attention_bias", override(m + "attention_bias", "bool", "true"),
       "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)"},
      {"rotary_zero", override(m + "partial_rotary_factor", "float32", "0.0"),
       "moonshine: invalid partial_rotary_factor=0 (expected (0, 1])"},
      {"rotary_past_one", override(m + "partial_rotary_factor", "float32", "1.01"),
       "moonshine: invalid partial_rotary_factor=1.01 (expected (0, 1])"},
      {"mel_frontend", override("stt.frontend.type", "string", R"("mel")"),
       "moonshine: unsupported frontend type \"mel\" (only \"raw\")"},
      {"rate_8k", override("stt.frontend.sample_rate", "uint32", "8000"),
       "moonshine: unsupported sample_rate=8000 (only 16000 Hz)"},
      {"two_kernels", override(c + "kernel_sizes", "uint32_array", "[127, 7]"),
       "moonshine: conv stem expected 3 entries each (channels=3, kernel_sizes=2, strides=3)"},
      // A zero stride would divide by zero when the stem's lengths are worked out.
      {"stride_zero", override(c + "strides", "uint32_array", "[64, 0, 2]"),
       "moonshine: conv stem kernel sizes and strides must be \xE2\x89\xA5 1 (kernel_sizes=[127, 7, 3], strides=[64, 0, "
       "2])"},
      {"kernel_negative", override(c + "kernel_sizes", "int32_array", "[127, -7, 3]"),
       "moonshine: conv stem kernel sizes and strides must be \xE2\x89\xA5 1"},
      {"channels_last", override(c + "channels", "uint32_array", "[16, 32, 20]"),
       "moonshine: conv stem channels [16, 32, 20] disagree with enc_d_model=16"},
      {"channels_first", override(c + "channels", "uint32_array", "[20, 32, 20]"),
       "moonshine: conv stem channels [20, 32, 20] disagree with enc_d_model=16"},
      {"two_groups", override(c + "groupnorm_num_groups", "uint32", "2"),
       "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
      {"eos_unset", override(m + "eos_token_id", "uint32", "4294967295"), "moonshine: special token IDs must be set"},
      // Each id picks a row of the token embedding.
      {"start_past_vocab", override(m + "decoder_start_token_id", "uint32", "23"),
       "moonshine: token ids must be < vocab_size (decoder_start_token_id=23, vocab_size=23)"},
      {"positions_huge", override(d + "max_position_embeddings", "uint32", "100000"),
       "moonshine: hparams exceed the supported sizes"},
      {"layers_huge", override(e + "n_layers", "uint32", "5000"), "moonshine: hparams exceed the supported sizes"},
      // An earlier rule wins over a later one.
      {"two_faults",
       config(R"("kv_override":{"stt.moonshine.decoder.n_heads":["uint32",3],"stt.frontend.type":["string","mel"]})"),
       "moonshine: dec d_model (16) not divisible by n_heads (3)"},
      // The getters' type checks.
      {"kv_heads_float", override(e + "n_kv_heads", "float32", "2.0"),
       "moonshine: KV stt.moonshine.encoder.n_kv_heads has wrong type"},
      {"theta_int", override(m + "rope_theta", "uint32", "10000"), "moonshine: KV stt.moonshine.rope_theta has wrong type"},
      {"strides_float", override(c + "strides", "float32_array", "[64.0, 3.0, 2.0]"),
       "moonshine: KV stt.moonshine.conv_stem.strides array element type is not u32/i32 (got 6)"},
      {"strides_scalar", override(c + "strides", "uint32", "64"), "moonshine: KV stt.moonshine.conv_stem.strides is not an array"},
      {"no_strides", config(R"("drop_kv":["stt.moonshine.conv_stem.strides"])"),
       "moonshine: missing required KV stt.moonshine.conv_stem.strides"},
      {"no_width", config(R"("drop_kv":["stt.moonshine.encoder.d_model"])"),
       "moonshine: required KV \"stt.moonshine.encoder.d_model\" missing or wrong type"},
      {"signed_eos", override(m + "eos_token_id", "int32", "22"),
       "moonshine: required KV \"stt.moonshine.eos_token_id\" missing or wrong type"},
      {"tie_number", override(d + "tie_word_embeddings", "uint32", "1"),
       "moonshine: optional KV \"stt.moonshine.decoder.tie_word_embeddings\" has wrong type"},
      // The catalogue.
      {"f16_norm", config(R"("retype":{"enc.blocks.0.norm_attn.weight":"F16"})"),
       "moonshine: tensor \"enc.blocks.0.norm_attn.weight\" type mismatch"},
      {"bf16_kernel", config(R"("retype":{"enc.conv.1.weight":"BF16"})"), "moonshine: tensor \"enc.conv.1.weight\" type mismatch"},
      {"no_stem_bias", config(R"("drop_tensors":["enc.conv.norm.bias"])"), "moonshine: missing tensor \"enc.conv.norm.bias\""},
      // The gated unit's input projection is twice the feed-forward width.
      {"fc1_not_doubled", override(d + "ffn_dim", "uint32", "48"),
       "moonshine: tensor \"dec.blocks.0.ffn.fc1.weight\" shape mismatch: expected ne[1]=96, got 48"},
      {"short_embedding", override(d + "vocab_size", "uint32", "24"),
       "moonshine: tensor \"dec.token_embd.weight\" shape mismatch: expected ne[1]=24, got 23"},
  };
  vorsaline::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> models;
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  ASSERT_TRUE(moonshine_test::make_models(dir.path(), models));
  // The checker takes the loader as an argument and the rows as they stand, so the field names
  // `name`, `config` and `message` are part of what it relies on.
  engine_test::expect_load_refusals(dir.path(), cases, moonshine_test::load);
}

TEST(MoonshineLoad, WhatALoadedModelDeclares) {
  vorsaline::testing::TempDir dir;
  // Three files cover different successes: absent optional keys, a BF16 projection with the full
  // rotary factor, and overridden variant, languages and signed strides. Each is opened on its own
  // below.
  ASSERT_TRUE(moonshine_test::make_models(
      dir.path(),
      {{"plain", config(R"("drop_kv":["stt.moonshine.encoder.n_kv_heads","stt.moonshine.rope_theta"])")},
       {"bf16_projection", config(R"("retype":{"dec.blocks.1.self_attn.q.weight":"BF16"},"rotary":1.0)")},
       {"languages", config(R"("kv_override":{"general.languages":["string_array",["en","de"]],)"
                            R"("stt.variant":["string","tiny"],"stt.moonshine.conv_stem.strides":["int32_array",[64,3,2]]})")}}));
  moonshine_test::Loaded l = moonshine_test::open(dir / "plain.gguf");
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const transcribe::moonshine::MoonshineModel& m = l.m();
  // With no variant overridden, the model reports the family name; the third file shows that a
  // stored variant replaces it.
  EXPECT_EQ(m.variant, "moonshine");
  EXPECT_EQ(m.caps.sample_rate, 16000);
  EXPECT_EQ(m.caps.translate, 0);
  EXPECT_EQ(m.caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
  EXPECT_EQ(m.caps.streaming, 0);
  EXPECT_EQ(m.caps.max_audio_ms, 16 * 250);
  // No languages in the file means an empty list, not a default language.
  EXPECT_TRUE(m.languages.empty());
  EXPECT_TRUE(transcribe_model_supports(l.model.get(), 3));
  EXPECT_FALSE(transcribe_model_supports(l.model.get(), TRANSCRIBE_FEATURE_PNC));
  // Absent keys take their defaults.
  EXPECT_EQ(m.hparams.enc_n_kv_heads, 2);
  EXPECT_FLOAT_EQ(m.hparams.rope_theta, 10000.0f);
  EXPECT_FLOAT_EQ(m.hparams.partial_rotary_factor, 0.9f);
  // The two special ids are the last rows of the 23-entry embedding checked below, so both are
  // valid indices, with none to spare.
  EXPECT_EQ(m.hparams.decoder_start_token_id, 21);
  EXPECT_EQ(m.hparams.eos_token_id, 22);
  EXPECT_EQ(m.tensors.token_embd_w->ne[1], 23);
  EXPECT_EQ(m.tensors.dec_blocks.size(), 2u);

  moonshine_test::Loaded b = moonshine_test::open(dir / "bf16_projection.gguf");
  ASSERT_EQ(b.status, TRANSCRIBE_STATUS_OK);
  // BF16 is accepted for an attention projection and kept as it is, although the refusal table
  // shows it rejected for a convolution kernel. The allowed types depend on the tensor's role.
  EXPECT_EQ(b.m().tensors.dec_blocks[1].self_q_w->type, GGML_TYPE_BF16);

  moonshine_test::Loaded g = moonshine_test::open(dir / "languages.gguf");
  ASSERT_EQ(g.status, TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(g.m().variant, "tiny");
  EXPECT_EQ(g.m().languages, (std::vector<std::string>{"en", "de"}));
  // Strides may be stored as signed or unsigned 32-bit integers and end up in the same field;
  // float arrays are refused in the table above.
  EXPECT_EQ(g.m().hparams.conv_strides, (std::vector<int32_t>{64, 3, 2}));
}

// Three widths follow from each other: the head width is d_model / heads, the padded width rounds
// it up to the multiple, and the rotary width is a share of the unpadded one, made even.
TEST(MoonshineLoad, HeadWidths) {
  transcribe::moonshine::MoonshineHParams hp;
  hp.partial_rotary_factor = 0.9f;
  const struct {
    // For 288 / 8 = 36 and a multiple of 8, the head is padded to 40, but the rotary part stays at
    // 36 * 0.9 = 32.4, so 32; taken from 40 it would be 36. The last row shows the evenness: 8 *
    // 0.9 = 7.2 is cut to 7 and then to 6, because rotation works on pairs of values.
    int d_model, heads, pad, head_dim, padded, rotary;
    float factor;
  } cases[] = {
      {288, 8, 0, 36, 36, 32, 0.9f},   // 32.4, cleared to even
      {288, 8, 8, 36, 40, 32, 0.9f},
      {416, 8, 0, 52, 52, 46, 0.9f},   // 46.8
      {416, 8, 64, 52, 64, 52, 1.0f},
      {16, 2, 1, 8, 8, 6, 0.9f},       // a multiple of 1 pads nothing
  };
  for (const auto& c : cases) {
    // The number just identifies the row in a failure: 288 with a multiple of 8 prints as 28808.
    SCOPED_TRACE(c.d_model * 100 + c.pad);
    hp.pad_head_dim_to_multiple_of = c.pad;
    // Both fields are set in every round, so no row inherits a value from the one before it.
    hp.partial_rotary_factor = c.factor;
    const auto w = transcribe::moonshine::head_widths(hp, c.d_model, c.heads);
    EXPECT_EQ(w.head_dim, c.head_dim);
    EXPECT_EQ(w.padded_head_dim, c.padded);
    EXPECT_EQ(w.rotary_dims, c.rotary);
  }
}

TEST(MoonshineLoad, SessionSettings) {
  vorsaline::testing::TempDir dir;
  const auto path = moonshine_test::make_model(dir.path(), "m", config());
  ASSERT_FALSE(path.empty());
  // The two numbers are the cache type and the thread count, and the checks below expect to find
  // them unchanged on the session.
  moonshine_test::Loaded l = moonshine_test::open(path, 2, 3);
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(l.s().n_threads, 3);
  EXPECT_EQ(l.s().kv_type, 2);
  EXPECT_TRUE(l.s().flash_encoder);
  EXPECT_TRUE(l.s().flash_decoder);  // off only on Metal
  EXPECT_FALSE(l.s().gpu_paths);
  // The cache of a new session is laid out for one utterance.
  EXPECT_EQ(l.s().cache.n_batch, 1);

  // A null entry means the variable is unset. The middle row is the one that settles precedence:
  // with both set, forcing flash wins over switching it off.
  const struct {
    const char* no_flash;
    const char* force_flash;
    bool on;
  } envs[] = {{"1", nullptr, false}, {"1", "1", true}, {nullptr, "1", true}};
  for (const auto& e : envs) {
    // Each round sets or clears both variables, so nothing from the previous row remains in the
    // environment.
    e.no_flash != nullptr ? setenv("TRANSCRIBE_NO_FLASH", e.no_flash, 1) : unsetenv("TRANSCRIBE_NO_FLASH");
    e.force_flash != nullptr ? setenv("TRANSCRIBE_FORCE_FLASH", e.force_flash, 1) : unsetenv("TRANSCRIBE_FORCE_FLASH");
    transcribe_session* s = nullptr;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    // A new session is needed for each row, since an existing one keeps the settings it was
    // created with. All of them share the model, which outlives them.
    ASSERT_EQ(transcribe_session_init(l.model.get(), &sp, &s), TRANSCRIBE_STATUS_OK);
    auto* ms = static_cast<transcribe::moonshine::MoonshineSession*>(s);
    // Encoder and decoder flags are separate fields, but both follow the same two variables here.
    EXPECT_EQ(ms->flash_encoder, e.on);
    EXPECT_EQ(ms->flash_decoder, e.on);
    transcribe_session_free(s);
  }
  // The process goes on to other tests, which expect the default attention path, so both variables
  // are cleared at the end.
  unsetenv("TRANSCRIBE_NO_FLASH");
  unsetenv("TRANSCRIBE_FORCE_FLASH");
}

}  // namespace
}  // namespace engine_moonshine_load_test

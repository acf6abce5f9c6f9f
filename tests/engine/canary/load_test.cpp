// Canary loading: every refusal with its message from a table of mutated files, and what a loaded
// model declares (capabilities, the language table, the audio limit).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canary/model.h"
#include "tests/engine/canary/canary_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/engine/support/session_checks.h"
#include "tests/support/temp_dir.h"

namespace engine_canary_load_test {
namespace {

using namespace canary_test;
using engine_test::test_signal;

// The table is turned into model files first, then each file is loaded and its refusal compared
// with the row's message. A new check in the loader is covered by adding a row.
TEST(CanaryLoad, RefusalsNameTheirCause) {
  // Key prefixes for the rows below, so that e + "n_heads" is stt.canary.encoder.n_heads.
  const std::string e = "stt.canary.encoder.", d = "stt.canary.decoder.", s = "stt.canary.special.",
                    f = "stt.frontend.";
  // A row gives a file name, a config that departs from config() and the message expected on load.
  // The numbers in the messages follow from the defaults: a width of 32 leaves 4 over when divided
  // by 7 heads, and a vocabulary of 40 has ids 0 to 39, so 40 itself is already outside. The
  // minimum of 11 positions is a ten-token prompt plus one token. The hop_zero and window_past_fft
  // rows give a key name instead of a full message.
  const struct {
    const char* name;
    std::string config;
    const char* message;
  } cases[] = {
      {"no_d_ff", config(R"("drop_kv":["stt.canary.encoder.d_ff"])"),
       "canary: required KV \"stt.canary.encoder.d_ff\" missing or wrong type"},
      {"use_bias_number", override(e + "use_bias", "uint32", "1"),
       "canary: optional KV \"stt.canary.encoder.use_bias\" has wrong type"},
      {"no_pad_id", config(R"("drop_kv":["stt.canary.special.pad_id"])"),
       "canary: required special-token KV missing: stt.canary.special.pad_id"},
      {"sot_text", override(s + "startoftranscript_id", "string", R"("2")"),
       "canary: special-token KV stt.canary.special.startoftranscript_id has wrong type"},
      {"pnc_float", override(s + "pnc_id", "float32", "5.0"),
       "canary: optional special-token KV stt.canary.special.pnc_id has wrong type"},
      {"lang_text", override(s + "lang.de_id", "string", R"("14")"), "canary: stt.canary.special.lang.de_id wrong type"},
      {"no_heads", override(e + "n_heads", "uint32", "0"), "canary: encoder hparams must be positive"},
      {"heads_7", override(e + "n_heads", "uint32", "7"), "canary: encoder d_model (32) not divisible by n_heads (7)"},
      {"vocab_zero", override(d + "vocab_size", "uint32", "0"), "canary: decoder hparams must be positive"},
      {"dec_heads_5", override(d + "n_heads", "uint32", "5"), "canary: decoder d_model (32) not divisible by n_heads (5)"},
      {"gelu", override(d + "activation", "string", R"("gelu")"),
       "canary: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
      {"fbank", override(f + "type", "string", R"("fbank")"), "canary: unsupported frontend type \"fbank\" (only \"mel\")"},
      {"hamming", override(f + "window", "string", R"("hamming")"),
       "canary: unsupported frontend window \"hamming\" (only \"hann\")"},
      {"normalize_none", override(f + "normalize", "string", R"("none")"),
       "canary: unsupported frontend normalize \"none\""},
      {"fft_400", override(f + "n_fft", "uint32", "400"), "canary: frontend n_fft (400) must be a power of 2"},
      {"fft_zero", override(f + "n_fft", "uint32", "0"), "canary: frontend n_fft (0) must be a power of 2"},
      {"pad_none", override(f + "pad_mode", "string", R"("none")"), "canary: unsupported frontend pad_mode \"none\""},
      {"whisper_prompt", override("stt.canary.tokenizer.prompt_format", "string", R"("whisper")"),
       "canary: unsupported prompt_format \"whisper\" (only \"canary\" and \"canary2\")"},
      // What the graphs could not build, and ids the embedding has no row for.
      {"layers_huge", override(e + "n_layers", "uint32", "100000"), "canary: hparams exceed the supported sizes"},
      {"factor_4", override(e + "subsampling_factor", "uint32", "4"),
       "canary encoder: unsupported geometry subsampling_factor=4 num_mels=128 (only 8/128 implemented)"},
      {"mels_80", override(f + "num_mels", "uint32", "80"),
       "canary encoder: unsupported geometry subsampling_factor=8 num_mels=80 (only 8/128 implemented)"},
      {"kernel_even", override(e + "conv_kernel", "uint32", "4"), "canary: encoder conv_kernel (4) must be odd"},
      {"widths_without_proj", config(R"("dec_d_model":24,"dec_heads":4,"proj":false)"),
       "canary: encoder d_model (32) != decoder d_model (24) and the file has no enc.proj"},
      {"positions_10", override(d + "max_position", "uint32", "10"),
       "canary: decoder max_position (10) must be at least 11 (the prompt and one token)"},
      {"sot_negative", override(s + "startoftranscript_id", "int32", "-1"),
       "canary: startoftranscript_id (-1) must be a token id"},
      {"pnc_past_vocab", override(s + "pnc_id", "int32", "40"),
       "canary: special token pnc_id (40) is outside the vocabulary (40)"},
      {"nopnc_below", override(s + "nopnc_id", "int32", "-2"),
       "canary: special token nopnc_id (-2) is outside the vocabulary (40)"},
      {"lang_past_vocab", override(s + "lang.de_id", "int32", "99"),
       "canary: language token de (99) is outside the vocabulary (40)"},
      {"no_language_tokens", config(R"("langs":[])"),
       "canary: no language tokens (no stt.canary.special.lang.*_id key)"},
      {"hop_zero", override(f + "hop_length", "uint32", "0"), "hop_length"},
      {"window_past_fft", override(f + "win_length", "uint32", "1024"), "win_length"},
      {"vocab_41", override(d + "vocab_size", "uint32", "41"),
       "canary: tokenizer vocab (40) != stt.canary.decoder.vocab_size (41)"},
      {"no_eos", override(s + "endoftext_id", "int32", "-1"),
       "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate GGUF"},
      {"no_token_embedding", config(R"("drop_tensors":["dec.embed.token.weight"])"),
       "canary: missing tensor \"dec.embed.token.weight\""},
      {"no_ffn_bias", config(R"("drop_tensors":["dec.layer.1.ffn.down.bias"])"),
       "canary: missing tensor \"dec.layer.1.ffn.down.bias\""},
      {"no_proj_bias", config(R"("dec_d_model":24,"dec_heads":4,"drop_tensors":["enc.proj.bias"])"),
       "canary: missing tensor \"enc.proj.bias\""},
      {"running_var_f16", config(R"("retype":{"enc.blocks.1.conv.bn.running_var":"F16"})"),
       "canary: tensor \"enc.blocks.1.conv.bn.running_var\" type mismatch"},
  };
  // The directory must outlive the loads at the end of the test, which read its files.
  vorsaline::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> models;
  // The row's name becomes the file's name, so it must be unique within the table.
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  // The files are made in one call; if that fails, the test stops here instead of reporting each
  // missing file as a wrong refusal.
  ASSERT_TRUE(make_models(dir.path(), models));
  // The loader is passed in as a function, so the shared check can open the files the way the
  // other Canary tests do.
  engine_test::expect_load_refusals(dir.path(), cases, load);
}

TEST(CanaryLoad, WhatALoadedModelDeclares) {
  vorsaline::testing::TempDir dir;
  // The four files differ from the default in one respect each: none, the language lists, the
  // position limit and the translate flag. Each is examined in its own block, so one model is
  // freed before the next is loaded.
  ASSERT_TRUE(make_models(
      dir.path(),
      {
          {"base", config()},
          // Codes from the tokenizer's list first, then general.languages, each once; fr has its id
          // key without being in the tokenizer's list, ja has none.
          {"order", config(R"("langs":["de","en"],"languages":["en","fr","ja","de"],)"
                           R"("kv_override":{"stt.canary.special.lang.fr_id":["int32",15]})")},
          {"unlimited", override("stt.canary.encoder.pos_emb_max_len", "uint32", "0")},
          {"no_translate", override("stt.capability.translate", "bool", "false")},
      }));
  {
    Loaded l(dir / "base.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    transcribe_capabilities caps;
    // The struct is initialized before the query fills it, as for the other parameter structs of
    // the API.
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.translate, 1);
    EXPECT_EQ(caps.timestamps, 0);
    // The limit is 5000 encoder frames, each worth 8 feature frames of 160 samples: 6,400,000
    // samples, or 400,000 ms at 16 kHz. The product before the division is 6.4 billion, past a
    // 32-bit int, hence the int64_t.
    EXPECT_EQ(caps.max_audio_ms, int64_t{5000} * 8 * 160 * 1000 / 16000);
    EXPECT_EQ(transcribe_model_supports(l.model, TRANSCRIBE_FEATURE_PNC), 1);
    EXPECT_EQ(transcribe_model_supports(l.model, 3), 1);
    EXPECT_EQ(transcribe_model_supports(l.model, TRANSCRIBE_FEATURE_ITN), 0);
    EXPECT_STREQ(transcribe_model_arch_string(l.model), "canary");
    // config() also lists ja, but the file has no token id for it, so the language is left out
    // instead of being declared without a token.
    EXPECT_EQ(l.m().hparams.lang_codes, (std::vector<std::string>{"en", "de", "fr"}));
    EXPECT_EQ(l.m().hparams.eos_id, kEndOfText);
    // The batch norm is folded into a scale and a shift per layer.
    for (const auto& layer : l.m().tensors.encoder.layers) {
      // Both tensors must exist for each encoder layer.
      EXPECT_NE(layer.bn_scale, nullptr);
      EXPECT_NE(layer.bn_shift, nullptr);
    }
  }
  {
    Loaded l(dir / "order.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    // The tokenizer's list gives de and en. Of the general list, en is already there, fr is added
    // through its id key, ja has no key and is dropped, and de is a repeat.
    EXPECT_EQ(l.m().hparams.lang_codes, (std::vector<std::string>{"de", "en", "fr"}));
    // The ids run parallel to the codes, so entry i of one belongs to entry i of the other: 14, 13
    // and 15 for de, en and fr.
    EXPECT_EQ(l.m().hparams.lang_ids, (std::vector<int32_t>{kDe, kEn, kFr}));
  }
  {
    Loaded l(dir / "unlimited.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    transcribe_model_get_capabilities(l.model, &caps);
    // With a position limit of 0 the model declares 0 ms, which stands for no limit and not for an
    // empty allowance.
    EXPECT_EQ(caps.max_audio_ms, 0);
    // Declaring no limit is not enough; one second of audio must also get through a run and not be
    // refused as too long.
    const auto pcm = test_signal(16000);
    const transcribe_run_params p = run_params();
    const transcribe_status st = transcribe_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p);
    // Random weights need not produce the end token before the decoder's positions run out, so a
    // truncated output is as good a result as a finished one here.
    EXPECT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) << st;
  }
  {
    Loaded l(dir / "no_translate.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    transcribe_model_get_capabilities(l.model, &caps);
    // The default file declares 1 for the same capability, so the flag in the file is what turns
    // it off.
    EXPECT_EQ(caps.translate, 0);
  }
}

TEST(CanaryLoad, ASessionOnAnotherFamilysModelIsRefused) {
  vorsaline::testing::TempDir dir;
  Loaded l(make_model(dir.path(), "base", config()));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  // A plain base-class model belongs to no family, which stands in for a model loaded by another
  // one.
  transcribe_model other;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  transcribe_session* session = nullptr;
  // The family's own function is called directly, so the refusal has to come from its own check of
  // the model it is given and not from the public entry point.
  EXPECT_EQ(transcribe::canary::session_init(&other, sp, &session), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  // A refusal must leave the output pointer null, so the caller has nothing to free.
  EXPECT_EQ(session, nullptr);
}

}  // namespace
}  // namespace engine_canary_load_test

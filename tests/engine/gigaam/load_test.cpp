// GigaAM loading: every refusal with its message, from a table of mutated fixtures, and what a
// loaded model declares.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gigaam/model.h"
#include "tests/engine/gigaam/gigaam_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/engine/support/session_checks.h"
#include "tests/support/temp_dir.h"

namespace engine_gigaam_load_test {
namespace {

using gigaam_test::config;

// Writes small GigaAM models whose metadata or tensors differ from a valid file in a chosen way,
// then loads them on the CPU. Both tests turn a table into name and config pairs, have the
// reference tool write all the models into one temporary directory, and load them from there. The
// first table pairs each broken model with the message its refusal must give; the second holds
// variations that must load, and checks the capabilities and derived values of the result.
struct LoadCase {
  const char* name;
  // Owns its text, because the config is joined together at run time; the other two fields point
  // at literals.
  std::string config;
  const char* message;
};

// Makes a config that replaces one metadata entry of the file. The value is pasted in as raw JSON,
// so a string brings its own quotes and a number has none: key stt.gigaam.encoder.n_heads, type
// uint32 and value 3 give "kv_override":{"stt.gigaam.encoder.n_heads":["uint32",3]}. A case that
// changes two entries, such as zero_heads, has to write the kv_override object itself.
std::string override(const std::string& head, const std::string& key, const std::string& type, const std::string& value,
                     const std::string& extra = "") {
  return config(head, R"("kv_override":{")" + key + R"(":[")" + type + R"(",)" + value + "]}" +
                          (extra.empty() ? "" : "," + extra));
}

// An override changes the metadata alone, while a plain config entry such as subs_kernel changes
// the model the tool is asked to build. Several cases miss a limit by one: feat_in 31 against a
// d_model of 32, or a predictor vocabulary of 20 against 21 joint classes, which are the 20
// vocabulary entries and the blank. In odd_head_width, 36 / 4 gives heads 9 wide, which rotary
// attention cannot split into pairs.
TEST(GigaamLoad, RefusalsNameTheirCause) {
  const LoadCase cases[] = {
      {"head_in_capitals", override("ctc", "stt.gigaam.head_kind", "string", R"("CTC")"),
       "gigaam: unsupported stt.gigaam.head_kind=CTC"},
      {"head_unknown", override("ctc", "stt.gigaam.head_kind", "string", R"("tdt")"),
       "gigaam: unsupported stt.gigaam.head_kind=tdt"},
      {"no_head_kind", config("ctc", R"("drop_kv":["stt.gigaam.head_kind"])"),
       "gigaam: required KV \"stt.gigaam.head_kind\" missing or wrong type"},
      // Zero heads is refused before the attention model's text is looked at.
      {"zero_heads",
       config("ctc", R"("kv_override":{"stt.gigaam.encoder.n_heads":["uint32",0],
                         "stt.gigaam.encoder.self_attention_model":["string","rel_pos"]})"),
       "gigaam: invariant d_model % n_heads != 0 (d_model=32, n_heads=0)"},
      {"heads_do_not_divide", override("ctc", "stt.gigaam.encoder.n_heads", "uint32", "3"),
       "gigaam: invariant d_model % n_heads != 0 (d_model=32, n_heads=3)"},
      {"relative_attention", override("ctc", "stt.gigaam.encoder.self_attention_model", "string", R"("rel_pos")"),
       "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
      {"batch_norm", override("ctc", "stt.gigaam.encoder.conv_norm_type", "string", R"("batch_norm")"),
       "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"},
      {"ctc_feat_in", override("ctc", "stt.gigaam.head.feat_in", "uint32", "31"),
       "gigaam: ctc head.feat_in (31) != encoder.d_model (32)"},
      {"pred_vocab", override("rnnt", "stt.gigaam.predictor.vocab", "uint32", "20"),
       "gigaam: pred_vocab (20) != joint_n_classes (21)"},
      {"no_dither", config("ctc", R"("drop_kv":["stt.frontend.dither"])"),
       "gigaam: required KV \"stt.frontend.dither\" missing or wrong type"},
      {"layers_as_text", override("ctc", "stt.gigaam.encoder.n_layers", "string", R"("2")"),
       "gigaam: required KV \"stt.gigaam.encoder.n_layers\" missing or wrong type"},
      {"no_ctc_weight", config("ctc", R"("drop_tensors":["head.ctc.weight"])"), "gigaam: missing tensor \"head.ctc.weight\""},
      {"f16_norm_bias", config("ctc", R"("retype":{"enc.blocks.1.norm_out.bias":"F16"})"),
       "gigaam: tensor \"enc.blocks.1.norm_out.bias\" type mismatch"},
      {"no_window", config("rnnt", R"("drop_tensors":["frontend.window"])"), "gigaam: missing tensor \"frontend.window\""},
      {"no_lstm_bias", config("rnnt", R"("drop_tensors":["pred.lstm.0.bias"])"),
       "gigaam: missing tensor \"pred.lstm.0.bias\""},
      // Relations the encoder graph needs, refused here rather than by an assertion in ggml.
      {"feat_in_not_mels", override("ctc", "stt.gigaam.encoder.feat_in", "uint32", "15"),
       "gigaam: encoder.feat_in (15) != frontend.num_mels (16)"},
      {"even_subsampling_kernel", config("ctc", R"("subs_kernel":4)"), "gigaam: subs_kernel_size (4) must be odd"},
      {"even_conv_kernel", config("ctc", R"("conv_kernel":4)"), "gigaam: conv_kernel (4) must be odd"},
      {"odd_head_width", config("ctc", R"("d_model":36,"n_heads":4)"),
       "gigaam: head width d_model / n_heads (9) must be even for rotary attention"},
      {"huge_layers", override("ctc", "stt.gigaam.encoder.n_layers", "uint32", "100000"),
       "gigaam: encoder hparams exceed the supported sizes"},
      // The one-layer prediction network is all the decoder runs; more layers would be ignored.
      {"two_lstm_layers", override("rnnt", "stt.gigaam.predictor.n_layers", "uint32", "2"),
       "gigaam: predictor n_layers (2) != 1 (only a one-layer prediction network is implemented)"},
      // Front ends that would overrun the frame buffer or divide by zero.
      {"window_over_fft", override("ctc", "stt.frontend.win_length", "uint32", "400"),
       "gigaam: front end: win_length must be 1 to n_fft (320) (got 400)"},
      {"hop_zero", override("ctc", "stt.frontend.hop_length", "uint32", "0"),
       "gigaam: front end: hop_length must be at least 1 (got 0)"},
      {"rate_zero", override("ctc", "stt.frontend.sample_rate", "uint32", "0"),
       "gigaam: front end: sample_rate must be at least 1 (got 0)"},
      {"odd_fft", override("ctc", "stt.frontend.n_fft", "uint32", "321"), "gigaam: front end: n_fft must be even (got 321)"},
      {"one_class", override("ctc", "stt.gigaam.head.num_classes", "uint32", "1"),
       "gigaam: the head's num_classes (1) must be 2 to 1048576"},
  };
  vorsaline::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> specs;
  // The case name becomes the model's name in the shared directory, so names must be unique within
  // a table.
  for (const LoadCase& c : cases) specs.emplace_back(c.name, c.config);
  ASSERT_TRUE(gigaam_test::make_models(dir.path(), specs));
  engine_test::expect_load_refusals(dir.path(), cases, gigaam_test::load);
}

// The counterpart of the refusals: a change of type that is refused for a norm bias is accepted
// here for an attention weight, as Q8_0, and setting stt.frontend.center is allowed.
TEST(GigaamLoad, WhatALoadedModelDeclares) {
  const struct {
    const char* name;
    std::string config;
    // Comes from the file's metadata and not from the head: the CTC models without an stt.variant
    // override still report the rnnt name.
    const char* variant;
    // The vocabulary of 20 plus the blank.
    int classes;
  } cases[] = {
      // No stt.frontend.center and no other head's tensors: both load.
      {"rnnt", config("rnnt"), "gigaam-v3-e2e-rnnt", 21},
      {"ctc_named", config("ctc", R"("kv_override":{"stt.variant":["string","gigaam-v3-ctc"]})"), "gigaam-v3-ctc", 21},
      {"quantised_query", config("ctc", R"("retype":{"enc.blocks.0.attn.linear_q.weight":"Q8_0"})"),
       "gigaam-v3-e2e-rnnt", 21},
      {"centred", config("ctc", R"("kv_override":{"stt.frontend.center":["bool",true]})"), "gigaam-v3-e2e-rnnt", 21},
  };
  vorsaline::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> specs;
  for (const auto& c : cases) specs.emplace_back(c.name, c.config);
  ASSERT_TRUE(gigaam_test::make_models(dir.path(), specs));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transcribe_model* model = nullptr;
    // The std::string is needed because two character pointers cannot be joined with +.
    ASSERT_EQ(gigaam_test::load(dir / (std::string(c.name) + ".gguf"), &model), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_model_variant_string(model), c.variant);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(model, &caps), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    // The 25 s window in milliseconds, 400000 samples at 16 kHz. It is a declared limit; longer
    // audio is still accepted by a run, with a warning.
    EXPECT_EQ(caps.max_audio_ms, 25000);
    EXPECT_EQ(caps.timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_EQ(caps.translate, 0);
    EXPECT_EQ(caps.streaming, 0);
    EXPECT_STREQ(transcribe_model_arch_string(model), "gigaam");
    // The cast is not checked at run time. It relies on each model in this table being of the
    // gigaam architecture, which the line above compares.
    const auto& m = *static_cast<const transcribe::gigaam::GigaamModel*>(model);
    // The blank is the last class, so 21 classes put it at id 20, just after the vocabulary ids 0
    // to 19.
    EXPECT_EQ(m.host_decoder.blank, c.classes - 1);
    // A real transform of 320 points has 320 / 2 + 1 = 161 distinct bins.
    EXPECT_EQ(m.host_frontend.bins, 161);
    transcribe_model_free(model);
  }
}

}  // namespace
}  // namespace engine_gigaam_load_test

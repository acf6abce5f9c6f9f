// Sortformer loading: every refusal with its message from a table of mutated files, and what a
// loaded model declares.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/records.h"
#include "sortformer/model.h"
#include "tests/engine/sortformer/sortformer_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/engine/support/session_checks.h"
#include "tests/support/temp_dir.h"

namespace engine_sortformer_load_test {
namespace {

using namespace sortformer_test;

// Each row of the table becomes one model file that differs from the default config in one
// respect, so a refusal can be put down to that one change. All files are written first in a
// single tool run, then each is loaded and its message compared with the row's. A new check in the
// loader needs only a new row here.
TEST(SortformerLoad, RefusalsNameTheirCause) {
  // Key prefixes that the rows extend: e + "n_layers" gives stt.sortformer.encoder.n_layers. The
  // drop_kv rows spell their keys out because they sit inside raw JSON strings.
  const std::string n = "stt.sortformer.", e = "stt.sortformer.encoder.", t = "stt.sortformer.transformer.",
                    f = "stt.frontend.";
  // An override changes the declared number but not the tensors, which is how the shape rows work:
  // speakers_3 declares 3 while the file still holds [16,4], so the loader wants [16,3]. The
  // numeric rows sit just past a limit or far beyond it: 20 mels leave 4 over when divided by 8,
  // and a hop of 15 samples at 16000 Hz lasts 0.9375 ms, where 16 would be exactly 1 ms. 20000
  // reaches the stream length limit of 10000, but 4000000000 does not fit a signed 32-bit integer
  // and is refused earlier, as out of range.
  const struct {
    // Also names the model written for the row, so it must be unique in the table; a repeated name
    // would make two rows share one file.
    const char* name;
    std::string config;
    // Either the whole message or just a telling part of it, such as "hop" or a tensor name.
    const char* message;
  } cases[] = {
      {"no_max_speakers", config(R"("drop_kv":["stt.sortformer.max_speakers"])"),
       "sortformer: missing KV stt.sortformer.max_speakers"},
      {"no_activation", config(R"("drop_kv":["stt.sortformer.transformer.activation"])"),
       "sortformer: missing KV stt.sortformer.transformer.activation"},
      {"no_window", config(R"("drop_kv":["stt.frontend.window"])"), "sortformer: missing KV stt.frontend.window"},
      {"no_update_period", config(R"("drop_kv":["stt.sortformer.stream.spkcache_update_period"])"),
       "sortformer: missing KV stt.sortformer.stream.spkcache_update_period"},
      // A mistyped key is refused like a missing one.
      {"speakers_text", override(n + "max_speakers", "string", R"("4")"),
       "sortformer: KV stt.sortformer.max_speakers has wrong type"},
      {"layers_signed", override(e + "n_layers", "int32", "2"), "sortformer: KV stt.sortformer.encoder.n_layers has wrong type"},
      {"dither_integer", override(f + "dither", "uint32", "0"), "sortformer: KV stt.frontend.dither has wrong type"},
      {"pre_ln_number", override(t + "pre_ln", "uint32", "0"), "sortformer: KV stt.sortformer.transformer.pre_ln has wrong type"},
      {"tf_heads_5", override(t + "n_heads", "uint32", "5"), "sortformer: tf_d_model 16 not divisible by tf_n_heads 5"},
      {"tf_heads_0", override(t + "n_heads", "uint32", "0"), "sortformer: tf_d_model 16 not divisible by tf_n_heads 0"},
      {"pre_ln", override(t + "pre_ln", "bool", "true"), "sortformer: pre_ln=true transformer not supported (post-LN only)"},
      // The encoder is checked as the Parakeet encoder is.
      {"enc_heads_0", override(e + "n_heads", "uint32", "0"), "sortformer: encoder hparams must be positive"},
      {"enc_heads_3", override(e + "n_heads", "uint32", "3"), "sortformer: encoder d_model (32) not divisible by n_heads (3)"},
      {"factor_0", override(e + "subsampling_factor", "uint32", "0"), "sortformer: encoder hparams must be positive"},
      {"factor_4", override(e + "subsampling_factor", "uint32", "4"),
       "sortformer encoder: unsupported subsampling_factor=4 (only 8 implemented)"},
      {"layers_huge", override(e + "n_layers", "uint32", "100000"), "sortformer: encoder hparams exceed the supported sizes"},
      {"speakers_0", override(n + "max_speakers", "uint32", "0"), "sortformer: max_speakers must be in [1, 64] (got 0)"},
      {"tf_width_0", override(t + "d_model", "uint32", "0"), "sortformer: transformer hparams must be positive"},
      {"tf_ff_0", override(t + "d_ff", "uint32", "0"), "sortformer: transformer hparams must be positive"},
      {"mels_20", override(f + "num_mels", "uint32", "20"), "sortformer encoder: n_mels=20 not divisible by subsampling_factor=8"},
      // A frame shorter than a millisecond would map kernel-mode times back by a zero step.
      {"frame_hop_15", override(n + "frame_hop", "uint32", "15"),
       "sortformer: frame_hop 15 is shorter than 1 ms at sample_rate 16000"},
      {"chunk_huge", override(n + "stream.chunk_len", "uint32", "20000"),
       "sortformer: stream lengths must be at most 10000 (got 20000)"},
      {"fifo_huge", override(n + "stream.fifo_len", "uint32", "4000000000"),
       "sortformer: KV stt.sortformer.stream.fifo_len value 4000000000 is out of range"},
      {"hop_zero", override(f + "hop_length", "uint32", "0"), "hop"},
      {"window_past_fft", override(f + "win_length", "uint32", "1024"), "win"},
      // Tensors: the encoder's under their own message, the head's with the catalogue's shapes.
      {"no_running_var", config(R"("drop_tensors":["enc.blocks.1.conv.bn.running_var"])"),
       "sortformer: missing conformer tensor enc.blocks.1.conv.bn.running_var"},
      {"no_depthwise_bias", config(R"("drop_tensors":["enc.blocks.0.conv.depthwise.bias"])"),
       "sortformer: missing conformer tensor enc.blocks.0.conv.depthwise.bias"},
      {"encoder_ff_wider", override(e + "d_ff", "uint32", "48"), "enc.blocks.0.ff1.linear1.weight"},
      {"running_var_f16", config(R"("retype":{"enc.blocks.0.conv.bn.running_var":"F16"})"),
       "sortformer: tensor \"enc.blocks.0.conv.bn.running_var\" type mismatch"},
      {"no_spk_head_bias", config(R"("drop_tensors":["diar.spk_head.bias"])"),
       "sortformer: missing tensor diar.spk_head.bias"},
      {"no_ff_in_bias", config(R"("drop_tensors":["tf.blocks.1.ff.in.bias"])"),
       "sortformer: missing tensor tf.blocks.1.ff.in.bias"},
      {"tf_width_8", override(t + "d_model", "uint32", "8"),
       "sortformer: tensor diar.encoder_proj.weight shape mismatch: have [32,16] want [32,8]"},
      {"speakers_3", override(n + "max_speakers", "uint32", "3"),
       "sortformer: tensor diar.single_spk_head.weight shape mismatch: have [16,4] want [16,3]"},
      {"tf_ff_wider", override(t + "d_ff", "uint32", "48"),
       "sortformer: tensor tf.blocks.0.ff.in.weight shape mismatch: have [16,32] want [16,48]"},
      // diar.spk_head takes no part in the network, yet its shape is checked.
      {"spk_head_width_e", config(R"("spk_head_width":16)"),
       "sortformer: tensor diar.spk_head.weight shape mismatch: have [16,4] want [32,4]"},
      {"fc1_bias_f16", config(R"("retype":{"diar.fc1.bias":"F16"})"), "sortformer: tensor \"diar.fc1.bias\" type mismatch"},
  };
  // Declared before the models are made and kept to the end of the test, since every load reads
  // from this directory.
  vorsaline::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> models;
  // The tool needs only the name and the config; the expected message stays in the table for the
  // comparison below.
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  // Stops here if the tool fails, as every row would otherwise report an absent file instead of
  // its own mutation.
  ASSERT_TRUE(make_models(dir.path(), models));
  engine_test::expect_load_refusals(dir.path(), cases, load);
}

// Three models that must load: the default one, examined in detail, one with another variant
// string, and one that states pre_ln=false outright. Each has its own block, so one model's
// lifetime ends before the next is loaded.
TEST(SortformerLoad, WhatALoadedModelDeclares) {
  vorsaline::testing::TempDir dir;
  // The post_ln model is the counterpart of the pre_ln refusal above: the same key with the value
  // true is rejected, with false it loads.
  ASSERT_TRUE(make_models(dir.path(), {{"base", config()},
                                       {"named", override("stt.variant", "string", R"("diar_sortformer_small")")},
                                       {"post_ln", override("stt.sortformer.transformer.pre_ln", "bool", "false")}}));
  {
    Loaded l(dir / "base.gguf");
    // An assertion, not an expectation, because the lines below use l.model and l.m(), which mean
    // nothing after a failed load.
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_model_arch_string(l.model), "sortformer");
    EXPECT_STREQ(transcribe_model_variant_string(l.model), "diar_streaming_sortformer_4spk-v2.1");
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    // The model only says who speaks when, so it declares no languages, no timestamps and no
    // translation; a run yields speaker segments and an empty text.
    EXPECT_EQ(caps.n_languages, 0);
    EXPECT_EQ(caps.timestamps, 0);
    EXPECT_EQ(caps.translate, 0);
    EXPECT_EQ(transcribe_model_supports(l.model, TRANSCRIBE_FEATURE_DIARIZATION), 1);
    EXPECT_EQ(transcribe_model_supports(l.model, 3), 1);
    EXPECT_EQ(transcribe_model_supports(l.model, TRANSCRIBE_FEATURE_PNC), 0);
    // A reference into the loaded model, valid only while l is alive.
    const auto& dz = l.m().diarizer;
    EXPECT_EQ(dz.hparams.max_speakers, 4);
    // Two transformer layers, tf.blocks.0 and tf.blocks.1; the no_ff_in_bias row drops a tensor
    // from the second.
    EXPECT_EQ(dz.head.layers.size(), 2u);
    // The encoder configuration the Sortformer keys give.
    EXPECT_TRUE(dz.encoder.xscaling);
    EXPECT_TRUE(dz.encoder.use_bias);
    EXPECT_EQ(dz.encoder.att_context_left, -1);
    EXPECT_EQ(dz.encoder.att_context_right, -1);
    // Checked for every encoder layer, so a layer that was skipped while these two tensors were
    // being set up shows here and not first in a run.
    for (const auto& layer : dz.encoder_weights.layers) {
      EXPECT_NE(layer.bn_scale, nullptr);
      EXPECT_NE(layer.bn_shift, nullptr);
    }
    EXPECT_NE(l.m().frontend, nullptr);
  }
  {
    Loaded l(dir / "named.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    // The reported variant follows the stt.variant key: with the key overridden, the string
    // differs from the one the default model gives above.
    EXPECT_STREQ(transcribe_model_variant_string(l.model), "diar_sortformer_small");
  }
  {
    Loaded l(dir / "post_ln.gguf");
    EXPECT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  }
}

// Calls the family's session_init directly with a model that is not a Sortformer one. A plain
// transcribe_model has no diarizer, so the refusal has to come before any such field is read.
TEST(SortformerLoad, ASessionOnAnotherFamilysModelIsRefused) {
  transcribe_model other;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  // Starts as null so that the last check can show that a refusal hands back no session, leaving
  // the caller nothing to free.
  transcribe_session* session = nullptr;
  EXPECT_EQ(transcribe::sortformer::session_init(&other, sp, &session), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(session, nullptr);
}

}  // namespace
}  // namespace engine_sortformer_load_test

// MedASR loading refusals with their messages, what a loaded model declares, runs on forced
// projections (zero weights, one class biased), the greedy collapse and the long-audio warning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "medasr/hparams.h"
#include "medasr/model.h"
#include "medasr/run.h"
#include "tests/engine/gigaam/gigaam_support.h"
#include "tests/engine/medasr/medasr_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace engine_medasr_load_run_test {
namespace {

using engine_test::test_signal;
using medasr_test::config;

// Writes small model files from JSON config strings, loads them and checks what comes back: a
// refusal with its logged message, the declared capabilities, or a decoded text. Each table row's
// name is also its file name, so a test first writes its models in one go and then loads them row
// by row. The geometry and collapse tests need no file and call the library functions on hand-made
// numbers. Where audio is run, the session is made from the loaded model and is freed before it.
// The helper here takes the value as raw JSON, so a string must bring its own quotes.
std::string override(const std::string& key, const std::string& type, const std::string& value,
                     const std::string& extra = "") {
  return config(R"("kv_override":{")" + key + R"(":[")" + type + R"(",)" + value + "]}" + (extra.empty() ? "" : "," + extra));
}

// Each row starts from the same loadable base config and breaks one thing, or two where the order
// of the rules is the point. The override changes the key that is read, so the message quotes the
// overridden number beside the one it clashes with: 15 mel bins against the base config's 16, or
// blank id 24 against a vocabulary of 24, whose last valid id is 23.
TEST(MedasrLoad, RefusalsNameTheirCause) {
  const std::string e = "stt.medasr.encoder.";
  // The rows that fail on arithmetic can be checked by hand. With hidden=32 and 6 heads the
  // remainder is 2, so the division rule fires although the same row also carries a bad rotary
  // type. With hidden=36 and 4 heads the division is exact, but the head width of 9 is odd and
  // rotary attention turns values in pairs.
  const struct {
    const char* name;
    std::string config;
    const char* message;
  } cases[] = {
      {"three_stem_layers", override(e + "sub_n_layers", "uint32", "3"),
       "medasr: unsupported subsampling shape (n_layers=3, stride=2) \xE2\x80\x94 only 2 stride-2 convs implemented"},
      {"stride_four", override(e + "sub_stride", "uint32", "4"),
       "medasr: unsupported subsampling shape (n_layers=2, stride=4) \xE2\x80\x94 only 2 stride-2 convs implemented"},
      {"linear_rope", override(e + "rope_type", "string", R"("linear")"),
       "medasr: unsupported rope_type=linear (expected default)"},
      // Heads that do not divide the width are refused before the rotary type is looked at.
      {"six_heads",
       config(R"("kv_override":{"stt.medasr.encoder.n_heads":["uint32",6],"stt.medasr.encoder.rope_type":["string","linear"]})"),
       "medasr: invariant hidden % n_heads != 0 (hidden=32, n_heads=6)"},
      {"no_eps", config(R"("drop_kv":["stt.medasr.encoder.layer_norm_eps"])"),
       "medasr: required KV \"stt.medasr.encoder.layer_norm_eps\" missing or wrong type"},
      {"no_pad_mode", config(R"("drop_kv":["stt.frontend.pad_mode"])"),
       "medasr: required KV \"stt.frontend.pad_mode\" missing or wrong type"},
      {"f16_running_var", config(R"("retype":{"enc.blocks.1.conv_bn.running_var":"F16"})"),
       "medasr: tensor \"enc.blocks.1.conv_bn.running_var\" type mismatch"},
      {"no_running_mean", config(R"("drop_tensors":["enc.blocks.0.conv_bn.running_mean"])"),
       "medasr: missing tensor \"enc.blocks.0.conv_bn.running_mean\""},
      {"no_projection_bias", config(R"("drop_tensors":["ctc.proj.bias"])"), "medasr: missing tensor \"ctc.proj.bias\""},
      // A blank past the logits, a stem wider than the features, sizes past any model.
      {"blank_past_vocab", override("stt.medasr.ctc.blank_id", "uint32", "24"),
       "medasr: ctc.blank_id (24) must be below ctc.vocab_size (24)"},
      {"mel_bins_not_mels", override(e + "num_mel_bins", "uint32", "15"),
       "medasr: encoder.num_mel_bins (15) != frontend.num_mels (16)"},
      {"odd_head_width", config(R"("hidden":36,"n_heads":4)"),
       "medasr: head width hidden / n_heads (9) must be even for rotary attention"},
      {"huge_kernel", override(e + "conv_kernel", "uint32", "5000"), "medasr: encoder hparams exceed the supported sizes"},
      {"no_layers", override(e + "n_layers", "uint32", "0"), "medasr: encoder hparams must be positive"},
      {"hop_zero", override("stt.frontend.hop_length", "uint32", "0"),
       "medasr: front end: hop_length must be at least 1 (got 0)"},
  };
  vorsaline::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> specs;
  // Names must be unique and usable as file names, because the loop below finds each model again
  // as name plus ".gguf".
  for (const auto& c : cases) specs.emplace_back(c.name, c.config);
  ASSERT_TRUE(medasr_test::make_models(dir.path(), specs));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each row keeps a message logged by an earlier row from satisfying this
    // one.
    engine_test::LogCapture log;
    transcribe_model* model = nullptr;
    EXPECT_EQ(gigaam_test::load(dir / (std::string(c.name) + ".gguf"), &model), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    // A refused load has to leave the caller's pointer null, which is also why this loop has
    // nothing to free.
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message));
  }
}

TEST(MedasrLoad, WhatALoadedModelDeclares) {
  const struct {
    const char* name;
    std::string config;
    // Zero stands for no declared limit: the row that sets max_pos_emb to 0 still loads, and its
    // capability is 0 rather than a length.
    int64_t max_audio_ms;
  } cases[] = {
      {"default", config(), 200000},  // 5000 frames of 40 ms
      {"no_range", config(R"("max_pos_emb":0)"), 0},
      {"quantised_query", config(R"("retype":{"enc.blocks.0.attn_q.weight":"Q8_0"})"), 200000},
      // The file's normalisation and padding are not the front end's: it always uses none.
      {"per_feature", config(R"("kv_override":{"stt.frontend.normalize":["string","per_feature"],
                                              "stt.frontend.pad_mode":["string","reflect"]})"),
       200000},
  };
  vorsaline::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> specs;
  for (const auto& c : cases) specs.emplace_back(c.name, c.config);
  ASSERT_TRUE(medasr_test::make_models(dir.path(), specs));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transcribe_model* model = nullptr;
    ASSERT_EQ(gigaam_test::load(dir / (std::string(c.name) + ".gguf"), &model), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_model_variant_string(model), "medasr");
    transcribe_capabilities caps;
    // The struct is initialised by the library before it is passed in to be filled, so the init
    // call has to stay ahead of the query.
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(model, &caps), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(caps.max_audio_ms, c.max_audio_ms);
    EXPECT_EQ(caps.timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);
    // The public handle does not expose the front end or the tensors, so the test casts down to
    // the MedASR type. That is valid here because the variant string was checked above.
    const auto& m = *static_cast<const transcribe::medasr::MedAsrModel*>(model);
    EXPECT_EQ(m.frontend->config().normalize, "none");
    EXPECT_EQ(m.frontend->config().pad_mode, "none");
    EXPECT_FLOAT_EQ(m.frontend->config().pre_emphasis, 0.0f);
    // After loading, no raw batch-norm tensors are left and bn_scale holds one entry for each of
    // the two encoder layers in the base config. The graph therefore has folded values to work
    // with, and a change that keeps the raw list filled would show up here.
    EXPECT_TRUE(m.tensors.raw_bn.empty());
    ASSERT_EQ(m.tensors.bn_scale.size(), 2u);
    transcribe_model_free(model);
  }
}

// The fields are set by hand and then changed step by step, so each expectation depends on the
// assignments above it; moving a line changes what the later ones test.
TEST(MedasrGeometry, FrameDurationsAndLengths) {
  transcribe::medasr::MedAsrHParams hp;
  hp.hop_length = 160;
  hp.sample_rate = 16000;
  hp.sub_stride = 2;
  hp.sub_n_layers = 2;
  hp.sub_kernel = 3;
  hp.max_pos_emb = 5000;
  // A hop of 160 samples at 16000 Hz is 10 ms, and two convolutions of stride 2 merge four such
  // hops into one 40 ms frame. The 5000 positions then cover 5000 * 40 = 200000 ms.
  EXPECT_EQ(transcribe::medasr::encoder_frame_ms(hp), 40);
  EXPECT_EQ(transcribe::medasr::compute_max_audio_ms(hp), 200000);
  // Each convolution is unpadded and gives (n - 3) / 2 + 1 frames, rounded down: 100 becomes 49,
  // and 49 becomes 24.
  EXPECT_EQ(transcribe::medasr::encoder_frames(hp, 100), 24);  // T1 = 49
  // The same steps for the 65 s clip used further down: 6498 becomes 3248, then 1623.
  EXPECT_EQ(transcribe::medasr::encoder_frames(hp, 6498), 1623);
  // Two frames are already fewer than the kernel of 3, so the count is 0 and not a rounded or
  // negative result.
  EXPECT_EQ(transcribe::medasr::encoder_frames(hp, 2), 0);
  EXPECT_EQ(transcribe::medasr::encoder_frames(hp, 6), 0);  // T1 = 2, shorter than the kernel
  hp.hop_length = 320;
  EXPECT_EQ(transcribe::medasr::encoder_frame_ms(hp), 80);
  hp.sub_stride = 0;
  EXPECT_EQ(transcribe::medasr::encoder_frame_ms(hp), 80);  // the stem's factor falls back to 4
  // The rate is a divisor in the frame duration, so a zero rate has to yield 0 from both functions
  // instead of a division by zero.
  hp.sample_rate = 0;
  EXPECT_EQ(transcribe::medasr::encoder_frame_ms(hp), 0);
  EXPECT_EQ(transcribe::medasr::compute_max_audio_ms(hp), 0);
}

TEST(MedasrCtc, GreedyCollapse) {
  // One-hot logits over V = 8 classes, blank 0.
  auto frames = [](std::vector<int> choices) {
    // Logits are laid out frame by frame, so class k of frame t sits at t * 8 + k. A single 1
    // among zeros makes the choice of each frame certain.
    std::vector<float> logits(choices.size() * 8, 0.0f);
    for (size_t t = 0; t < choices.size(); ++t) logits[t * 8 + static_cast<size_t>(choices[t])] = 1.0f;
    return logits;
  };
  // The mask has one flag per class. This one hides ids 1 to 3, as for a model without token
  // types, and the next hides just id 7. The blank is not flagged, since it reaches the decoder as
  // its own argument.
  const std::vector<bool> fallback = {false, true, true, true, false, false, false, false};
  std::vector<bool> typed(8, false);
  typed[7] = true;
  // Traced for the first row: frame 1 emits 5, frame 2 repeats it, frame 3 is blank and ends the
  // run, frame 4 emits 5 again, frame 5 picks the hidden 2, and frame 6 emits 7. That gives ids 5,
  // 5, 7 at frames 1, 4, 6, where the position is the first frame of each run.
  const struct {
    const char* name;
    std::vector<int> choices;
    const std::vector<bool>* hidden;
    std::vector<int32_t> ids, at;
  } cases[] = {
      {"blank resets, 2 hidden", {0, 5, 5, 0, 5, 2, 7}, &fallback, {5, 5, 7}, {1, 4, 6}},
      {"control by type", {0, 5, 5, 0, 5, 2, 7}, &typed, {5, 5, 2}, {1, 4, 5}},
      // A hidden id still ends a run: the 5 after it is a new token.
      {"hidden between repeats", {5, 3, 5}, &fallback, {5, 5}, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto logits = frames(c.choices);
    std::vector<int32_t> ids, at;
    transcribe::medasr::ctc_greedy(logits.data(), 8, static_cast<int>(c.choices.size()), 0, *c.hidden, ids, at);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(at, c.at);
  }
  // Ties go to the lower id; one class always chooses 0.
  const std::vector<float> tie = {0, 0, 3, 0, 0, 3, 0, 0};
  // The same vectors go through three calls, and the exact comparisons hold because each call
  // replaces what the previous one left.
  std::vector<int32_t> ids, at;
  transcribe::medasr::ctc_greedy(tie.data(), 8, 1, 0, fallback, ids, at);
  EXPECT_TRUE(ids.empty());  // 2 is hidden without token types
  transcribe::medasr::ctc_greedy(tie.data(), 8, 1, 0, typed, ids, at);
  EXPECT_EQ(ids, (std::vector<int32_t>{2}));
  // Two frames of one class both choose 0, and the repeat collapses to a single token. The blank
  // is given as 1, outside the classes, so that 0 counts as a token.
  const std::vector<float> single = {5, 9};
  transcribe::medasr::ctc_greedy(single.data(), 1, 2, 1, typed, ids, at);
  EXPECT_EQ(ids, (std::vector<int32_t>{0}));
}

// Owns a model and its session so that a failed ASSERT, which returns from the test early, still
// releases both. The session goes first because it was made from the model.
struct Loaded {
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  ~Loaded() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
};

const char* kPieces =
    R"("pieces":["<b>","<s>","<e>","<u>","\u2581\u2581x","\u2581hi","a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q","r"])";

TEST(MedasrForced, ProjectionsDecodeTheBiasedClass) {
  // Type 3 marks a control token and type 1 ordinary text. Id 5 is made control and id 4 text, so
  // the same forced ids as in the untyped rows show which rule is in force.
  const std::string types = R"("types":[3,3,3,3,1,3,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1])";
  const struct {
    const char* name;
    std::string config;
    // The full text drops one leading space from the raw text and no more, which is why the piece
    // with two space marks still begins with a space.
    const char* text;
    const char* raw;
  } cases[] = {
      {"blank", config(R"("forced":"blank")"), "", ""},
      {"token", config(std::string(R"("forced":5,)") + kPieces), "hi", " hi"},
      {"two_spaces", config(std::string(R"("forced":4,)") + kPieces), " x", "  x"},
      // Without token types ids 1 to 3 are control tokens; with them, the types decide.
      {"fallback_control", config(std::string(R"("forced":2,)") + kPieces), "", ""},
      {"typed_control", config(std::string(R"("forced":5,)") + kPieces + "," + types), "", ""},
      {"typed_text", config(std::string(R"("forced":4,)") + kPieces + "," + types), " x", "  x"},
  };
  vorsaline::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> specs;
  for (const auto& c : cases) specs.emplace_back(c.name, c.config);
  ASSERT_TRUE(medasr_test::make_models(dir.path(), specs));
  const std::vector<float> audio = test_signal(16000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l;
    ASSERT_EQ(gigaam_test::load(dir / (std::string(c.name) + ".gguf"), &l.model), TRANSCRIBE_STATUS_OK);
    l.session = gigaam_test::session_of(l.model);
    ASSERT_EQ(transcribe_run(l.session, audio.data(), static_cast<int>(audio.size()), nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(l.session->result_valid);
    EXPECT_STREQ(transcribe_full_text(l.session), c.text);
    EXPECT_STREQ(transcribe_raw_text(l.session), c.raw);
    // The biased class wins in every frame, so the whole clip is a single run and yields one
    // token, or none when that class is blank or hidden.
    EXPECT_EQ(transcribe_n_tokens(l.session), *c.text == '\0' ? 0 : 1);
    if (transcribe_n_tokens(l.session) == 1) {
      EXPECT_EQ(l.session->tokens[0].t0_ms, 0);
      // The token ends one encoder frame after it starts, although its class goes on winning to
      // the end of the clip.
      EXPECT_EQ(l.session->tokens[0].t1_ms, 40);
      EXPECT_EQ(l.session->tokens[0].word, -1);
    }
  }
}

TEST(MedasrRun, LongAudioWarnsShortAudioAndAbortGetAStatus) {
  vorsaline::testing::TempDir dir;
  Loaded l;
  const auto path = medasr_test::make_model(dir.path(), "long", config(std::string(R"("forced":5,"max_pos_emb":1500,)") + kPieces));
  ASSERT_EQ(gigaam_test::load(path, &l.model), TRANSCRIBE_STATUS_OK);
  l.session = gigaam_test::session_of(l.model, 2);
  engine_test::LogCapture log;
  // 1040000 samples at 16000 Hz are 65 s. The warning says 64.9 s because it counts encoder
  // frames: 1623 * 40 ms = 64.92 s.
  const std::vector<float> long_audio(1040000, 0.01f);  // 65 s: 6498 mel frames, 1623 encoder frames
  ASSERT_EQ(transcribe_run(l.session, long_audio.data(), static_cast<int>(long_audio.size()), nullptr),
            TRANSCRIBE_STATUS_OK);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_WARN,
                            "medasr run: audio is 64.9 s (1623 encoder frames), beyond the 1500-frame RoPE range this "
                            "model was trained on; transcription may be degraded past this point. See "
                            "transcribe_capabilities.max_audio_ms."));
  // Going past the trained range is a warning and not a refusal, so the text must still come out.
  EXPECT_STREQ(transcribe_full_text(l.session), "hi");

  const std::vector<float> audio = test_signal(16000);
  EXPECT_EQ(transcribe_run(l.session, audio.data(), 399, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  // 1000 samples give 4 mel frames. The first convolution leaves (4 - 3) / 2 + 1 = 1, which is
  // shorter than the second one's kernel, so no encoder frame remains.
  EXPECT_EQ(transcribe_run(l.session, audio.data(), 1000, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "medasr run: 4 mel frames are too few for one encoder frame (sub_kernel 3)"));
  EXPECT_EQ(transcribe_run(l.session, nullptr, 1000, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  // The callback stays on the session and would stop later runs too, so this check comes last. A
  // nonzero return asks the run to stop.
  l.session->abort_callback = [](void*) { return 1; };
  EXPECT_EQ(transcribe_run(l.session, audio.data(), static_cast<int>(audio.size()), nullptr), TRANSCRIBE_STATUS_ABORTED);
  EXPECT_TRUE(l.session->aborted);
}

}  // namespace
}  // namespace engine_medasr_load_run_test

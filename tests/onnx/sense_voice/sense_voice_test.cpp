/*
 * Checks the SenseVoice engine from audio framing through CTC decoding to text and segments, with
 * toy graphs that ignore the features and answer by language id. Only the number of samples and
 * the ids therefore shape a result, and the expected text follows from which output frames the
 * decoder reads. The tests load a fixture, or a temporary variant with one file swapped, added or
 * removed, then call transcribe with a language and a text-normalisation flag. Separate cases
 * cover load failures, the Nano variant and the choice between plain and int8 files.
 */
#include "onnx/sense_voice/sense_voice.h"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/onnx/log_capture.h"
#include "tests/onnx/model_dir.h"

namespace onnx_sense_voice_test {

namespace sv = olvane::onnx::sense_voice;
using olvane::EngineError;
using vorsaline::log::Level;
using vorsaline::testing::LogCapture;
using vorsaline::testing::model_variant;
using vorsaline::testing::onnx_fixture;
using vorsaline::testing::TempDir;

namespace {

// The graphs of tools/onnx/make_fixtures.py ignore the features: their logits are a class table
// picked by the language id, with "ITN" boosted at frame 4 for text-normalisation id 14, cut to
// the feature length + 4 frames. Language 4 (en) emits the tags on frames 0-3, then hello at 5
// and 6, world 9, "," 10, it 12, 's 13, good 15, hello 19 and world 25; language 0 hello 5 and
// world 9; 2 good 6; 3 (zh) 你好 7; 12 (ko) the tags only.
std::filesystem::path fixture_dir() { return onnx_fixture("sense_voice"); }
std::filesystem::path part(std::string_view name) { return onnx_fixture("sense_voice_parts") / name; }

// Sine samples: one second gives 98 filterbank frames and 16 LFR frames of 560 values.
std::vector<float> audio(std::size_t n) {
  std::vector<float> out(n);
  // The waveform is arbitrary; what matters is n, since it fixes the number of frames.
  for (std::size_t i = 0; i < n; ++i) out[i] = 0.3f * std::sin(0.01f * static_cast<float>(i));
  return out;
}

sv::SenseVoiceModel load_dir(const std::filesystem::path& dir) { return vorsaline::testing::expect_loaded(sv::load(dir)); }

// The fixture directory with its model file replaced by a part.
sv::SenseVoiceModel load_part(const TempDir& dir, std::string_view name) {
  return load_dir(model_variant(dir, fixture_dir(), "model.onnx", part(name)));
}

}  // namespace

TEST(SenseVoiceTest, TranscribesWithTagsSkippedAndOneSegmentPerToken) {
  LogCapture logs;
  auto model = load_dir(fixture_dir());
  EXPECT_FALSE(model.is_nano);
  EXPECT_EQ(model.vocab_size, 14);
  // One mean per stacked feature: a window of 7 frames with 80 filterbank values each.
  EXPECT_EQ(model.neg_mean.size(), 560u);
  bool logged = false;
  for (const auto& l : logs.lines(Level::info))
    logged |= l.target == "olvane::onnx::sense_voice" &&
              l.message == "Model metadata: vocab_size=14, lfr_window_size=7, lfr_window_shift=6, is_nano=false";
  EXPECT_TRUE(logged);

  // One second gives (98 - 7) / 6 + 1 = 16 LFR frames in whole numbers. The logits have 4 more, so
  // the decoder sees frames 0 to 19.
  auto result = sv::transcribe(model, audio(16000), "en", true);
  ASSERT_TRUE(result) << result.error().message();
  // CTC reads 16 + 4 frames: the world at frame 25 is past them.
  EXPECT_EQ(result->text, "ITN hello world, it's good hello");
  ASSERT_TRUE(result->segments);
  // Starts are (frame - 4) * 6 * 0.01 s, as four tag frames precede the audio: world on frame 9
  // gives 5 * 0.06 = 0.3. hello on frames 5 and 6 collapses into one token. Segments keep the word
  // marker, which the joined text turns into spaces.
  const struct {
    const char* text;
    float start;
  } expected[] = {{"\xE2\x96\x81ITN", 0.f},  {"\xE2\x96\x81hello", 0.06f}, {"\xE2\x96\x81world", 0.3f},
                  {",", 0.36f},              {"\xE2\x96\x81it", 0.48f},    {"\xE2\x96\x81's", 0.54f},
                  {"\xE2\x96\x81good", 0.66f}, {"\xE2\x96\x81hello", 0.9f}};
  ASSERT_EQ(result->segments->size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& seg = (*result->segments)[i];
    EXPECT_EQ(seg.text, expected[i].text) << i;
    EXPECT_FLOAT_EQ(seg.start, expected[i].start) << i;
    // A segment lasts until the next one starts. The last gets one LFR step of 0.06 s and so ends
    // at 0.96.
    EXPECT_FLOAT_EQ(seg.end, i + 1 < std::size(expected) ? expected[i + 1].start : expected[i].start + 0.06f) << i;
  }
}

TEST(SenseVoiceTest, LanguageAndTextNormalisationIds) {
  TempDir d1, d2, d3;
  auto fixed = load_dir(fixture_dir());
  auto only_en = load_part(d1, "lang_en.onnx");  // declares lang_en = 2 and nothing else
  auto swapped = load_part(d2, "itn_swapped.onnx");
  struct Case {
    const char* name;
    // Points at a model local to the test, which has to outlive the table.
    sv::SenseVoiceModel* model;
    const char* language;
    bool itn;
    std::string text;  // empty with `error`: the Config detail
    bool error;
  };
  // The text shows which id reached the graph: 0 gives "hello world", 2 "good" and 4 the long
  // English sentence. A model that declares a language of its own loses the whole fixed table, so
  // auto and zh become unknown for only_en. With swapped, ITN appears when the flag is off, so the
  // two normalisation ids come from the model and not from constants.
  const Case cases[] = {
      {"empty language is id 0", &fixed, "", false, "hello world", false},
      {"auto from the fixed table", &fixed, "auto", false, "hello world", false},
      {"en from the fixed table", &fixed, "en", false, "hello world, it's good hello", false},
      {"zh from the fixed table", &fixed, "zh", false, "\xE4\xBD\xA0\xE5\xA5\xBD", false},
      {"a code outside the table", &fixed, "fr", false, "Unknown language: fr", true},
      {"the declared id replaces the table", &only_en, "en", false, "good", false},
      {"auto is not declared", &only_en, "auto", false, "Unknown language: auto", true},
      {"zh is not declared", &only_en, "zh", false, "Unknown language: zh", true},
      {"empty language still id 0", &only_en, "", false, "hello world", false},
      {"with_itn read from the model", &swapped, "en", true, "hello world, it's good hello", false},
      {"without_itn read from the model", &swapped, "en", false, "ITN hello world, it's good hello", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = sv::transcribe(*c.model, audio(16000), c.language, c.itn);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), EngineError::Kind::Config);
      EXPECT_EQ(result.error().detail(), c.text);
    } else {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->text, c.text);
    }
  }
}

TEST(SenseVoiceTest, FrameCountsFromLfrAndTheOutput) {
  TempDir d1, d2;
  auto model = load_dir(fixture_dir());
  auto lfr = load_part(d1, "lfr_5_3.onnx");        // 32 LFR frames a second, CTC over 36
  auto short_out = load_part(d2, "short_output.onnx");  // gives the feature length + 1 frames
  struct Case {
    const char* name;
    sv::SenseVoiceModel* model;
    std::size_t samples;
    const char* language;
    bool itn;
    std::string text;
    bool segments;
  };
  // 1360 samples are just enough for seven filterbank frames, one LFR window, so the decoder reads
  // 1 + 4 frames and finds ITN on frame 4. One sample fewer gives no window: empty text and no
  // segments, but no error. Window 5 and shift 3 give (98 - 5) / 3 + 1 = 32 frames, plus 4, so
  // frame 25 is reached. short_out returns 16 + 1 = 17 frames, which keeps "good" on 15 and loses
  // "hello" on 19.
  const Case cases[] = {
      {"one sample short of an LFR window", &model, 1359, "en", true, "", false},
      {"one LFR window: tags and frame 4", &model, 1360, "en", true, "ITN", true},
      {"no more than the four tags (ko)", &model, 16000, "ko", false, "", false},
      {"window 5 and shift 3 reach frame 25", &lfr, 16000, "en", true, "ITN hello world, it's good hello world", true},
      {"CTC stops at the output's own frames", &short_out, 16000, "en", true, "ITN hello world, it's good", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = sv::transcribe(*c.model, audio(c.samples), c.language, c.itn);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->text, c.text);
    EXPECT_EQ(result->segments.has_value(), c.segments);
  }
  auto last = sv::transcribe(lfr, audio(16000), "en", true);
  ASSERT_TRUE(last && last->segments);
  // Frame 25 is 21 steps past the tags, and a step is 3 * 0.01 s here, so the start is 0.63 s:
  // times follow the model's own shift.
  EXPECT_FLOAT_EQ(last->segments->back().start, (25 - 4) * 3 * 0.01f);
}

TEST(SenseVoiceTest, NanoVariant) {
  LogCapture logs;
  auto model = load_dir(onnx_fixture("sense_voice_nano"));
  EXPECT_TRUE(model.is_nano);
  // Its CMVN and language keys are never read (they would not parse), so nothing normalises.
  EXPECT_TRUE(model.neg_mean.empty());
  EXPECT_TRUE(model.languages.empty());
  bool logged = false;
  for (const auto& l : logs.lines(Level::info))
    logged |= l.message == "FunASR Nano model detected, applying base64 decode to tokens";
  EXPECT_TRUE(logged);
  // A token is replaced by its decoded form only if decoding works and gives valid UTF-8, so tags
  // survive as written.
  EXPECT_EQ(model.tokens.at(6), "\xE2\x96\x81world");   // decoded
  EXPECT_EQ(model.tokens.at(1), "<|en|>");             // not Base64: kept
  EXPECT_EQ(model.tokens.at(14), "/w==");              // decodes to a byte that is not UTF-8: kept

  // No tags are skipped, the language is ignored and CTC reads the output's 16 frames.
  auto result = sv::transcribe(model, audio(16000), "fr", false);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->text, "\xE4\xBD\xA0\xE5\xA5\xBD world<|en|>/w==");
  ASSERT_TRUE(result->segments);
  ASSERT_EQ(result->segments->size(), 4u);
  // Frames count from 0 here, with no tag offset: at 0.06 s a frame, 0.12 is frame 2 and 0.3 is
  // frame 5.
  EXPECT_FLOAT_EQ((*result->segments)[1].start, 0.12f);
  EXPECT_FLOAT_EQ((*result->segments)[3].start, 0.3f);
  EXPECT_FLOAT_EQ((*result->segments)[3].end, 0.36f);
}

TEST(SenseVoiceTest, LoadErrors) {
  struct Case {
    const char* name;
    const char* target;
    std::string replacement;  // a part's file name; empty removes the target
    EngineError::Kind kind;
    std::string detail;  // "{}" is the target's path; empty: any text
  };
  // Absent files are ModelNotFound, bad metadata values are Config, and a graph that cannot be
  // opened or bound is Inference. The last row puts the token list under the model's name.
  const Case cases[] = {
      {"no model file", "model.onnx", "", EngineError::Kind::ModelNotFound, "{}"},
      {"no token file", "tokens.txt", "", EngineError::Kind::ModelNotFound, "{}"},
      {"no vocab_size", "model.onnx", "no_vocab_size.onnx", EngineError::Kind::Config,
       "Missing required metadata key: vocab_size"},
      {"malformed blank id", "model.onnx", "bad_blank.onnx", EngineError::Kind::Config,
       "failed to parse 'blank_id': invalid digit found in string"},
      {"LFR shift 0", "model.onnx", "shift_zero.onnx", EngineError::Kind::Config,
       "'lfr_window_shift' must be at least 1, got 0"},
      {"negative LFR window", "model.onnx", "window_negative.onnx", EngineError::Kind::Config,
       "'lfr_window_size' must be at least 1, got -3"},
      {"CMVN shorter than the stacked frames", "model.onnx", "cmvn_short.onnx", EngineError::Kind::Config,
       "CMVN vectors hold 10 and 10 values, fewer than the 560 stacked features"},
      {"malformed CMVN", "model.onnx", "bad_floats.onnx", EngineError::Kind::Config,
       "failed to parse floats in 'inv_stddev': cannot parse float from empty string"},
      {"three declared inputs", "model.onnx", "three_inputs.onnx", EngineError::Kind::Inference,
       "the model declares 3 inputs, the engine binds 4"},
      {"model file that is not ONNX", "model.onnx", "../sense_voice/tokens.txt", EngineError::Kind::Inference, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // An empty replacement removes the target; otherwise the part takes the target's name.
    auto model_dir = model_variant(dir, fixture_dir(), c.target, c.replacement.empty() ? "" : part(c.replacement));
    auto model = sv::load(model_dir);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().kind(), c.kind) << model.error().message();
    std::string expected = c.detail;
    // The path depends on the temporary directory, so the table can hold only a marker for it.
    if (expected == "{}") expected = (model_dir / c.target).string();
    if (!expected.empty()) {
      EXPECT_EQ(model.error().detail(), expected);
    }
  }

  // An unreadable token file is an I/O error.
  TempDir dir;
  auto model_dir = model_variant(dir, fixture_dir(), "tokens.txt");
  // Something does exist under that name, so it is the read that fails and not the lookup, which
  // gives Io instead of ModelNotFound.
  std::filesystem::create_directory(model_dir / "tokens.txt");
  auto model = sv::load(model_dir);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().kind(), EngineError::Kind::Io);
}

TEST(SenseVoiceTest, QuantisedFileIsPreferred) {
  TempDir dir;
  // The int8 file is added beside the plain one and declares lang_en = 2, so the answer tells
  // which was opened: "good" for int8, the long sentence for the plain file.
  auto model_dir = model_variant(dir, fixture_dir(), "model.int8.onnx", part("lang_en.onnx"));
  auto model = load_dir(model_dir);
  auto result = sv::transcribe(model, audio(16000), "en", false);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->text, "good");
}

}  // namespace onnx_sense_voice_test

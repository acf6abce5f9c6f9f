// The multi-talker mode of a Parakeet file that embeds a Sortformer diarizer: loading the embedded
// diarizer, per-speaker transcription on the streaming and the offline paths, in speaker-kernel
// and masking modes, the merge, the speaker numbers and the timestamp granularity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "engine/wrapper/stenari.h"
#include "parakeet/model.h"
#include "parakeet/multitalker.h"
#include "tests/engine/parakeet/parakeet_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "transcribe.h"

namespace engine_parakeet_multitalker_test {
namespace {

using parakeet_test::test_signal;

struct EnvGuard {
  const char* name;
  EnvGuard(const char* n, const char* value) : name(n) {
    if (value != nullptr) setenv(n, value, 1);
  }
  ~EnvGuard() { unsetenv(name); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
};

// The diarizer inside: the Sortformer test geometry, its head forced to the given biases unless
// `diarizer_extra` says otherwise.
std::string diarizer(const std::string& extra) {
  return R"("diarizer":{"d_model":32,"n_heads":2,"d_ff":64,"n_layers":1,"kernel":5,"channels":8,"tf_layers":1,)"
         R"("tf_d_model":16,"tf_heads":2,"tf_d_ff":32,"speakers":4,"seed":5)" +
         (extra.empty() ? "" : "," + extra) + "}";
}

// A chunked RNN-T recogniser (it can stream per speaker) whose joint is forced to the word piece
// "▁a", with speaker kernels and a diarizer.
std::string chunked(const std::string& diar, const std::string& extra = R"("spk_kernel":{"bg":true})") {
  return R"({"head":"rnnt","norm":"layer_norm","type":"F32","d_model":32,"n_heads":2,"d_ff":64,"n_layers":1,)"
         R"("kernel":9,"channels":8,"mels":16,"vocab":16,"pred":16,"joint":16,"style":"chunked_limited",)"
         R"("context":[4,1],"conv_context":[8,0],"forced":0,"seed":3,)" +
         diarizer(diar) + (extra.empty() ? "" : "," + extra) + "}";
}

// A regular-attention CTC recogniser: it cannot stream, so every speaker goes the offline way.
std::string regular(const std::string& diar, const std::string& extra = R"("spk_kernel":{})") {
  return R"({"head":"ctc","norm":"layer_norm","type":"F32","d_model":32,"n_heads":2,"d_ff":64,"n_layers":1,)"
         R"("kernel":3,"channels":8,"mels":16,"vocab":12,"seed":4,)" +
         diarizer(diar) + (extra.empty() ? "" : "," + extra) + "}";
}

stenari::Result<stenari::Transcript> run(const std::filesystem::path& path, int32_t diarize = 2,
                                         int32_t timestamps = TRANSCRIBE_TIMESTAMPS_MODEL_DEFAULT, double seconds = 3,
                                         std::vector<float> audio = {}) {
  auto model = stenari::Model::load(path.string(), stenari::Backend::cpu);
  if (!model) return std::unexpected(model.error());
  auto session = model->create_session(1);  // more threads only spin at the barriers of these small graphs
  if (!session) return std::unexpected(session.error());
  stenari::RunParams p;
  p.diarize = diarize;
  p.timestamps = timestamps;
  if (audio.empty()) audio = test_signal(static_cast<int>(seconds * 16000));
  return session->run(audio, p);
}

// Every word and token points into the lists and at a segment that holds it.
void expect_consistent_links(const stenari::Transcript& t) {
  for (size_t g = 0; g < t.segments.size(); ++g) {
    const auto& seg = t.segments[g];
    for (int32_t w = seg.first_word; w < seg.first_word + seg.n_words; ++w) {
      ASSERT_LT(static_cast<size_t>(w), t.words.size());
      EXPECT_EQ(t.words[static_cast<size_t>(w)].segment, static_cast<int32_t>(g));
    }
    for (int32_t k = seg.first_token; k < seg.first_token + seg.n_tokens; ++k) {
      ASSERT_LT(static_cast<size_t>(k), t.tokens.size());
      EXPECT_EQ(t.tokens[static_cast<size_t>(k)].segment, static_cast<int32_t>(g));
    }
  }
  for (const auto& w : t.words) {
    for (int32_t k = w.first_token; k < w.first_token + w.n_tokens; ++k) {
      ASSERT_LT(static_cast<size_t>(k), t.tokens.size());
      EXPECT_EQ(t.tokens[static_cast<size_t>(k)].segment, w.segment);
    }
  }
}

TEST(MultitalkerLoad, TheEmbeddedDiarizerAndItsRefusals) {
  const struct {
    const char* name;
    std::string config;
    const char* message;  // null: loads
  } cases[] = {
      {"embedded", chunked(R"("forced":[8,-8,8,-8])"), nullptr},
      {"own_prefix", chunked(R"("forced":[8,-8,8,-8],"prefix":"diar/")"), nullptr},
      {"no_fc1", chunked("", R"("spk_kernel":{},"drop_tensors":["sortformer.diar.fc1.weight"])"),
       "sortformer: missing tensor sortformer.diar.fc1.weight"},
      {"no_stem", chunked("", R"("drop_tensors":["sortformer.enc.pre_encode.conv.0.bias"])"),
       "sortformer: missing conformer tensor sortformer.enc.pre_encode.conv.0.bias"},
      {"no_frame_hop", chunked("", R"("drop_kv":["stt.sortformer.frame_hop"])"),
       "sortformer: missing KV stt.sortformer.frame_hop"},
      {"short_frames", chunked(R"("frame_hop":8)"), "sortformer: frame_hop 8 is shorter than 1 ms at sample_rate 16000"},
      {"wrong_prefix", chunked("", R"("kv_override":{"stt.parakeet.diarizer.tensor_prefix":["string","sf."]})"),
       "sortformer: missing conformer tensor sf.enc.pre_encode.conv.0.weight"},
  };
  vorsaline::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> models;
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  models.emplace_back("not_embedded",
                      chunked("", R"("kv_override":{"stt.parakeet.diarizer.embedded":["bool",false]})"));
  ASSERT_TRUE(parakeet_test::make_models(dir.path(), models));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_test::LogCapture log;
    auto model = stenari::Model::load((dir / (std::string(c.name) + ".gguf")).string(), stenari::Backend::cpu);
    if (c.message == nullptr) {
      ASSERT_TRUE(model.has_value()) << model.error().display();
      EXPECT_TRUE(model->supports(TRANSCRIBE_FEATURE_DIARIZATION));
      const auto& m = *static_cast<const transcribe::parakeet::ParakeetModel*>(model->handle());
      ASSERT_NE(m.diarizer, nullptr);
      EXPECT_NE(m.diar_frontend, nullptr);
      EXPECT_EQ(m.diarizer->hparams.max_speakers, 4);
      for (const auto& layer : m.diarizer->encoder_weights.layers) EXPECT_NE(layer.bn_scale, nullptr);
      EXPECT_TRUE(m.hparams.has_spk_kernel);
    } else {
      EXPECT_FALSE(model.has_value());
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message));
    }
  }
  auto plain = stenari::Model::load((dir / "not_embedded.gguf").string(), stenari::Backend::cpu);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->supports(TRANSCRIBE_FEATURE_DIARIZATION));
}

// Speakers 1 and 3 talk throughout: each is transcribed apart, both segments start at 0 and come in
// speaker order, and the speaker segments carry the same numbers.
TEST(MultitalkerRun, EveryPathLabelsSegmentsWithTheDiarizersSpeakers) {
  vorsaline::testing::TempDir dir;
  ASSERT_TRUE(parakeet_test::make_models(
      dir.path(), {{"chunked", chunked(R"("forced":[8,-8,8,-8])")},
                   {"chunked_no_bg", chunked(R"("forced":[8,-8,8,-8])", R"("spk_kernel":{})")},
                   {"regular", regular(R"("forced":[8,-8,8,-8])")}}));
  const struct {
    const char* name;
    const char* model;
    const char* mode;     // TRANSCRIBE_MULTITALKER_MODE, null unset
    const char* offline;  // TRANSCRIBE_MULTITALKER_OFFLINE, null unset
  } cases[] = {
      {"stream_kernels", "chunked", nullptr, nullptr},
      {"stream_kernels_without_background", "chunked_no_bg", nullptr, nullptr},
      {"stream_masked", "chunked", "masked", nullptr},
      {"offline_kernels", "chunked", nullptr, ""},
      {"offline_masked", "chunked", "masked", "1"},
      {"regular_kernels", "regular", "Masked", nullptr},
      {"regular_masked", "regular", "masked", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard mode("TRANSCRIBE_MULTITALKER_MODE", c.mode);
    EnvGuard offline("TRANSCRIBE_MULTITALKER_OFFLINE", c.offline);
    auto t = run(dir / (std::string(c.model) + ".gguf"));
    ASSERT_TRUE(t.has_value()) << t.error().display();
    ASSERT_EQ(t->speaker_segments.size(), 2u);
    EXPECT_EQ(t->speaker_segments[0].speaker, 1);
    EXPECT_EQ(t->speaker_segments[1].speaker, 3);
    EXPECT_EQ(t->speaker_segments[0].t0_ms, 0);
    EXPECT_NEAR(t->speaker_segments[0].t1_ms, 3000, 80);  // the last 80 ms frame may reach past the end
    EXPECT_EQ(t->speaker_segments[1].t1_ms, t->speaker_segments[0].t1_ms);
    EXPECT_EQ(t->timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
    if (std::string(c.model) != "regular") {
      // The forced joint gives one segment of "a" words per speaker.
      ASSERT_EQ(t->segments.size(), 2u);
      EXPECT_EQ(t->segments[0].speaker, 1);
      EXPECT_EQ(t->segments[1].speaker, 3);
      EXPECT_EQ(t->segments[0].t0_ms, 0);
      EXPECT_EQ(t->segments[1].t0_ms, 0);
      EXPECT_FALSE(t->segments[0].text.empty());
      EXPECT_EQ(t->text, t->segments[0].text + " " + t->segments[1].text);
      EXPECT_FALSE(t->words.empty());
      for (const auto& seg : t->segments) EXPECT_LE(seg.t1_ms, 3160);  // 39 encoder frames of the causal stem
    }
    for (const auto& seg : t->segments) EXPECT_TRUE(seg.speaker == 1 || seg.speaker == 3);
    ASSERT_NO_FATAL_FAILURE(expect_consistent_links(*t));
  }
}

TEST(MultitalkerRun, GranularityTrimsWordsAndTokens) {
  vorsaline::testing::TempDir dir;
  const auto path = parakeet_test::make_model(dir.path(), "granularity", chunked(R"("forced":[-8,8,-8,-8])"));
  ASSERT_FALSE(path.empty());
  const struct {
    int32_t kind;
    bool words, tokens, times;
  } cases[] = {
      {TRANSCRIBE_TIMESTAMPS_NONE, false, false, false},
      {TRANSCRIBE_TIMESTAMPS_SEGMENT, false, false, true},
      {TRANSCRIBE_TIMESTAMPS_WORD, true, false, true},
      {TRANSCRIBE_TIMESTAMPS_TOKEN, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto t = run(path, 2, c.kind, 2);
    ASSERT_TRUE(t.has_value()) << t.error().display();
    EXPECT_EQ(t->timestamp_kind, c.kind);
    ASSERT_EQ(t->segments.size(), 1u);
    const auto& seg = t->segments[0];
    EXPECT_EQ(seg.speaker, 2);
    EXPECT_EQ(seg.t1_ms > 0, c.times);
    EXPECT_EQ(!t->words.empty(), c.words);
    EXPECT_EQ(!t->tokens.empty(), c.tokens);
    EXPECT_EQ(seg.n_words > 0, c.words);
    EXPECT_EQ(seg.n_tokens > 0, c.tokens);
    for (const auto& w : t->words) EXPECT_EQ(w.n_tokens > 0, c.tokens);
    ASSERT_EQ(t->speaker_segments.size(), 1u);
    EXPECT_EQ(t->speaker_segments[0].speaker, 2);
  }
}

TEST(MultitalkerRun, NobodyTalksAndDiarizationOff) {
  vorsaline::testing::TempDir dir;
  ASSERT_TRUE(parakeet_test::make_models(dir.path(), {{"silent", chunked(R"("forced":[-8,-8,-8,-8])")},
                                                      {"talking", chunked(R"("forced":[8,8,-8,-8])")}}));
  auto silent = run(dir / "silent.gguf");
  ASSERT_TRUE(silent.has_value()) << silent.error().display();
  EXPECT_EQ(silent->text, "");
  EXPECT_TRUE(silent->segments.empty());
  EXPECT_TRUE(silent->words.empty());
  EXPECT_TRUE(silent->tokens.empty());
  EXPECT_TRUE(silent->speaker_segments.empty());
  EXPECT_EQ(silent->timestamp_kind, 0);
  // Diarization off (or left to the model) decodes one speaker.
  for (int32_t off : {0, 1}) {
    auto t = run(dir / "talking.gguf", off);
    ASSERT_TRUE(t.has_value()) << t.error().display();
    EXPECT_TRUE(t->speaker_segments.empty());
    ASSERT_EQ(t->segments.size(), 1u);
    EXPECT_EQ(t->segments[0].speaker, 0);
  }
}

// Speaker kernels need their tensors: a model without them fails kernel mode with 1 on the offline
// path, and masking still works; the stream settings of the environment leave the multi-talker
// diarization alone.
TEST(MultitalkerRun, KernelModeNeedsKernelsAndTheEnvironmentsStreamSettingsDoNotApply) {
  vorsaline::testing::TempDir dir;
  const auto path = parakeet_test::make_model(dir.path(), "no_kernels", regular(R"("forced":[8,-8,-8,-8])", ""));
  ASSERT_FALSE(path.empty());
  {
    engine_test::LogCapture log;
    auto t = run(path);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().kind, stenari::ErrorKind::invalid_argument);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "parakeet run: speaker supervision requested but model has no spk kernel"));
  }
  EnvGuard mode("TRANSCRIBE_MULTITALKER_MODE", "masked");
  EnvGuard chunk("TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "0");
  EnvGuard preset("TRANSCRIBE_SORTFORMER_STREAM_PRESET", "small");
  auto t = run(path);
  ASSERT_TRUE(t.has_value()) << t.error().display();
  ASSERT_EQ(t->speaker_segments.size(), 1u);
  EXPECT_NEAR(t->speaker_segments[0].t1_ms, 3000, 80);
}

// A diarizer with random weights on audio with a quiet second: a speaker talks around it only and
// another has a gap, so streams skip chunks and kernel-mode passes keep only some frames; whatever
// the path, the segments' speakers are among the speaker segments' and every time lies inside the
// audio.
TEST(MultitalkerRun, PartialActivityKeepsTimesInsideTheAudio) {
  vorsaline::testing::TempDir dir;
  std::vector<float> audio = test_signal(4 * 16000);
  for (size_t i = 24000; i < 40000; ++i) audio[i] *= 0.01f;
  const auto path = parakeet_test::make_model(dir.path(), "random", chunked(R"("seed":12)"));
  ASSERT_FALSE(path.empty());
  for (const char* offline : {static_cast<const char*>(nullptr), "1"}) {
    for (const char* mode : {static_cast<const char*>(nullptr), "masked"}) {
      SCOPED_TRACE(std::string(offline ? "offline " : "stream ") + (mode ? mode : "kernels"));
      EnvGuard o("TRANSCRIBE_MULTITALKER_OFFLINE", offline);
      EnvGuard m("TRANSCRIBE_MULTITALKER_MODE", mode);
      auto t = run(path, 2, TRANSCRIBE_TIMESTAMPS_MODEL_DEFAULT, 4, audio);
      ASSERT_TRUE(t.has_value()) << t.error().display();
      std::set<int32_t> diarized;
      bool partial = false;
      for (const auto& s : t->speaker_segments) {
        diarized.insert(s.speaker);
        partial = partial || s.t0_ms > 0 || s.t1_ms < 3920;
        EXPECT_LT(s.t0_ms, s.t1_ms);
        EXPECT_LE(s.t1_ms, 4080);
      }
      EXPECT_TRUE(partial) << "every speaker talks throughout";
      EXPECT_FALSE(t->segments.empty());
      // Only a masked offline pass sees the whole buffer; the others transcribe a speaker near its
      // own activity only (within a chunk or two).
      const bool whole = offline != nullptr && mode != nullptr;
      for (const auto& seg : t->segments) {
        EXPECT_TRUE(diarized.contains(seg.speaker)) << seg.speaker;
        int64_t first = 1 << 30, last = 0;
        for (const auto& s : t->speaker_segments) {
          if (s.speaker == seg.speaker) first = std::min(first, s.t0_ms), last = std::max(last, s.t1_ms);
        }
        if (!whole) {
          EXPECT_GE(seg.t0_ms, first - 400) << seg.speaker;
          EXPECT_LE(seg.t1_ms, last + 400) << seg.speaker;
        }
        EXPECT_GE(seg.t0_ms, 0);
        EXPECT_LE(seg.t0_ms, seg.t1_ms);
        EXPECT_LE(seg.t1_ms, 4160);
      }
      for (size_t i = 1; i < t->segments.size(); ++i) EXPECT_LE(t->segments[i - 1].t0_ms, t->segments[i].t0_ms);
      for (const auto& tok : t->tokens) EXPECT_LE(tok.t1_ms, 4160);
      ASSERT_NO_FATAL_FAILURE(expect_consistent_links(*t));
    }
  }
}

// The merge: segments by start time (equal starts in speaker order), words and tokens moved with
// their segment and renumbered, the texts joined.
TEST(MultitalkerMerge, SegmentsByStartTimeWithTheirWordsAndTokens) {
  using transcribe::parakeet::SpeakerResult;
  auto result = [](int32_t speaker, std::vector<std::pair<int64_t, std::string>> segs, const std::string& raw) {
    SpeakerResult r;
    r.speaker = speaker;
    r.raw_text = raw;
    for (const auto& [t0, text] : segs) {
      transcribe::SegmentEntry g;
      g.t0_ms = t0;
      g.t1_ms = t0 + 100;
      g.text = text;
      g.first_word = static_cast<int32_t>(r.words.size());
      g.first_token = static_cast<int32_t>(r.tokens.size());
      g.n_words = g.n_tokens = text.empty() ? 0 : 1;
      if (!text.empty()) {
        transcribe::WordEntry w;
        w.text = text;
        w.segment = static_cast<int32_t>(r.segments.size());
        w.first_token = g.first_token;
        w.n_tokens = 1;
        r.words.push_back(w);
        transcribe::TokenEntry tok;
        tok.text = text;
        tok.word = g.first_word;
        tok.segment = w.segment;
        r.tokens.push_back(tok);
      }
      r.segments.push_back(g);
    }
    return r;
  };
  std::vector<SpeakerResult> results;
  results.push_back(result(0, {{500, "late"}, {1000, "last"}}, "late last"));
  results.push_back(result(2, {{0, "first"}, {500, ""}, {700, "middle"}}, "first middle"));
  vorsaline::testing::TempDir dir;
  const auto path = parakeet_test::make_model(dir.path(), "merge", chunked(R"("forced":[8,-8,8,-8])"));
  auto model = stenari::Model::load(path.string(), stenari::Backend::cpu);
  ASSERT_TRUE(model.has_value());
  auto session = model->create_session(1);  // more threads only spin at the barriers of these small graphs
  ASSERT_TRUE(session.has_value());
  auto& s = *static_cast<transcribe::parakeet::ParakeetSession*>(session->handle());
  transcribe::parakeet::merge_speaker_results(s, results);
  const std::vector<std::pair<std::string, int32_t>> want = {{"first", 3}, {"late", 1}, {"", 3}, {"middle", 3}, {"last", 1}};
  ASSERT_EQ(s.segments.size(), want.size());
  for (size_t g = 0; g < want.size(); ++g) {
    EXPECT_EQ(s.segments[g].text, want[g].first) << g;
    EXPECT_EQ(s.segments[g].speaker, want[g].second) << g;
  }
  EXPECT_EQ(s.text, "first late middle last");
  EXPECT_EQ(s.raw_text, "first middle late last");
  ASSERT_EQ(s.words.size(), 4u);
  ASSERT_EQ(s.tokens.size(), 4u);
  for (size_t g = 0; g < s.segments.size(); ++g) {
    const auto& seg = s.segments[g];
    for (int32_t w = seg.first_word; w < seg.first_word + seg.n_words; ++w) {
      EXPECT_EQ(s.words[static_cast<size_t>(w)].text, seg.text);
      EXPECT_EQ(s.words[static_cast<size_t>(w)].segment, static_cast<int32_t>(g));
      EXPECT_EQ(s.tokens[static_cast<size_t>(s.words[static_cast<size_t>(w)].first_token)].text, seg.text);
    }
    for (int32_t k = seg.first_token; k < seg.first_token + seg.n_tokens; ++k) {
      EXPECT_EQ(s.tokens[static_cast<size_t>(k)].segment, static_cast<int32_t>(g));
      EXPECT_EQ(s.tokens[static_cast<size_t>(k)].word, seg.first_word);
    }
  }
}

}  // namespace
}  // namespace engine_parakeet_multitalker_test

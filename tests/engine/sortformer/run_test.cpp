// Sortformer runs: the chunked diarization against the numpy reference (whole passes on random
// weights, and the FIFO, cache update and compression on random prediction matrices), speaker
// segments from forced heads, the "SFST" record, the stream settings and their environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/records.h"
#include "sortformer/run.h"
#include "sortformer/stream.h"
#include "tests/engine/sortformer/sortformer_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace engine_sortformer_run_test {
namespace {

using namespace sortformer_test;
using engine_test::test_signal;
using transcribe::sortformer::SortformerStreamConfig;

struct EnvGuard {
  const char* name;
  EnvGuard(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
  ~EnvGuard() { unsetenv(name); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
};

// A scheduler over the model's backends, for calling the chunked diarization directly.
struct Scheduler {
  ggml_backend_sched_t sched;
  explicit Scheduler(const transcribe::sortformer::SortformerModel& m) {
    auto list = m.weights.backends.backends;
    sched = ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), 8192, false, true);
  }
  ~Scheduler() { ggml_backend_sched_free(sched); }
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
};

std::string settings_of(const SortformerStreamConfig& c) {
  std::string s = std::to_string(c.chunk_len) + "," + std::to_string(c.left_context) + "," +
                  std::to_string(c.right_context) + "," + std::to_string(c.fifo_len) + "," +
                  std::to_string(c.spkcache_len) + "," + std::to_string(c.spkcache_update_period);
  if (c.first_chunk_frames >= 1) {
    s += "," + std::to_string(c.first_chunk_frames) + "," + std::to_string(c.chunk_overlap_frames) + "," +
         std::to_string(c.drop_frames);
  }
  return s;
}

// The engine's output predictions (their first n rows) against the reference's.
void expect_matches_reference(const Loaded& l, const std::filesystem::path& path, const SortformerStreamConfig& config) {
  const auto& s = l.s();
  const int mels = l.m().diarizer.hparams.num_mels, frames = static_cast<int>(s.features.size()) / mels;
  int n = 0, speakers = 0;
  std::vector<float> want;
  ASSERT_TRUE(reference_diarize(path, s.features, frames, settings_of(config), n, speakers, want));
  ASSERT_EQ(speakers, 4);
  ASSERT_GE(s.state.cache.output_frames(speakers), n);
  EXPECT_LE(engine_test::relative_difference(s.state.cache.output_preds.data(), want.data(), want.size()), 1e-3);
}

TEST(SortformerReference, ChunkedPassesMatchTheReference) {
  vorsaline::testing::TempDir dir;
  const auto path = make_model(dir.path(), "random", config());
  Loaded l(path);
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  // Four seconds: 50 output frames in chunks of 6, so the FIFO overflows and the 12-frame cache is
  // compressed several times.
  ASSERT_EQ(l.run(test_signal(4 * 16000)), TRANSCRIBE_STATUS_OK);
  const SortformerStreamConfig model_settings = transcribe::sortformer::stream_config(l.m().diarizer.hparams, 0);
  EXPECT_EQ(settings_of(model_settings), "6,1,1,4,12,6");
  ASSERT_NO_FATAL_FAILURE(expect_matches_reference(l, path, model_settings));
  EXPECT_GE(l.s().state.cache.compressions, 2);
  EXPECT_EQ(l.s().state.cache.spkcache_frames(32), 12);

  // Mode B, as the multi-talker mode drives it: a first chunk of its own length, later chunks with
  // an overlap before them whose pre-encoded frames are dropped.
  SortformerStreamConfig b = model_settings;
  b.left_context = b.right_context = 0;
  b.chunk_len = 3;
  b.first_chunk_frames = 17;
  b.chunk_overlap_frames = 9;
  b.drop_frames = 2;
  {
    Scheduler sched(l.m());
    auto& s = l.s();
    const int frames = static_cast<int>(s.features.size()) / 16;
    ASSERT_EQ(transcribe::sortformer::stream_diarize(s.state, l.m().diarizer, sched.sched, 2, b, s.features.data(), 16,
                                                     frames, s),
              0);
  }
  ASSERT_NO_FATAL_FAILURE(expect_matches_reference(l, path, b));
}

// The reference's trace of random passes replayed through the engine's update: after every pass
// the cache (whose embeddings carry their frame numbers, so the selected frames show), its
// predictions, the FIFO, the silence profile and the output count agree.
TEST(SortformerReference, FifoCacheAndCompressionMatchTheReference) {
  const struct {
    const char* settings;  // S, D, spkcache_len, fifo_len, update period
    int spkcache_len, fifo_len, period;
  } cases[] = {
      {"4,3,24,10,8", 24, 10, 8},
      {"4,3,24,0,8", 24, 0, 8},    // every chunk leaves the FIFO at once
      {"4,3,8,2,3", 8, 2, 3},      // fewer slots per speaker than silence slots: no boosts
      {"3,2,30,6,1", 30, 6, 1},
  };
  vorsaline::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const auto out = dir / "trace.txt";
    const std::string cmd = "/usr/bin/python3 " + tool() + " cache " + c.settings + " 30 7 " + out.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(out);
    int passes = 0, s = 0, d = 0;
    in >> passes >> s >> d;
    SortformerStreamConfig config;
    config.spkcache_len = c.spkcache_len;
    config.fifo_len = c.fifo_len;
    config.spkcache_update_period = c.period;
    transcribe::sortformer::SpeakerCacheState cache;
    cache.reset(d);
    auto read = [&](size_t n) {
      std::vector<float> v(n);
      for (float& x : v) in >> x;
      return v;
    };
    auto expect_near = [](const std::vector<float>& got, const std::vector<float>& want, const char* what) {
      ASSERT_EQ(got.size(), want.size()) << what;
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], 1e-5 * std::max(1.0f, std::fabs(want[i]))) << what << " " << i;
      }
    };
    for (int p = 0; p < passes; ++p) {
      SCOPED_TRACE(p);
      int chunk = 0, lc = 0, rc = 0, g = 0;
      in >> chunk >> lc >> rc >> g;
      const auto frames = read(static_cast<size_t>(chunk) * d), probs = read(static_cast<size_t>(g) * s);
      ASSERT_EQ(g, cache.spkcache_frames(d) + cache.fifo_frames(d) + chunk);
      transcribe::sortformer::update_fifo_and_cache(cache, config, s, d, frames.data(), chunk, probs.data(), g, lc, rc);
      size_t x = 0;
      in >> x;
      ASSERT_NO_FATAL_FAILURE(expect_near(cache.spkcache, read(x * d), "cache"));
      int valid = 0;
      in >> valid;
      ASSERT_EQ(cache.spkcache_preds_valid, valid == 1);
      if (valid == 1) {
        ASSERT_NO_FATAL_FAILURE(expect_near(cache.spkcache_preds, read(x * s), "cache predictions"));
      }
      size_t f = 0;
      in >> f;
      ASSERT_NO_FATAL_FAILURE(expect_near(cache.fifo, read(f * d), "fifo"));
      ASSERT_NO_FATAL_FAILURE(expect_near(cache.fifo_preds, read(f * s), "fifo predictions"));
      ASSERT_NO_FATAL_FAILURE(expect_near(cache.mean_sil_emb, read(static_cast<size_t>(d)), "silence mean"));
      int64_t n_sil = 0;
      int out_frames = 0;
      in >> n_sil >> out_frames;
      ASSERT_TRUE(in);
      EXPECT_EQ(cache.n_sil_frames, n_sil);
      EXPECT_EQ(cache.output_frames(s), out_frames);
    }
    EXPECT_GE(cache.compressions, 2) << "the trace hardly compressed the cache";
  }
}

// After a compression the cache holds exactly spkcache_len slots, speaker by speaker (its frames in
// time order, then its silence slots), unusable selections last; silence and unusable slots carry
// the silence mean and zero predictions. Speaker 2 never talks, so it keeps only silence slots.
TEST(SortformerCache, CompressionKeepsEachSpeakersBestFramesAndSilenceSlots) {
  const struct {
    int frames, spkcache_len;
    std::vector<float> kept;  // each slot's frame number, -7 for the silence mean
  } cases[] = {
      // One slot per speaker besides its three silence slots: the recent frames 8 and 9 win (frame 8
      // by the weak boost of the best frame), then six silence slots.
      {10, 8, {8, 9, -7, -7, -7, -7, -7, -7}},
      // Fewer usable entries than slots: three frames, six silence slots, three unusable selections.
      {3, 12, {0, 1, 2, -7, -7, -7, -7, -7, -7, -7, -7, -7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    const int s = 2, d = 2;
    transcribe::sortformer::SpeakerCacheState cache;
    cache.reset(d);
    cache.mean_sil_emb = {-7.0f, -7.0f};
    for (int t = 0; t < c.frames; ++t) {
      cache.spkcache.insert(cache.spkcache.end(), {static_cast<float>(t), 0.0f});
      cache.spkcache_preds.insert(cache.spkcache_preds.end(), {0.9f, 0.1f});
    }
    cache.spkcache_preds_valid = true;
    SortformerStreamConfig config;
    config.spkcache_len = c.spkcache_len;
    transcribe::sortformer::compress_speaker_cache(cache, config, s, d);
    ASSERT_EQ(cache.spkcache_frames(d), c.spkcache_len);
    ASSERT_EQ(cache.spkcache_preds.size(), static_cast<size_t>(c.spkcache_len) * s);
    for (int slot = 0; slot < c.spkcache_len; ++slot) {
      SCOPED_TRACE(slot);
      const float kept = c.kept[static_cast<size_t>(slot)];
      EXPECT_EQ(cache.spkcache[static_cast<size_t>(slot) * d], kept);
      EXPECT_EQ(cache.spkcache_preds[static_cast<size_t>(slot) * s], kept < 0 ? 0.0f : 0.9f);
      EXPECT_EQ(cache.spkcache_preds[static_cast<size_t>(slot) * s + 1], kept < 0 ? 0.0f : 0.1f);
    }
  }
}

TEST(SortformerSegments, FromProbabilities) {
  vorsaline::testing::TempDir dir;
  Loaded l(make_model(dir.path(), "segments", config()));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  auto& s = l.s();
  // Speaker 2 talks in frames 3 to 5, speaker 1 in frames 10 and 11 (the last), 80 ms frames; an
  // exact 0.5 is silence.
  std::vector<float> probs(12 * 2, 0.0f);
  for (int t : {3, 4, 5}) probs[static_cast<size_t>(t) * 2 + 1] = 0.8f;
  for (int t : {10, 11}) probs[static_cast<size_t>(t) * 2] = 0.7f;
  probs[6 * 2 + 1] = 0.5f;
  transcribe::sortformer::speaker_segments_from_probs(s, probs.data(), 12, 2, 80.0, 0.5f);
  ASSERT_EQ(s.speaker_segments.size(), 2u);
  EXPECT_EQ(s.speaker_segments[0].t0_ms, 800);
  EXPECT_EQ(s.speaker_segments[0].t1_ms, 960);
  EXPECT_EQ(s.speaker_segments[0].speaker, 1);
  EXPECT_TRUE(std::isnan(s.speaker_segments[0].confidence));
  EXPECT_EQ(s.speaker_segments[1].t0_ms, 240);
  EXPECT_EQ(s.speaker_segments[1].t1_ms, 480);
  EXPECT_EQ(s.speaker_segments[1].speaker, 2);
  // Times round half away from zero; no speakers or no frames give nothing.
  s.speaker_segments.clear();
  const float one[] = {0.9f};
  transcribe::sortformer::speaker_segments_from_probs(s, one, 1, 1, 12.5, 0.5f);
  ASSERT_EQ(s.speaker_segments.size(), 1u);
  EXPECT_EQ(s.speaker_segments[0].t1_ms, 13);
  transcribe::sortformer::speaker_segments_from_probs(s, one, 1, 0, 80.0, 0.5f);
  transcribe::sortformer::speaker_segments_from_probs(s, one, 0, 1, 80.0, 0.5f);
  EXPECT_EQ(s.speaker_segments.size(), 1u);
}

// Forced heads: each speaker's probability is the sigmoid of its bias at every frame.
TEST(SortformerRun, ForcedSpeakersGiveWholeBufferSegments) {
  const struct {
    const char* name;
    std::string config;
    std::vector<int> speakers;
    int64_t frame_ms;
  } cases[] = {
      {"first_and_third", config(R"("forced":[8,-8,8,-8])"), {1, 3}, 80},
      {"nobody", config(R"("forced":[-8,-8,-8,-8])"), {}, 80},
      {"all_40ms", config(R"("forced":[8,8,8,8],"frame_hop":640)"), {1, 2, 3, 4}, 40},
  };
  vorsaline::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> models;
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  ASSERT_TRUE(make_models(dir.path(), models));
  const auto pcm = test_signal(2 * 16000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l(dir / (std::string(c.name) + ".gguf"));
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(l.run(pcm), TRANSCRIBE_STATUS_OK);
    const int frames = static_cast<int>(l.s().features.size()) / 16;
    const int n = std::min((frames + 7) / 8, l.s().state.cache.output_frames(4));
    EXPECT_GE(n, 24);
    const auto segs = l.speaker_segments();
    ASSERT_EQ(segs.size(), c.speakers.size());
    for (size_t i = 0; i < segs.size(); ++i) {
      EXPECT_EQ(segs[i].speaker, c.speakers[i]);
      EXPECT_EQ(segs[i].t0_ms, 0);
      EXPECT_EQ(segs[i].t1_ms, c.frame_ms * n);
      EXPECT_TRUE(std::isnan(segs[i].confidence));
    }
    EXPECT_STREQ(transcribe_full_text(l.session), "");
    EXPECT_EQ(transcribe_n_segments(l.session), 0);
    EXPECT_EQ(transcribe_n_words(l.session), 0);
    EXPECT_EQ(transcribe_n_tokens(l.session), 0);
    EXPECT_EQ(transcribe_returned_timestamp_kind(l.session), 0);
  }
}

TEST(SortformerRun, RunExtensionAndStreams) {
  vorsaline::testing::TempDir dir;
  Loaded l(make_model(dir.path(), "ext", config(R"("forced":[8,-8,-8,-8])")));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const auto pcm = test_signal(16000);
  transcribe_sortformer_stream_ext ext;
  transcribe_sortformer_stream_ext_init(&ext);
  EXPECT_EQ(ext.struct_size, 24u);
  EXPECT_EQ(ext.tag, transcribe::make_tag("SFST"));
  EXPECT_EQ(ext.preset, 0);
  transcribe_sortformer_stream_ext_init(nullptr);
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.ext = &ext;
  const uint32_t sfst = transcribe::make_tag("SFST"), whrn = transcribe::make_tag("WHRN");
  const struct {
    uint64_t size;
    uint32_t tag;
    int32_t preset;
    transcribe_status want;
  } cases[] = {
      {24, sfst, 0, TRANSCRIBE_STATUS_OK},
      {24, sfst, 2, TRANSCRIBE_STATUS_OK},
      {24, sfst, 3, TRANSCRIBE_STATUS_OK},
      {24, sfst, 4, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
      {24, sfst, -1, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
      {16, sfst, 0, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE},
      {24, whrn, 0, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tag) + " " + std::to_string(c.size) + " " + std::to_string(c.preset));
    ext.struct_size = c.size;
    ext.tag = c.tag;
    ext.preset = c.preset;
    EXPECT_EQ(l.run(pcm, &p), c.want);
    if (c.want == TRANSCRIBE_STATUS_OK) {
      EXPECT_EQ(transcribe_n_speaker_segments(l.session), 1);
    }
  }
  EXPECT_FALSE(transcribe::sortformer::ext_check(l.model, TRANSCRIBE_EXT_STREAM, transcribe::make_tag("SFST")));
  EXPECT_EQ(transcribe_stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_STATUS_NOT_IMPLEMENTED);

  // An abort at the third chunk.
  int calls = 0;
  l.session->abort_user_data = &calls;
  l.session->abort_callback = [](void* n) { return ++*static_cast<int*>(n) >= 3 ? 1 : 0; };
  EXPECT_EQ(l.run(test_signal(4 * 16000)), TRANSCRIBE_STATUS_ABORTED);
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(l.session->aborted);
}

TEST(SortformerStreamConfig, PresetsAndEnvironment) {
  transcribe::sortformer::SortformerHParams hp;
  hp.chunk_len = 6;
  hp.fifo_len = 4;
  hp.spkcache_len = 12;
  hp.spkcache_update_period = 6;
  using transcribe::sortformer::stream_config;
  EXPECT_EQ(settings_of(stream_config(hp, 0)), "6,1,1,4,12,6");
  EXPECT_EQ(settings_of(stream_config(hp, 1)), "340,1,40,40,188,300");
  EXPECT_EQ(settings_of(stream_config(hp, 3)), "6,1,7,188,188,144");
  EXPECT_EQ(settings_of(stream_config(hp, 7)), "6,1,1,4,12,6");
  EXPECT_EQ(stream_config(hp, 0).disabled_index, -1) << "the disabled marker is never a real index";
  {
    EnvGuard lc("TRANSCRIBE_SORTFORMER_STREAM_LC", "3");
    EXPECT_EQ(settings_of(stream_config(hp, 2)), "124,3,1,124,188,124");
  }
  {
    EnvGuard preset("TRANSCRIBE_SORTFORMER_STREAM_PRESET", "small");
    EXPECT_EQ(settings_of(stream_config(hp, 0)), "20,1,1,10,24,20");
  }
  {
    EnvGuard preset("TRANSCRIBE_SORTFORMER_STREAM_PRESET", "SMALL");
    EXPECT_EQ(settings_of(stream_config(hp, 0)), "6,1,1,4,12,6");
  }
  // The model's zero lengths fall back to 188; a FIFO of zero stays.
  transcribe::sortformer::SortformerHParams zero;
  EXPECT_EQ(settings_of(stream_config(zero, 0)), "188,1,1,0,188,188");
  // Overrides: a leading integer counts; below its floor or above 10000 it is ignored with a warning.
  const struct {
    const char* name;
    const char* value;
    const char* want;
    bool warns;
  } overrides[] = {
      {"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", " +9x", "9,1,1,4,12,6", false},
      {"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "abc", "6,1,1,4,12,6", false},
      {"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "0", "6,1,1,4,12,6", true},
      {"TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN", "0", "6,1,1,4,12,6", true},
      {"TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD", "2", "6,1,1,4,12,2", false},
      {"TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN", "0", "6,1,1,0,12,6", false},
      {"TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN", "-4", "6,1,1,4,12,6", true},
      {"TRANSCRIBE_SORTFORMER_STREAM_RC", "-1", "6,1,1,4,12,6", true},
      {"TRANSCRIBE_SORTFORMER_STREAM_LC", "10001", "6,1,1,4,12,6", true},
      {"TRANSCRIBE_SORTFORMER_STREAM_LC", "99999999999999999999", "6,1,1,4,12,6", true},
      {"TRANSCRIBE_SORTFORMER_STREAM_RC", "", "6,1,1,4,12,6", false},
  };
  for (const auto& o : overrides) {
    SCOPED_TRACE(std::string(o.name) + "=" + o.value);
    EnvGuard env(o.name, o.value);
    engine_test::LogCapture log;
    EXPECT_EQ(settings_of(stream_config(hp, 0)), o.want);
    EXPECT_EQ(log.has(TRANSCRIBE_LOG_WARN, o.name), o.warns);
  }
}

TEST(SortformerStreamConfig, DiarizeRefusesUnusableSettings) {
  vorsaline::testing::TempDir dir;
  Loaded l(make_model(dir.path(), "settings", config()));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(l.run(test_signal(16000)), TRANSCRIBE_STATUS_OK);
  auto& s = l.s();
  const int frames = static_cast<int>(s.features.size()) / 16;
  Scheduler sched(l.m());
  auto diarize = [&](const SortformerStreamConfig& c) {
    return transcribe::sortformer::stream_diarize(s.state, l.m().diarizer, sched.sched, 1, c, s.features.data(), 16,
                                                  frames, s);
  };
  SortformerStreamConfig c;
  c.chunk_len = 0;
  EXPECT_EQ(diarize(c), 1);
  c.chunk_len = 2;
  c.first_chunk_frames = 16;  // mode B with the default contexts of 1
  EXPECT_EQ(diarize(c), 1);
  // Mode B whose later chunks pre-encode to no more frames than they drop: only the first chunk's
  // two frames come out.
  c.left_context = c.right_context = 0;
  c.chunk_len = 1;
  c.drop_frames = 2;
  EXPECT_EQ(diarize(c), 0);
  EXPECT_EQ(s.state.cache.output_frames(4), 2);
}

}  // namespace
}  // namespace engine_sortformer_run_test

// Whole Whisper runs on random-weight models through the C interface and the wrapper.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/support/log_capture.h"
#include "tests/engine/whisper/run_support.h"
#include "tests/support/sanitizers.h"
#include "wrapper/stenari.h"

namespace engine_whisper_run_test {
namespace {

using whisper_run_test::audio;
using whisper_run_test::Loaded;

constexpr int kTextCtx = 64;  // decoder positions of the run models

// The record keeps the ext pointer, not a copy, so the extension must outlive the parameters.
// Tests use this: an edit to the extension after this call is seen by the next run with the same
// parameters.
transcribe_run_params params_with(const transcribe_whisper_run_ext* ext, int timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.timestamps = timestamps;
  p.ext = ext;
  return p;
}

// A zero increment leaves the starting temperature as the only one to try, so temperature_index
// can be expected to be 0. Callers that want fallback attempts raise the increment afterwards.
transcribe_whisper_run_ext quick_ext() {
  transcribe_whisper_run_ext e;
  transcribe_whisper_run_ext_init(&e);
  e.temperature_increment = 0.0f;  // one attempt per window keeps the runs short
  e.seed = 1;
  return e;
}

TEST(WhisperRun, RecordsAndTheirDefaults) {
  transcribe_whisper_run_ext e;
  // Filling the record with a nonzero pattern first makes a field that the initializer forgets
  // show up as garbage instead of passing as a lucky zero.
  std::memset(&e, 0x5a, sizeof e);
  transcribe_whisper_run_ext_init(&e);
  // The literal sizes here and for the trace below pin the layout of the C interface, so adding or
  // resizing a field has to be a deliberate change in this test as well.
  EXPECT_EQ(e.struct_size, 80u);
  EXPECT_EQ(std::memcmp(&e.tag, "WHRN", 4), 0);
  EXPECT_EQ(e.initial_prompt, nullptr);
  EXPECT_EQ(e.prompt_tokens, nullptr);
  EXPECT_EQ(e.n_prompt_tokens, 0);
  EXPECT_EQ(e.prompt_condition, TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT);
  EXPECT_EQ(e.condition_on_prev_tokens, 0);
  EXPECT_EQ(e.max_prompt_tokens, 223);
  EXPECT_EQ(e.temperature, 0.0f);
  EXPECT_FLOAT_EQ(e.temperature_increment, 0.2f);
  EXPECT_FLOAT_EQ(e.compression_ratio_threshold, 2.4f);
  EXPECT_FLOAT_EQ(e.logprob_threshold, -1.0f);
  EXPECT_FLOAT_EQ(e.no_speech_threshold, 0.6f);
  EXPECT_EQ(e.seed, 0u);
  EXPECT_FLOAT_EQ(e.max_initial_timestamp, 1.0f);
  transcribe_whisper_chunk_trace t;
  std::memset(&t, 0x5a, sizeof t);
  transcribe_whisper_chunk_trace_init(&t);
  EXPECT_EQ(t.struct_size, 48u);
  EXPECT_EQ(t.start_ms, 0);
  EXPECT_EQ(t.skipped, 0);
  EXPECT_EQ(t.temperature_index, 0);
  // Nothing is compared for the null calls; they pass by returning.
  transcribe_whisper_run_ext_init(nullptr);
  transcribe_whisper_chunk_trace_init(nullptr);
}

TEST(WhisperRun, OneSecondIsOneWindowWithTimestampsAndADetectedLanguage) {
  Loaded l("run_ml.gguf");
  ASSERT_NE(l.session, nullptr);
  const auto pcm = audio(1.0);
  const auto ext = quick_ext();
  auto p = params_with(&ext, TRANSCRIBE_TIMESTAMPS_NONE);
  ASSERT_EQ(l.run(pcm, &p), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_returned_timestamp_kind(l.session), 0);
  ASSERT_EQ(transcribe_n_segments(l.session), 1);  // the whole text, without times
  const std::string lang = transcribe_detected_language(l.session);
  EXPECT_TRUE(lang == "en" || lang == "zh" || lang == "de") << lang;

  // The same session and samples are run again with only the timestamp mode changed, so the
  // difference in the returned kind, 0 before and 2 now, comes from that mode.
  p.timestamps = TRANSCRIBE_TIMESTAMPS_MODEL_DEFAULT;  // segments for this model
  ASSERT_EQ(l.run(pcm, &p), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_returned_timestamp_kind(l.session), 2);
  // The input is padded to one window, but only the second it holds is decoded.
  ASSERT_EQ(l.ws().chunk_traces.size(), 1u);
  const auto& trace = l.ws().chunk_traces[0];
  EXPECT_EQ(trace.struct_size, 48u);
  EXPECT_EQ(trace.start_ms, 0);
  // 1.0 s gives 16000 samples, which is 1000 ms. The trace ends there although the encoder still
  // produces its 1500 frames for the padded window.
  EXPECT_EQ(trace.end_ms, 1000);
  EXPECT_EQ(trace.temperature_index, 0);
  EXPECT_EQ(l.ws().n_enc_frames, 1500);
  EXPECT_EQ(l.ws().kv.n_ctx, kTextCtx);
  EXPECT_EQ(l.ws().kv.n_cross_cap, 1536);
  const std::string raw = transcribe_raw_text(l.session);
  // A skipped window may leave no raw text, so the leading timestamp is expected only when the
  // window was decoded.
  if (!trace.skipped) {
    EXPECT_EQ(raw.rfind("<|", 0), 0u) << raw;  // the first token is a timestamp
  }
  for (int i = 0; i < transcribe_n_segments(l.session); ++i) {
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(l.session, i, &seg), TRANSCRIBE_STATUS_OK);
    EXPECT_GE(seg.t0_ms, 0);
    EXPECT_LE(seg.t0_ms, seg.t1_ms);
    EXPECT_LE(seg.t1_ms, 1000);
    EXPECT_NE(std::string(seg.text), "");
  }
  transcribe_timings t;
  transcribe_timings_init(&t);
  ASSERT_EQ(transcribe_get_timings(l.session, &t), TRANSCRIBE_STATUS_OK);
  EXPECT_GT(t.frontend_ms, 0.0f);
  EXPECT_GT(t.encode_ms, 0.0f);

  // A given language is used as it is; nothing is detected.
  p.language = "de";
  ASSERT_EQ(l.run(pcm, &p), TRANSCRIBE_STATUS_OK);
  // The earlier runs on this session did detect a language, so an empty string also shows that the
  // old result does not linger.
  EXPECT_STREQ(transcribe_detected_language(l.session), "");
}

// A short take decodes what it holds: one window whatever the model says about the padding, no
// segment past its end, and a mel equal to that of the take padded with silence to a window.
TEST(WhisperRun, ShortTakeIsOneWindowThatEndsWithTheAudio) {
  Loaded l("run_en.gguf");
  ASSERT_NE(l.session, nullptr);
  const auto pcm = audio(11.0);
  // The second value permits retries at higher temperatures. A window must still leave a single
  // trace, however many attempts it took.
  for (const float temperature_increment : {0.0f, 0.2f}) {
    auto ext = quick_ext();
    ext.temperature_increment = temperature_increment;
    const auto p = params_with(&ext);
    ASSERT_EQ(l.run(pcm, &p), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(l.ws().chunk_traces.size(), 1u);
    EXPECT_EQ(l.ws().chunk_traces[0].end_ms, 11000);
    for (int i = 0; i < transcribe_n_segments(l.session); ++i) {
      transcribe_segment seg;
      transcribe_segment_init(&seg);
      ASSERT_EQ(transcribe_get_segment(l.session, i, &seg), TRANSCRIBE_STATUS_OK);
      EXPECT_LE(seg.t0_ms, seg.t1_ms);
      EXPECT_LE(seg.t1_ms, 11000);
    }
  }

  const auto* model = static_cast<const transcribe::whisper::WhisperModel*>(l.ws().model);
  // 480000 samples are 30 s at 16 kHz, one full window. The 11 s take fills the first 176000 and
  // the rest stays silent.
  std::vector<float> window(480000, 0.0f);
  std::copy(pcm.begin(), pcm.end(), window.begin());
  std::vector<float> bands;
  int n_mels = 0, n_frames = 0;
  ASSERT_EQ(model->frontend->compute(window.data(), window.size(), bands, n_mels, n_frames, 1), 0);
  ASSERT_EQ(l.ws().mel.size(), bands.size());
  size_t differing = 0;
  for (int b = 0; b < n_mels; ++b) {
    for (int t = 0; t < n_frames; ++t) {
      // The two buffers hold the same values in transposed order: the session keeps all bands of a
      // frame together, the frontend all frames of a band. With 80 bands, band 3 of frame 2 is at
      // 2 * 80 + 3 = 163 in the session's mel and at 3 * n_frames + 2 in bands. Differences are
      // counted so that a mismatch gives one failure, not one per value.
      differing += l.ws().mel[static_cast<size_t>(t) * n_mels + b] != bands[static_cast<size_t>(b) * n_frames + t];
    }
  }
  EXPECT_EQ(differing, 0u);
}

TEST(WhisperRun, LongInputIsDecodedWindowByWindow) {
  Loaded l("run_ml.gguf");
  ASSERT_NE(l.session, nullptr);
  const auto ext = quick_ext();
  const auto p = params_with(&ext);
  ASSERT_EQ(l.run(audio(45.0), &p), TRANSCRIBE_STATUS_OK);
  const auto& traces = l.ws().chunk_traces;
  ASSERT_GE(traces.size(), 2u);
  for (size_t i = 0; i < traces.size(); ++i) {
    EXPECT_EQ(traces[i].temperature_index, 0);
    EXPECT_LE(traces[i].end_ms - traces[i].start_ms, 30000);
    if (i > 0) {
      // Each window has to start later than the one before it; a window that did not advance would
      // decode the same audio again.
      EXPECT_GT(traces[i].start_ms, traces[i - 1].start_ms);
    }
  }
  EXPECT_EQ(traces.back().end_ms, 45000);  // the last window ends with the input's frames
  // Tokens per window are bounded by the decoder's positions.
  EXPECT_EQ(l.ws().kv.n_ctx, kTextCtx);
  for (int i = 0; i < transcribe_n_segments(l.session); ++i) {
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(l.session, i, &seg), TRANSCRIBE_STATUS_OK);
    // This is a loose bound of the input plus one window. Unlike the short takes above, the test
    // does not require segments to end with the audio.
    EXPECT_LE(seg.t1_ms, 45000 + 30000);
  }
}

TEST(WhisperRun, EnglishOnlyModel) {
  Loaded l("run_en.gguf");
  ASSERT_NE(l.session, nullptr);
  const auto pcm = audio(1.0);
  const auto ext = quick_ext();
  auto p = params_with(&ext);
  EXPECT_EQ(l.run(pcm, &p), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_detected_language(l.session), "");
  p.language = "en";
  EXPECT_EQ(l.run(pcm, &p), TRANSCRIBE_STATUS_OK);
  // The capture starts after the accepted runs, so the line it finds belongs to the refused
  // language.
  engine_test::LogCapture log;
  p.language = "de";
  EXPECT_EQ(l.run(pcm, &p), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR,
                            "whisper run: language 'de' is not supported by this non-multilingual model (only 'en')"));
  // The language is cleared first; otherwise the refusal of 'de' would hide whether the task is
  // refused.
  p.language = nullptr;
  p.task = 1;
  EXPECT_NE(l.run(pcm, &p), TRANSCRIBE_STATUS_OK);  // the capability check or the run refuses translation
}

TEST(WhisperRun, SamplesThatAreNotNumbersAreRefused) {
  Loaded l("run_ml.gguf");
  ASSERT_NE(l.session, nullptr);
  auto pcm = audio(1.0);
  pcm[123] = std::numeric_limits<float>::quiet_NaN();
  engine_test::LogCapture log;
  // The run gets no parameter record at all. The log line names the bad index, which shows that
  // the sample caused the refusal and not the null pointer.
  EXPECT_EQ(l.run(pcm, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "whisper run: sample 123 is not a finite number"));
}

TEST(WhisperRun, ExtensionAndPromptRefusals) {
  Loaded l("run_ml.gguf");
  ASSERT_NE(l.session, nullptr);
  const auto pcm = audio(1.0);
  const int32_t marker = 50361;
  const int32_t with_marker[] = {marker, 5, 6};
  // The vocabulary has 51865 entries, so 51864 is the last valid id and the second entry is the
  // first one past it. The valid 5 before it lets the test check that the message gives the right
  // index.
  const int32_t outside[] = {5, 51865};
  // Each row changes one thing in a fresh quick_ext. The edits are lambdas without captures, which
  // is what lets them convert to plain function pointers; the prompts given as local token arrays
  // are therefore checked after the loop. A null line means that only the status is compared.
  struct Case {
    const char* name;
    void (*edit)(transcribe_whisper_run_ext&);
    transcribe_status status;
    const char* line;
  } cases[] = {
      {"short record", [](transcribe_whisper_run_ext& e) { e.struct_size = 72; }, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE, nullptr},
      {"other tag", [](transcribe_whisper_run_ext& e) { std::memcpy(&e.tag, "SFST", 4); }, TRANSCRIBE_STATUS_INVALID_ARGUMENT, nullptr},
      {"all segments alone", [](transcribe_whisper_run_ext& e) { e.prompt_condition = TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS; },
       TRANSCRIBE_STATUS_INVALID_ARGUMENT,
       "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)"},
      {"language token in the prompt", [](transcribe_whisper_run_ext& e) { e.initial_prompt = "say <|en|> now"; },
       TRANSCRIBE_STATUS_INVALID_ARGUMENT,
       "whisper run: initial_prompt contains disallowed special token \"<|en|>\" (id 50259)"},
      {"unknown piece is text", [](transcribe_whisper_run_ext& e) { e.initial_prompt = "  \n tea <|xx|>\r\n"; },
       TRANSCRIBE_STATUS_OK, nullptr},
      {"spaces only", [](transcribe_whisper_run_ext& e) { e.initial_prompt = " \t\n "; }, TRANSCRIBE_STATUS_OK, nullptr},
      {"prompt longer than the decoder", [](transcribe_whisper_run_ext& e) {
         // The default max_prompt_tokens of 223 is above the 64 decoder positions of this model,
         // so it does not shorten this prompt enough to fit.
         e.initial_prompt = "tttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttt";
       }, TRANSCRIBE_STATUS_INVALID_ARGUMENT, "whisper run: prefix length"},
      {"long prompt kept short", [](transcribe_whisper_run_ext& e) {
         e.initial_prompt = "tttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttt";
         // The same prompt is accepted here because the cap of 10 tokens brings it well below the
         // 64 positions.
         e.max_prompt_tokens = 10;
       }, TRANSCRIBE_STATUS_OK, nullptr},
  };
  for (const Case& c : cases) {
    // A new capture per row keeps a message from an earlier row from satisfying a later one.
    engine_test::LogCapture log;
    auto e = quick_ext();
    c.edit(e);
    const auto p = params_with(&e);
    EXPECT_EQ(l.run(pcm, &p), c.status) << c.name;
    if (c.line != nullptr) {
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.line)) << c.name;
    }
  }

  engine_test::LogCapture log;
  auto e = quick_ext();
  e.prompt_tokens = with_marker;
  e.n_prompt_tokens = 3;
  auto p = params_with(&e);
  EXPECT_EQ(l.run(pcm, &p), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR,
                            "whisper run: prompt_tokens must not include <|startofprev|> (id 50361) at index 0; the "
                            "library prepends it. See transcribe_whisper_run_ext docs."));
  // p still points at e, so these edits reach the next run without building the parameters again.
  e.prompt_tokens = outside;
  e.n_prompt_tokens = 2;
  EXPECT_EQ(l.run(pcm, &p), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "whisper run: prompt_tokens[1]=51865 is outside the vocabulary"));
  // Conditioning on earlier windows with a prompt at every window.
  const int32_t fine[] = {5, 6, 7};
  e.prompt_tokens = fine;
  e.n_prompt_tokens = 3;
  // This flag is what makes ALL_SEGMENTS acceptable; the table above shows it refused alone. The
  // input must exceed one window, since the first has no earlier tokens to condition on.
  e.condition_on_prev_tokens = 1;
  e.prompt_condition = TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS;
  EXPECT_EQ(l.run(audio(45.0), &p), TRANSCRIBE_STATUS_OK);
  EXPECT_GE(l.ws().chunk_traces.size(), 2u);
}

TEST(WhisperRun, AbortDuringTheSecondWindowKeepsTheFirst) {
  Loaded l("run_ml.gguf");
  ASSERT_NE(l.session, nullptr);
  const auto ext = quick_ext();
  const auto p = params_with(&ext);
  const auto pcm = audio(45.0);
  // The callback answers 0 until the first window has left its trace and 1 from then on, so the
  // run stops at the first poll after that window. Counting traces instead of time makes the
  // stopping point the same on any machine.
  l.session->abort_callback = [](void* self) {
    return static_cast<transcribe::whisper::WhisperSession*>(self)->chunk_traces.empty() ? 0 : 1;
  };
  l.session->abort_user_data = l.session;
  EXPECT_EQ(l.run(pcm, &p), TRANSCRIBE_STATUS_ABORTED);
  ASSERT_EQ(l.ws().chunk_traces.size(), 1u);
  EXPECT_EQ(transcribe_returned_timestamp_kind(l.session), 2);  // the result of the first window stands
  // The text is copied into a string because the next run on this session replaces the result.
  const std::string aborted_text = transcribe_full_text(l.session);
  const int aborted_segments = transcribe_n_segments(l.session);

  // With the callback removed, the same audio and seed run to the end. The first window is decoded
  // alike in both runs, so the aborted result has to be the beginning of the full one.
  l.session->abort_callback = nullptr;
  ASSERT_EQ(l.run(pcm, &p), TRANSCRIBE_STATUS_OK);
  ASSERT_GE(transcribe_n_segments(l.session), aborted_segments);
  for (int i = 0; i < aborted_segments; ++i) {
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(l.session, i, &seg), TRANSCRIBE_STATUS_OK);
    // These segments come from the first window, which covers at most 30 s.
    EXPECT_LE(seg.t1_ms, 30000);
  }
  // A search limited to position 0 tests for a prefix: the result is 0 only when the full text
  // begins with the aborted text.
  EXPECT_EQ(std::string(transcribe_full_text(l.session)).rfind(aborted_text, 0), 0u);
}

TEST(WhisperRun, TimingTraceFollowsTheVariable) {
  Loaded l("run_ml.gguf");
  ASSERT_NE(l.session, nullptr);
  const auto ext = quick_ext();
  const auto p = params_with(&ext);
  const auto pcm = audio(1.0);
  // Returns the number of debug lines with the trace prefix and whether the encoder total is among
  // them. Each call has its own capture, so the counts do not add up across values.
  auto trace_lines = [&](const char* value) {
    setenv("TRANSCRIBE_PERF_DEBUG", value, 1);
    engine_test::LogCapture log;
    EXPECT_EQ(l.run(pcm, &p), TRANSCRIBE_STATUS_OK);
    // The variable belongs to the whole process, so it is removed before the lines are counted and
    // later runs do not trace. The check above is not fatal, so this is reached even if the run
    // fails.
    unsetenv("TRANSCRIBE_PERF_DEBUG");
    int n = 0;
    for (const auto& [level, text] : log.lines()) {
      if (text.rfind("[whisper-perf]", 0) == 0 && level == TRANSCRIBE_LOG_DEBUG) ++n;
    }
    return std::pair{n, log.has(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] enc    total=")};
  };
  // The value decides, not the presence of the variable: "0" gives no lines, "1" gives six, and
  // "cpu" and "all" add three more each. A change to the number of trace lines must be matched
  // here.
  EXPECT_EQ(trace_lines("0").first, 0);
  const auto one = trace_lines("1");
  EXPECT_EQ(one.first, 6);
  EXPECT_TRUE(one.second);
  EXPECT_EQ(trace_lines("cpu").first, 9);
  EXPECT_EQ(trace_lines("all").first, 9);
}

TEST(WhisperRun, SeededFallbackRepeats) {
  Loaded l("run_ml.gguf");
  ASSERT_NE(l.session, nullptr);
  transcribe_whisper_run_ext e;
  transcribe_whisper_run_ext_init(&e);
  // Starting at 1.0 with no increment gives a single attempt that draws tokens at random instead
  // of taking the best one.
  e.temperature = 1.0f;
  e.temperature_increment = 0.0f;
  e.seed = 42;
  const auto p = params_with(&e);
  const auto pcm = audio(1.0);
  ASSERT_EQ(l.run(pcm, &p), TRANSCRIBE_STATUS_OK);
  const std::string first = transcribe_raw_text(l.session);
  // The session is reused on purpose. If the generator carried on from the first run instead of
  // being seeded again, the second run would draw different numbers.
  ASSERT_EQ(l.run(pcm, &p), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(first, transcribe_raw_text(l.session));
}

TEST(WhisperRun, ThroughTheWrapper) {
  auto model = stenari::Model::load(whisper_run_test::run_model("run_ml.gguf"));
  ASSERT_TRUE(model.has_value()) << model.error().display();
  EXPECT_EQ(model->architecture(), "whisper");
  auto session = model->create_session(1);
  ASSERT_TRUE(session.has_value());
  const auto pcm = audio(3.0);
  auto t = session->run(pcm);
  ASSERT_TRUE(t.has_value()) << t.error().display();
  EXPECT_EQ(t->timestamp_kind, 2);
  ASSERT_TRUE(t->detected_language.has_value());
  EXPECT_FALSE(t->detected_language->empty());
  EXPECT_GT(t->timings.encode_ms, 0.0f);
  for (const auto& seg : t->segments) EXPECT_LE(seg.t0_ms, seg.t1_ms);

  stenari::RunParams rp;
  rp.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  rp.language = "zh";
  auto plain = session->run(pcm, rp);
  ASSERT_TRUE(plain.has_value()) << plain.error().display();
  EXPECT_EQ(plain->timestamp_kind, 0);
  ASSERT_EQ(plain->segments.size(), 1u);
  // Without timestamps there is one segment, and it must carry the same text as the whole result.
  EXPECT_EQ(plain->segments[0].text, plain->text);

  rp.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  auto refused = session->run(pcm, rp);
  ASSERT_FALSE(refused.has_value());
  // The test model offers no word timestamps, and the wrapper's message has to carry the numeric
  // status of the C interface.
  EXPECT_NE(refused.error().display().find("status 12"), std::string::npos) << refused.error().display();
}

TEST(WhisperRun, WrapperOptionsReachTheRun) {
  auto model = stenari::Model::load(whisper_run_test::run_model("run_ml.gguf"));
  ASSERT_TRUE(model.has_value()) << model.error().display();
  auto session = model->create_session(1);
  ASSERT_TRUE(session.has_value());
  const auto pcm = audio(1.0);
  stenari::RunParams rp;
  rp.whisper = stenari::WhisperOptions{};
  rp.whisper->temperature = 1.0f;
  rp.whisper->temperature_increment = 0.0f;
  rp.whisper->seed = 42;
  rp.whisper->initial_prompt = " tea ";
  auto wrapped = session->run(pcm, rp);
  ASSERT_TRUE(wrapped.has_value()) << wrapped.error().display();

  // The same record by hand through the C interface gives the same tokens.
  transcribe_whisper_run_ext e;
  // Both records start from their defaults and get the same four changes, so a field that the
  // wrapper drops or fills differently can show up as different tokens below.
  transcribe_whisper_run_ext_init(&e);
  e.temperature = 1.0f;
  e.temperature_increment = 0.0f;
  e.seed = 42;
  e.initial_prompt = " tea ";
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.ext = &e;
  // The wrapper's own session is used through its handle, so the model and session settings are
  // the same for both runs.
  ASSERT_EQ(transcribe_run(session->handle(), pcm.data(), static_cast<int>(pcm.size()), &p), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(wrapped->raw_text, transcribe_raw_text(session->handle()));

  rp.whisper->initial_prompt = "<|de|>";
  auto special = session->run(pcm, rp);
  ASSERT_FALSE(special.has_value());
  EXPECT_EQ(special.error().kind, stenari::ErrorKind::invalid_argument);
  // The explicit length of 3 keeps the zero byte in the string; a plain literal would end at "a".
  // The C interface takes the prompt as a zero-terminated string, so the wrapper reports this case
  // with its own error kind instead of passing on a cut prompt.
  rp.whisper->initial_prompt = std::string("a\0b", 3);
  auto nul = session->run(pcm, rp);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind, stenari::ErrorKind::interior_nul);
  // The bad text prompt is removed so that the next refusal can only come from the tokens.
  rp.whisper->initial_prompt.reset();
  rp.whisper->prompt_tokens = std::vector<int32_t>{50361, 5};
  auto marker = session->run(pcm, rp);
  ASSERT_FALSE(marker.has_value());
  EXPECT_EQ(marker.error().kind, stenari::ErrorKind::invalid_argument);
}

// The largest address space this process has had, in bytes.
[[maybe_unused]] size_t peak_address_space() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel gives this value in units of 1024 bytes. For "VmPeak:   204800 kB" the first 7
    // characters are cut, stoull skips the spaces and stops at the unit, and the shift by 10 gives
    // 209715200 bytes.
    if (line.rfind("VmPeak:", 0) == 0) return std::stoull(line.substr(7)) << 10;
  }
  return 0;
}

// A run whose compute buffers cannot be allocated answers out of memory, and the wrapper says so.
// A first run shows the address space a run needs; the second runs in a child process limited to
// 16 MiB less, which the encoder's compute buffer (its largest, with flash attention off) cannot
// fit in while everything allocated before it still does.
TEST(WhisperRunDeathTest, FailedAllocationIsOutOfMemory) {
#ifdef VORSALINE_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves the address space that the limit takes away";
#else
  // In this style the child starts the test binary afresh and runs only this test, so its address
  // space does not include what earlier tests or their threads left behind.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit codes tell the outcomes apart: 2 for failed setup, 3 for a failed first run, 0 if the
  // limited run succeeds, 1 for an error of another kind and 7 for out of memory.
  const auto child = [] {
    setenv("TRANSCRIBE_NO_FLASH", "1", 1);
    auto model = stenari::Model::load(whisper_run_test::run_model("run_en.gguf"), stenari::Backend::cpu);
    if (!model) std::_Exit(2);
    auto session = model->create_session(1);
    if (!session) std::_Exit(2);
    stenari::RunParams rp;
    rp.whisper = stenari::WhisperOptions{};
    rp.whisper->temperature_increment = 0.0f;
    rp.whisper->seed = 1;
    const auto pcm = audio(2.0);
    if (!session->run(pcm, rp)) std::_Exit(3);
    // The peak must be read after the first run and before the limit is set. If the peak was 600
    // MiB, the limit becomes 584 MiB.
    const rlim_t limit = peak_address_space() - (rlim_t{16} << 20);
    const rlimit cap{limit, limit};
    setrlimit(RLIMIT_AS, &cap);
    auto failed = session->run(pcm, rp);
    if (failed) std::_Exit(0);
    // EXPECT_EXIT matches its pattern against the child's standard error, so the wrapper's message
    // has to be printed there.
    std::fprintf(stderr, "%s\n", failed.error().display().c_str());
    std::_Exit(failed.error().kind == stenari::ErrorKind::out_of_memory ? 7 : 1);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(7),
              "alloc_graph failed.*out of memory: run: out of memory \\(status 7\\)");
#endif
}

}  // namespace
}  // namespace engine_whisper_run_test

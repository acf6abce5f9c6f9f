// The wrapper: error mapping and texts, the version rule, log forwarding, loading through the real
// registry, and runs and streams on the toy family with their transcripts, errors and busy rules.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/support/toy_family.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"
#include "wrapper/stenari.h"

namespace engine_wrapper_stenari_test {
namespace {

std::string model_path(const char* name) {
  return vorsaline::testing::fixture_path(std::string("engine/") + name + ".gguf").string();
}

// The load is checked with a non-fatal expectation, since a function that returns a value can't
// use ASSERT. The raw handle then passes to the wrapper object, so tests don't free it themselves.
stenari::Model toy_model(const char* name = "toy") {
  transcribe_model* handle = nullptr;
  EXPECT_EQ(engine_test::load_toy(model_path(name), &handle), 0);
  return stenari::Model::adopt(handle);
}

struct Recorded {
  stenari::logging::Level level;
  std::string target, message;
};

// Collects forwarded log lines for as long as it lives. The handler captures this object's
// address, so the destructor installs an empty handler before the members go away. The handler is
// global, so two recorders alive at once would replace each other.
class Recorder {
 public:
  Recorder() {
    stenari::logging::set_handler([this](stenari::logging::Level l, std::string_view t, std::string_view m) {
      // Lines can arrive from whichever thread logs, so the list is guarded. The views are copied
      // into strings because the text may not outlive the call.
      std::lock_guard lock(mutex_);
      lines_.push_back({l, std::string(t), std::string(m)});
    });
  }
  ~Recorder() { stenari::logging::set_handler({}); }
  std::vector<Recorded> lines() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so a test can inspect its snapshot while more lines arrive.
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<Recorded> lines_;
};

TEST(StenariError, StatusesMapToKindsAndTexts) {
  using K = stenari::ErrorKind;
  // The display text is built from the kind's prefix, the caller's context, the engine's text and
  // the numeric status. Kind `other` has no prefix, as 42 shows: "run: unknown status (status
  // 42)". Several statuses may share a kind, such as 1 and 9, so the number is what still tells
  // them apart. Status 0 is not a failure in the engine, yet it maps to `other` if someone builds
  // an error from it.
  const struct {
    int status;
    K kind;
    const char* display;
  } cases[] = {
      {1, K::invalid_argument, "invalid argument: run: invalid argument (status 1)"},
      {9, K::invalid_argument, "invalid argument: run: sample rate mismatch (status 9)"},
      {2, K::not_implemented, "not implemented by this model: run: not implemented (status 2)"},
      {3, K::file_not_found, "model file not found: run: file not found (status 3)"},
      {5, K::model_load, "model load failed: run: unsupported architecture (status 5)"},
      {7, K::out_of_memory, "out of memory: run: out of memory (status 7)"},
      {8, K::backend, "backend error: run: backend error (status 8)"},
      {12, K::unsupported, "unsupported request: run: unsupported timestamp granularity (status 12)"},
      {16, K::unsupported, "unsupported request: run: model does not support runtime ITN control (reserved; not currently returned) (status 16)"},
      {14, K::struct_size, "ABI struct-size mismatch: run: caller-owned struct missing or has bad struct_size (status 14)"},
      {17, K::input_too_long, "input too long: run: input audio too long for model context (status 17)"},
      {13, K::aborted, "operation aborted: run: aborted by callback (status 13)"},
      {18, K::truncated, "output truncated before end-of-stream: run: output truncated: decode hit the context/generation cap before end-of-stream (status 18)"},
      {42, K::other, "run: unknown status (status 42)"},
      {0, K::other, "run: ok (status 0)"},
  };
  for (const auto& c : cases) {
    const stenari::Error e = stenari::Error::from_status(c.status, "run");
    EXPECT_EQ(e.kind, c.kind) << c.status;
    EXPECT_EQ(e.display(), c.display);
  }
  // An empty context also drops the ": " separator, so the message starts with the engine's text.
  EXPECT_EQ(stenari::Error::from_status(4, "").message, "gguf load error (status 4)");
}

TEST(StenariVersion, BasesMustMatch) {
  // compare() yields a value on a mismatch and nothing on a match. A "-dev+abc" suffix or a
  // trailing dot is ignored; the base in front of it decides.
  EXPECT_FALSE(stenari::version::compare("0.2.3", "0.2.3"));
  EXPECT_FALSE(stenari::version::compare("0.2.3-dev+abc", "0.2.3"));
  EXPECT_FALSE(stenari::version::compare("0.2.3.", "0.2.3"));
  const auto mismatch = stenari::version::compare("0.2.4", "0.2.3");
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->kind, stenari::ErrorKind::version_mismatch);
  EXPECT_EQ(mismatch->display(),
            "native library version mismatch: loaded transcribe library is 0.2.4, but these bindings were generated "
            "for 0.2.3 (base versions must match pre-1.0)");
  // The base is compared whole, not as a prefix: "0.2.31" starts with "0.2.3" and still has to be
  // refused.
  EXPECT_TRUE(stenari::version::compare("0.2.31", "0.2.3"));
  EXPECT_TRUE(stenari::version::check());
}

TEST(StenariLogging, EngineLinesReachTheHandler) {
  Recorder recorder;
  // Six calls leave three lines. Level NONE, the unknown level 7 and the null text are dropped.
  // Trailing newlines are trimmed, a continuation line arrives as info, and the invalid byte 0xFF
  // becomes U+FFFD, which is EF BF BD in UTF-8.
  stenari::logging::log_callback(TRANSCRIBE_LOG_WARN, "two newlines\n\n", nullptr);
  stenari::logging::log_callback(TRANSCRIBE_LOG_NONE, "dropped", nullptr);
  stenari::logging::log_callback(7, "dropped too", nullptr);
  stenari::logging::log_callback(TRANSCRIBE_LOG_CONT, "cont", nullptr);
  stenari::logging::log_callback(TRANSCRIBE_LOG_ERROR, nullptr, nullptr);
  stenari::logging::log_callback(TRANSCRIBE_LOG_DEBUG, "bad \xff byte", nullptr);
  const auto lines = recorder.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, stenari::logging::Level::warn);
  EXPECT_EQ(lines[0].target, "stenari");
  EXPECT_EQ(lines[0].message, "two newlines");
  EXPECT_EQ(lines[1].level, stenari::logging::Level::info);
  EXPECT_EQ(lines[2].level, stenari::logging::Level::debug);
  EXPECT_EQ(lines[2].message, "bad \xEF\xBF\xBD byte");

  // After init the engine's own lines come through the same way.
  ASSERT_TRUE(stenari::init());
  vorsaline::testing::TempDir dir;
  const auto path = (dir / "short.gguf").string();
  // Two bytes are fewer than the four of the GGUF magic, so the load fails while reading it and
  // logs one predictable error line.
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fputs("GG", f);
  std::fclose(f);
  ASSERT_FALSE(stenari::Model::load(path, stenari::Backend::cpu_with_accelerators));
  const auto after = recorder.lines();  // init may add ggml's line naming the CPU backend it loaded
  // Three lines are there from the direct calls and the failed load adds at least one more.
  // Because init may log as well, the test looks at the last line and not at a fixed index.
  ASSERT_GE(after.size(), 4u);
  EXPECT_EQ(after.back().level, stenari::logging::Level::error);
  EXPECT_EQ(after.back().message, "transcribe_model_load_file: short read on file magic for " + path);
  // Takes the forwarding callback back out of the engine, since init() installed it for the whole
  // process and not just for this test.
  transcribe_log_set(nullptr, nullptr);
}

TEST(StenariText, LenientConversion) {
  EXPECT_EQ(stenari::lenient_string(nullptr), "");
  EXPECT_EQ(stenari::lenient_string("plain é ✓ 😀"), "plain é ✓ 😀");
  // A lead byte with nothing after it is replaced by one U+FFFD. Each rejected byte gets its own
  // replacement, so the cut-off sequence E2 9C below gives two, and the three bytes of the encoded
  // surrogate give three. Valid text before the damage is kept as it is.
  EXPECT_EQ(stenari::lenient_string("\xC3"), "\xEF\xBF\xBD");
  EXPECT_EQ(stenari::lenient_string("a\xE2\x9C"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(stenari::lenient_string("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
  EXPECT_EQ(stenari::lenient_string("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

TEST(StenariModel, LoadErrorsCarryTheirContext) {
  vorsaline::testing::TempDir dir;
  const auto missing = (dir / "none.gguf").string();
  auto r = stenari::Model::load(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, stenari::ErrorKind::file_not_found);
  // The context holds the path as the caller passed it, so the message alone tells which file was
  // missing.
  EXPECT_EQ(r.error().display(), "model file not found: load " + missing + ": file not found (status 3)");

  r = stenari::Model::load(model_path("toy_huge_header"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, stenari::ErrorKind::model_load);

  // The explicit length of 11 keeps the NUL inside the string; building from the literal alone
  // would stop at "model". The path is refused because a C string would be cut there, and the
  // message names the offset, 5.
  r = stenari::Model::load(std::string("model\0.gguf", 11));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, stenari::ErrorKind::interior_nul);
  EXPECT_NE(r.error().message.find("5"), std::string::npos);
}

TEST(StenariModel, ValuesCopiedOutOfTheEngine) {
  stenari::Model model = toy_model();
  EXPECT_EQ(model.architecture(), "toy");
  EXPECT_EQ(model.variant(), "tiny");
  EXPECT_EQ(model.backend(), "cpu");
  EXPECT_TRUE(model.supports(3));
  EXPECT_FALSE(model.supports(TRANSCRIBE_FEATURE_PNC));
  const stenari::Capabilities caps = model.capabilities();
  EXPECT_EQ(caps.sample_rate, 16000);
  // The lists arrive as owned strings, in the order the engine gives them.
  EXPECT_EQ(caps.languages, (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(caps.translation_targets, std::vector<std::string>{"de"});
  EXPECT_EQ(caps.timestamps, 3);
  EXPECT_TRUE(caps.translate);
  EXPECT_FALSE(caps.streaming);
  const auto device = model.device_info();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->backend, "cpu");
  EXPECT_EQ(device->type, 0);
  EXPECT_FALSE(device->index);

  const auto all = stenari::devices();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].index, 0);
  EXPECT_FALSE(all[0].name.empty());

  // A negative argument comes back as an error value with the context "session init", not as a
  // session that fails later on its first run.
  auto bad_session = model.create_session(-1);
  ASSERT_FALSE(bad_session);
  EXPECT_EQ(bad_session.error().display(), "invalid argument: session init: invalid argument (status 1)");
}

TEST(StenariSession, RunGivesAnOwnedTranscript) {
  stenari::Model model = toy_model();
  auto session = model.create_session(1);
  ASSERT_TRUE(session);
  // Frame value 1 gives "hello", 2 gives "world" and 0 gives nothing. The repeated 2 at the end
  // collapses into one token, so four frames make two tokens. The raw text joins them as they are,
  // and the final text has the space.
  const std::vector<float> samples = engine_test::frames_for({1, 0, 2, 2});
  auto t = session->run(samples);
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->text, "hello world");
  EXPECT_EQ(t->raw_text, "helloworld");
  EXPECT_EQ(t->detected_language, "en");
  EXPECT_EQ(t->timestamp_kind, 3);
  ASSERT_EQ(t->tokens.size(), 2u);
  EXPECT_EQ(t->tokens[1].text, "world");
  EXPECT_EQ(t->tokens[1].t0_ms, 0);  // 4 samples a frame: 0.25 ms, whole milliseconds
  ASSERT_EQ(t->words.size(), 2u);
  ASSERT_EQ(t->segments.size(), 1u);
  EXPECT_EQ(t->segments[0].n_tokens, 2);
  EXPECT_FLOAT_EQ(t->timings.encode_ms, 1.5f);

  stenari::RunParams p;
  // An unknown language reaches the engine and is refused with its status 10. The one with an
  // embedded NUL below gets the wrapper's own interior_nul kind. After both refusals the same
  // session is used again.
  p.language = "xx";
  auto refused = session->run(samples, p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "unsupported request: run: unsupported language (status 10)");
  p.language = std::string("e\0n", 3);
  refused = session->run(samples, p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, stenari::ErrorKind::interior_nul);

  stenari::RunParams cap;
  // With a cap of one token the run stops after "hello". Truncation is reported as an error, but
  // the transcript so far travels with it in `partial`, so callers can still use the text.
  cap.spec_tokens = 1;
  auto truncated = session->run(samples, cap);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().kind, stenari::ErrorKind::truncated);
  ASSERT_TRUE(truncated.error().partial);
  EXPECT_EQ(truncated.error().partial->text, "hello");

  // No samples at all is an invalid argument, not an empty transcript.
  auto empty = session->run({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, stenari::ErrorKind::invalid_argument);
}

TEST(StenariSession, SessionsOfOneModelRunFromManyThreads) {
  // Sessions come and go while others compute, each on worker threads of its own: a session that
  // computed on a CPU backend shared with the others would take their worker pools, and free its
  // own while another session's graph ran on it.
  stenari::Model model = toy_model();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  constexpr int kThreads = 6, kSessions = 4, kRuns = 5;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Even threads feed frame value 1 and expect "hello"; odd ones feed 2 and expect "world".
      // Neighbouring threads expect different texts, so a result that leaked from one session to
      // another would show.
      const std::vector<float> samples = engine_test::frames_for({t % 2 + 1});
      for (int k = 0; k < kSessions; ++k) {
        auto session = model.create_session(2);
        // A failed creation just ends the thread. The final count then falls short of 6 * 4 * 5 =
        // 120, so the failure shows in the main thread after all joins.
        if (!session) return;
        for (int i = 0; i < kRuns; ++i) {
          auto r = session->run(samples);
          if (r && r->text == (t % 2 ? "world" : "hello")) good.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kSessions * kRuns);
}

TEST(StenariSession, SessionKeepsTheModelAlive) {
  std::optional<stenari::Session> session;
  {
    // The model and the moved-from session both go out of scope before the run below. The run
    // works because the session holds its own share of the model.
    stenari::Model model = toy_model();
    auto s = model.create_session();
    ASSERT_TRUE(s);
    session.emplace(std::move(*s));
  }
  auto t = session->run(engine_test::frames_for({2}));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text, "world");
}

TEST(StenariStream, TextGrowsUntilFinalize) {
  stenari::Model model = toy_model("toy_stream");
  auto session = model.create_session(1);
  ASSERT_TRUE(session);
  auto stream = stenari::Stream::begin(*session);
  ASSERT_TRUE(stream) << stream.error().display();
  EXPECT_TRUE(stream->active());
  const std::vector<float> audio = engine_test::frames_for({1, 0, 2, 0, 1, 0, 2});
  std::string stable;
  int32_t revision = 0;
  // Eight samples are two frames at 4 samples each, so the seven frames go in as chunks of 8, 8, 8
  // and 4. The min() keeps the last subspan within the audio.
  for (size_t at = 0; at < audio.size(); at += 8) {
    auto u = stream->feed(std::span(audio).subspan(at, std::min<size_t>(8, audio.size() - at)));
    ASSERT_TRUE(u) << u.error().display();
    EXPECT_GE(u->revision, revision);
    revision = u->revision;
    const stenari::StreamText t = stream->text();
    // Searching backwards from position 0 is a starts-with test: stable text may grow but must
    // never change what was already shown as stable. The first pass compares with an empty string
    // and holds trivially. The next check ties the parts together: the stable prefix plus the tail
    // is the whole text.
    EXPECT_EQ(t.stable.rfind(stable, 0), 0u);
    EXPECT_EQ(t.text.substr(0, t.stable_prefix_len) + t.tail, t.text);
    stable = t.stable;
  }
  EXPECT_FALSE(stable.empty()) << "three agreeing hypotheses commit text";
  auto last = stream->finalize();
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->is_final);
  EXPECT_FALSE(stream->active());
  // Finalizing commits everything that was still tentative, so the stable text is now the full
  // transcript. After that the stream takes no more audio.
  EXPECT_EQ(stream->text().stable, "hello world hello world");
  auto late = stream->feed(audio);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "invalid argument: stream feed: invalid argument (status 1)");

  // The plain toy model has no streaming, so begin() is refused. The model here is a temporary
  // that is gone after this statement, and the session keeps it alive.
  auto still = toy_model().create_session(1);
  ASSERT_TRUE(still);
  auto refused = stenari::Stream::begin(*still);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, stenari::ErrorKind::not_implemented);
  EXPECT_EQ(refused.error().message.rfind("stream begin: ", 0), 0u);
}

TEST(StenariStream, OneLiveStreamPerModel) {
  stenari::Model model = toy_model("toy_stream");
  auto first = model.create_session(1);
  auto second = model.create_session(1);
  ASSERT_TRUE(first && second);
  const std::vector<float> audio = engine_test::frames_for({2});
  std::optional<stenari::Stream> live;
  {
    auto s = stenari::Stream::begin(*first);
    ASSERT_TRUE(s);
    live.emplace(std::move(*s));
  }
  auto busy_run = second->run(audio);
  ASSERT_FALSE(busy_run);
  EXPECT_EQ(busy_run.error().display(), "model busy: a stream is active on this model; finish or drop it before run()");
  // The limit belongs to the model, not to the session: the idle session and the one that owns the
  // live stream are refused alike, with the same message.
  for (stenari::Session* on : {&*second, &*first}) {
    auto busy_stream = stenari::Stream::begin(*on);
    ASSERT_FALSE(busy_stream);
    EXPECT_EQ(busy_stream.error().display(), "model busy: a stream is already active on this model");
  }
  ASSERT_TRUE(live->feed(audio)) << "the refusals left the live stream alone";
  ASSERT_TRUE(live->finalize());
  EXPECT_EQ(live->text().text, "world");

  // finalize() alone releases the model. The `live` object still exists here and can still be
  // asked for its text.
  auto next = stenari::Stream::begin(*second);
  ASSERT_TRUE(next) << "a finalized stream frees the model";
  ASSERT_TRUE(second->run(audio).error().kind == stenari::ErrorKind::busy);
  {
    // Moving into a local hands over the live stream, and the end of the block destroys it without
    // a finalize. The model has to be free for the run that follows.
    stenari::Stream dropped = std::move(*next);
  }
  EXPECT_TRUE(second->run(audio)) << "dropping a live stream frees the model";
  EXPECT_EQ(next->feed(audio).error().kind, stenari::ErrorKind::invalid_argument) << "a moved-from handle";
  // A moved-from handle also accepts reset(), and the next begin() on the model succeeds after it.
  next->reset();

  auto failing = stenari::Stream::begin(*first);
  ASSERT_TRUE(failing);
  // Makes the toy's next feed return status 8, which maps to the backend kind. The failed stream
  // goes on blocking other runs on the model until reset() ends it.
  static_cast<engine_test::ToySession*>(first->handle())->hooks.feed = 8;
  EXPECT_EQ(failing->feed(audio).error().kind, stenari::ErrorKind::backend);
  EXPECT_EQ(second->run(audio).error().kind, stenari::ErrorKind::busy) << "a failed stream stays live until reset";
  failing->reset();
  EXPECT_FALSE(failing->active());
  EXPECT_TRUE(second->run(audio));
}

TEST(StenariStream, StreamKeepsItsSessionAlive) {
  std::optional<stenari::Stream> stream;
  {
    // Both the model and the session leave scope while the stream is live. The stream must hold
    // the session, and through it the model, or the feed below would use freed objects.
    stenari::Model model = toy_model("toy_stream");
    auto session = model.create_session(1);
    ASSERT_TRUE(session);
    auto s = stenari::Stream::begin(*session);
    ASSERT_TRUE(s);
    stream.emplace(std::move(*s));
  }
  ASSERT_TRUE(stream->feed(engine_test::frames_for({1})));
  ASSERT_TRUE(stream->finalize());
  EXPECT_EQ(stream->text().text, "hello");
}

}  // namespace
}  // namespace engine_wrapper_stenari_test

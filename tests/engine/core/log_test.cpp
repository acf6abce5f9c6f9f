// The process-wide log sink: cut lengths, the silent sink, ggml's messages and their levels, a
// throwing callback, and swapping the sink while other threads log.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "gguf.h"
#include "tests/engine/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "transcribe.h"

namespace engine_core_log_test {
namespace {

using engine_test::LogCapture;

TEST(Log, WithoutAnySinkLinesGoToStandardError) {
  // Runs first in its own process under ctest, before anything installs a sink.
  testing::internal::CaptureStderr();
  transcribe::log(TRANSCRIBE_LOG_WARN, "probe: %d", 42);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "probe: 42\n");
}

TEST(Log, LongMessagesAreCutTo1023Bytes) {
  LogCapture capture;
  const std::string long_text(2000, 'x');
  transcribe::log(TRANSCRIBE_LOG_INFO, "%s", long_text.c_str());
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, TRANSCRIBE_LOG_INFO);
  EXPECT_EQ(lines[0].second, std::string(1023, 'x'));
}

TEST(Log, GgmlMessagesArriveWithMappedLevelsAndNoTrailingNewline) {
  LogCapture capture;
  vorsaline::testing::TempDir dir;
  const auto path = (dir / "bad.gguf").string();
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fputs("GGUX and then some", f);
  std::fclose(f);
  gguf_init_params params{true, nullptr};
  EXPECT_EQ(gguf_init_from_file(path.c_str(), params), nullptr);
  bool saw = false;
  for (const auto& [level, text] : capture.lines()) {
    if (text.find("invalid magic") == std::string::npos) continue;
    saw = true;
    EXPECT_EQ(level, TRANSCRIBE_LOG_ERROR);
    EXPECT_NE(text.back(), '\n');
  }
  EXPECT_TRUE(saw);
}

TEST(Log, GgmlLevelsAreMappedAndOneTrailingNewlineDropped) {
  LogCapture capture;
  ggml_log_callback bridge = nullptr;
  void* bridge_data = nullptr;
  ggml_log_get(&bridge, &bridge_data);  // the engine's bridge, installed with the sink
  ASSERT_NE(bridge, nullptr);
  const struct {
    int ggml_level;
    int want;
  } cases[] = {{GGML_LOG_LEVEL_NONE, 0}, {GGML_LOG_LEVEL_DEBUG, 4}, {GGML_LOG_LEVEL_INFO, 1},
               {GGML_LOG_LEVEL_WARN, 2}, {GGML_LOG_LEVEL_ERROR, 3}, {GGML_LOG_LEVEL_CONT, 5},
               {7, 1}};  // a level ggml may add later (7 is the last value the enum can hold)
  for (const auto& c : cases) bridge(static_cast<ggml_log_level>(c.ggml_level), "line\n\n", bridge_data);
  bridge(GGML_LOG_LEVEL_ERROR, nullptr, bridge_data);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].first, cases[i].want) << cases[i].ggml_level;
    EXPECT_EQ(lines[i].second, "line\n");
  }
}

TEST(Log, SilentSinkDropsEngineAndGgmlLines) {
  transcribe_log_set(nullptr, nullptr);
  testing::internal::CaptureStderr();
  transcribe::log(TRANSCRIBE_LOG_ERROR, "should vanish");
  gguf_init_params params{true, nullptr};
  EXPECT_EQ(gguf_init_from_file("/nonexistent/model.gguf", params), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Log, ThrowingCallbackLosesOnlyThatMessage) {
  static int calls = 0;
  calls = 0;
  transcribe_log_set(
      [](int, const char* text, void*) {
        ++calls;
        if (std::string(text) == "first") throw std::runtime_error("sink broke");
      },
      nullptr);
  testing::internal::CaptureStderr();
  transcribe::log(TRANSCRIBE_LOG_INFO, "first");
  transcribe::log(TRANSCRIBE_LOG_INFO, "second");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "transcribe: log callback threw; message dropped: first\n");
  EXPECT_EQ(calls, 2);
  transcribe_log_set(nullptr, nullptr);
}

// Each callback only accepts its own user data; a torn pair (new callback, old data) is counted.
struct Tagged {
  int id;
  std::atomic<long> seen{0};
};
std::atomic<long> g_mismatched{0};

template <int Id>
void tagged_sink(int, const char*, void* user) {
  auto* t = static_cast<Tagged*>(user);
  if (t->id != Id) g_mismatched.fetch_add(1);
  t->seen.fetch_add(1);
}

TEST(Log, SwappingTheSinkWhileThreadsLogNeverPairsCallbackWithOtherData) {
  Tagged a{1}, b{2};
  g_mismatched = 0;
  transcribe_log_set(&tagged_sink<1>, &a);
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int i = 0; i < 6; ++i) {
    loggers.emplace_back([&] {
      while (!stop.load()) transcribe::log(TRANSCRIBE_LOG_DEBUG, "tick %d", 1);
    });
  }
  // On a loaded machine the loggers may not run before every swap is done: start swapping once they log.
  while (a.seen.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 4000; ++i) {
    if (i % 2 == 0) transcribe_log_set(&tagged_sink<2>, &b);
    else transcribe_log_set(&tagged_sink<1>, &a);
  }
  stop = true;
  for (auto& t : loggers) t.join();
  transcribe_log_set(nullptr, nullptr);
  EXPECT_EQ(g_mismatched.load(), 0);
  EXPECT_GT(a.seen.load() + b.seen.load(), 0);
}

}  // namespace
}  // namespace engine_core_log_test

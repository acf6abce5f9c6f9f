// A take's journal survives its process being killed at any moment: a child writes a take and is
// killed with SIGKILL at random points; each time the scan must list the take with every sample
// up to the last header refresh, and no sidecar on disk may be broken.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "src/dictation_journal.h"
#include "tests/src/dictation_journal/crash_child.h"
#include "tests/src/dictation_journal/journal_test_util.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::dictation_journal {
namespace src_dictation_journal_journal_crash_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(JournalCrash, KilledWriterLeavesAWholeSidecarAndEveryRefreshedSample) {
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> delay_us(0, 60000);
  // At least 20 kills however slow the build (a sanitizer's), more while the time lasts.
  const auto budget_end = std::chrono::steady_clock::now() + 12s;
  for (int iterations = 0; iterations < 80 && (iterations < 20 || std::chrono::steady_clock::now() < budget_end);
       ++iterations) {
    SCOPED_TRACE("iteration " + std::to_string(iterations));
    vorsaline::testing::TempDir app_data;
    std::string id;
    {
      auto child = testing::crash_child(app_data.path());
      ASSERT_TRUE(child.started());
      auto first = child.line();
      ASSERT_TRUE(first);
      id = *first;
      ASSERT_EQ(child.line(), "ready");
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
      child.kill();
    }
    const fs::path dir = app_data / "dictation-journal";

    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() != ".json") continue;
      auto sidecar = Sidecar::read(e.path());
      ASSERT_TRUE(sidecar) << e.path() << ": " << sidecar.error();
      EXPECT_EQ(sidecar->id, id);
      if (sidecar->text) {
        const std::string& t = *sidecar->text;
        ASSERT_EQ(t.size() % 5, 0u);
        for (std::size_t i = 0; i < t.size(); i += 5) ASSERT_EQ(t.substr(i, 5), "word ");
      }
    }

    const auto listed = Journal::scan_dir(dir);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, id);
    EXPECT_EQ(listed[0].stage, Stage::recording);
    ASSERT_TRUE(listed[0].has_audio);

    const auto wav = testing::read_wav(dir / (id + ".wav"));
    ASSERT_GT(wav.data_size, 0u);
    ASSERT_EQ(wav.data_size % 2, 0u);
    const std::size_t counted = wav.data_size / 2;
    ASSERT_GE(wav.samples.size(), counted) << "the header counts samples that never reached the file";
    for (std::size_t i = 0; i < counted; ++i)
      ASSERT_EQ(wav.samples[i], to_pcm16(testing::test_sample(i))) << "sample " << i;
    EXPECT_EQ(listed[0].duration_ms, counted * 1000 / kSampleRate);
  }
}

}  // namespace
}  // namespace src_dictation_journal_journal_crash_test
}  // namespace vorsaline::dictation_journal

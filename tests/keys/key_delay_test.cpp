// How late keys arrive: the latest delay and the largest since the last report.
#include <gtest/gtest.h>

#include <limits>

#include "keys/listener.h"

namespace keffa_keys {
namespace keys_key_delay_test {
namespace {

TEST(KeyDelayStats, KeepsTheLatestAndTheLargestAndIgnoresClockTrouble) {
  KeyDelayStats stats;
  EXPECT_EQ(stats.last_key_delay_us.load(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(stats.take_max(), 0u);
  struct Step {
    std::uint64_t delay_us;
    std::uint64_t last;
    std::uint64_t max;
  };
  const Step steps[] = {
      {1'500, 1'500, 1'500},
      {40'000, 40'000, 40'000},
      {700, 700, 40'000},
      // A minute or more is a clock that jumped, not a late key.
      {60'000'000, 700, 40'000},
      {59'999'999, 59'999'999, 59'999'999},
  };
  for (const auto& step : steps) {
    stats.record(step.delay_us);
    EXPECT_EQ(stats.last_key_delay_us.load(), step.last) << step.delay_us;
    EXPECT_EQ(stats.max_key_delay_us.load(), step.max) << step.delay_us;
  }
  EXPECT_EQ(stats.take_max(), 59'999'999u);
  EXPECT_EQ(stats.take_max(), 0u);
  EXPECT_EQ(stats.last_key_delay_us.load(), 59'999'999u);
}

}  // namespace
}  // namespace keys_key_delay_test
}  // namespace keffa_keys

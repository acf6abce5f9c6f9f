// The slot: take empties it, reset_if leaves a newer value alone, and writers on many threads never
// leave a value that none of them wrote.
#include "src/base/slot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vorsaline {
namespace src_base_slot_test {
namespace {

TEST(Slot, TakeEmptiesAndResetIfSparesANewerValue) {
  Slot<std::string> slot;
  EXPECT_EQ(slot.get(), std::nullopt);
  EXPECT_EQ(slot.take(), std::nullopt);
  slot.set("first");
  EXPECT_EQ(slot.get(), "first");
  EXPECT_EQ(slot.take(), "first");
  EXPECT_EQ(slot.get(), std::nullopt);

  auto older = std::make_shared<int>(1);
  auto newer = std::make_shared<int>(1);
  Slot<std::shared_ptr<int>> current;
  current.set(newer);
  EXPECT_FALSE(current.reset_if(older)) << "an equal value elsewhere is not the one held";
  EXPECT_EQ(current.get(), newer);
  EXPECT_TRUE(current.reset_if(newer));
  EXPECT_EQ(current.get(), std::nullopt);
  EXPECT_FALSE(current.reset_if(newer)) << "an empty slot holds nothing to reset";

  current.set(older);
  current.set(std::nullopt);
  EXPECT_EQ(current.get(), std::nullopt);
}

TEST(Slot, ConcurrentWritersLeaveOneWholeValue) {
  Slot<std::string> slot;
  std::vector<std::thread> writers;
  for (char c : {'a', 'b', 'c', 'd'})
    writers.emplace_back([&slot, c] {
      for (int i = 0; i < 2000; ++i) {
        slot.set(std::string(64 + i % 64, c));
        if (auto read = slot.get()) {
          ASSERT_EQ(read->find_first_not_of(read->front()), std::string::npos);
        }
        if (i % 7 == 0) slot.reset();
      }
    });
  for (auto& t : writers) t.join();
  if (auto last = slot.get()) {
    EXPECT_EQ(last->find_first_not_of(last->front()), std::string::npos);
  }
}

}  // namespace
}  // namespace src_base_slot_test
}  // namespace vorsaline

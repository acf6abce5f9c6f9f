/*
 * Checks the fixed-size sample queue between one producer and one consumer. The producer's push
 * takes as many samples as fit and returns that count; the consumer looks at unread samples with
 * peek and frees their slots with skip. The tests cover a full ring, reads across the end of
 * storage, and both ends running on separate threads.
 */
#include "src/audio_toolkit/audio/capture_ring.h"

#include <thread>

#include <gtest/gtest.h>

namespace src_audio_toolkit_capture_ring_test {
namespace {

using vorsaline::audio_toolkit::audio::make_capture_ring;

// Copies before skipping, since skip hands the slots back to the producer. Returns fewer than n
// samples when fewer are unread.
std::vector<float> drain(vorsaline::audio_toolkit::audio::CaptureRingConsumer& c, std::size_t n) {
  auto s = c.peek(n);
  std::vector<float> out(s.first.begin(), s.first.end());
  out.insert(out.end(), s.second.begin(), s.second.end());
  c.skip(out.size());
  return out;
}

TEST(CaptureRing, PushStoresWhatFitsAndNeverOverwritesUnread) {
  auto [p, c] = make_capture_ring(4);
  std::vector<float> six{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(p.push(six), 4u);
  EXPECT_EQ(p.free_slots(), 0u);
  EXPECT_EQ(c.readable(), 4u);
  EXPECT_EQ(p.push(six), 0u);
  EXPECT_EQ(drain(c, 2), (std::vector<float>{1, 2}));
  // Draining two samples freed two slots, so 7 and 8 go in and 9 is refused.
  EXPECT_EQ(p.push(std::vector<float>{7, 8, 9}), 2u);
  EXPECT_EQ(drain(c, 10), (std::vector<float>{3, 4, 7, 8}));
  EXPECT_EQ(c.readable(), 0u);
}

TEST(CaptureRing, ReadsWrapAcrossTheEndOfStorageInTwoSlices) {
  auto [p, c] = make_capture_ring(5);
  // Walk the positions through more than two full laps so every wrap of 0..2C-1 is crossed.
  float next = 0, expect = 0;
  // Twelve rounds of 3 advance 36 positions, over three laps of 2 * 5 = 10. Reads starting at slot
  // 3 or 4 come back split in two.
  for (int round = 0; round < 12; ++round) {
    std::vector<float> in(3);
    for (float& x : in) x = next++;
    ASSERT_EQ(p.push(in), 3u);
    auto s = c.peek(3);
    ASSERT_EQ(s.size(), 3u);
    for (auto run : {s.first, s.second}) {
      for (float x : run) EXPECT_EQ(x, expect++);
    }
    c.skip(3);
  }
}

TEST(CaptureRing, OneProducerAndOneConsumerOnTwoThreadsKeepEverySampleInOrder) {
  auto [p, c] = make_capture_ring(257);
  constexpr int kTotal = 400000;
  std::thread producer([&p] {
    int sent = 0;
    std::vector<float> batch(97);
    while (sent < kTotal) {
      std::size_t n = std::min<std::size_t>(batch.size(), static_cast<std::size_t>(kTotal - sent));
      for (std::size_t i = 0; i < n; ++i) batch[i] = static_cast<float>(sent + static_cast<int>(i));
      // Advances only by what was accepted, so samples refused by a full ring are sent again.
      sent += static_cast<int>(p.push(std::span<const float>(batch).first(n)));
    }
  });
  int expect = 0;
  bool in_order = true;
  while (expect < kTotal) {
    for (float x : drain(c, 61)) {
      in_order = in_order && static_cast<int>(x) == expect;
      ++expect;
    }
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(c.readable(), 0u);
}

}  // namespace
}  // namespace src_audio_toolkit_capture_ring_test

#pragma once
// A fixed-capacity lock-free ring of mono float samples between exactly one producer (the audio
// thread) and one consumer (the microphone worker). Positions run over twice the capacity so a
// full ring and an empty one are told apart without a spare slot; each side publishes its own
// position with a release store and reads the other's with an acquire load.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace vorsaline::audio_toolkit::audio {

namespace detail {
struct RingStorage {
  explicit RingStorage(std::size_t capacity) : slots(capacity) {}
  std::vector<float> slots;
  alignas(64) std::atomic<std::size_t> read{0};
  alignas(64) std::atomic<std::size_t> write{0};

  std::size_t capacity() const { return slots.size(); }
  std::size_t count(std::size_t w, std::size_t r) const { return w >= r ? w - r : w + 2 * capacity() - r; }
  std::size_t slot(std::size_t p) const { return p < capacity() ? p : p - capacity(); }
  std::size_t advance(std::size_t p, std::size_t n) const { return (p + n) % (2 * capacity()); }
};
}  // namespace detail

// Up to two contiguous runs of the storage, in ring order.
struct RingSlices {
  std::span<float> first;
  std::span<float> second;
  std::size_t size() const { return first.size() + second.size(); }
};

class CaptureRingProducer {
 public:
  CaptureRingProducer() = default;
  explicit CaptureRingProducer(std::shared_ptr<detail::RingStorage> s) : s_(std::move(s)) {}

  std::size_t capacity() const { return s_->capacity(); }
  // Slots the consumer has given back.
  std::size_t free_slots() const {
    return capacity() - s_->count(s_->write.load(std::memory_order_relaxed), s_->read.load(std::memory_order_acquire));
  }
  // The next `n` free slots (n ≤ free_slots()) to be filled before commit(n).
  RingSlices slots(std::size_t n) const { return slices(*s_, s_->write.load(std::memory_order_relaxed), n); }
  void commit(std::size_t n) {
    if (n == 0) return;
    s_->write.store(s_->advance(s_->write.load(std::memory_order_relaxed), n), std::memory_order_release);
  }
  // Stores as many samples as fit, in order; answers how many.
  std::size_t push(std::span<const float> samples) {
    std::size_t n = std::min(samples.size(), free_slots());
    RingSlices out = slots(n);
    std::copy_n(samples.begin(), out.first.size(), out.first.begin());
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(out.first.size()), out.second.size(), out.second.begin());
    commit(n);
    return n;
  }

  static RingSlices slices(detail::RingStorage& s, std::size_t pos, std::size_t n) {
    std::size_t at = s.slot(pos);
    std::size_t first = std::min(n, s.capacity() - at);
    std::span<float> all(s.slots);
    return RingSlices{all.subspan(at, first), all.subspan(0, n - first)};
  }

 private:
  std::shared_ptr<detail::RingStorage> s_;
};

class CaptureRingConsumer {
 public:
  CaptureRingConsumer() = default;
  explicit CaptureRingConsumer(std::shared_ptr<detail::RingStorage> s) : s_(std::move(s)) {}

  std::size_t capacity() const { return s_->capacity(); }
  std::size_t readable() const {
    return s_->count(s_->write.load(std::memory_order_acquire), s_->read.load(std::memory_order_relaxed));
  }
  // The oldest min(n, readable()) samples, left in place until skip().
  RingSlices peek(std::size_t n) const {
    n = std::min(n, readable());
    return CaptureRingProducer::slices(*s_, s_->read.load(std::memory_order_relaxed), n);
  }
  void skip(std::size_t n) {
    n = std::min(n, readable());
    if (n == 0) return;
    s_->read.store(s_->advance(s_->read.load(std::memory_order_relaxed), n), std::memory_order_release);
  }

 private:
  std::shared_ptr<detail::RingStorage> s_;
};

// A new ring of `capacity` (> 0) samples and its two ends.
inline std::pair<CaptureRingProducer, CaptureRingConsumer> make_capture_ring(std::size_t capacity) {
  auto s = std::make_shared<detail::RingStorage>(capacity);
  return {CaptureRingProducer(s), CaptureRingConsumer(s)};
}

}  // namespace vorsaline::audio_toolkit::audio

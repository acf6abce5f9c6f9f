#pragma once
// Displays and a pointer that tests set up: the list in order, the main display, the pointer's
// position (or none).
#include <atomic>
#include <mutex>

#include "platform/placement.h"

namespace vorsaline::platform {

class FakeDisplays final : public Displays {
 public:
  std::vector<DisplayInfo> list() override {
    std::lock_guard lock(mutex_);
    return displays_;
  }
  std::optional<DisplayInfo> main_display() override {
    std::lock_guard lock(mutex_);
    if (main_ < displays_.size()) return displays_[main_];
    return std::nullopt;
  }
  // The main display is the one at `main` in the list (none when out of range).
  void set(std::vector<DisplayInfo> displays, std::size_t main = 0) {
    std::lock_guard lock(mutex_);
    displays_ = std::move(displays);
    main_ = main;
  }

 private:
  std::mutex mutex_;
  std::vector<DisplayInfo> displays_;
  std::size_t main_ = 0;
};

class FakePointer final : public Pointer {
 public:
  std::optional<PointerPosition> position() override {
    std::lock_guard lock(mutex_);
    return state_.position;
  }
  PointerState state() override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  std::uint64_t left_presses() override { return presses_.load(); }
  std::int32_t application_under_pointer() override { return application_.load(); }

  void set(std::optional<PointerPosition> position) {
    std::lock_guard lock(mutex_);
    state_.position = position;
  }
  void set_left_button(bool down) {
    std::lock_guard lock(mutex_);
    state_.left_button = down;
  }
  void set_alt(bool held) {
    std::lock_guard lock(mutex_);
    state_.alt = held;
  }
  // A press and release of the left button where the pointer is.
  void click() { ++presses_; }
  void set_application_under_pointer(std::int32_t pid) { application_ = pid; }

 private:
  std::mutex mutex_;
  PointerState state_;
  std::atomic<std::uint64_t> presses_{0};
  std::atomic<std::int32_t> application_{0};
};

}  // namespace vorsaline::platform

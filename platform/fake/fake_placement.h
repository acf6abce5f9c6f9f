#pragma once
// Displays and a pointer that tests set up: the list in order, the main display, the pointer's
// position (or none).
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
    return position_;
  }
  void set(std::optional<PointerPosition> position) {
    std::lock_guard lock(mutex_);
    position_ = position;
  }

 private:
  std::mutex mutex_;
  std::optional<PointerPosition> position_;
};

}  // namespace vorsaline::platform

#pragma once
// One value that several threads read and replace: a lock and an optional. Each call holds the lock
// only while it copies, replaces or clears the value, so no caller ever sees half of a change.
#include <mutex>
#include <optional>
#include <utility>

namespace vorsaline {

template <typename T>
class Slot {
 public:
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::optional<T> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // The value, leaving the slot empty.
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }
  void reset() { set(std::nullopt); }
  // Reads and changes the value in place under the lock, for a change that depends on it.
  template <typename F>
  decltype(auto) update(F&& change) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(change)(value_);
  }
  // Empties the slot only when it still holds `expected`; true when it did.
  bool reset_if(const T& expected) {
    std::lock_guard lock(mutex_);
    if (!value_ || !(*value_ == expected)) return false;
    value_.reset();
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace vorsaline

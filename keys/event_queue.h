#pragma once
// An unbounded multi-producer queue between threads: pushing never blocks, a receiver can wait
// with a deadline, and closing wakes every waiter.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace keffa_keys {

template <typename T>
class EventQueue {
 public:
  enum class Wait { Ready, TimedOut, Closed };

  // False once the queue is closed (the item is dropped).
  bool push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return true;
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Waits until an item is there, the timeout has passed, or the queue is closed and drained.
  Wait pop_for(std::chrono::nanoseconds timeout, T& out) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      return Wait::Ready;
    }
    return closed_ ? Wait::Closed : Wait::TimedOut;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace keffa_keys

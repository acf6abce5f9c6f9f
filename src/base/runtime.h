#pragma once
// The program's small runtime: a multi-producer channel, a fixed task pool, and named threads whose
// entry catches and logs what escapes it. Work of the running program goes to the application
// context's scheduler (scheduler.h).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorsaline {

// The log target of the program's threads, timers and their failures.
inline constexpr std::string_view kRuntimeTarget = "keffa_app_lib::runtime";

// Many senders, one receiver. After close(), sends fail and receive drains what is left, then
// answers nothing.
template <typename T>
class Channel {
 public:
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  // Waits until a value arrives or the channel is closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    return pop_locked();
  }

  // Waits at most timeout; nothing on time-out or when closed and empty.
  std::optional<T> receive_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
    return pop_locked();
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    return pop_locked();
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
  std::optional<T> pop_locked() {
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    return v;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool closed_ = false;
};

// Names the calling thread (at most 15 bytes reach the kernel).
void set_thread_name(std::string_view name);

// Starts a thread under a name. An exception leaving fn is logged under log_target and ends the
// thread; it never ends the process.
std::thread spawn_named_thread(std::string name, std::string log_target, std::function<void()> fn);

// A fixed set of worker threads taking tasks in order. The destructor finishes queued tasks.
class TaskPool {
 public:
  TaskPool(std::string name, std::size_t threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues a task; false after shutdown began. An exception from a task is logged and dropped.
  bool submit(std::function<void()> task);

 private:
  std::string name_;
  Channel<std::function<void()>> tasks_;
  std::vector<std::thread> workers_;
};

}  // namespace vorsaline

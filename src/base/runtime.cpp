/*
 * Starts named threads whose function runs inside a catch-all, and builds the fixed pool on them:
 * the workers take tasks from one shared channel until it is closed and empty. Exceptions are
 * caught for each task and again around the whole thread, so a failing task costs neither its
 * worker nor the process.
 */
#include "src/base/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "src/base/logging.h"

namespace vorsaline {
namespace {

void run_guarded(const std::string& target, const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::error(target, "thread {} ended by an exception: {}", name, e.what());
  } catch (...) {
    log::error(target, "thread {} ended by an unknown exception", name);
  }
}

}  // namespace

void set_thread_name(std::string_view name) {
  // The kernel refuses a name longer than 15 bytes plus the terminator, so it is cut first; the
  // copy also adds the terminator a string_view may lack.
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

std::thread spawn_named_thread(std::string name, std::string log_target, std::function<void()> fn) {
  return std::thread([name = std::move(name), target = std::move(log_target), fn = std::move(fn)] {
    set_thread_name(name);
    run_guarded(target, name, fn);
  });
}

TaskPool::TaskPool(std::string name, std::size_t threads) : name_(std::move(name)) {
  threads = std::max<std::size_t>(threads, 1);
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.push_back(spawn_named_thread(name_ + "-" + std::to_string(i), std::string(kRuntimeTarget), [this] {
      while (auto task = tasks_.receive()) {
        try {
          (*task)();
        } catch (const std::exception& e) {
          log::error(kRuntimeTarget, "task on {} failed: {}", name_, e.what());
        } catch (...) {
          log::error(kRuntimeTarget, "task on {} failed with an unknown exception", name_);
        }
      }
    }));
  }
}

TaskPool::~TaskPool() {
  // Closing comes before joining: workers leave their loop only when the channel is closed and
  // drained, so joining first would wait forever.
  tasks_.close();
  for (auto& w : workers_) w.join();
}

bool TaskPool::submit(std::function<void()> task) { return tasks_.send(std::move(task)); }

}  // namespace vorsaline

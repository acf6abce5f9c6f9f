#pragma once
// A command's reply channel that a test waits on: the answer, or the error text. For tests that
// link the core (the dispatcher's types).
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "src/ipc/dispatcher.h"

namespace vorsaline::testing {

class CommandReply final : public ipc::ReplyChannel {
 public:
  void resolve(Json value) override { set(std::move(value), {}); }
  void reject(std::string error) override { set({}, std::move(error)); }
  // The answer and the error text (one of them empty), once the body answered.
  std::pair<Json, std::string> wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
    return {value_, error_};
  }

 private:
  void set(Json v, std::string e) {
    std::lock_guard lock(mutex_);
    value_ = std::move(v), error_ = std::move(e), done_ = true;
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  Json value_;
  std::string error_;
};

}  // namespace vorsaline::testing

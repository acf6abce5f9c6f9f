/*
 * Carries out what a second start asks of the running program. spawn_request_thread() first asks
 * whether a toggle can be served, then queues the argument list on a channel that one worker
 * thread reads, and that thread calls run_request() for each list in turn. The worker is started
 * by the first request, and the destructor closes the channel and waits for it to finish.
 */
#include "src/cli_requests.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "src/base/logging.h"

namespace vorsaline::cli_requests {
namespace {

constexpr std::string_view kTarget = "keffa_app_lib::cli_requests";
constexpr std::string_view kThread = "cli-requests";

// Compares whole arguments, so "--cancel=1" does not count as "--cancel".
bool has(const std::vector<std::string>& args, std::string_view option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

void request_loop(std::shared_ptr<const Actions> actions, std::shared_ptr<Channel<std::vector<std::string>>> channel) {
  while (auto args = channel->receive()) run_request(*actions, *args);
}

}  // namespace

// Must check the options in the same order as run_request(), or the readiness test would be made
// for a different action than the one that runs.
std::optional<std::string_view> requested_action(const std::vector<std::string>& args) {
  for (std::string_view option : {"--toggle-transcription", "--toggle-post-process", "--cancel"})
    if (has(args, option)) return option;
  return std::nullopt;
}

void run_request(const Actions& actions, const std::vector<std::string>& args) {
  auto call = [](const auto& fn, auto&&... a) {
    if (fn) fn(a...);
  };
  if (has(args, "--toggle-transcription")) {
    call(actions.toggle, "transcribe", "CLI");
  } else if (has(args, "--toggle-post-process")) {
    call(actions.toggle, "transcribe_with_post_process", "CLI");
  } else if (has(args, "--cancel")) {
    call(actions.cancel_current_operation);
  } else {
    call(actions.recreate_tray_on_relaunch);
    call(actions.show_main_window);
  }
}

RequestThread::RequestThread(Actions actions) : actions_(std::make_shared<const Actions>(std::move(actions))) {}

RequestThread::~RequestThread() {
  // The thread is moved out under the lock but joined after it is released, so a request still
  // running cannot block on mutex_ while the destructor waits for it.
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    if (channel_) channel_->close();
    thread = std::move(thread_);
  }
  // The loop drains what was sent before the close, then ends.
  if (thread.joinable()) thread.join();
}

Status RequestThread::spawn_request_thread(std::vector<std::string> args, std::string) {
  const auto action = requested_action(args);
  // Only the two toggles depend on readiness; a cancel or a plain relaunch is queued without
  // asking.
  if (action && *action != "--cancel" && actions_->toggle_ready) {
    if (auto ready = actions_->toggle_ready(); !ready) {
      log::warn(kTarget, "{} refused: {}", *action, ready.error());
      return ready;
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (!channel_) {
      auto channel = std::make_shared<Channel<std::vector<std::string>>>();
      try {
        // The thread holds its own shares of the actions and the channel and does not capture
        // this.
        thread_ = std::thread([actions = actions_, channel] {
          set_thread_name(kThread);
          request_loop(actions, channel);
        });
        // Set only once the thread runs, so after a failed start the next request tries again.
        channel_ = channel;
      } catch (const std::system_error& e) {
        log::warn(kTarget, "Could not start the {} thread: {}", kThread, e.what());
      }
    }
    if (channel_) {
      if (channel_->send(args)) return {};
      channel_.reset();
    }
  }
  log::warn(kTarget, "No CLI request thread; running this request in the accept loop");
  run_request(*actions_, args);
  return {};
}

}  // namespace vorsaline::cli_requests

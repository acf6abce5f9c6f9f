#pragma once
// Requests of a second start: its argument list, handed over by the single-instance listener,
// toggles a dictation, toggles one with post-processing, cancels what runs, or brings the
// program to the front. Requests run one at a time on the thread "cli-requests".
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"

#include "src/base/runtime.h"

namespace vorsaline::cli_requests {

// An action left empty does nothing.
struct Actions {
  // A single press of a dictation binding with the source text "CLI".
  std::function<void(std::string_view binding_id, std::string_view source)> toggle;
  std::function<void()> cancel_current_operation;
  std::function<void()> recreate_tray_on_relaunch;
  std::function<void()> show_main_window;
  // Whether a toggle can reach the coordinator now; its error is the reason it cannot.
  std::function<Status()> toggle_ready;
};

// The option of a second start that asks the running instance for something ("--toggle-transcription",
// "--toggle-post-process", "--cancel"), the first in the order run_request checks them; none for a
// start that only brings the program to the front.
std::optional<std::string_view> requested_action(const std::vector<std::string>& args);

// Runs one request: the first of "--toggle-transcription", "--toggle-post-process", "--cancel"
// found anywhere in the list, in that order of checks; otherwise the program comes to the front.
void run_request(const Actions& actions, const std::vector<std::string>& args);

// The single-instance callback: hands each request to "cli-requests", started at the first one;
// when that thread cannot run, the request runs right here.
class RequestThread {
 public:
  explicit RequestThread(Actions actions);
  ~RequestThread();
  // Queues the request, or answers why it cannot be carried out (a toggle while the coordinator
  // is not there); the second start shows that answer.
  Status spawn_request_thread(std::vector<std::string> args, std::string cwd);

 private:
  std::shared_ptr<const Actions> actions_;
  std::mutex mutex_;
  std::shared_ptr<Channel<std::vector<std::string>>> channel_;
  std::thread thread_;
};

}  // namespace vorsaline::cli_requests

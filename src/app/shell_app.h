#pragma once
// The application handle of the desktop program: the shell with its windows and main thread,
// the command dispatcher with the managed state, the events to the pages, the command line, the
// channel that carries the pages' calls to the dispatcher and the answers back, and what the
// program remembers of its main window.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <thread>
#include <string>
#include <string_view>

#include "platform/shell.h"
#include "src/app/front_end.h"
#include "src/base/result.h"
#include "src/base/runtime.h"
#include "src/base/slot.h"
#include "src/cli.h"
#include "src/ipc/dispatcher.h"
#include "src/ipc/event_sink.h"
#include "src/main_window_size.h"

namespace vorsaline::app {

// When and from where the main window was last asked to show (read by the focus witness).
struct LastShow {
  std::chrono::steady_clock::time_point at;
  std::source_location caller;
};

class App {
 public:
  // Asynchronous command bodies run through spawn (the context's scheduler in the program).
  App(platform::Shell& shell, FrontEnd front_end, cli::CliArgs args,
      std::function<void(std::function<void()>)> spawn);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  platform::Shell& shell() { return shell_; }
  const FrontEnd& front_end() const { return front_end_; }
  ipc::Dispatcher& dispatcher() { return dispatcher_; }
  ipc::ManagedState& state() { return dispatcher_.state(); }
  // Events to the pages: to every window whose page may receive the event, or to one window.
  ipc::EventSink& events() { return *events_; }
  const cli::CliArgs& args() const { return args_; }

  // Runs a task off the main thread without waiting for it.
  void spawn(std::function<void()> task) { spawn_(std::move(task)); }
  // Posts a job to the main thread; fails when the event loop is gone.
  Status post_to_main_thread(std::function<void()> job) { return shell_.post(std::move(job)); }

  // The main window's last show request and its kept size. The tasks that save the size must end
  // before the application goes.
  Slot<LastShow>& last_show() { return last_show_; }
  main_window_size::KeptSize& window_size() { return window_size_; }

  // One script message from a window's page: {"id", "cmd", "args"}. Core commands go to the
  // dispatcher when the window is granted them; "shell:<facility>" calls to the shell's own
  // facilities. Every call is answered once. Called on the main thread.
  void handle_page_message(std::string_view label, std::string_view text);

  // Runs a shell facility for a page; the handler answers through the reply.
  using Facility = std::function<void(App& app, std::string_view label, const Json& args,
                                      std::shared_ptr<ipc::ReplyChannel> reply)>;
  void add_facility(std::string name, Facility facility);

  // Whether the main window's live-log panel is open: log lines go to that page only meanwhile.
  void set_live_logs(bool on) { live_logs_.store(on); }
  bool live_logs() const { return live_logs_.load(); }

  // The core's own listener of an event, whoever emits it (the core, or a page through
  // shell:emit); called on the emitting thread before the pages hear of it.
  void listen(std::string event, std::function<void(const Json& payload)> listener);

 private:
  void answer(std::string_view label, std::uint64_t id, bool ok, const Json& value);
  void deliver(std::string_view label, std::string script);
  void notify_listeners(std::string_view event, const Json& payload);
  class Reply;
  class PageEvents;

  platform::Shell& shell_;
  FrontEnd front_end_;
  cli::CliArgs args_;
  std::function<void(std::function<void()>)> spawn_;
  Slot<LastShow> last_show_;
  main_window_size::KeptSize window_size_;
  ipc::Dispatcher dispatcher_;
  std::unique_ptr<ipc::EventSink> events_;
  std::map<std::string, Facility, std::less<>> facilities_;
  std::atomic<bool> live_logs_{false};
  std::mutex listeners_mutex_;
  std::multimap<std::string, std::function<void(const Json&)>, std::less<>> listeners_;
  // The pages' synchronous commands run here, one at a time in arrival order, off the main thread.
  Channel<std::function<void()>> calls_;
  std::thread worker_;
};

// Refusal texts for calls and events a window is not granted.
std::string not_allowed_command_text(std::string_view command, std::string_view label);
std::string not_allowed_event_text(std::string_view event, std::string_view label);

}  // namespace vorsaline::app

#include "src/app/desktop.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "platform/linux/linux_platform.h"
#include "platform/single_instance.h"
#include "src/app/core_init.h"
#include "src/app/front_end.h"
#include "src/app/log_setup.h"
#include "src/app/log_target.h"
#include "src/app/main_window.h"
#include "src/app/native_menus.h"
#include "src/app/recordings.h"
#include "src/app/run_events.h"
#include "src/app/setup.h"
#include "src/app/shell_app.h"
#include "src/app/shell_facilities.h"
#include "src/app_info.h"
#include "src/base/file_util.h"
#include "src/base/logging.h"
#include "src/cli_requests.h"
#include "src/managers/audio.h"
#include "src/managers/history.h"
#include "src/settings/portable.h"
#include "src/settings/settings_store.h"
#include "src/signal_handle.h"

namespace vorsaline::app {
namespace {

// This start's own argument list as the kernel keeps it, for a running instance.
platform::InstanceRequest own_request() {
  platform::InstanceRequest request;
  if (auto text = read_file("/proc/self/cmdline", 1 << 20)) {
    std::size_t start = 0;
    bool first = true;
    for (std::size_t i = 0; i < text->size(); ++i) {
      if ((*text)[i] != '\0') continue;
      if (!first) request.args.push_back(text->substr(start, i - start));
      first = false;
      start = i + 1;
    }
  }
  std::error_code ec;
  request.cwd = std::filesystem::current_path(ec).string();
  return request;
}

// Second-start requests that arrive while the program is still starting wait here.
class RequestInbox {
 public:
  // A request that arrives while the program starts is taken and runs once it has started.
  Status deliver(platform::InstanceRequest request) {
    std::unique_lock lock(mutex_);
    if (!target_) {
      pending_.push_back(std::move(request));
      return {};
    }
    auto* target = target_;
    lock.unlock();
    return target->spawn_request_thread(std::move(request.args), std::move(request.cwd));
  }
  void open(cli_requests::RequestThread* target) {
    std::vector<platform::InstanceRequest> pending;
    {
      std::lock_guard lock(mutex_);
      target_ = target;
      pending.swap(pending_);
    }
    for (auto& r : pending) (void)target->spawn_request_thread(std::move(r.args), std::move(r.cwd));
  }

 private:
  std::mutex mutex_;
  cli_requests::RequestThread* target_ = nullptr;
  std::vector<platform::InstanceRequest> pending_;
};

}  // namespace

int run_desktop(const cli::CliArgs& args, const FrontEnd& front_end, std::shared_ptr<LogOutputLevels> log_levels) {
  // Nothing below the single-instance check runs in a second start: it hands its arguments to the
  // running instance and ends.
  auto inbox = std::make_shared<RequestInbox>();
  std::unique_ptr<platform::SingleInstance> instance;
  const auto request = own_request();
  const auto action = cli_requests::requested_action(request.args);
  if (auto dir = platform::instance_dir("vorsaline"); !dir) {
    log::warn(kTarget, "Single instance is not available: {}", dir.error());
  } else if (auto claim = platform::acquire_single_instance(
                 *dir, request, [inbox](platform::InstanceRequest r) { return inbox->deliver(std::move(r)); });
             !claim) {
    log::warn(kTarget, "Single instance is not available: {}", claim.error());
  } else if (claim->forwarded) {
    if (!claim->refused) return 0;
    std::fprintf(stderr, "error: the running Vorsaline could not carry out %s: %s\n",
                 action ? std::string(*action).c_str() : "the request", claim->refused->c_str());
    return 1;
  } else {
    instance = std::move(claim->listener);
  }
  // A request for a running instance that finds none starts nothing: it was meant for that instance.
  if (action) {
    std::fprintf(stderr, "error: Vorsaline is not running, so %s reached nothing; start it first\n",
                 std::string(*action).c_str());
    return 1;
  }

  // The handlers reach the application through this pointer, set before the event loop runs.
  App* app_ptr = nullptr;
  // Like the shell and the application below, what core initialisation leaves lives until the
  // process ends: the request and signal threads use it.
  auto* core = new CoreServices;
  core->context = new AppContext(platform::linux_platform_services("Vorsaline"), system_clock(), std::move(log_levels));
  // The settings are opened with the desktop's key ring before anything reads them.
  settings::open_process_settings(core->context->platform().open_secret_store());
  platform::ShellConfig config;
  config.program_name = "vorsaline";
  config.app_scheme = front_end.app_scheme;
  if (auto portable_dir = portable::portable_data_dir()) config.webview_data_dir = (*portable_dir / "webview").string();
  config.serve = front_end.serve;
  config.recordings_scheme = front_end.recordings_scheme;
  config.serve_recording = [&app_ptr](std::string_view path, std::optional<std::string_view> range) {
    auto history = app_ptr ? app_ptr->state().get<HistoryManager>("historyManager") : nullptr;
    if (!history) return serve_recording({}, "", std::nullopt);
    return serve_recording(history->recordings_dir(), path, range);
  };
  config.on_message = [&app_ptr](std::string_view label, std::string message) {
    if (app_ptr) app_ptr->handle_page_message(label, message);
  };
  config.on_window_event = [&app_ptr](std::string_view label, const platform::WindowEvent& event) {
    if (app_ptr) handle_window_event(*app_ptr, label, event);
  };
  config.on_exit_requested = [core](int) { handle_exit_requested(core->exit); };
  config.on_exit = [core](int) { handle_exit(core->exit); };
  config.on_menu_click = [&app_ptr](std::string_view id) {
    if (app_ptr) handle_native_menu_click(*app_ptr, id);
  };
  config.about_name = std::string(app_name());
  config.about_version = std::string(app_version());

  auto shell = core->context->platform().open_shell(std::move(config));
  if (!shell) {
    log::error(kTarget, "Failed to start the desktop shell: {}", shell.error());
    std::fprintf(stderr, "error: failed to start the desktop shell: %s\n", shell.error().c_str());
    return 1;
  }
  // The shell and the application live until the process ends; threads hold on to them.
  platform::Shell* desktop = shell->release();
  auto* app = new App(*desktop, front_end, args, core->context->spawner());
  app_ptr = app;
  register_shell_facilities(*app);

  log::add_sink(make_live_log_sink(*app, core->context->log_levels()));

  if (auto st = setup_app(*app, *core); !st) {
    log::error(kTarget, "{}", st.error());
    std::fprintf(stderr, "error: %s\n", st.error().c_str());
    return 1;
  }

  cli_requests::Actions actions;
  actions.toggle = [app](std::string_view binding, std::string_view source) {
    signal_handle::send_toggle(app->state(), binding, source);
  };
  actions.cancel_current_operation = [core] {
    if (!core->recording_manager) return;
    if (auto manager = core->recording_manager(); manager) (*manager)->cancel_recording();
  };
  actions.show_main_window = [app] { show_main_window(*app); };
  actions.recreate_tray_on_relaunch = [app] { recreate_tray_on_relaunch(*app); };
  actions.toggle_ready = [app]() -> Status {
    auto coordinator = app->state().get<signal_handle::ToggleSender>(signal_handle::coordinator_state);
    if (!coordinator || !*coordinator) return fail("TranscriptionCoordinator not initialized");
    return {};
  };
  auto* requests = new cli_requests::RequestThread(std::move(actions));
  inbox->open(requests);

  int code = app->shell().run();
  instance.reset();
  return code;
}

}  // namespace vorsaline::app

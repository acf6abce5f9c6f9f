/*
 * Raises the settings window in two stages. show_main_window notes time and caller on the calling
 * thread, then posts show_main_window_now to the main thread, where the shell is used. A missing
 * window ends the attempt with an error naming the labels that do exist.
 */
#include "src/app/main_window.h"

#include "src/app/log_target.h"
#include "src/base/logging.h"

namespace vorsaline::app {
namespace {

// Two labels give ["main", "other"], and an empty list gives [].
std::string debug_list(const std::vector<std::string>& labels) {
  std::string out = "[";
  for (std::size_t i = 0; i < labels.size(); ++i) out += (i ? ", \"" : "\"") + labels[i] + "\"";
  return out + "]";
}

}  // namespace

void show_main_window_now(platform::Shell& shell) {
  if (!shell.has_window(main_window_label)) {
    log::error(kTarget, "Main window not found. Webview labels: {}", debug_list(shell.window_labels()));
    return;
  }
  if (auto st = shell.unminimize(main_window_label); !st)
    log::error(kTarget, "Failed to unminimize webview window: {}", st.error());
  if (auto st = shell.show(main_window_label); !st) log::error(kTarget, "Failed to show webview window: {}", st.error());
  if (auto st = shell.focus(main_window_label); !st)
    log::error(kTarget, "Failed to focus webview window: {}", st.error());
}

void show_main_window(App& app, std::source_location caller) {
  app.last_show().set(LastShow{std::chrono::steady_clock::now(), caller});
  platform::Shell& shell = app.shell();
  // The job holds the shell by reference, so the shell must outlive it.
  if (auto st = app.post_to_main_thread([&shell] { show_main_window_now(shell); }); !st)
    log::error(kTarget, "Failed to show webview window: {}", st.error());
}

}  // namespace vorsaline::app

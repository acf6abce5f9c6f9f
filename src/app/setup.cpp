/*
 * Opens the program in an order where each step leans on the ones before it. The window is created
 * hidden, so its size and theme are settled before anyone sees it. A failure to create the window
 * or to initialise the core ends setup at once with that error, while a secure-input monitor that
 * does not start is only logged. Whether to show the window is decided last, since that also
 * depends on the tray.
 */
#include "src/app/setup.h"

#include "src/app/core_commands.h"
#include "src/app/log_setup.h"
#include "src/app/log_target.h"
#include "src/app/main_window.h"
#include "src/app/native_menus.h"
#include "src/base/file_util.h"
#include "src/base/logging.h"
#include "src/main_window_size.h"
#include "src/settings/portable.h"
#include "src/settings/settings_store.h"
#include "src/shortcut/setters.h"

namespace vorsaline::app {
namespace {

std::optional<main_window_size::WindowSize> read_kept_size() {
  auto dir = portable::app_data_dir();
  if (!dir) return std::nullopt;
  // The read is bounded at 64 KiB. A missing folder or an unreadable file gives none, and the
  // opening size is then worked out without a kept one.
  auto text = read_file(*dir / main_window_size::file_name, 64 * 1024);
  if (!text) return std::nullopt;
  return main_window_size::parse_kept_size(*text);
}

}  // namespace

platform::WindowOptions main_window_options(const App& app, const main_window_size::WindowSize& size) {
  platform::WindowOptions o;
  o.label = std::string(main_window_label);
  o.title = "Vorsaline";
  o.page = app.front_end().page_of(main_window_label).value_or("/index.html");
  o.width = size.width;
  o.height = size.height;
  o.min_size = {{main_window_size::min_width, main_window_size::min_height}};
  o.resizable = true;
  o.visible = false;
  o.accepts_file_drops = true;
  return o;
}

bool shows_main_window_at_start(const cli::CliArgs& args, const settings::AppSettings& settings) {
  bool hidden = args.start_hidden || settings.start_hidden;
  // Hidden only if all three hold: with start_hidden set and the tray icon wanted, adding the
  // no-tray flag makes this true again.
  return !(settings.show_tray_icon && !args.no_tray && hidden);
}

Status setup_app(App& app, CoreServices& core) {
  std::optional<main_window_size::WindowSize> screen;
  if (auto s = app.shell().primary_screen()) screen = main_window_size::WindowSize{s->width, s->height};
  auto opening = main_window_size::opening_size(read_kept_size(), screen);
  // Set before the window exists, so the kept size already holds the opening size when the
  // window's first resize events come.
  app.window_size().set(opening.size);
  log::info(kTarget, "{}", main_window_size::opening_log_line(opening, screen));
  if (auto st = app.shell().create_window(main_window_options(app, opening.size)); !st) return st;

  auto settings = settings::get_settings();
  shortcut::apply_window_theme(app.shell(), settings.theme);
  apply_log_settings(*core.context->log_levels(), settings, app.args().debug);

  start_app_menu(app);
  if (auto st = initialize_core(app, core); !st) return st;
  if (auto st = start_secure_input_monitor(app.dispatcher()); !st)
    log::error(kTarget, "The secure-input monitor could not start: {}", st.error());
  core.context->core_state().overlay.set_enabled(settings.overlay_style != settings::OverlayStyle::none);

  // Without a host to show the tray icon, a hidden start would leave nothing to reach the program.
  if (shows_main_window_at_start(app.args(), settings) || !core.tray_shown) show_main_window(app);
  return {};
}

}  // namespace vorsaline::app

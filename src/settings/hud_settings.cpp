#include "src/settings/hud_settings.h"

#include <unistd.h>

namespace vorsaline::hud_settings {

void open_settings_from_hud(platform::FrontmostApp& frontmost, Shell& shell, Slot<RememberedFrontApp>& remembered) {
  // Before the window shows: then this program is the one in front.
  if (auto front = frontmost.frontmost_process(); front && front->pid != ::getpid())
    remembered.set(RememberedFrontApp{front->bundle_id, std::chrono::steady_clock::now(), front->pid});
  shell.show_main_window();
  (void)shell.emit("menu-navigate", "general");
  (void)shell.emit("settings-anchor", "this-dictation");
}

}  // namespace vorsaline::hud_settings

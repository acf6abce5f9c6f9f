#include "src/settings/hud_settings.h"

#include <unistd.h>

#include <mutex>

namespace vorsaline::hud_settings {
namespace {

std::mutex slot_mutex;
std::optional<RememberedFrontApp> slot;

}  // namespace

void open_settings_from_hud(platform::FrontmostApp& frontmost, Shell& shell) {
  // Before the window shows: then this program is the one in front.
  if (auto front = frontmost.frontmost_process(); front && front->pid != ::getpid()) {
    RememberedFrontApp app{front->bundle_id, std::chrono::steady_clock::now(), front->pid};
    std::lock_guard lock(slot_mutex);
    slot = std::move(app);
  }
  shell.show_main_window();
  (void)shell.emit("menu-navigate", "general");
  (void)shell.emit("settings-anchor", "this-dictation");
}

std::optional<RememberedFrontApp> remembered_front_app() {
  std::lock_guard lock(slot_mutex);
  return slot;
}

void forget_front_app() {
  std::lock_guard lock(slot_mutex);
  slot.reset();
}

}  // namespace vorsaline::hud_settings

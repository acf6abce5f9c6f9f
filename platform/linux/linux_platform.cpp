/*
 * Fills one PlatformServices record with the desktop implementations, or with thread priorities
 * alone for a headless run. Members such as the audio host and clipboard are stored as functions,
 * so their failures surface when they are called; others, such as the displays and pointer, are
 * built while the record is filled.
 */
#include "platform/linux/linux_platform.h"

namespace vorsaline::platform {
namespace {

// Without an X server no application is in front, no button is held and none can be brought back.
class NoFrontmostApp final : public FrontmostApp {
 public:
  std::optional<FrontmostProcess> frontmost_process() override { return std::nullopt; }
  std::uint32_t pressed_mouse_buttons() override { return 0; }
  bool activate(pid_t) override { return false; }
};

}  // namespace

PlatformServices linux_platform_services(std::string application_name) {
  PlatformServices services;
  // The closure owns the name, so it can be called again later, and each successful call makes a
  // separate connection.
  services.open_audio_host = [name = std::move(application_name)]() -> Result<std::unique_ptr<AudioHost>> {
    auto host = PulseAudioHost::connect(name);
    if (!host) return fail(host.error());
    return std::unique_ptr<AudioHost>(std::move(*host));
  };
  services.open_clipboard = open_x11_clipboard;
  services.open_key_output = open_x11_key_output;
  services.open_keyboard_layout = open_x11_keyboard_layout;
  services.open_global_hotkeys = make_x11_global_hotkeys;
  services.key_listener = x11_listener_factory();
  services.open_secret_store = make_secret_service_store;
  services.open_shell = make_gtk_shell;
  services.frontmost_app = make_x11_frontmost_app();
  // The factory answers null without an X server; the substitute keeps this member non-null, so
  // its users can call it unchecked.
  if (!services.frontmost_app) services.frontmost_app = std::make_shared<NoFrontmostApp>();
  services.running_apps = make_x11_running_apps();
  services.accessibility = make_atspi_accessibility();
  services.keyboard_grab = make_x11_keyboard_grab();
  services.displays = make_gdk_displays();
  services.pointer = make_x11_pointer();
  services.screen_edges_only = wayland_session();
  services.thread_priority = &linux_thread_priority();
  return services;
}

PlatformServices linux_headless_services() {
  PlatformServices services;
  services.thread_priority = &linux_thread_priority();
  return services;
}

}  // namespace vorsaline::platform

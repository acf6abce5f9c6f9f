#pragma once
// The Linux implementations of the platform interfaces: X11, XInput2 and XTest, AT-SPI, PulseAudio,
// the Secret Service, GTK and WebKitGTK, nice values. Only the composition of the program and the
// tests of these implementations include this.
#include "keys/listener.h"
#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/frontmost_app.h"
#include "platform/global_hotkeys.h"
#include "platform/key_output.h"
#include "platform/keyboard_grab.h"
#include "platform/keyboard_layout.h"
#include "platform/linux/pulse_audio_host.h"
#include "platform/placement.h"
#include "platform/running_apps.h"
#include "platform/secrets.h"
#include "platform/services.h"
#include "platform/shell.h"
#include "platform/thread_priority.h"

namespace vorsaline::platform {

// AT-SPI through the accessibility bus of the session; answers unreachable when there is none.
std::unique_ptr<Accessibility> make_atspi_accessibility();

// The X11 implementation: its own connection, window and event thread.
Result<std::unique_ptr<Clipboard>> open_x11_clipboard();

// Reads the X server named by DISPLAY; absent when there is no X server.
std::unique_ptr<FrontmostApp> make_x11_frontmost_app();

// The client list of the X server named by DISPLAY (empty without one) and GIO's desktop entries.
std::shared_ptr<RunningApps> make_x11_running_apps();

// On the X server named by DISPLAY, with its own connection and thread; fails without a server.
Result<std::unique_ptr<GlobalHotkeys>> make_x11_global_hotkeys();

// The X11 implementation on XTest and XKB; an error when no display can be opened.
Result<std::unique_ptr<KeyOutput>> open_x11_key_output();

// Asks the X server named by DISPLAY; absent when there is no X server.
std::unique_ptr<KeyboardGrab> make_x11_keyboard_grab();

// The XKB groups of the X server named by DISPLAY; an error when there is no X server.
Result<std::unique_ptr<KeyboardLayout>> open_x11_keyboard_layout();

// GDK's monitors; an empty list until the shell has opened the display. Main thread.
std::unique_ptr<Displays> make_gdk_displays();

// The pointer on the X server named by DISPLAY; absent without one, and in a Wayland session, where
// other applications' positions cannot be known.
std::unique_ptr<Pointer> make_x11_pointer();
// The session is a Wayland one (XWayland included).
bool wayland_session();

// The Secret Service on the session bus, or absent when none answers. Its calls never show an
// unlock prompt: a locked keyring answers as an error.
std::unique_ptr<SecretStore> make_secret_service_store();

// GTK 3 and WebKitGTK 4.1. Initialises GTK on the calling thread, which becomes the main thread;
// an error when there is no display.
Result<std::unique_ptr<Shell>> make_gtk_shell(ShellConfig config);

// The nice values of the calling thread.
ThreadPriority& linux_thread_priority();

// On the X server named by DISPLAY: XInput2 raw key and button events on the root window, one
// connection and thread per listener; a listener started with a blocking set grabs the chords in
// it, so that the focused application does not get them (chords a grab cannot express still
// match, unblocked). Fails with the event-tap-creation-failed error when there is no X server or
// it lacks XInput2.
keffa_keys::ListenerFactory x11_listener_factory();


// Every facility above in one record, as the desktop program, the headless run and the invoke tool
// use them; the sound server is reached as the named application.
PlatformServices linux_platform_services(std::string application_name);
// What the headless run uses of the desktop: thread priorities only (no window, sound, keys or
// key ring is opened).
PlatformServices linux_headless_services();

}  // namespace vorsaline::platform

#pragma once
// The desktop facilities the program runs on, in one record. The composition makes it once: from
// the Linux implementations for the desktop program, the headless run and the invoke tool, from
// fakes in tests. What a desktop may lack (a sound server that is not up yet, an X server, a key
// ring) is opened on demand and may answer an error; the rest is made up front and may be absent.
#include <functional>
#include <memory>

#include "keys/listener.h"
#include "platform/accessibility.h"
#include "platform/audio_host.h"
#include "platform/clipboard.h"
#include "platform/frontmost_app.h"
#include "platform/global_hotkeys.h"
#include "platform/key_output.h"
#include "platform/keyboard_grab.h"
#include "platform/keyboard_layout.h"
#include "platform/placement.h"
#include "platform/running_apps.h"
#include "platform/secrets.h"
#include "platform/shell.h"
#include "platform/thread_priority.h"

namespace vorsaline::platform {

struct PlatformServices {
  // Opened on demand, each call a new connection.
  std::function<Result<std::unique_ptr<AudioHost>>()> open_audio_host;
  std::function<Result<std::unique_ptr<Clipboard>>()> open_clipboard;
  std::function<Result<std::unique_ptr<KeyOutput>>()> open_key_output;
  std::function<Result<std::unique_ptr<KeyboardLayout>>()> open_keyboard_layout;
  std::function<Result<std::unique_ptr<GlobalHotkeys>>()> open_global_hotkeys;
  keffa_keys::ListenerFactory key_listener;
  // Absent: the credential store is a file (no key ring answers).
  std::function<std::unique_ptr<SecretStore>()> open_secret_store;
  std::function<Result<std::unique_ptr<Shell>>(ShellConfig)> open_shell;
  // Made up front; none where the desktop has none (no X server, no accessibility bus).
  std::shared_ptr<FrontmostApp> frontmost_app;
  std::shared_ptr<RunningApps> running_apps;
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<KeyboardGrab> keyboard_grab;
  std::shared_ptr<Displays> displays;
  std::shared_ptr<Pointer> pointer;
  // Where other applications' positions cannot be known (Wayland): the overlay keeps to the edges.
  bool screen_edges_only = false;
  ThreadPriority* thread_priority = nullptr;
};

}  // namespace vorsaline::platform

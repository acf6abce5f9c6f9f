#pragma once
// What the overlay works with: the shell and its windows (used on the main thread only), the
// events to the pages, the scheduler that runs its timers and watchers, the settings, and what
// it reads of the desktop.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/accessibility.h"
#include "platform/shell.h"
#include "src/base/scheduler.h"
#include "src/focused_text.h"
#include "src/ipc/event_sink.h"
#include "src/overlay/placement.h"
#include "src/settings/app_settings.h"

namespace vorsaline::overlay {

struct OverlayHost {
  platform::Shell* shell = nullptr;
  ipc::EventSink* events = nullptr;
  // The hides', notices' and watchers' timers, on the scheduler's clock.
  Scheduler* scheduler = nullptr;
  std::function<settings::AppSettings()> settings;
  PlacementSources placement;
  // The page each panel shows.
  std::function<std::string(std::string_view label)> page_of;
  // The class of the application in front (what stands for its bundle identifier).
  std::function<std::optional<std::string>()> frontmost_class;
  // What a click away landed on; none: no accessibility tree.
  platform::Accessibility* accessibility = nullptr;
  // Whether the focused element takes text: a take into one that does not is only copied.
  std::function<focused_text::PasteTarget()> paste_target;
  // The click-away watcher's look at the focus each pass: the facts and that verdict at once.
  std::function<FocusLook()> focus;
};

}  // namespace vorsaline::overlay

#pragma once
// The tray icon and its menu. The icon follows what dictation does (idle, recording,
// transcribing, the warning while Secure Input blocks the shortcuts); the menu follows the
// activity, the model state, the interface language and the engines. Any thread asks for an
// update; the wanted content is stored under one lock and a single job on the main thread applies
// what differs from what the tray shows.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/native_menu.h"
#include "src/base/result.h"
#include "src/engine_switch.h"
#include "src/tray_i18n/tray_i18n.h"

namespace vorsaline {
class HistoryManager;
namespace managers {
class TranscriptionManager;
}
}  // namespace vorsaline

namespace vorsaline::tray {

enum class TrayActivity : std::uint8_t { idle = 0, recording = 1, transcribing = 2 };

// The fields that decide the menu.
struct MenuInputs {
  std::vector<engine_switch::EngineOption> options;
  std::string language;  // the `app_language` setting as stored
  bool busy = false;
  bool shortcuts_blocked = false;
  bool model_loaded = false;
  // Manual checks stay possible while automatic ones are off; only a locked updater disables it.
  bool update_checks_locked = false;
  bool operator==(const MenuInputs&) const = default;
};

struct TrayContent {
  MenuInputs menu;
  std::string_view icon;  // one of the eight resource paths
};

// "Vorsaline v1.1.0": the menu's first line and the tray's title.
std::string version_line();

// The icon's resource path; the `_dark` files are drawn for a light panel.
std::string_view icon_path(TrayActivity activity, bool shortcuts_blocked, bool light);

// The model submenu's entries.
struct Header {
  std::string text;
  bool operator==(const Header&) const = default;
};
struct CheckItem {
  std::string id;
  std::string text;
  bool checked = false;
  bool operator==(const CheckItem&) const = default;
};
struct Note {
  std::string text;
  bool operator==(const Note&) const = default;
};
struct Separator {
  bool operator==(const Separator&) const = default;
};
struct Action {
  std::string id;
  std::string text;
  bool operator==(const Action&) const = default;
};
using EngineMenuEntry = std::variant<Header, CheckItem, Note, Separator, Action>;

std::vector<EngineMenuEntry> engine_menu_items(const std::vector<engine_switch::EngineOption>& options,
                                               const tray_i18n::TrayStrings& strings);
// The entries as a native menu (the tray's submenu, the overlay's engine pop-up).
platform::Menu engine_menu(const std::vector<EngineMenuEntry>& entries);

// The whole tray menu; without `check_updates` when the environment switches the updater off.
platform::Menu build_tray_menu(const MenuInputs& inputs, const tray_i18n::TrayStrings& strings, bool updater_disabled);

// An icon file checked once: its absolute path and size.
struct TrayImage {
  std::string path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// Reads the PNG header of the file; an error when it is missing or no PNG.
Result<TrayImage> load_icon(const std::string& file);

class Tray {
 public:
  struct Deps {
    // Builds the wanted content for the activity; called outside the tray lock.
    std::function<TrayContent(TrayActivity)> wanted_content;
    std::function<Result<TrayImage>(std::string_view path)> load_icon;
    // Queues a job on the main thread.
    std::function<Status(std::function<void()>)> post;
    // The runtime-state file's activity, written first by set_tray_state.
    std::function<void(TrayActivity)> publish;
    bool updater_disabled = false;
  };
  explicit Tray(Deps deps);

  // Main thread. Until an icon is attached, requests and applies do nothing.
  void attach_icon(std::unique_ptr<platform::TrayIcon> icon);
  bool has_icon() const;

  // Any thread.
  void set_tray_state(TrayActivity activity);
  void refresh_tray();
  // Main thread.
  void apply_tray();
  void set_tray_visibility(bool visible);
  void recreate_tray_on_relaunch();

  TrayActivity activity();

 private:
  void request(std::optional<TrayActivity> activity);
  void dispatch();

  Deps deps_;
  std::unique_ptr<platform::TrayIcon> icon_;
  std::atomic<bool> has_icon_{false};
  std::mutex mutex_;
  std::optional<TrayContent> wanted_;
  std::optional<MenuInputs> applied_menu_;
  std::map<std::string, TrayImage, std::less<>> icon_cache_;
  std::optional<std::string> applied_icon_;
  std::uint64_t request_counter_ = 0;
  std::uint64_t stored_generation_ = 0;
  bool apply_pending_ = false;
  TrayActivity activity_ = TrayActivity::idle;
};

// What the tray's own menu entries do.
struct TrayActions {
  std::function<void(int code)> exit;
  std::function<void()> cancel;
  std::function<void()> show_main_window;
  std::function<void()> emit_check_for_updates;
  std::function<void()> unload_model;
  std::function<void()> copy_last_transcript;
  bool updater_disabled = false;
};
// Acts on the tray's ids; every other id is ignored.
void handle_tray_menu_event(const TrayActions& actions, std::string_view id);

// The unload behind "Unload Model": also while a model is still loading.
void unload_model_via_tray(managers::TranscriptionManager& manager);

// The text of the newest finished transcript (newest time, then highest id): the post-processed
// text when the row has one. None when there is no such row.
Result<std::optional<std::string>> last_transcript_text(const HistoryManager& history);
// Reads the newest transcript and hands a text worth copying, unchanged, to `write_clipboard`
// (which logs its own outcome); every other outcome is logged here.
void copy_last_transcript(const HistoryManager& history,
                          const std::function<void(std::string text)>& write_clipboard);

}  // namespace vorsaline::tray

/*
 * Keeps the tray icon and its menu in step with the program's state. A call to set_tray_state or
 * refresh_tray runs request, which builds the wanted content, stores the newest one under mutex_
 * and posts apply_tray unless a job is already waiting. apply_tray compares that content with the
 * last icon and menu that were applied and sends icon_ only the parts that differ. The free
 * functions turn menu inputs into entries, and handle_tray_menu_event turns the id of a clicked
 * entry back into a call.
 */
#include "src/tray/tray.h"

#include <array>
#include <fstream>

#include <fmt/format.h>

#include "src/app_info.h"
#include "src/base/logging.h"
#include "src/base/text.h"
#include "src/managers/history.h"
#include "src/managers/transcription.h"

namespace vorsaline::tray {
namespace {

constexpr std::string_view kTarget = "keffa_app_lib::tray";
using platform::MenuItem;

// Counts in fractional milliseconds, so short applies don't round to zero: 1,234,567 ns gives
// "1.235ms".
std::string elapsed_text(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.3f}ms", std::chrono::duration<double, std::milli>(d).count());
}

}  // namespace

std::string version_line() { return fmt::format("{} v{}", app_name(), app_version()); }

std::string_view icon_path(TrayActivity activity, bool shortcuts_blocked, bool light) {
  // The warning shows only while idle. During a recording or transcription the activity icon wins,
  // even if the shortcuts are blocked.
  if (activity == TrayActivity::idle && shortcuts_blocked)
    return light ? "resources/tray_idle_warning_dark.png" : "resources/tray_idle_warning.png";
  switch (activity) {
    case TrayActivity::recording: return light ? "resources/tray_recording_dark.png" : "resources/tray_recording.png";
    case TrayActivity::transcribing:
      return light ? "resources/tray_transcribing_dark.png" : "resources/tray_transcribing.png";
    case TrayActivity::idle: break;
  }
  return light ? "resources/tray_idle_dark.png" : "resources/tray_idle.png";
}

std::vector<EngineMenuEntry> engine_menu_items(const std::vector<engine_switch::EngineOption>& options,
                                               const tray_i18n::TrayStrings& strings) {
  std::vector<EngineMenuEntry> entries;
  // Points at the group text inside `options`, and null means no header was written yet. Each row
  // is compared only with the group before it, so rows of one group must be adjacent. Groups
  // local, local, x give a header, two checks, a separator, a header and one check; a group that
  // came back later would get a second header.
  const std::string* group = nullptr;
  for (const auto& row : options) {
    if (!group || *group != row.group) {
      if (group) entries.emplace_back(Separator{});
      entries.emplace_back(Header{row.group == "local" ? strings.on_this_mac : row.group});
      group = &row.group;
    }
    // The row's key travels in the id behind a fixed prefix, so a click can be traced back to its
    // engine.
    entries.emplace_back(CheckItem{"engine_pick:" + row.key,
                                   row.is_default ? tray_i18n::fill_name(strings.default_suffix, row.label) : row.label,
                                   row.is_active});
  }
  // With no options at all, the list is just this separator and the settings action.
  entries.emplace_back(Separator{});
  // Only the first default row gets a note; the break keeps a second one out.
  for (const auto& row : options) {
    if (!row.is_default) continue;
    entries.emplace_back(Note{tray_i18n::fill_name(strings.default_stays, row.label)});
    break;
  }
  entries.emplace_back(Action{"engine_settings", strings.change_default});
  return entries;
}

platform::Menu engine_menu(const std::vector<EngineMenuEntry>& entries) {
  platform::Menu menu;
  for (const auto& entry : entries) {
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          // Headers and notes carry no id, since a disabled row can't be clicked. The last branch
          // takes whatever is left, which is Action today; a new alternative in EngineMenuEntry
          // needs its own branch here.
          if constexpr (std::is_same_v<T, Header> || std::is_same_v<T, Note>) menu.push_back(MenuItem::disabled("", e.text));
          else if constexpr (std::is_same_v<T, CheckItem>) menu.push_back(MenuItem::check(e.id, e.text, e.checked));
          else if constexpr (std::is_same_v<T, Separator>) menu.push_back(MenuItem::separator());
          else menu.push_back(MenuItem::action(e.id, e.text));
        },
        entry);
  }
  return menu;
}

platform::Menu build_tray_menu(const MenuInputs& in, const tray_i18n::TrayStrings& strings, bool updater_disabled) {
  platform::Menu menu;
  // The version and the separator after it must stay the first two items, because the warning
  // below is inserted at index 2.
  menu.push_back(MenuItem::disabled("version", version_line()));
  menu.push_back(MenuItem::separator());
  // While busy, Cancel appears and the model submenu and unload entry are left out, so the engine
  // can't be switched from this menu in the middle of a take.
  if (in.busy) {
    menu.push_back(MenuItem::action("cancel", strings.cancel));
    menu.push_back(MenuItem::separator());
  }
  menu.push_back(MenuItem::action("copy_last_transcript", strings.copy_last_transcript));
  menu.push_back(MenuItem::separator());
  if (!in.busy) {
    // The submenu is titled with the first active engine's label, or with the generic text when
    // none is active.
    std::string title = strings.model;
    for (const auto& row : in.options)
      if (row.is_active) {
        title = row.label;
        break;
      }
    menu.push_back(MenuItem::submenu("model_submenu", title, engine_menu(engine_menu_items(in.options, strings))));
    menu.push_back(MenuItem::action("unload_model", strings.unload_model, in.model_loaded));
    menu.push_back(MenuItem::separator());
  }
  // No chords: a tray menu has no window to receive them.
  menu.push_back(MenuItem::action("settings", strings.settings));
  // A disabled updater removes the entry altogether, while locked checks keep it visible but
  // greyed out.
  if (!updater_disabled) menu.push_back(MenuItem::action("check_updates", strings.check_updates, !in.update_checks_locked));
  menu.push_back(MenuItem::separator());
  menu.push_back(MenuItem::action("quit", strings.quit));
  if (in.shortcuts_blocked) {
    // A language row with an empty warning falls back to the English text, so the entry is not
    // blank.
    std::string warning = strings.secure_input_warning.empty() ? tray_i18n::tray_strings("en").secure_input_warning
                                                               : strings.secure_input_warning;
    // Both inserts go to index 2, so the second pushes the first down. The menu then starts with
    // version, separator, warning, separator, followed by the former third item.
    menu.insert(menu.begin() + 2, MenuItem::separator());
    menu.insert(menu.begin() + 2, MenuItem::action("secure_input_warning", warning));
  }
  return menu;
}

Result<TrayImage> load_icon(const std::string& file) {
  TrayImage image;
  image.path = file;
  std::ifstream in(image.path, std::ios::binary);
  if (!in) return fail("no such file");
  // 24 bytes reach just far enough: signature at 0 to 7, chunk length at 8, chunk type at 12,
  // width at 16 and height at 20.
  std::array<unsigned char, 24> head{};
  in.read(reinterpret_cast<char*>(head.data()), head.size());
  constexpr std::array<unsigned char, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The byte count is tested first, so a file shorter than 24 bytes is rejected before its header
  // is interpreted.
  if (in.gcount() != static_cast<std::streamsize>(head.size()) || !std::equal(signature.begin(), signature.end(), head.begin()) ||
      std::string_view(reinterpret_cast<const char*>(head.data()) + 12, 4) != "IHDR")
    return fail("not a PNG image");
  // PNG stores numbers with the highest byte first: 00 00 01 00 is 256. The casts come before the
  // shifts because a byte would otherwise be promoted to a signed int.
  auto be32 = [&](int at) {
    return std::uint32_t(head[at]) << 24 | std::uint32_t(head[at + 1]) << 16 | std::uint32_t(head[at + 2]) << 8 | head[at + 3];
  };
  image.width = be32(16);
  image.height = be32(20);
  if (image.width == 0 || image.height == 0) return fail("an empty PNG image");
  return image;
}

Tray::Tray(Deps deps) : deps_(std::move(deps)) {}

void Tray::attach_icon(std::unique_ptr<platform::TrayIcon> icon) {
  icon_ = std::move(icon);
  // An atomic copy of "icon_ is set", so request can test it from any thread without touching the
  // pointer, which belongs to the main thread.
  has_icon_ = icon_ != nullptr;
}

bool Tray::has_icon() const { return has_icon_; }

TrayActivity Tray::activity() {
  std::lock_guard lock(mutex_);
  return activity_;
}

void Tray::set_tray_state(TrayActivity activity) {
  // Publishing is optional and does not depend on an attached icon.
  if (deps_.publish) deps_.publish(activity);
  request(activity);
}

// Passing no activity keeps the current one and rebuilds everything else from the present state.
void Tray::refresh_tray() { request(std::nullopt); }

void Tray::request(std::optional<TrayActivity> activity) {
  std::uint64_t generation = 0;
  TrayActivity current;
  {
    std::lock_guard lock(mutex_);
    if (activity) activity_ = *activity;
    // The number is drawn in the same locked section that reads the activity, so a higher number
    // never carries an older activity.
    generation = ++request_counter_;
    current = activity_;
  }
  // The activity is recorded before this exit, so the first request after an icon is attached
  // already knows it.
  if (!has_icon_) return;
  // Runs without the lock: mutex_ is not recursive, so a callback that asked for activity() would
  // otherwise deadlock.
  TrayContent content = deps_.wanted_content(current);

  std::optional<TrayImage> decoded;
  bool cached = false;
  {
    std::lock_guard lock(mutex_);
    cached = icon_cache_.contains(content.icon);
  }
  if (!cached) {
    auto image = deps_.load_icon(content.icon);
    // A failed load does not end the request, so menu changes still get through. Nothing is
    // cached, and the next request for this icon tries again.
    if (image) decoded = std::move(*image);
    else log::error(kTarget, "Failed to load tray icon '{}': {}", content.icon, image.error());
  }

  bool was_pending = false;
  {
    std::lock_guard lock(mutex_);
    // Two threads may have loaded the same icon at once; emplace keeps the entry that came first.
    if (decoded) icon_cache_.emplace(std::string(content.icon), std::move(*decoded));
    // Building content takes a varying time, so requests can arrive here out of order. If request
    // 5 has already stored its content, request 4 sees 4 < 5 and drops its own.
    if (generation < stored_generation_) {
      log::trace(kTarget, "tray sync: request {} superseded by {}", generation, stored_generation_);
      return;
    }
    wanted_ = std::move(content);
    stored_generation_ = generation;
    // Only the request that turns the flag from false to true posts a job. Later ones rely on the
    // queued job, which reads wanted_ when it runs and so picks up the newest content.
    was_pending = std::exchange(apply_pending_, true);
  }
  if (was_pending) {
    log::trace(kTarget, "tray sync: apply already pending");
    return;
  }
  dispatch();
}

void Tray::dispatch() {
  // The job holds a bare `this`, so the Tray must outlive every job it posts. The lock is not held
  // here, so a `post` that ran the job at once would not deadlock.
  auto st = deps_.post([this] { apply_tray(); });
  if (st) return;
  log::error(kTarget, "Failed to dispatch tray update to the main thread: {}", st.error());
  std::lock_guard lock(mutex_);
  // Without this reset, later requests would wait for a job that was never queued, and the tray
  // would stop updating.
  apply_pending_ = false;
}

void Tray::apply_tray() {
  if (!icon_) return;
  const auto start = std::chrono::steady_clock::now();
  TrayContent wanted;
  std::optional<TrayImage> image;
  bool icon_changed = false, menu_changed = false;
  {
    std::lock_guard lock(mutex_);
    // Cleared in the same locked section that reads wanted_. A request that stores newer content
    // after this posts a new job; clearing the flag at the end would lose that update.
    apply_pending_ = false;
    if (!wanted_) return;
    wanted = *wanted_;
    // Compares with what was last applied successfully, so a part that failed still counts as
    // changed on the next apply.
    icon_changed = !applied_icon_ || *applied_icon_ != wanted.icon;
    menu_changed = !applied_menu_ || !(*applied_menu_ == wanted.menu);
    if (!icon_changed && !menu_changed) {
      log::trace(kTarget, "tray apply: nothing changed");
      return;
    }
    // Copied out so that the native calls below run without the lock.
    if (auto it = icon_cache_.find(wanted.icon); it != icon_cache_.end()) image = it->second;
  }

  bool icon_applied = false, menu_applied = false;
  if (icon_changed) {
    if (!image) {
      log::error(kTarget, "Tray icon '{}' is not loaded", wanted.icon);
    } else if (auto st = icon_->set_icon(image->path); !st) {
      log::error(kTarget, "Failed to update tray icon '{}': {}", wanted.icon, st.error());
    } else {
      icon_applied = true;
    }
  }
  if (menu_changed) {
    auto strings = tray_i18n::tray_strings(wanted.menu.language);
    auto menu = build_tray_menu(wanted.menu, strings, deps_.updater_disabled);
    if (auto st = icon_->set_menu(menu); !st) {
      log::error(kTarget, "Failed to set tray menu: {}", st.error());
    } else {
      menu_applied = true;
      // A failed title is only logged; the menu still counts as applied.
      if (auto title = icon_->set_title(version_line()); !title)
        log::error(kTarget, "Failed to set tray tooltip: {}", title.error());
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (icon_applied) applied_icon_ = std::string(wanted.icon);
    if (menu_applied) applied_menu_ = wanted.menu;
  }
  log::debug(kTarget, "tray apply: icon={} menu={} busy={} took={}", icon_changed ? wanted.icon : "unchanged",
             menu_changed ? "rebuilt" : "unchanged", wanted.menu.busy, elapsed_text(std::chrono::steady_clock::now() - start));
}

void Tray::set_tray_visibility(bool visible) {
  if (!icon_) return;
  if (auto st = icon_->set_visible(visible); !st) log::error(kTarget, "Failed to set tray visibility: {}", st.error());
  else log::info(kTarget, "Tray visibility set to: {}", visible);
}

void Tray::recreate_tray_on_relaunch() {
  if (!icon_) return;
  log::info(kTarget, "Recreating tray icon on relaunch");
  // Hides and shows the same icon object again, leaving the applied records untouched. A failed
  // hide ends the loop before the show.
  for (bool visible : {false, true}) {
    if (auto st = icon_->set_visible(visible); !st) {
      log::error(kTarget, "Failed to recreate tray icon: {}", st.error());
      return;
    }
  }
}

void handle_tray_menu_event(const TrayActions& a, std::string_view id) {
  // Actions may be left unset; an empty std::function would throw when called.
  auto call = [](const std::function<void()>& f) {
    if (f) f();
  };
  if (id == "quit") {
    if (a.exit) a.exit(0);
  } else if (id == "cancel") {
    call(a.cancel);
  } else if (id == "settings" || id == "secure_input_warning") {
    call(a.show_main_window);
  } else if (id == "check_updates") {
    // Checked here too, so the id does nothing with the updater disabled even if it arrives
    // without a menu entry.
    if (a.updater_disabled) return;
    call(a.show_main_window);
    call(a.emit_check_for_updates);
  } else if (id == "unload_model") {
    call(a.unload_model);
  } else if (id == "copy_last_transcript") {
    call(a.copy_last_transcript);
  }
}

void unload_model_via_tray(managers::TranscriptionManager& manager) {
  if (!manager.is_model_loaded() && !manager.is_loading()) {
    log::warn("keffa_app_lib", "No model is currently loaded.");
    return;
  }
  if (auto st = manager.unload_model(); !st) {
    log::error("keffa_app_lib", "Failed to unload model: {}", st.error());
    return;
  }
  log::info("keffa_app_lib", "Model unloaded via tray.");
}

Result<std::optional<std::string>> last_transcript_text(const HistoryManager& history) {
  auto entry = history.latest_entry_with_text();
  if (!entry) return fail(entry.error());
  // A missing row is a success without text, kept apart from a failed read so that the caller can
  // log the two differently.
  if (!*entry) return std::optional<std::string>{};
  // A post-processed text that is present but empty still wins over the raw transcription.
  return std::optional<std::string>{(*entry)->post_processed_text.value_or((*entry)->transcription_text)};
}

void copy_last_transcript(const HistoryManager& history, const std::function<void(std::string text)>& write_clipboard) {
  auto text = last_transcript_text(history);
  if (!text) {
    log::error(kTarget, "Failed to fetch last completed transcription entry: {}", text.error());
    return;
  }
  if (!*text) {
    log::warn(kTarget, "No completed transcription history entries available for tray copy.");
    return;
  }
  // The blank test only decides whether to copy; surrounding white space stays in the text.
  // `write_clipboard` is called without a check, so it must be set.
  if (is_unicode_blank(**text)) {
    log::warn(kTarget, "Last completed transcription is empty; skipping tray copy.");
    return;
  }
  write_clipboard(std::move(**text));
}

}  // namespace vorsaline::tray

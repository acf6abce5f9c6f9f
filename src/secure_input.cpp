/*
 * Watches for a focused password field and, once that has lasted kSustainedAfter, registers global
 * shortcuts that shadow the ordinary key bindings. poll, run every second by start_monitor, keeps
 * the on and off state; reconcile_fallback works out from that state, the settings and the running
 * take which shadows should exist and changes only the difference. Monitor, spawned tasks and
 * commands share state_, whose holder, start time and fallback each have a mutex of their own.
 * Changes are announced with a status snapshot. A separate diagnostic counts raw key events for a
 * limited time.
 */
#include "src/secure_input.h"

#include <algorithm>
#include <fstream>
#include <thread>

#include "keys/hotkey.h"
#include "src/audio_toolkit/text/unicode_text.h"
#include "src/base/logging.h"
#include "src/base/runtime.h"
#include "src/base/text.h"
#include "src/ipc/dispatcher.h"
#include "src/settings/settings_store.h"
#include "src/shortcut/bindings.h"
#include "src/shortcut/shell_impl.h"
#include "src/shortcut/shortcut_app.h"

namespace vorsaline::secure_input {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTarget = "keffa_app_lib::secure_input::imp";

// Goes by the key's name alone: lowercased, it has to begin with "mouse".
bool is_mouse_key(keffa_keys::Key key) {
  const std::string name = text::to_lower(keffa_keys::name(key));
  return name.size() > 4 && name.rfind("mouse", 0) == 0;
}

Json string_list(const std::vector<std::string>& ids) {
  Json list = Json::array();
  for (const auto& id : ids) list.push_back(id);
  return list;
}

// A shadow that should be registered. degraded is true when the chord had to be widened and so
// also answers to a modifier key on the side the binding did not name.
struct Wanted {
  settings::ShortcutBinding shadow;
  bool degraded = false;
};

}  // namespace

OrderedJson SecureInputStatus::to_json() const {
  OrderedJson j;
  j["enabled"] = enabled;
  j["sustained"] = sustained;
  // An unknown culprit is written as null and not left out, so the object has the same keys each
  // time.
  j["culprit_pid"] = culprit_pid ? OrderedJson(*culprit_pid) : OrderedJson(nullptr);
  j["culprit_name"] = culprit_name ? OrderedJson(*culprit_name) : OrderedJson(nullptr);
  j["fallback_active"] = fallback_active;
  j["covered_bindings"] = string_list(covered_bindings);
  j["degraded_bindings"] = string_list(degraded_bindings);
  j["uncovered_bindings"] = string_list(uncovered_bindings);
  j["recorder_blocked"] = recorder_blocked;
  return j;
}

OrderedJson KeyboardDiagnosticReport::to_json() const {
  OrderedJson j;
  j["secure_input_enabled"] = secure_input_enabled;
  j["culprit_pid"] = culprit_pid ? OrderedJson(*culprit_pid) : OrderedJson(nullptr);
  j["culprit_name"] = culprit_name ? OrderedJson(*culprit_name) : OrderedJson(nullptr);
  j["key_down"] = key_down;
  j["key_up"] = key_up;
  j["flags_changed"] = flags_changed;
  j["mouse"] = mouse;
  j["duration_ms"] = duration_ms;
  return j;
}

std::optional<std::string> process_name(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  // Linux gives a process's name here as one line, cut to 15 characters. Once the process has
  // ended the file cannot be opened and the result is none.
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!in || !std::getline(in, name)) return std::nullopt;
  name = std::string(trim_unicode_space(name));
  if (name.empty()) return std::nullopt;
  return name;
}

SecureInput::SecureInput(shortcut::ShortcutApp& app, focused_text::Probes& probes, std::function<void()> refresh_tray,
                         Scheduler& scheduler)
    : app_(app), probes_(probes), refresh_tray_(std::move(refresh_tray)), scheduler_(scheduler) {}

SecureInput::~SecureInput() {
  // Zero means that no timer was started, so there is nothing to cancel.
  if (const auto id = monitor_.load()) scheduler_.cancel(id);
}

void SecureInput::poll() {
  // Polled every second, so only what costs the focused application nothing: the role of the
  // focused element. A keyboard grab is asked for where text would leave a field.
  const bool on = probes_.password_field().enabled();
  // exchange stores the new reading and returns the previous one, so the branches below can tell a
  // change from a state that goes on.
  const bool was = state_.enabled.exchange(on);
  if (on) {
    if (!was) {
      auto holder = find_secure_input_holder();
      if (holder) log::info(kTarget, "SecureInput ENABLED (held by pid {} '{}')", holder->pid, holder->name);
      else log::info(kTarget, "SecureInput ENABLED (no visible holder)");
      {
        // The inner block releases this mutex before holder_mutex is taken; the two are not held
        // together.
        std::lock_guard lock(state_.enabled_since_mutex);
        state_.enabled_since = scheduler_.clock().now();
      }
      std::lock_guard lock(state_.holder_mutex);
      state_.holder = std::move(holder);
    }
    // The fallback is already up; without this return it would be reconciled again on every poll.
    if (state_.sustained) return;
    std::optional<Clock::Monotonic> since;
    {
      std::lock_guard lock(state_.enabled_since_mutex);
      since = state_.enabled_since;
    }
    if (!since || scheduler_.clock().now() - *since < kSustainedAfter) return;
    log::warn(kTarget, "SecureInput held for {}s — keyed shortcuts are blocked; activating fallback", kSustainedAfter.count());
    // Has to be set before the call, because reconcile_fallback reads it to decide whether shadows
    // are wanted at all.
    state_.sustained = true;
    reconcile_fallback();
    return;
  }
  // Cleared on each poll that finds no password field. The old value counts below, so that a
  // recorder that was blocked is announced as free even if the field was never seen on.
  const bool blocked = state_.recorder_blocked.exchange(false);
  if (was) {
    log::info(kTarget, "SecureInput DISABLED");
    {
      std::lock_guard lock(state_.enabled_since_mutex);
      state_.enabled_since.reset();
    }
    // Released at the end of this branch, before a status snapshot further down locks the same
    // mutex again.
    std::lock_guard lock(state_.holder_mutex);
    state_.holder.reset();
  }
  // reconcile_fallback refreshes the tray and emits the event itself, so the other branch does
  // both only when it does not run.
  if (state_.sustained.exchange(false)) {
    reconcile_fallback();
  } else if (was || blocked) {
    if (refresh_tray_) refresh_tray_();
    emit_secure_input_changed();
  }
}

void SecureInput::start_monitor() {
  // Further calls do nothing, so there is never a second timer polling the same state.
  std::call_once(monitor_once_, [this] {
    monitor_ = scheduler_.run_every(1s, [this] { poll(); });
    if (monitor_.load() != 0) log::info(kTarget, "secure-input monitor started");
  });
}

std::optional<SecureInputHolder> SecureInput::find_secure_input_holder() {
  auto facts = probes_.password_field();
  if (!facts.password_field || facts.field_pid == 0) return std::nullopt;
  auto name = process_name(facts.field_pid);
  if (!name) return std::nullopt;
  return SecureInputHolder{*name, facts.field_pid};
}

void SecureInput::reconcile_fallback() {
  // Held for the whole pass, since the monitor and spawned tasks can arrive together. Two
  // interleaved passes would split the old shadows between them and overwrite each other's record.
  std::unique_lock reconcile(state_.reconcile_lock);
  SecureInputFallback previous;
  {
    std::lock_guard lock(state_.fallback_mutex);
    // Takes the old record out and leaves an empty one, so a snapshot taken during the pass shows
    // no active fallback.
    previous = std::exchange(state_.fallback, SecureInputFallback{});
  }
  const settings::AppSettings settings = app_.settings().get();
  const bool initialized = app_.shortcuts_initialized();
  // When this is false, wanted stays empty and every earlier shadow counts as removed, so taking
  // the fallback down uses the same path as building it.
  const bool active = state_.sustained && initialized &&
                      settings.keyboard_implementation == settings::KeyboardImplementation::keffa_keys;

  std::vector<Wanted> wanted;
  SecureInputFallback next;
  int immune = 0;
  if (active) {
    for (const auto& [id, binding] : settings.bindings) {
      const std::string chord(trim_unicode_space(binding.current_binding));
      if (id == "cancel") {
        // Cancel is shadowed only while a take runs, and not when its chord has no modifier. A
        // chord that does not parse falls through and is listed as uncovered below.
        if (!state_.take_active) continue;
        auto parsed = keffa_keys::parse_hotkey(chord);
        if (parsed && parsed->modifiers.empty()) continue;
      }
      if (id == "transcribe_with_post_process" && !settings.post_process_enabled) continue;
      if (chord.empty()) {
        log::debug(kTarget, "SecureInput fallback: '{}' has no key set, nothing to shadow", id);
        continue;
      }
      auto parsed = keffa_keys::parse_hotkey(binding.current_binding);
      if (!parsed) {
        log::warn(kTarget, "SecureInput fallback: '{}' has unparseable binding '{}', skipping", id, binding.current_binding);
        next.uncovered.push_back(id);
        continue;
      }
      // A chord of modifiers alone is only counted for the log; it appears in none of the lists
      // the status reports.
      if (!parsed->key) {
        log::debug(kTarget, "SecureInput fallback: '{}' ('{}') is modifier-only — immune, no shadow needed", id, chord);
        ++immune;
        continue;
      }
      if (is_mouse_key(*parsed->key)) {
        log::debug(kTarget, "SecureInput fallback: '{}' ('{}') is mouse-based — immune, no shadow needed", id, chord);
        ++immune;
        continue;
      }
      if (parsed->modifiers.intersects(keffa_keys::Modifiers::FN)) {
        log::warn(kTarget, "SecureInput fallback: '{}' ('{}') cannot be expressed via global shortcuts", id, chord);
        next.uncovered.push_back(id);
        continue;
      }
      keffa_keys::Modifiers widened = parsed->modifiers;
      bool degraded = false;
      for (auto pair : {keffa_keys::Modifiers::CMD, keffa_keys::Modifiers::SHIFT, keffa_keys::Modifiers::CTRL,
                        keffa_keys::Modifiers::OPT}) {
        // Each constant covers both sides of a modifier: intersects asks whether either side is
        // named, contains whether both are. A chord naming only the left Ctrl becomes Ctrl on
        // either side and is degraded; one that already names both stays as it is.
        if (!parsed->modifiers.intersects(pair)) continue;
        if (!parsed->modifiers.contains(pair)) degraded = true;
        widened |= pair;
      }
      Wanted w{binding, degraded};
      w.shadow.id = id;
      w.shadow.current_binding = keffa_keys::Hotkey{widened, parsed->key}.to_string();
      wanted.push_back(std::move(w));
    }
  }

  // Id and chord must both match. A binding whose chord was changed is therefore removed under the
  // old chord and registered under the new one.
  auto is_wanted = [&](const settings::ShortcutBinding& shadow) {
    return std::any_of(wanted.begin(), wanted.end(), [&](const Wanted& w) {
      return w.shadow.id == shadow.id && w.shadow.current_binding == shadow.current_binding;
    });
  };
  std::vector<settings::ShortcutBinding> kept, removed;
  for (auto& shadow : previous.shadows) (is_wanted(shadow) ? kept : removed).push_back(std::move(shadow));
  if (!removed.empty())
    log::info(kTarget, "SecureInput fallback reconciling: removing {} global-shortcut shadow(s), keeping {}", removed.size(),
              kept.size());
  // Removal comes before registration, so a chord that moved from one binding to another is given
  // up before it is asked for again.
  for (const auto& shadow : removed) {
    if (auto done = shortcut::unregister_shell_shortcut(app_, shadow); !done)
      log::warn(kTarget, "SecureInput fallback: failed to unregister '{}': {}", shadow.current_binding, done.error());
  }
  for (auto& w : wanted) {
    const bool still = std::any_of(kept.begin(), kept.end(), [&](const settings::ShortcutBinding& k) {
      return k.id == w.shadow.id && k.current_binding == w.shadow.current_binding;
    });
    // A shadow that stays keeps its registration, so its shortcut has no gap in which it would not
    // respond.
    if (still) {
      log::debug(kTarget, "SecureInput fallback: '{}' still registered via global shortcuts as '{}', left untouched", w.shadow.id,
                 w.shadow.current_binding);
    } else if (auto done = shortcut::register_shell_shortcut(app_, w.shadow); done) {
      log::info(kTarget, "SecureInput fallback: '{}' registered via global shortcuts as '{}'{}", w.shadow.id,
                w.shadow.current_binding, w.degraded ? " (widened to either side)" : "");
    } else {
      log::warn(kTarget, "SecureInput fallback: could not cover '{}' ('{}'): {}", w.shadow.id, w.shadow.current_binding,
                done.error());
      // Not recorded among the shadows, so a later pass does not try to unregister it but attempts
      // to register it again.
      next.uncovered.push_back(w.shadow.id);
      continue;
    }
    (w.degraded ? next.degraded : next.covered).push_back(w.shadow.id);
    // Moves the shadow away, so this has to come after its id was copied into one of the lists.
    next.shadows.push_back(std::move(w.shadow));
  }
  if (active) {
    log::info(kTarget, "SecureInput fallback active: {} covered, {} degraded, {} uncovered, {} immune (user impact: {})",
              next.covered.size(), next.degraded.size(), next.uncovered.size(), immune,
              !next.degraded.empty() || !next.uncovered.empty());
  } else if (state_.sustained && !initialized) {
    log::debug(kTarget, "SecureInput fallback deferred until shortcuts are initialized");
  }
  {
    std::lock_guard lock(state_.fallback_mutex);
    state_.fallback = std::move(next);
  }
  // Released before the tray and the event are served, so that whatever they set off can start
  // another pass without meeting this lock.
  reconcile.unlock();
  if (refresh_tray_) refresh_tray_();
  emit_secure_input_changed();
}

void SecureInput::take_started() {
  // Set before the spawn, so that the pass already sees the take and includes cancel. The pass
  // runs as a task, and the caller does not wait for the registrations.
  state_.take_active = true;
  if (state_.sustained) scheduler_.spawn([this] { reconcile_fallback(); });
}

void SecureInput::reset_after_take() {
  state_.take_active = false;
  if (state_.sustained) scheduler_.spawn([this] { reconcile_fallback(); });
  const settings::AppSettings settings = app_.settings().get();
  auto cancel = settings.bindings.find("cancel");
  if (cancel == settings.bindings.end()) return;
  // The binding is copied into the task because settings is a local that is gone when the task
  // runs.
  scheduler_.spawn([this, binding = cancel->second] { (void)shortcut::unregister_binding(app_, binding); });
}

SecureInputStatus SecureInput::status_snapshot() {
  SecureInputStatus status;
  // Asked afresh, while the culprit comes from the last poll, so the two can differ for a moment.
  status.enabled = probes_.secure_input_enabled();
  {
    std::lock_guard lock(state_.holder_mutex);
    if (state_.holder) {
      status.culprit_name = state_.holder->name;
      status.culprit_pid = state_.holder->pid;
    }
  }
  std::lock_guard lock(state_.fallback_mutex);
  status.sustained = state_.sustained;
  // True only when at least one shadow is registered; sustained alone does not make it so.
  status.fallback_active = !state_.fallback.shadows.empty();
  status.covered_bindings = state_.fallback.covered;
  status.degraded_bindings = state_.fallback.degraded;
  status.uncovered_bindings = state_.fallback.uncovered;
  status.recorder_blocked = state_.recorder_blocked;
  return status;
}

void SecureInput::emit_secure_input_changed() {
  // An exception derived from std::exception ends here, so a failed announcement does not break
  // off the poll or the pass that made it.
  try {
    app_.events().emit("secure-input-changed", Json(status_snapshot().to_json()));
  } catch (const std::exception& e) {
    log::error(kTarget, "Failed to emit secure-input-changed: {}", e.what());
  }
}

std::chrono::seconds diagnostic_duration(std::optional<std::uint32_t> duration_secs) {
  if (!duration_secs) return 10s;
  // Kept between 3 and 30 seconds: 0 becomes 3 and 60 becomes 30.
  return std::chrono::seconds(std::clamp<std::uint32_t>(*duration_secs, 3, 30));
}

Result<KeyboardDiagnosticReport> keyboard_diagnostic_listener(const keffa_keys::ListenerFactory& listeners,
                                                              SecureInput& secure_input, std::chrono::seconds listen,
                                                              const Clock& clock) {
  auto listener = listeners(nullptr);
  if (!listener) return fail(fmt::format("Failed to create keyboard listener: {}", listener.error().message()));
  KeyboardDiagnosticReport report;
  const bool at_start = secure_input.status_snapshot().enabled;
  const Clock::Monotonic start = clock.now();
  const Clock::Monotonic deadline = start + listen;
  while (clock.now() < deadline) {
    auto event = (*listener)->try_recv();
    // Waiting events are taken one after another without a pause; only an empty queue costs 10 ms,
    // by which the loop can overrun its deadline.
    if (!event) {
      clock.sleep_for(10ms);
      continue;
    }
    // The order decides the count: an event without a key is a modifier change, and the mouse test
    // comes before the press test, so a button's press and release both count as mouse.
    if (!event->key) ++report.flags_changed;
    else if (is_mouse_key(*event->key)) ++report.mouse;
    else if (event->is_key_down) ++report.key_down;
    else ++report.key_up;
  }
  // Read at both ends, so a password field that was left or entered while listening still shows in
  // the report.
  report.secure_input_enabled = at_start || secure_input.status_snapshot().enabled;
  if (report.secure_input_enabled) {
    if (auto holder = secure_input.find_secure_input_holder()) {
      report.culprit_name = holder->name;
      report.culprit_pid = holder->pid;
    }
  }
  log::info(kTarget, "keyboard diagnostic: secure_input={} key_down={} key_up={} flags_changed={} mouse={}",
            report.secure_input_enabled, report.key_down, report.key_up, report.flags_changed, report.mouse);
  const auto spent = clock.now() - start;
  // A negative span is reported as 0, since the cast to an unsigned type would turn it into a huge
  // number.
  report.duration_ms = spent.count() < 0 ? 0 : static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count());
  return report;
}

Status register_secure_input_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<SecureInput> secure_input,
                                      keffa_keys::ListenerFactory listeners) {
  using ipc::CommandContext;
  if (auto done = dispatcher.register_body("get_secure_input_status", {}, "SecureInputStatus",
                                           [secure_input](const CommandContext&) -> Result<Json> {
                                             return Json(secure_input->status_snapshot().to_json());
                                           });
      !done)
    return done;
  return dispatcher.register_body(
      "run_keyboard_diagnostic", {"u32 | null"}, "KeyboardDiagnosticReport",
      [secure_input, listeners](const CommandContext& c) -> Result<Json> {
        const auto listen = diagnostic_duration(c.get_optional<std::uint32_t>("duration_secs"));
        // Shared by the task and the waiting command, so it lives as long as either needs it.
        auto answer = std::make_shared<Channel<Result<KeyboardDiagnosticReport>>>();
        // The captured pointer keeps the SecureInput object alive until the task has finished.
        const bool queued = secure_input->scheduler().spawn([secure_input, listeners, listen, answer] {
          try {
            answer->send(keyboard_diagnostic_listener(listeners, *secure_input, listen));
          } catch (const std::exception& e) {
            answer->send(fail(fmt::format("Diagnostic task failed: {}", e.what())));
          }
        });
        if (!queued) return fail("Diagnostic task failed: the task pool is shut down");
        // Blocks the command for the whole listening time. What comes back is checked in two
        // layers: first whether there is an answer at all, then whether it is a report or an error
        // text.
        auto report = answer->receive();
        if (!report) return fail("Diagnostic task failed: the task ended without an answer");
        if (!*report) return fail(report->error());
        return Json((*report)->to_json());
      });
}

}  // namespace vorsaline::secure_input

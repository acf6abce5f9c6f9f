/*
 * Keeps two things in step: the chords registered with one of two keyboard backends, and the
 * settings record that names the backend and holds the chords. A changed chord is taken off,
 * checked, registered and only then stored, and a failure on the way puts the old one back. Bulk
 * operations leave out cancel, which is registered only during takes. Once the backend has
 * settled, a change, a switch or the start calls after_binding_change.
 */
#include "src/shortcut/bindings.h"

#include "src/base/logging.h"
#include "src/base/text.h"
#include "src/settings/records.h"
#include "src/shortcut/keffa_keys.h"
#include "src/shortcut/shell_impl.h"
#include "src/shortcut/validation.h"

namespace vorsaline::shortcut {
namespace {

using settings::KeyboardImplementation;

// The backend is an argument rather than read from the settings, so one operation stays with the
// same backend throughout and a switch can address the old one and the new one in turn.
Status register_with(ShortcutApp& app, KeyboardImplementation implementation, const ShortcutBinding& binding) {
  if (implementation == KeyboardImplementation::keffa_keys) return register_keffa_keys_binding(app, binding);
  return register_shell_shortcut(app, binding);
}

Status unregister_with(ShortcutApp& app, KeyboardImplementation implementation, const ShortcutBinding& binding) {
  if (implementation == KeyboardImplementation::keffa_keys) return unregister_keffa_keys_binding(app, binding);
  return unregister_shell_shortcut(app, binding);
}

KeyboardImplementation active(ShortcutApp& app) { return app.settings().get().keyboard_implementation; }

Json binding_json(const ShortcutBinding& b) {
  return Json{{"id", b.id},
              {"name", b.name},
              {"description", b.description},
              {"default_binding", b.default_binding},
              {"current_binding", b.current_binding}};
}

Json binding_response(bool success, const std::optional<ShortcutBinding>& binding, const std::optional<std::string>& error) {
  Json out;
  out["success"] = success;
  out["binding"] = binding ? binding_json(*binding) : Json(nullptr);
  out["error"] = error ? Json(*error) : Json(nullptr);
  return out;
}

std::optional<ShortcutBinding> default_binding(const std::string& id) {
  for (auto& b : settings::default_bindings()) {
    if (b.id == id) return b;
  }
  return std::nullopt;
}

// A write error concerns API keys that missed the credential store, while the bindings themselves
// were saved, so callers log it and carry on.
void write_or_log(ShortcutApp& app, const settings::AppSettings& changed) {
  if (auto written = app.settings().write(changed); !written) {
    log::warn(kShortcutTarget, "settings written with an error: {}", written.error());
  }
}

}  // namespace

Status validate_shortcut(std::string_view chord, KeyboardImplementation implementation) {
  if (implementation == KeyboardImplementation::keffa_keys) return validate_keffa_keys_shortcut(chord);
  return validate_shell_shortcut(chord);
}

Status register_binding(ShortcutApp& app, const ShortcutBinding& binding) { return register_with(app, active(app), binding); }

Status unregister_binding(ShortcutApp& app, const ShortcutBinding& binding) {
  return unregister_with(app, active(app), binding);
}

// A blank or invalid chord comes back as the command's error text, while an unknown id or a failed
// registration comes back as a BindingResponse with success false. The requested chord is stored
// in none of these cases. Text of only spaces counts as blank; other text is kept untrimmed.
Result<Json> change_binding(ShortcutApp& app, const std::string& id, const std::string& binding) {
  if (trim_unicode_space(binding).empty()) return fail("Binding cannot be empty");
  const settings::AppSettings stored = app.settings().get();
  std::optional<ShortcutBinding> previous;
  if (const auto it = stored.bindings.find(id); it != stored.bindings.end()) {
    previous = it->second;
  } else {
    log::warn(kShortcutTarget, "Binding '{}' not found in settings, creating from defaults", id);
    previous = default_binding(id);
    if (!previous) {
      const std::string text = fmt::format("Binding with id '{}' not found in defaults", id);
      log::warn(kShortcutTarget, "change_binding error: {}", text);
      return binding_response(false, std::nullopt, text);
    }
  }
  ShortcutBinding updated = *previous;
  updated.current_binding = binding;
  // The cancel binding is registered only during takes: it is only stored here.
  if (!(id == "cancel" && stored.bindings.contains("cancel"))) {
    const KeyboardImplementation implementation = stored.keyboard_implementation;
    // The old chord comes off before the new one is checked, so each failure below has to put it
    // back.
    if (auto gone = unregister_with(app, implementation, *previous); !gone) {
      log::error(kShortcutTarget, "change_binding error: {}", fmt::format("Failed to unregister shortcut: {}", gone.error()));
    }
    if (auto valid = validate_shortcut(binding, implementation); !valid) {
      log::warn(kShortcutTarget, "change_binding validation error: {}", valid.error());
      // Nothing has been written yet, so the record still names the backend the chord was just
      // taken from and the restore goes there.
      restore_previous_binding(app, *previous);
      return fail(valid.error());
    }
    if (auto registered = register_with(app, implementation, updated); !registered) {
      const std::string text = fmt::format("Failed to register shortcut: {}", registered.error());
      log::error(kShortcutTarget, "change_binding error: {}", text);
      restore_previous_binding(app, *previous);
      return binding_response(false, std::nullopt, text);
    }
  }
  // Read again because stored was taken before the backend calls and may be out of date by now.
  settings::AppSettings changed = app.settings().get();
  settings::bindings_insert(changed.bindings, id, updated);
  write_or_log(app, changed);
  app.events().emit("bindings-changed", Json{{"id", id}, {"binding", binding}});
  app.after_binding_change();
  return binding_response(true, updated, std::nullopt);
}

// A failed restore is logged and not returned, so the caller still reports its own first error;
// the binding then stays off until something registers it again.
void restore_previous_binding(ShortcutApp& app, const ShortcutBinding& previous) {
  if (auto done = register_binding(app, previous); !done) {
    log::error(kShortcutTarget, "Failed to restore previous binding '{}' ({}): {}", previous.id,
               previous.current_binding, done.error());
  }
}

void suspend_all_shortcuts(ShortcutApp& app) {
  for (const auto& [id, binding] : app.settings().get().bindings) {
    if (id == "cancel") continue;
    if (auto done = unregister_binding(app, binding); !done) {
      log::debug(kShortcutTarget, "suspend_all_shortcuts: could not unregister '{}': {}", id, done.error());
    }
  }
}

// Works from the current record, so a chord changed while shortcuts were suspended comes back in
// its new form.
void resume_all_shortcuts(ShortcutApp& app) {
  const settings::AppSettings stored = app.settings().get();
  for (const auto& [id, binding] : stored.bindings) {
    if (id == "cancel") continue;
    // The same condition stands in the switch below and in initialize_keffa_keys. They have to
    // agree, or this chord would come alive after one of them and not after another.
    if (id == "transcribe_with_post_process" && !stored.post_process_enabled) continue;
    if (auto done = register_binding(app, binding); !done) {
      log::debug(kShortcutTarget, "resume_all_shortcuts: could not register '{}': {}", id, done.error());
    }
  }
}

// Text other than keffa_keys selects global_shortcuts, an unknown word with a warning. The old
// backend lets go of its bindings first, then the choice is written, then the new backend is
// started or filled. reset_bindings lists the ids whose chord the new backend refused.
Result<Json> change_keyboard_implementation_setting(ShortcutApp& app, const std::string& implementation) {
  const settings::AppSettings stored = app.settings().get();
  KeyboardImplementation wanted = KeyboardImplementation::global_shortcuts;
  if (implementation == "keffa_keys") {
    wanted = KeyboardImplementation::keffa_keys;
  } else if (implementation != "global_shortcuts") {
    log::warn(kShortcutTarget, "Invalid keyboard implementation '{}', defaulting to global_shortcuts", implementation);
  }
  const auto answer = [](const Json& reset) { return Json{{"success", true}, {"reset_bindings", reset}}; };
  if (wanted == stored.keyboard_implementation) return answer(Json::array());
  const KeyboardImplementation old = stored.keyboard_implementation;
  log::info(kShortcutTarget, "Switching keyboard implementation from {} to {}", settings::choice_name(old),
            settings::choice_name(wanted));
  for (const auto& [id, binding] : stored.bindings) {
    if (id == "cancel") continue;
    if (auto done = unregister_with(app, old, binding); !done) {
      log::warn(kShortcutTarget, "Failed to unregister shortcut '{}' during switch: {}", id, done.error());
    }
  }
  {
    // Written before anything is registered, because register_binding looks the backend up in the
    // record.
    settings::AppSettings changed = app.settings().get();
    changed.keyboard_implementation = wanted;
    write_or_log(app, changed);
  }
  // Only a backend without state needs starting. When the state exists already, the loop below
  // hands the bindings to its manager thread.
  if (wanted == KeyboardImplementation::keffa_keys && !app.keffa_keys_state()) {
    if (auto started = initialize_keffa_keys(app); !started) {
      log::error(kShortcutTarget, "Failed to initialize KeffaKeys: {}", started.error());
      // Undoes the choice written above and starts the global shortcuts, since the old bindings
      // were already taken off and the user would otherwise be left with none.
      settings::AppSettings reverted = app.settings().get();
      reverted.keyboard_implementation = KeyboardImplementation::global_shortcuts;
      write_or_log(app, reverted);
      initialize_shell_shortcuts(app);
      app.after_binding_change();
      return fail(fmt::format("Failed to initialize KeffaKeys: {}. The keyboard implementation was set back to the "
                              "desktop's global shortcuts.",
                              started.error()));
    }
    // initialize_keffa_keys registers the stored bindings itself, so this path returns before the
    // loop below and has no resets to report.
    app.after_binding_change();
    return answer(Json::array());
  }
  settings::AppSettings loaded = app.settings().get();
  Json reset = Json::array();
  // Walks the built-in list, not the record, so a binding missing from the record is registered
  // from its default.
  for (const auto& fallback : settings::default_bindings()) {
    if (fallback.id == "cancel") continue;
    if (fallback.id == "transcribe_with_post_process" && !loaded.post_process_enabled) continue;
    const auto it = loaded.bindings.find(fallback.id);
    ShortcutBinding binding = it == loaded.bindings.end() ? fallback : it->second;
    // A refused chord is replaced in loaded by the built-in one, its id joins reset, and the
    // replacement is what gets registered below. An accepted chord passes through unchanged.
    if (auto valid = validate_shortcut(binding.current_binding, wanted); !valid) {
      log::info(kShortcutTarget, "Shortcut '{}' ({}) is invalid for {}: {}. Resetting to default.", binding.id,
                binding.current_binding, settings::choice_name(wanted), valid.error());
      binding.current_binding = fallback.current_binding;
      settings::bindings_insert(loaded.bindings, binding.id, binding);
      reset.push_back(binding.id);
    }
    if (auto done = register_with(app, wanted, binding); !done) {
      log::error(kShortcutTarget, "Failed to register shortcut '{}' for {}: {}", binding.id,
                 settings::choice_name(wanted), done.error());
    }
  }
  // One write covers all resets; with none, loaded holds nothing new to save.
  if (!reset.empty()) write_or_log(app, loaded);
  app.events().emit("settings-changed", Json{{"setting", "keyboard_implementation"},
                                             {"value", std::string(settings::choice_name(wanted))},
                                             {"reset_bindings", reset}});
  log::info(kShortcutTarget, "Keyboard implementation switched to {}", settings::choice_name(wanted));
  app.after_binding_change();
  return answer(reset);
}

std::string get_keyboard_implementation(ShortcutApp& app) {
  return active(app) == KeyboardImplementation::keffa_keys ? "keffa_keys" : "global_shortcuts";
}

// When the mark is already set, the call logs that and reports success without touching a backend.
// A failed start of the keffa_keys backend is a success for the caller too, because the global
// shortcuts take over.
Status initialize_shortcuts(ShortcutApp& app) {
  if (!app.mark_shortcuts_initialized()) {
    log::debug(kShortcutTarget, "Shortcuts already initialized");
    return {};
  }
  if (active(app) == KeyboardImplementation::keffa_keys) {
    if (auto started = initialize_keffa_keys(app); !started) {
      log::error(kShortcutTarget, "Failed to initialize keffa-keys shortcuts: {}", started.error());
      log::warn(kShortcutTarget, "Falling back to the global shortcuts, and keeping that choice in the settings");
      // Later binding changes must reach the implementation that runs.
      settings::AppSettings fallen_back = app.settings().get();
      fallen_back.keyboard_implementation = KeyboardImplementation::global_shortcuts;
      write_or_log(app, fallen_back);
      initialize_shell_shortcuts(app);
    }
  } else {
    initialize_shell_shortcuts(app);
  }
  app.after_binding_change();
  log::info(kShortcutTarget, "Shortcuts initialized successfully");
  return {};
}

}  // namespace vorsaline::shortcut

/*
 * Turns stored binding chords into grabs of the desktop's hot-key facility and takes them back.
 * Registering checks the text, parses it into a hotkey, then hands it to the facility that the app
 * starts on first use. Presses and releases come back through a callback that passes the binding's
 * id to the shared event handler. Releasing parses the same text again, so the binding must still
 * carry the chord it was registered with.
 */
#include "src/shortcut/shell_impl.h"

#include "src/base/logging.h"
#include "src/base/text.h"
#include "src/shortcut/validation.h"

namespace vorsaline::shortcut {
namespace {

using keffa_keys::Modifiers;

}  // namespace

Result<keffa_keys::Hotkey> parse_shell_chord(std::string_view chord) {
  auto parsed = keffa_keys::parse_hotkey(chord);
  if (!parsed) return fail(parsed.error().message());
  keffa_keys::Hotkey hotkey = *parsed;
  // The key is optional in a parsed chord, so this test must stay ahead of the dereference in the
  // mouse test.
  if (!hotkey.key) return fail("a global shortcut needs a main key");
  if (hotkey.modifiers.intersects(Modifiers::FN)) return fail("a global shortcut cannot hold the fn key");
  // Relies on the order of the enum: MouseLeft and whatever follows it is refused.
  if (*hotkey.key >= keffa_keys::Key::MouseLeft) return fail("a global shortcut cannot use a mouse button");
  for (Modifiers pair : keffa_keys::kModifierPairs) {
    // One side is enough to set both bits of the pair. Registration, lookup and release then
    // compare equal whichever side the text named.
    if (hotkey.modifiers.intersects(pair)) hotkey.modifiers |= pair;
  }
  return hotkey;
}

Status register_shell_shortcut(ShortcutApp& app, ShortcutBinding binding) {
  // A blank chord means the binding is switched off, which counts as success.
  if (trim_unicode_space(binding.current_binding).empty()) {
    log::debug(kShellImplTarget, "Binding '{}' has no shortcut; skipping registration", binding.id);
    return {};
  }
  const std::string& chord_text = binding.current_binding;
  if (auto valid = validate_shell_shortcut(chord_text); !valid) {
    log::warn(kShellImplTarget, "Shortcut '{}' refused: {}", chord_text, valid.error());
    return valid;
  }
  auto chord = parse_shell_chord(chord_text);
  if (!chord) {
    const std::string text = fmt::format("Failed to parse shortcut '{}': {}", chord_text, chord.error());
    log::error(kShellImplTarget, "{}", text);
    return fail(text);
  }
  // Asked for only after the chord has parsed, so a bad chord never starts the facility.
  auto facility = app.hotkeys();
  if (!facility) {
    const std::string text = fmt::format("Couldn't register shortcut '{}': {}", chord_text, facility.error());
    log::error(kShellImplTarget, "{}", text);
    return fail(text);
  }
  // When two bindings share a chord, the first one registered keeps it and the second gets this
  // error.
  if ((*facility)->is_registered(*chord)) {
    const std::string text = fmt::format("Shortcut '{}' is already in use", chord_text);
    log::warn(kShellImplTarget, "{}", text);
    return fail(text);
  }
  ShortcutApp* owner = &app;
  // The callback outlives this call, so it holds copies of the id and the chord. The app is held
  // by plain pointer; it owns the facility.
  auto registered = (*facility)->register_hotkey(
      *chord, [owner, id = binding.id, expected = *chord](const keffa_keys::Hotkey& got, keffa_keys::HotkeyState state) {
        // Compares with the widened chord, not with the text; an event for another hotkey is
        // dropped.
        if (!(got == expected)) return;
        const std::string text = got.to_string();
        const bool pressed = state == keffa_keys::HotkeyState::Pressed;
        log::debug(kShellImplTarget, "global shortcut: binding={}, shortcut={}, state={}", id, text,
                   pressed ? "Pressed" : "Released");
        handle_shortcut_event(owner->host(), id, text, pressed);
      });
  if (!registered) {
    const std::string text = fmt::format("Couldn't register shortcut '{}': {}", chord_text, registered.error());
    log::error(kShellImplTarget, "{}", text);
    return fail(text);
  }
  return {};
}

Status unregister_shell_shortcut(ShortcutApp& app, ShortcutBinding binding) {
  if (trim_unicode_space(binding.current_binding).empty()) return {};
  const std::string& chord_text = binding.current_binding;
  auto chord = parse_shell_chord(chord_text);
  if (!chord) {
    const std::string text = fmt::format("Failed to parse shortcut '{}' for unregistration: {}", chord_text, chord.error());
    log::error(kShellImplTarget, "{}", text);
    return fail(text);
  }
  auto facility = app.hotkeys();
  // A facility that cannot start and a refused release end in the same status, and so in the same
  // message.
  Status done = facility ? (*facility)->unregister_hotkey(*chord) : Status(fail(facility.error()));
  if (!done) {
    const std::string text = fmt::format("Failed to unregister shortcut '{}': {}", chord_text, done.error());
    log::error(kShellImplTarget, "{}", text);
    return fail(text);
  }
  return {};
}

void initialize_shell_shortcuts(ShortcutApp& app) {
  const settings::AppSettings stored = app.settings().get_logged();
  // Walks the defaults, so a stored binding whose id has no default is not registered here. A
  // stored entry wins even when its chord is blank: that binding stays off instead of falling back
  // to the default chord.
  for (const auto& fallback : settings::default_bindings()) {
    if (fallback.id == "cancel") continue;
    if (fallback.id == "transcribe_with_post_process" && !stored.post_process_enabled) continue;
    const auto it = stored.bindings.find(fallback.id);
    const ShortcutBinding binding = it == stored.bindings.end() ? fallback : it->second;
    // One failure does not stop the loop; the remaining bindings still get their turn.
    if (auto done = register_shell_shortcut(app, binding); !done) {
      log::error(kShellImplTarget, "Failed to register shortcut {} during init: {}", fallback.id, done.error());
    }
  }
}

}  // namespace vorsaline::shortcut

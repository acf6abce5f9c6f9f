#include "keys/key_event.h"

#include "keys/linux_keys.h"

namespace keffa_keys {
namespace {

constexpr Modifiers kLeftBits = Modifiers::CMD_LEFT | Modifiers::SHIFT_LEFT | Modifiers::CTRL_LEFT | Modifiers::OPT_LEFT;

bool pair_state(Modifiers pair, const ModifierState& s) {
  if (pair == Modifiers::CTRL) return s.control;
  if (pair == Modifiers::SHIFT) return s.shift;
  if (pair == Modifiers::CMD) return s.command;
  return s.option;
}

// Single flags in a fixed order, so that missed releases come out in a stable order.
constexpr Modifiers kSingleFlags[] = {
    Modifiers::CMD_LEFT,  Modifiers::SHIFT_LEFT,  Modifiers::CTRL_LEFT,  Modifiers::OPT_LEFT, Modifiers::FN,
    Modifiers::CMD_RIGHT, Modifiers::SHIFT_RIGHT, Modifiers::CTRL_RIGHT, Modifiers::OPT_RIGHT,
};

}  // namespace

Modifiers resync_held(Modifiers held, const ModifierState& state) {
  for (Modifiers pair : kModifierPairs) {
    if (!pair_state(pair, state)) {
      held &= ~pair;
    } else if (!held.intersects(pair)) {
      held |= pair & kLeftBits;
    }
  }
  if (state.fn) {
    if (*state.fn) held |= Modifiers::FN;
    else held &= ~Modifiers::FN;
  }
  return held;
}

Modifiers KeyEventBuilder::reported(const std::optional<bool>& fn) const {
  if (!fn) return held_;
  return *fn ? (held_ | Modifiers::FN) : (held_ & ~Modifiers::FN);
}

std::vector<KeyEvent> KeyEventBuilder::apply_state(const ModifierState& state) {
  const Modifiers before = held_;
  const Modifiers after = resync_held(held_, state);
  std::vector<KeyEvent> out;
  for (Modifiers flag : kSingleFlags) {
    if (!before.contains(flag) || after.contains(flag)) continue;
    held_ &= ~flag;
    out.push_back(KeyEvent{flag, held_, false, std::nullopt});
  }
  held_ = after;
  return out;
}

std::vector<KeyEvent> KeyEventBuilder::resync(const ModifierState& real) { return apply_state(real); }

std::vector<KeyEvent> KeyEventBuilder::build(const RawInput& input) {
  using Kind = RawInput::Kind;
  const bool down = input.kind == Kind::KeyPress || input.kind == Kind::ButtonPress;

  if (input.kind == Kind::ButtonPress || input.kind == Kind::ButtonRelease) {
    std::vector<KeyEvent> out = apply_state(input.state);
    const auto button = linux_button(input.button);
    if (!button) return out;
    const Modifiers mods = reported(input.state.fn);
    // Plain left and right clicks are everyday pointing, not chords: only reported with modifiers.
    if ((*button == Key::MouseLeft || *button == Key::MouseRight) && mods.empty()) return out;
    out.push_back(KeyEvent{std::nullopt, mods, down, *button});
    return out;
  }

  const auto known = linux_key(input.key_name);
  if (!known) return {};

  if (const auto* flag = std::get_if<Modifiers>(&*known)) {
    // A modifier key: the input names its side and its edge, so it changes exactly its own bit.
    // The reported state is not applied here: the desktop reports it from before the change.
    if (down && held_.contains(*flag)) return {};  // auto-repeat of a held modifier changes nothing
    if (down) held_ |= *flag;
    else held_ &= ~*flag;
    const std::optional<bool> fn = (*flag == Modifiers::FN) ? std::optional<bool>(down) : input.state.fn;
    return {KeyEvent{*flag, reported(fn), down, std::nullopt}};
  }

  const Key key = std::get<Key>(*known);
  if (key == Key::CapsLock) {
    // Caps Lock toggles on its press; the release changes nothing.
    if (!down) return {};
    return {KeyEvent{std::nullopt, reported(input.state.fn), input.caps_lock_on, key}};
  }
  std::vector<KeyEvent> out = apply_state(input.state);
  out.push_back(KeyEvent{std::nullopt, reported(input.state.fn), down, key});
  return out;
}

}  // namespace keffa_keys

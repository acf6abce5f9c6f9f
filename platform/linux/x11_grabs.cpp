#include "platform/linux/x11_grabs.h"

#include <mutex>
#include <string_view>

#include "keys/linux_keys.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

namespace vorsaline::platform::x11 {
namespace {

std::mutex trap_mutex;
std::map<Display*, int>& traps() {
  static std::map<Display*, int> map;
  return map;
}

int collect_error(Display* display, XErrorEvent* event) {
  std::lock_guard lock(trap_mutex);
  auto it = traps().find(display);
  if (it != traps().end() && it->second == 0) it->second = event->error_code;
  return 0;
}

}  // namespace

void begin_error_trap(Display* display) {
  {
    std::lock_guard lock(trap_mutex);
    traps()[display] = 0;
  }
  // Installed once for good: only collect_error may decide about a trapped connection.
  static const bool installed = (XSetErrorHandler(collect_error), true);
  (void)installed;
}

int end_error_trap(Display* display) {
  XSync(display, False);
  return end_error_trap_after_replies(display);
}

int end_error_trap_after_replies(Display* display) {
  std::lock_guard lock(trap_mutex);
  const int code = traps()[display];
  traps().erase(display);
  return code;
}

keffa_keys::ModifierState ModifierMasks::state(unsigned x_state) const {
  keffa_keys::ModifierState s;
  s.control = (x_state & control) != 0;
  s.shift = (x_state & shift) != 0;
  s.option = option != 0 && (x_state & option) != 0;
  s.command = command != 0 && (x_state & command) != 0;
  return s;
}

ModifierMasks read_modifier_masks(Display* display) {
  ModifierMasks masks;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return masks;
  // Mod1 to Mod5 only: Shift, Lock and Control are fixed.
  for (int index = Mod1MapIndex; index <= Mod5MapIndex; ++index) {
    const unsigned bit = 1u << index;
    for (int k = 0; k < map->max_keypermod; ++k) {
      const ::KeyCode code = map->modifiermap[index * map->max_keypermod + k];
      if (code == 0) continue;
      const KeySym sym = XkbKeycodeToKeysym(display, code, 0, 0);
      if (sym == XK_Num_Lock) {
        masks.num_lock |= bit;
        continue;
      }
      const char* name = XKeysymToString(sym);
      if (!name) continue;
      const auto key = keffa_keys::linux_key(name);
      if (!key || !std::holds_alternative<keffa_keys::Modifiers>(*key)) continue;
      const auto flag = std::get<keffa_keys::Modifiers>(*key);
      if (keffa_keys::Modifiers::OPT.intersects(flag)) masks.option |= bit;
      if (keffa_keys::Modifiers::CMD.intersects(flag)) masks.command |= bit;
    }
  }
  XFreeModifiermap(map);
  return masks;
}

std::map<keffa_keys::Key, ::KeyCode> read_key_codes(Display* display) {
  std::map<keffa_keys::Key, ::KeyCode> codes;
  int min_code = 0;
  int max_code = 0;
  XDisplayKeycodes(display, &min_code, &max_code);
  for (int code = min_code; code <= max_code; ++code) {
    const KeySym sym = XkbKeycodeToKeysym(display, static_cast<::KeyCode>(code), 0, 0);
    if (sym == NoSymbol) continue;
    const char* name = XKeysymToString(sym);
    if (!name) continue;
    const auto key = keffa_keys::linux_key(name);
    if (key && std::holds_alternative<keffa_keys::Key>(*key)) {
      codes.emplace(std::get<keffa_keys::Key>(*key), static_cast<::KeyCode>(code));
    }
  }
  return codes;
}

std::optional<Grab> grab_for(const ModifierMasks& masks, const std::map<keffa_keys::Key, ::KeyCode>& codes,
                             const keffa_keys::Hotkey& hotkey) {
  using keffa_keys::Modifiers;
  if (!hotkey.key || *hotkey.key >= keffa_keys::Key::MouseLeft) return std::nullopt;
  if (hotkey.modifiers.intersects(Modifiers::FN)) return std::nullopt;
  const auto code = codes.find(*hotkey.key);
  if (code == codes.end()) return std::nullopt;
  Grab grab{code->second, 0};
  const std::pair<Modifiers, unsigned> pairs[] = {{Modifiers::CTRL, masks.control},
                                                  {Modifiers::SHIFT, masks.shift},
                                                  {Modifiers::OPT, masks.option},
                                                  {Modifiers::CMD, masks.command}};
  for (const auto& [pair, bit] : pairs) {
    if (!hotkey.modifiers.intersects(pair)) continue;
    if (bit == 0) return std::nullopt;
    // The lowest bit of the pair's mask: the one its keys set.
    grab.mask |= bit & (~bit + 1);
  }
  return grab;
}

std::vector<unsigned> lock_variants(const ModifierMasks& masks) {
  std::vector<unsigned> variants{0, LockMask};
  if (masks.num_lock != 0) {
    variants.push_back(masks.num_lock);
    variants.push_back(masks.num_lock | LockMask);
  }
  return variants;
}

int grab_key(Display* display, const ModifierMasks& masks, const Grab& grab) {
  const Window root = DefaultRootWindow(display);
  begin_error_trap(display);
  for (unsigned extra : lock_variants(masks)) {
    XGrabKey(display, grab.keycode, grab.mask | extra, root, True, GrabModeAsync, GrabModeAsync);
  }
  const int code = end_error_trap(display);
  if (code != 0) ungrab_key(display, masks, grab);
  return code;
}

void ungrab_key(Display* display, const ModifierMasks& masks, const Grab& grab) {
  const Window root = DefaultRootWindow(display);
  begin_error_trap(display);
  for (unsigned extra : lock_variants(masks)) XUngrabKey(display, grab.keycode, grab.mask | extra, root);
  end_error_trap(display);
}

}  // namespace vorsaline::platform::x11

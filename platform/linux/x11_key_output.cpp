// Synthetic keys on XTest. Key lookups read the XKB map in the group that is active right now, so a
// German or French layout gets the keys that type the letters there. Characters that no key of the
// layout types are put on spare key codes for the moment of typing them.
#include "platform/key_output.h"
#include "platform/linux/linux_platform.h"
// Xlib defines Status as a macro; ours must be seen first and the macro dropped after.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>
#undef Status

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include <fmt/format.h>


namespace vorsaline::platform {
namespace {

// Time the other clients need to see a changed key mapping before keys arrive that rely on it,
// and to handle those keys before the mapping changes again.
constexpr auto kMappingSettle = std::chrono::milliseconds(30);
// Caps how many different characters share one mapping change. With 16 spares, a text with 40
// characters the layout lacks takes three batches (16, 16 and 8), each paying the settle time
// twice.
constexpr std::size_t kMaxSpareKeys = 16;

// Keypad symbols translate to the same digits and operators as the main keys. Left in, a keypad
// key could claim a character whose typing would then hang on Num Lock.
bool is_keypad(KeySym sym) { return sym >= XK_KP_Space && sym <= XK_KP_9; }

// Turns malformed input into U+FFFD instead of failing. E2 82 AC, for example, starts as 0x02,
// becomes 0x82 after the second byte and 0x20AC (the euro sign) after the third.
std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The shifted lead byte gives the length; 0 marks a stray continuation byte or an impossible
    // lead. The size check below catches a sequence cut off by the end of the text.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      // Skips the lead byte alone, so good characters behind it survive: E2 41 42 yields U+FFFD,
      // A, B.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

class X11KeyOutput final : public KeyOutput {
 public:
  explicit X11KeyOutput(Display* d) : d_(d) {}
  ~X11KeyOutput() override { XCloseDisplay(d_); }

  // Searches only the characters typed without Shift, so the code can be combined with Ctrl as it
  // is. The map is read anew on each call, which lets a layout switch take effect at once.
  Result<KeyCode> keycode_for_char(char c) override {
    std::lock_guard lock(mutex_);
    auto layout = read_layout();
    if (!layout) return fail("could not read the keyboard map");
    auto it = layout->level0.find(static_cast<unsigned char>(c));
    if (it == layout->level0.end())
      return fail(fmt::format("could not map Ctrl+{} in the current keyboard layout",
                              static_cast<char>(std::toupper(static_cast<unsigned char>(c)))));
    return it->second;
  }

  KeyCode code_of(NamedKey key) override {
    std::lock_guard lock(mutex_);
    KeySym sym = XK_Return;
    switch (key) {
      case NamedKey::Control: sym = XK_Control_L; break;
      case NamedKey::Shift: sym = XK_Shift_L; break;
      case NamedKey::Super: sym = XK_Super_L; break;
      case NamedKey::Return: sym = XK_Return; break;
      case NamedKey::BackSpace: sym = XK_BackSpace; break;
      case NamedKey::Insert: sym = XK_Insert; break;
    }
    // Gives 0 when no key carries the symbol; fake() refuses that code, so the failure shows up at
    // key_down.
    return XKeysymToKeycode(d_, sym);
  }

  Status key_down(KeyCode code) override {
    std::lock_guard lock(mutex_);
    return fake(code, true);
  }
  Status key_up(KeyCode code) override {
    std::lock_guard lock(mutex_);
    return fake(code, false);
  }

  std::vector<KeyCode> held_modifiers() override {
    std::lock_guard lock(mutex_);
    return held_locked();
  }

  Status type_text(std::string_view utf8) override {
    std::lock_guard lock(mutex_);
    auto layout = read_layout();
    if (!layout) return fail("could not read the keyboard map");

    // Modifiers still held would turn the typed letters into shortcuts, so they go up first and
    // are pressed again at the end.
    std::vector<KeyCode> held = held_locked();
    for (KeyCode k : held)
      if (auto s = fake(k, false); !s) return s;
    XkbStateRec state{};
    XkbGetState(d_, XkbUseCoreKbd, &state);
    KeyCode caps = XKeysymToKeycode(d_, XK_Caps_Lock);
    // Caps Lock would swap the case of letters found by level. It is clicked off for the typing
    // and on again afterwards, also when the typing failed; the first error is the one returned.
    bool caps_on = (state.locked_mods & LockMask) && caps != 0;
    Status result;
    if (caps_on) result = click(caps);
    if (result) result = type_locked(*layout, decode_utf8(utf8));
    if (caps_on) {
      if (auto s = click(caps); result && !s) result = s;
    }
    for (KeyCode k : held)
      if (auto s = fake(k, true); result && !s) result = s;
    XSync(d_, False);
    return result;
  }

 private:
  // Snapshot for one call: level0 holds characters typed plainly, level1 those that need Shift. A
  // code of 0 means the keyboard has no such key.
  struct Layout {
    std::map<char32_t, KeyCode> level0;
    std::map<char32_t, KeyCode> level1;
    std::vector<KeyCode> spare;
    KeyCode shift = 0, ret = 0, tab = 0;
  };

  std::optional<Layout> read_layout() {
    XkbDescPtr xkb = XkbGetMap(d_, XkbAllClientInfoMask, XkbUseCoreKbd);
    if (!xkb) return std::nullopt;
    XkbStateRec state{};
    XkbGetState(d_, XkbUseCoreKbd, &state);
    Layout layout;
    // The counter is an int because a KeyCode has 8 bits and would wrap at 255 without ending the
    // loop.
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
      int groups = XkbKeyNumGroups(xkb, kc);
      if (groups == 0) {
        layout.spare.push_back(static_cast<KeyCode>(kc));
        continue;
      }
      // A key with fewer groups than the active one wraps around: with group 1 active, a one-group
      // key uses 1 % 1 = 0.
      int group = state.group < groups ? state.group : state.group % groups;
      int width = XkbKeyGroupWidth(xkb, kc, group);
      for (int level = 0; level < 2 && level < width; ++level) {
        KeySym sym = XkbKeySymEntry(xkb, kc, level, group);
        if (sym == NoSymbol || is_keypad(sym)) continue;
        char32_t cp = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym));
        // Drops symbols without a character, which translate to 0, and control characters; Return
        // and Tab have fields of their own.
        if (cp < 0x20 || cp == 0x7F) continue;
        auto& map = level == 0 ? layout.level0 : layout.level1;
        // emplace keeps the first entry, so of two keys with the same character the lower key code
        // wins.
        map.emplace(cp, static_cast<KeyCode>(kc));
      }
    }
    XkbFreeKeyboard(xkb, 0, True);
    // A key without symbols that still sits in the modifier map is not spare.
    XModifierKeymap* mods = XGetModifierMapping(d_);
    if (mods) {
      std::erase_if(layout.spare, [&](KeyCode k) {
        return std::find(mods->modifiermap, mods->modifiermap + 8 * mods->max_keypermod, k) !=
               mods->modifiermap + 8 * mods->max_keypermod;
      });
      XFreeModifiermap(mods);
    }
    // Every mapping change makes each client (the window manager too) reload its keyboard map, so
    // the spare keys are one contiguous run, changed with one request per batch.
    std::vector<KeyCode> best, run;
    // Finds the longest run, the earliest on a tie: spares 8, 93, 97, 98, 99 leave 97 to 99.
    for (KeyCode k : layout.spare) {
      if (!run.empty() && k != run.back() + 1) run.clear();
      run.push_back(k);
      if (run.size() > best.size()) best = run;
    }
    if (best.size() > kMaxSpareKeys) best.resize(kMaxSpareKeys);
    layout.spare = std::move(best);
    layout.shift = XKeysymToKeycode(d_, XK_Shift_L);
    layout.ret = XKeysymToKeycode(d_, XK_Return);
    layout.tab = XKeysymToKeycode(d_, XK_Tab);
    return layout;
  }

  // For callers that already hold mutex_, which cannot be locked twice by one thread.
  std::vector<KeyCode> held_locked() {
    char keys[32] = {};
    XQueryKeymap(d_, keys);
    std::vector<KeyCode> held;
    XModifierKeymap* mods = XGetModifierMapping(d_);
    if (!mods) return held;
    for (int i = 0; i < 8 * mods->max_keypermod; ++i) {
      KeyCode k = mods->modifiermap[i];
      // The key state is one bit per key code: code 37 is bit 5 of byte 4. Zeros in the modifier
      // map are unused places.
      if (k == 0 || !(keys[k / 8] & (1 << (k % 8)))) continue;
      // A key may serve several modifiers but must be released and pressed only once.
      if (std::find(held.begin(), held.end(), k) == held.end()) held.push_back(k);
    }
    XFreeModifiermap(mods);
    return held;
  }

  Status fake(KeyCode code, bool down) {
    if (code == 0 || !XTestFakeKeyEvent(d_, code, down ? True : False, CurrentTime))
      return fail(fmt::format("XTest refused the key event for key code {}", code));
    // Sends the event now; otherwise it could wait in Xlib's buffer through a later sleep.
    XFlush(d_);
    return {};
  }

  Status click(KeyCode code) {
    if (auto s = fake(code, true); !s) return s;
    return fake(code, false);
  }

  // Puts these symbols (NoSymbol for none) on the run of spare keys in one request.
  void map_spares(const std::vector<KeyCode>& spare, const std::map<KeyCode, KeySym>& syms) {
    if (spare.empty()) return;
    std::vector<KeySym> table;
    for (KeyCode k : spare) {
      auto it = syms.find(k);
      // Spares without a character in this batch are cleared, so nothing from a larger earlier
      // batch stays behind.
      KeySym sym = it == syms.end() ? NoSymbol : it->second;
      table.push_back(sym);
      // The same symbol on both levels makes the key type its character with or without Shift.
      table.push_back(sym);
    }
    XChangeKeyboardMapping(d_, spare.front(), 2, table.data(), static_cast<int>(spare.size()));
  }

  // One step of typing: a key of the layout (with Shift or not) or a character on a spare key.
  struct Step {
    KeyCode code;
    bool shift;
    char32_t spare_char;  // 0 for a layout key
  };

  // Expects mutex_ held, modifiers up and Caps Lock off. Steps collect in chunk, in text order,
  // until the spare keys run out or the text ends; flush then maps and types them together.
  Status type_locked(const Layout& layout, const std::vector<char32_t>& text) {
    std::vector<Step> chunk;
    std::map<char32_t, KeyCode> assigned;
    bool remapped = false;
    Status result;

    auto flush = [&]() -> Status {
      if (!assigned.empty()) {
        std::map<KeyCode, KeySym> syms;
        for (auto [cp, code] : assigned) syms[code] = xkb_utf32_to_keysym(cp);
        map_spares(layout.spare, syms);
        XSync(d_, False);
        std::this_thread::sleep_for(kMappingSettle);
        remapped = true;
      }
      for (const Step& s : chunk) {
        if (s.shift)
          if (auto r = fake(layout.shift, true); !r) return r;
        auto r = click(s.code);
        // Shift goes up even when the click failed, or it would stay pressed for the user.
        if (s.shift)
          if (auto u = fake(layout.shift, false); r && !u) r = u;
        if (!r) return r;
      }
      XSync(d_, False);
      // Clients look a key up when they handle its event, so remapping too early would show them
      // the next batch's character. Batches of layout keys alone skip both waits.
      if (!assigned.empty()) std::this_thread::sleep_for(kMappingSettle);
      chunk.clear();
      assigned.clear();
      return {};
    };

    for (char32_t cp : text) {
      if (cp == U'\n' || cp == U'\r') {
        chunk.push_back({layout.ret, false, 0});
      } else if (cp == U'\t') {
        chunk.push_back({layout.tab, false, 0});
      } else if (auto it = layout.level0.find(cp); it != layout.level0.end()) {
        chunk.push_back({it->second, false, 0});
      } else if (auto it1 = layout.level1.find(cp); it1 != layout.level1.end()) {
        chunk.push_back({it1->second, true, 0});
      } else if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
        continue;  // control characters are never typed
      } else {
        if (layout.spare.empty()) {
          result = fail("the keyboard map has no spare key for characters the layout lacks");
          break;
        }
        auto found = assigned.find(cp);
        if (found == assigned.end()) {
          // With spares 97 to 99, a fourth new character first flushes the batch and then gets 97
          // again. A repeated character within a batch reuses its key.
          if (assigned.size() == layout.spare.size()) {
            if (result = flush(); !result) break;
          }
          found = assigned.emplace(cp, layout.spare[assigned.size()]).first;
        }
        chunk.push_back({found->second, false, cp});
      }
    }
    if (result) result = flush();
    // Runs after a failure too. Spares left with symbols would count as ordinary keys in the next
    // read_layout and no longer be available.
    if (remapped) {
      map_spares(layout.spare, {});
      XSync(d_, False);
    }
    return result;
  }

  // Owned by this object and used only with mutex_ held, apart from the closing in the destructor.
  Display* d_;
  std::mutex mutex_;
};

}  // namespace

Result<std::unique_ptr<KeyOutput>> open_x11_key_output() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return fail("cannot open the X display");
  int event_base, error_base, major, minor;
  // Checked once here, before an object exists to own the connection, so the failure path closes
  // it by hand.
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(d);
    return fail("the X server has no XTest extension");
  }
  return std::unique_ptr<KeyOutput>(std::make_unique<X11KeyOutput>(d));
}

}  // namespace vorsaline::platform

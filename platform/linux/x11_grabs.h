#pragma once
// What the X key listener and the X hot-key facility share: a per-connection error trap (a
// refused grab arrives asynchronously as BadAccess and must not end the process), the modifier
// masks of this keyboard, and the key code and mask that grab a chord.
#include <map>
#include <optional>
#include <vector>

// Before Xlib: its KeyPress, ButtonPress and Status macros would break these names.
#include "keys/hotkey.h"
#include "keys/key_event.h"
#include "src/base/result.h"

#include <X11/Xlib.h>

namespace vorsaline::platform::x11 {

// Errors of the requests sent on this connection between begin and end are collected instead of
// reaching the default handler (which would end the process); end syncs and answers the first
// error code (0: none). Errors on other connections are dropped.
void begin_error_trap(Display* display);
int end_error_trap(Display* display);
// The same without the sync's round trip, when every request since begin waited for its reply:
// an error comes in before the reply it takes the place of.
int end_error_trap_after_replies(Display* display);

// Which X modifier bits stand for each pair on this keyboard, read from the modifier mapping.
struct ModifierMasks {
  unsigned control = ControlMask;
  unsigned shift = ShiftMask;
  unsigned option = 0;
  unsigned command = 0;
  unsigned num_lock = 0;

  keffa_keys::ModifierState state(unsigned x_state) const;
  // The bits X compares for a grab: everything but Caps Lock and Num Lock.
  unsigned significant() const { return control | shift | option | command; }
};
ModifierMasks read_modifier_masks(Display* display);

// The key code of every main key on this keyboard (by the unshifted symbol of each code).
std::map<keffa_keys::Key, ::KeyCode> read_key_codes(Display* display);

struct Grab {
  ::KeyCode keycode = 0;
  unsigned mask = 0;
  bool operator==(const Grab&) const = default;
};

// The grab of a chord: its key's code and the mask of its pairs (X cannot tell left from right,
// so a side stands for its pair). None for chords a grab cannot express: no main key, fn, mouse
// buttons, a key this keyboard lacks, or a pair without a modifier bit.
std::optional<Grab> grab_for(const ModifierMasks& masks, const std::map<keffa_keys::Key, ::KeyCode>& codes,
                             const keffa_keys::Hotkey& hotkey);

// The mask variants a grab needs so that it also works with Caps Lock or Num Lock on.
std::vector<unsigned> lock_variants(const ModifierMasks& masks);

// Grabs the chord on the root window in every lock variant; on a refusal undoes what it did and
// answers the X error code (BadAccess: another client holds the chord). 0 on success.
int grab_key(Display* display, const ModifierMasks& masks, const Grab& grab);
void ungrab_key(Display* display, const ModifierMasks& masks, const Grab& grab);

}  // namespace vorsaline::platform::x11

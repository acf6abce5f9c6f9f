/*
 * Sends the key chords for pasting, submitting and deleting, and saves and restores the
 * clipboard's contents. The chords share one pattern: a Chord records which modifiers the person
 * holds, lifts those that would disturb it, runs its steps until one fails, and leaves the cleanup
 * and the result to finish(). The functions that take a KeyOutput expect the caller to have
 * obtained it, while send_backspace() takes the lease from KeyInjectorState itself. Clipboard
 * contents pass through PasteboardSnapshot as items made of type and data pairs.
 */
#include "src/clipboard.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "src/input.h"

namespace vorsaline::clipboard {

using platform::KeyCode;
using platform::KeyOutput;
using platform::NamedKey;

void KeyInjectorState::initialize(std::unique_ptr<KeyOutput> keys) {
  std::lock_guard lock(mutex_);
  keys_ = std::move(keys);
}

bool KeyInjectorState::initialized() {
  std::lock_guard lock(mutex_);
  return keys_ != nullptr;
}

// The lock moves into the lease, so other threads wait in take(), initialize() and initialized()
// until the lease is gone. That also keeps the pointer valid, since initialize() cannot replace
// the object meanwhile.
Result<KeyInjectorState::Lease> KeyInjectorState::take() {
  std::unique_lock lock(mutex_);
  if (!keys_) return fail("Key injector state is not initialized");
  KeyOutput* keys = keys_.get();
  return Lease(std::move(lock), keys);
}

namespace {

// Runs the steps of a chord in order and stops at the first failure; the keys it pressed are
// released afterwards in reverse order whatever happened, and held modifiers of the person that
// are not part of the chord are lifted for the chord and pressed again after it.
class Chord {
 public:
  // The held modifiers are read before the chord presses anything, so its own keys are not
  // mistaken for the person's.
  explicit Chord(KeyOutput& keys) : keys_(keys) {
    held_ = keys_.held_modifiers();
  }

  // Lifts held modifiers other than those the chord presses itself.
  void lift_held_except(std::initializer_list<KeyCode> own) {
    for (KeyCode k : held_) {
      if (std::find(own.begin(), own.end(), k) != own.end()) continue;
      // Only keys that were really lifted are noted, so finish() does not press a key that this
      // chord did not release.
      if (keys_.key_up(k)) lifted_.push_back(k);
    }
  }

  // Does nothing after an earlier failure, so the first error is the one reported. The message is
  // a format string read at run time and needs one "{}" for the error text.
  void press(KeyCode code, std::string_view message) {
    if (!ok()) return;
    if (auto s = keys_.key_down(code); !s) {
      error_ = fmt::format(fmt::runtime(message), s.error());
      return;
    }
    // Noted only after a successful press; finish() releases whatever is still listed.
    down_.push_back(code);
  }

  void release(KeyCode code, std::string_view message) {
    if (!ok()) return;
    // A key whose release failed stays listed, so finish() tries once more.
    if (auto s = keys_.key_up(code); !s) {
      error_ = fmt::format(fmt::runtime(message), s.error());
      return;
    }
    std::erase(down_, code);
  }

  // If the press fails, the release is skipped by its own check, and the error keeps the text of
  // the press.
  void click(KeyCode code, std::string_view message) {
    press(code, message);
    release(code, message);
  }

  void hold(std::chrono::milliseconds d) {
    if (ok()) std::this_thread::sleep_for(d);
  }

  bool ok() const { return !error_; }

  // Each chord must end here, as there is no destructor to release its keys. The chord's own keys
  // go up before the lifted modifiers come back down, so the two never mix. Failures during this
  // cleanup are ignored: every key still gets its turn, and the result tells only of the chord's
  // steps.
  Status finish() {
    for (auto it = down_.rbegin(); it != down_.rend(); ++it) (void)keys_.key_up(*it);
    for (KeyCode k : lifted_) (void)keys_.key_down(k);
    if (error_) return fail(*error_);
    return {};
  }

 private:
  KeyOutput& keys_;
  std::vector<KeyCode> held_, lifted_, down_;
  std::optional<std::string> error_;
};

// With Shift the order is Ctrl down, Shift down, V down, V up, a pause, Shift up, Ctrl up. If V
// cannot be pressed, the pause and the later releases are skipped, and finish() lets go of Shift
// and then Ctrl.
Status paste_chord(KeyOutput& keys, bool with_shift) {
  KeyCode v = input::resolve_command_key(keys, 'v', input::kAnsiV);
  KeyCode ctrl = keys.code_of(NamedKey::Control);
  KeyCode shift = keys.code_of(NamedKey::Shift);
  Chord chord(keys);
  if (with_shift)
    chord.lift_held_except({ctrl, shift});
  else
    chord.lift_held_except({ctrl});
  chord.press(ctrl, "Failed to press modifier key: {}");
  if (with_shift) chord.press(shift, "Failed to press Shift key: {}");
  chord.click(v, "Failed to click V key: {}");
  // The modifiers stay down for this long after the click, so that they are not released right
  // behind the V key.
  chord.hold(kModifierHold);
  if (with_shift) chord.release(shift, "Failed to release Shift key: {}");
  chord.release(ctrl, "Failed to release modifier key: {}");
  return chord.finish();
}

}  // namespace

// Despite its name this sends Ctrl+V, since paste_chord() presses the Control key.
Status send_cmd_v(KeyOutput& keys) { return paste_chord(keys, false); }
Status send_ctrl_shift_v(KeyOutput& keys) { return paste_chord(keys, true); }

Status send_shift_insert(KeyOutput& keys) {
  KeyCode shift = keys.code_of(NamedKey::Shift);
  KeyCode insert = keys.code_of(NamedKey::Insert);
  Chord chord(keys);
  chord.lift_held_except({shift});
  chord.press(shift, "Failed to press Shift key: {}");
  chord.click(insert, "Failed to click Insert key: {}");
  chord.hold(kModifierHold);
  chord.release(shift, "Failed to release Shift key: {}");
  return chord.finish();
}

Status send_auto_submit_key(KeyOutput& keys, AutoSubmitKey key) {
  KeyCode ret = keys.code_of(NamedKey::Return);
  // The key code, then the messages for a failed press and a failed release. It stays empty for
  // any key other than ctrl_enter and cmd_enter, and Return is then sent alone.
  std::optional<std::pair<KeyCode, std::pair<const char*, const char*>>> modifier;
  if (key == AutoSubmitKey::ctrl_enter)
    modifier = {keys.code_of(NamedKey::Control), {"Failed to press Control key: {}", "Failed to release Control key: {}"}};
  if (key == AutoSubmitKey::cmd_enter)
    modifier = {keys.code_of(NamedKey::Super), {"Failed to press Meta/Cmd key: {}", "Failed to release Meta/Cmd key: {}"}};
  Chord chord(keys);
  if (modifier)
    chord.lift_held_except({modifier->first});
  else
    chord.lift_held_except({});
  if (modifier) chord.press(modifier->first, modifier->second.first);
  chord.press(ret, "Failed to press Return key: {}");
  chord.release(ret, "Failed to release Return key: {}");
  if (modifier) chord.release(modifier->first, modifier->second.second);
  return chord.finish();
}

// Counts types per item, so a type found in two items counts twice. One item with entries of 5 and
// 20 bytes gives "1 item(s), 2 type(s), 25 bytes".
std::string PasteboardSnapshot::summary() const {
  std::size_t types = 0, bytes = 0;
  for (const auto& item : items) {
    types += item.size();
    for (const auto& [type, data] : item) bytes += data.size();
  }
  return fmt::format("{} item(s), {} type(s), {} bytes{}", items.size(), types, bytes,
                     trimmed ? ", trimmed to the size cap" : "");
}

PasteboardSnapshot snapshot_pasteboard(platform::Clipboard& clipboard) {
  PasteboardSnapshot snapshot;
  platform::ClipboardReadLimits limits;
  limits.max_total_bytes = kSnapshotCap;
  auto contents = clipboard.read_all(limits);
  // A failed read and a clipboard without an owner both give a snapshot with no items, so the
  // caller cannot tell them apart.
  if (!contents || !contents->has_owner) return snapshot;
  PasteboardSnapshot::Item item;
  for (auto& e : contents->entries) item.emplace_back(std::move(e.target), std::move(e.data));
  snapshot.items.push_back(std::move(item));
  snapshot.trimmed = contents->trimmed;
  return snapshot;
}

bool write_pasteboard_items(const std::vector<PasteboardSnapshot::Item>& items, platform::Clipboard& clipboard) {
  // The X clipboard holds one item; pairs of later items add only targets the earlier lacked.
  std::vector<platform::ClipboardEntry> entries;
  for (const auto& item : items)
    for (const auto& [type, data] : item) {
      // The first entry for a target wins: if two items both carry "text/plain", the data of the
      // earlier one is written.
      bool seen = std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.target == type; });
      if (!seen) entries.push_back({type, data});
    }
  return clipboard.write_entries(std::move(entries)).has_value();
}

Status send_backspace(KeyInjectorState& injector) {
  // The lease lives until the function returns, so no other holder of the injector can send keys
  // in the middle of the chord.
  auto lease = injector.take();
  if (!lease) return fail(lease.error());
  KeyOutput& keys = lease->keys();
  Chord chord(keys);
  // Lifts every held modifier, so that a Ctrl the person still holds does not turn this into
  // Ctrl+Backspace.
  chord.lift_held_except({});
  chord.click(keys.code_of(NamedKey::BackSpace), "Failed to press Backspace: {}");
  return chord.finish();
}

}  // namespace vorsaline::clipboard

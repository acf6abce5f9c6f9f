#pragma once
// Probes of the application in front and of the field that has the keyboard focus: the text before
// the caret, the selection, the whole field, the caret on screen, whether the focus takes typed
// text, and whether the focus is somewhere secret. None of them fails: when the accessibility bus
// cannot be reached, nothing has the focus, a password manager is in front, the focus is a password
// field, or a peer does not answer in time, a probe answers nothing and the caller carries on.
// Positions and lengths are characters, as AT-SPI counts them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/accessibility.h"
#include "platform/frontmost_app.h"
#include "platform/keyboard_grab.h"
#include "src/base/clock.h"

namespace vorsaline::focused_text {

using platform::FrontmostProcess;
using platform::Rect;

struct FrontmostApp {
  std::string bundle_id;
  std::string name;
  bool operator==(const FrontmostApp&) const = default;
};

// All four numbers finite, not all zero, |x| and |y| below 100000, width >= 0, 4 <= height <= 10000.
bool plausible(const Rect& rect);

struct CaretBounds {
  enum class Kind { Caret, Field, None };
  Kind kind = Kind::None;
  Rect rect;  // meaningful unless kind is None
};

struct FieldSnapshot {
  std::string value;
  std::optional<Rect> frame;
  std::optional<std::string> role;
  std::int32_t pid = 0;  // the frontmost application's, 0 when unknown
};

struct PasteTarget {
  enum class Kind { Text, NotText, Unknown };
  Kind kind = Kind::Unknown;
  std::string description;  // for NotText
  // "Text", "Unknown", or "NotText(description)".
  std::string debug() const;
};

struct FocusFacts {
  std::optional<std::string> role;
  bool has_caret = false;
  bool inside_web_content = false;
  std::optional<std::string> frontmost_bundle;
  std::string debug() const;
};

// Whether a take into the focused element would be pasted, from the class of the application in
// front and the element's role and caret (`element` null: nothing has the focus): text where it
// has a caret or a text role, unknown inside a web page, not text in a file manager or on a
// control. Whether it sits in a web page is asked of the element only when that decides, or when
// the debug line that tells the verdict is written.
PasteTarget judge_paste_target(const std::optional<std::string>& frontmost_class, platform::AccessibleElement* element,
                               const std::optional<std::string>& role, bool has_caret);

struct SelectedText {
  enum class Kind { Text, None, TooLong };
  Kind kind = Kind::None;
  std::string text;  // as read, for Text
};

// Selecting what the previous dictation inserted, before it is taken back.
struct InsertionSelect {
  enum class Kind { Selected, Unavailable, SelectionPresent, NotFound, SelectFailed };
  Kind kind = Kind::Unavailable;
  long count = 0;     // for Selected: characters selected
  long location = 0;  // for Selected: where the selection starts
};

// What makes the focus secret on this desktop (the counterpart of a secure event input).
struct SecureInputFacts {
  bool password_field = false;  // the focused element has the role password text
  bool keyboard_grabbed = false;  // another client holds the keyboard grabbed
  std::int32_t field_pid = 0;  // the application of the password field, when known
  bool enabled() const { return password_field || keyboard_grabbed; }
};

inline constexpr std::size_t kMaxFieldValue = 200000;
inline constexpr std::size_t kMaxSelection = 12000;
inline constexpr std::size_t kPromptWindow = 2000;
inline constexpr std::size_t kPromptContext = 1000;

class Probes {
 public:
  // `grab` may be null (no X server): then only password fields count as secret.
  Probes(platform::FrontmostApp& front, platform::Accessibility& accessibility, platform::KeyboardGrab* grab,
         const Clock& clock = system_clock());

  std::optional<FrontmostApp> frontmost_app();
  std::optional<FrontmostProcess> frontmost_process();
  // The application classes of password managers (compared without case, by prefix).
  static bool is_password_manager(const std::optional<std::string>& bundle_id);

  // The focused element of the frontmost application; nothing for a password manager in front or
  // a password field.
  std::shared_ptr<platform::AccessibleElement> focused_element();
  // The `window` characters before the caret, or else the whole field (up to kMaxFieldValue).
  std::optional<std::string> field_context(std::size_t window);
  // The field's text for a language model: nothing unless `read`, nothing while the focus is
  // secret; at most the last kPromptContext characters, trimmed.
  std::optional<std::string> field_context_for_prompt(bool read);
  std::optional<FieldSnapshot> focused_field_snapshot();
  SelectedText selected_text();
  PasteTarget focus_facts();
  CaretBounds caret_bounds(platform::AccessibleElement& element);
  // Selects the previous insertion `previous` when the `window` characters before the caret end
  // with it (or with it less its trailing spaces), and confirms the selection.
  InsertionSelect select_previous_insertion(std::size_t window, const std::string& previous);
  // Whether the caret arrives at `location` within about 300 ms.
  bool wait_for_caret_at(long location);

  // A password field has the focus. Cheap and without side effects: fit for polling.
  SecureInputFacts password_field();
  // A password field has the focus, or another client grabs the keyboard. Ask it right before
  // text leaves the field for anywhere else.
  SecureInputFacts secure_input();
  bool secure_input_enabled() { return secure_input().enabled(); }

 private:
  std::shared_ptr<platform::AccessibleElement> find_focused(std::int32_t pid, std::chrono::milliseconds limit);

  platform::FrontmostApp& front_;
  platform::Accessibility& accessibility_;
  platform::KeyboardGrab* grab_;
  const Clock& clock_;
};

}  // namespace vorsaline::focused_text

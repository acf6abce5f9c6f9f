#pragma once
// The desktop's accessibility tree: the element that has the keyboard focus and what it tells about
// its text. On Linux this is AT-SPI 2. Positions and lengths are characters (Unicode scalar values),
// as AT-SPI counts them. Every call that reaches another application is bounded in time: a peer
// that does not answer in time makes the call answer nothing, so no application can hang a caller.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vorsaline::platform {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// A selection, or the caret when start equals end.
struct TextSelection {
  long start = 0;
  long end = 0;
  bool operator==(const TextSelection&) const = default;
};

// What a reader of the focus asks of an element: where it is, its role, its caret or selection, and
// the extents at the caret: of the character there narrowed to its leading edge (as range_bounds
// with length 0) and, when that is not usable, of the one before it.
struct ElementFacts {
  std::optional<Rect> frame;
  std::optional<std::string> role;
  std::optional<TextSelection> selection;
  std::optional<Rect> at_caret;
  std::optional<Rect> before_caret;
};

// One element of another application's tree. Each call waits at most the element's time limit.
class AccessibleElement {
 public:
  virtual ~AccessibleElement() = default;
  // The role's name as AT-SPI gives it ("text", "password text", "entry", "push button" …).
  virtual std::optional<std::string> role() = 0;
  // A password field: its text must never be read.
  virtual bool is_password() = 0;
  // The first selection, or the caret; absent when the element has no text.
  virtual std::optional<TextSelection> selection() = 0;
  virtual std::optional<long> character_count() = 0;
  // The characters in [start, end); absent when unreadable or longer than `max_bytes` in UTF-8.
  virtual std::optional<std::string> text(long start, long end, std::size_t max_bytes) = 0;
  // The element's extents on the screen.
  virtual std::optional<Rect> frame() = 0;
  // Screen extents of the characters [start, start + length); length 0 gives the character at
  // start narrowed to its leading edge (where the caret stands).
  virtual std::optional<Rect> range_bounds(long start, long length) = 0;
  // Selects [start, end) (start == end places the caret); false when refused.
  virtual bool set_selection(long start, long end) = 0;
  // An ancestor is a web document.
  virtual bool inside_web_content() = 0;
  // The questions above one after another; an element that can ask them in one hand-off does, and
  // waits at most the time limit of each question it asks.
  virtual ElementFacts facts(const std::function<bool(const Rect&)>& usable) {
    ElementFacts f;
    f.frame = frame();
    f.role = role();
    f.selection = selection();
    if (f.selection) {
      const long at = std::max(f.selection->start, 0L);
      f.at_caret = range_bounds(at, 0);
      if ((!f.at_caret || !usable(*f.at_caret)) && at > 0) f.before_caret = range_bounds(at - 1, 1);
    }
    return f;
  }
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // The accessibility bus answers: on this desktop, the permission to read other applications.
  virtual bool reachable() = 0;
  // The focused element of the application with this process id, or of the application whose
  // window is active when pid is 0. Absent when nothing has the focus or the search ran out of time.
  virtual std::shared_ptr<AccessibleElement> focused_element(std::int32_t pid, std::chrono::milliseconds limit) = 0;
  // The role of the innermost element at the point (physical pixels of the screen) in a shown
  // window of the application with this process id. Absent when there is none, the application
  // has no such window, or the search ran out of time.
  virtual std::optional<std::string> role_at(std::int32_t pid, double x, double y, std::chrono::milliseconds limit) = 0;
};

}  // namespace vorsaline::platform

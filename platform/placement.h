#pragma once
// What the overlay is placed by: the displays with their work areas, and the pointer. On Linux
// the displays come from GDK's monitors (main thread only, once the shell runs) and the pointer
// from the X server; a Wayland session has neither pointer nor trustworthy positions of other
// applications, so the overlay keeps to the screen edges there.
#include <cstdint>
#include <optional>
#include <vector>

namespace vorsaline::platform {

// One display, in physical pixels of the screen; logical points are these divided by `scale`.
struct DisplayInfo {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
  // The frame less the panels and docks of the desktop.
  int work_x = 0, work_y = 0;
  unsigned work_width = 0, work_height = 0;
  double scale = 1;
  bool operator==(const DisplayInfo&) const = default;
};

class Displays {
 public:
  virtual ~Displays() = default;
  // In the desktop's order; empty when there is no display. Main thread.
  virtual std::vector<DisplayInfo> list() = 0;
  // The main display (the primary monitor); absent when there is none. Main thread.
  virtual std::optional<DisplayInfo> main_display() = 0;
};

struct PointerPosition {
  double x = 0, y = 0;  // physical pixels of the screen
};

// The pointer, its left button and the Alt key, read at one moment.
struct PointerState {
  std::optional<PointerPosition> position;
  bool left_button = false;
  bool alt = false;
};

// Every call may come from any thread.
class Pointer {
 public:
  virtual ~Pointer() = default;
  // Absent when the position cannot be read.
  virtual std::optional<PointerPosition> position() = 0;
  virtual PointerState state() = 0;
  // Presses of the left button anywhere on the screen, counted from the first call (which starts
  // the count and answers 0); presses the program synthesises count too.
  virtual std::uint64_t left_presses() = 0;
  // The process of the application whose window is under the pointer; 0 when it cannot be told.
  virtual std::int32_t application_under_pointer() = 0;
};

}  // namespace vorsaline::platform

#pragma once
// Whether another client holds the keyboard grabbed (a password prompt, a screen locker, an open
// menu): while it does, the focus is somewhere the program must not read.
#include <memory>

namespace vorsaline::platform {

class KeyboardGrab {
 public:
  virtual ~KeyboardGrab() = default;
  virtual bool held_by_other_client() = 0;
};

}  // namespace vorsaline::platform

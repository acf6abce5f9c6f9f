#pragma once
// The keyboard layouts the desktop has configured and the one active right now.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "src/base/result.h"

namespace vorsaline::platform {

struct KeyboardLayouts {
  std::vector<std::string> layouts;  // XKB layout names in group order, e.g. {"us", "de"}
  std::size_t active = 0;            // index of the active group
};

class KeyboardLayout {
 public:
  virtual ~KeyboardLayout() = default;
  virtual Result<KeyboardLayouts> read() = 0;
};

}  // namespace vorsaline::platform

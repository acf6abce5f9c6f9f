#pragma once
// Whether another X client could grab a key now: the X server gives a key grab to one client only,
// so a key the program holds for itself is refused to everyone else.
#include <string>

namespace vorsaline::testing {

bool key_is_free(const std::string& keysym);

}  // namespace vorsaline::testing

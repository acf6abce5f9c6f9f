/*
 * Turns two build-time macros into string views behind ordinary functions.
 */
#include "src/app_info.h"

namespace vorsaline {

std::string_view app_name() { return VORSALINE_NAME; }
std::string_view app_version() { return VORSALINE_VERSION; }

}  // namespace vorsaline

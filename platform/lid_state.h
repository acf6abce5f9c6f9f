#pragma once
// Whether a laptop's lid is closed, from the ACPI button's state file.
#include <filesystem>

#include "src/base/result.h"

namespace vorsaline::platform {

// Reads <dir>/*/state ("state:      closed" or "…open"). Fails when no lid is found or its state
// cannot be read; callers treat a failure as an open lid.
Result<bool> lid_closed(const std::filesystem::path& dir = "/proc/acpi/button/lid");

}  // namespace vorsaline::platform

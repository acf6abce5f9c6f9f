#pragma once
#include <optional>
#include <string>

namespace vorsaline::testing {

// What a shell command line printed on standard output; none when it could not run or failed.
std::optional<std::string> output_of(const std::string& command);

}  // namespace vorsaline::testing

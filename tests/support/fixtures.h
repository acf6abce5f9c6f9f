#pragma once
#include <filesystem>
#include <string_view>

namespace vorsaline::testing {

// The source tree and the build tree that the tests were built from.
std::filesystem::path source_dir();
std::filesystem::path build_dir();

// A file that the build made under build/<preset>/fixtures.
std::filesystem::path fixture_path(std::string_view name);

}  // namespace vorsaline::testing

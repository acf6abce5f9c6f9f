#include "tests/support/fixtures.h"

#include <cstdlib>

namespace vorsaline::testing {
namespace {

// The folders the build configured, unless the environment names others (a moved tree).
std::filesystem::path folder(const char* env, const char* built) {
  const char* v = std::getenv(env);
  return (v && *v) ? v : built;
}

}  // namespace

std::filesystem::path source_dir() { return folder("VORSALINE_SOURCE_DIR", VORSALINE_TEST_SOURCE_DIR); }
std::filesystem::path build_dir() { return folder("VORSALINE_BUILD_DIR", VORSALINE_TEST_BUILD_DIR); }
std::filesystem::path fixture_path(std::string_view name) { return build_dir() / "fixtures" / name; }

}  // namespace vorsaline::testing

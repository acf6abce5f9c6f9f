/*
 * Checks text byte for byte against a file under tests/golden in the source tree, or replaces that
 * file when the environment asks for it. Either way the outcome is a gtest assertion result, so a
 * read, write or comparison failure carries its message into the calling test.
 */
#include "tests/support/golden.h"

#include <cstdlib>

#include "src/base/file_util.h"
#include "tests/support/fixtures.h"

namespace vorsaline::testing {

::testing::AssertionResult matches_golden(std::string_view actual, std::string_view name) {
  auto path = source_dir() / "tests" / "golden" / name;
  const char* update = std::getenv("VORSALINE_UPDATE_GOLDEN");
  // Only the exact value 1 rewrites; an unset, empty or different value still compares.
  if (update && std::string_view(update) == "1") {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (auto st = write_file_atomic(path, actual, 0644); !st) return ::testing::AssertionFailure() << st.error();
    return ::testing::AssertionSuccess();
  }
  auto expected = read_file(path);
  if (!expected)
    return ::testing::AssertionFailure() << expected.error() << " (run with VORSALINE_UPDATE_GOLDEN=1 to create it)";
  if (*expected == actual) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "output differs from golden file " << path.string() << "\n--- expected\n"
                                       << *expected << "\n--- actual\n"
                                       << actual;
}

}  // namespace vorsaline::testing

#pragma once
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vorsaline::testing {

// Compares text with the golden file tests/golden/<name>. With VORSALINE_UPDATE_GOLDEN=1 in the
// environment the golden file is rewritten instead, for reviewing the change with git diff.
::testing::AssertionResult matches_golden(std::string_view actual, std::string_view name);

}  // namespace vorsaline::testing

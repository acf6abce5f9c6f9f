#include "src/base/base64.h"

#include <gtest/gtest.h>

namespace vorsaline {
namespace {

TEST(Base64, PadsAfterTheStandardAlphabet) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x3e", 4), "//4APg=="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << out;
}

}  // namespace
}  // namespace vorsaline

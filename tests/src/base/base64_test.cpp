#include "src/base/base64.h"

#include <gtest/gtest.h>

namespace vorsaline {
namespace src_base_base64_test {
namespace {

TEST(Base64, PadsAfterTheStandardAlphabet) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x3e", 4), "//4APg=="},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(base64_encode(in), out) << out;
    EXPECT_EQ(base64_decode(out), in) << out;
  }
}

TEST(Base64, DecodeRefusesWhatIsNotCanonical) {
  // Missing padding, bits left over after the padding, padding in the middle, foreign characters.
  for (const char* text : {"Zg", "Zm8", "Zh==", "Zm9=", "Zg==Zm9v", "Zm9v=", "Zm-v", "Zm9v\n", "<unk>", "=Zm9"})
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
}

}  // namespace
}  // namespace src_base_base64_test
}  // namespace vorsaline

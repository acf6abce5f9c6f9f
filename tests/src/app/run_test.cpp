// The run's environment switches.
#include "src/app/run.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace src_app_run_test {
namespace {

TEST(RunEnvironment, MetalResidencyStaysOffUnlessExactlyOne) {
  for (const char* value : {static_cast<const char*>(nullptr), "", "0", "true", " 1", "1 "}) {
    // A null entry stands for an unset variable, because setenv needs a string. The GGML variable
    // is cleared before each call, so a "1" read afterwards can only come from the call.
    if (value) ::setenv("KEFFA_METAL_RESIDENCY", value, 1);
    else ::unsetenv("KEFFA_METAL_RESIDENCY");
    ::unsetenv("GGML_METAL_NO_RESIDENCY");
    vorsaline::app::apply_metal_residency();
    const char* set = std::getenv("GGML_METAL_NO_RESIDENCY");
    ASSERT_NE(set, nullptr) << (value ? value : "(unset)");
    EXPECT_STREQ(set, "1");
  }
  ::setenv("KEFFA_METAL_RESIDENCY", "1", 1);
  ::setenv("GGML_METAL_NO_RESIDENCY", "1", 1);
  // The variable is already "1" here, so a null result shows that the call removes it.
  vorsaline::app::apply_metal_residency();
  EXPECT_EQ(std::getenv("GGML_METAL_NO_RESIDENCY"), nullptr);
  ::unsetenv("KEFFA_METAL_RESIDENCY");
}

TEST(RunEnvironment, UpdaterSwitch) {
  // Surrounding blanks and letter case do not matter, and the lone byte, which is not valid UTF-8,
  // counts like an unset value.
  for (const char* off : {static_cast<const char*>(nullptr), "", "   ", "0", "No", " OFF ", "false", "\xff"})
    EXPECT_FALSE(vorsaline::app::updater_disabled_by_value(off)) << (off ? off : "(unset)");
  // The off words must match as a whole: " no thanks " begins with "no" and still counts as on.
  for (const char* on : {"1", "yes", "true", "disabled", " no thanks "})
    EXPECT_TRUE(vorsaline::app::updater_disabled_by_value(on)) << on;
}

}  // namespace
}  // namespace src_app_run_test

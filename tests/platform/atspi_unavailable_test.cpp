// Without an accessibility bus the probes answer nothing, and the process lives on (the AT-SPI
// library would end it if asked to connect).
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/accessibility.h"
#include "platform/linux/linux_platform.h"

namespace vorsaline {
namespace platform_atspi_unavailable_test {
namespace {

TEST(AtspiWithoutBus, AnswersNothing) {
  for (const char* name : {"AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "DISPLAY"}) unsetenv(name);
  auto accessibility = platform::make_atspi_accessibility();
  EXPECT_FALSE(accessibility->reachable());
  EXPECT_EQ(accessibility->focused_element(0, std::chrono::milliseconds(250)), nullptr);
}

}  // namespace
}  // namespace platform_atspi_unavailable_test
}  // namespace vorsaline

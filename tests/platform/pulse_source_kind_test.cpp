// What kind of microphone a PulseAudio source is, from what it says about itself.
#include <gtest/gtest.h>

#include "platform/linux/pulse_audio_host.h"

namespace vorsaline::platform {
namespace platform_pulse_source_kind_test {
namespace {

// Several rows fix which fact wins when they disagree. The card's sink monitor has a card and the
// "pci" bus yet counts as Virtual, so being a monitor outranks both. A "usb" bus without a card
// and a card without a bus are each enough for Hardware, and a source with no facts at all stays
// Unknown.
TEST(PulseSourceKind, BusCardModuleAndMonitorDecideTheKind) {
  struct Case {
    const char* what;
    PulseSourceFacts facts;
    MicKind kind;
  };
  const Case cases[] = {
      {"a Bluetooth headset's card", {false, true, false, "bluetooth", "headset", "sound"}, MicKind::Bluetooth},
      {"a built-in microphone", {false, true, false, "pci", "internal", "sound"}, MicKind::Hardware},
      {"a USB microphone", {false, true, false, "usb", "microphone", "sound"}, MicKind::Hardware},
      {"an HDMI input on a card without a bus", {false, true, false, "", "", "sound"}, MicKind::Hardware},
      {"a USB device with no card", {false, false, false, "usb", "", ""}, MicKind::Hardware},
      {"a card's sink monitor", {true, true, false, "pci", "internal", "monitor"}, MicKind::Virtual},
      {"the null sink's monitor", {true, false, true, "", "", "abstract"}, MicKind::Virtual},
      {"a pipe source", {false, false, true, "", "", ""}, MicKind::Virtual},
      {"a filter made by the server", {false, false, false, "", "", "filter"}, MicKind::Virtual},
      {"nothing said", {false, false, false, "", "", ""}, MicKind::Unknown},
  };
  // EXPECT_EQ lets the later rows run after a mismatch, and the row's description tells which one
  // failed.
  for (const Case& c : cases) EXPECT_EQ(mic_kind_of_source(c.facts), c.kind) << c.what;
}

}  // namespace
}  // namespace platform_pulse_source_kind_test
}  // namespace vorsaline::platform

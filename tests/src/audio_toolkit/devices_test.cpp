/*
 * Checks how audio devices are listed and how an input format is chosen, using a scripted fake
 * host instead of real hardware. Helpers build fake devices, a test adds them to a host, and the
 * functions under test query that host. The listing tests compare index, name, default mark and
 * handle, so the helpers share one plain format range. The format tests replace the ranges and the
 * default configuration on a single microphone and compare the chosen configuration and the logged
 * warning.
 */
#include "src/audio_toolkit/audio/devices.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_audio_host.h"
#include "tests/src/audio_toolkit/audio_test_util.h"

namespace src_audio_toolkit_devices_test {
namespace {

using namespace vorsaline::audio_toolkit::audio;
using vorsaline::platform::DeviceHandle;
using vorsaline::platform::FakeAudioHost;
using vorsaline::platform::FakeDevice;
using vorsaline::platform::SampleFormat;
using vorsaline::platform::StreamConfig;
using vorsaline::platform::SupportedConfigRange;

const SupportedConfigRange kAnyInput{1, 8000, 48000, std::nullopt, SampleFormat::F32};

// The false in the handle marks an input and must match in later lookups, since tests compare
// handles whole. A nullopt name stands for a device whose name cannot be read.
FakeDevice input(std::string id, std::optional<std::string> name) {
  FakeDevice d;
  d.handle = DeviceHandle{std::move(id), false};
  d.name = std::move(name);
  d.input_ranges = {kAnyInput};
  d.default_input = StreamConfig{1, 48000, std::nullopt, SampleFormat::F32};
  return d;
}

FakeDevice output(std::string id, std::optional<std::string> name) {
  FakeDevice d;
  d.handle = DeviceHandle{std::move(id), true};
  d.name = std::move(name);
  d.output_ranges = {kAnyInput};
  return d;
}

struct Row {
  std::string index, name;
  bool is_default;
  bool operator==(const Row&) const = default;
};

// A failed listing is recorded as a test failure but does not stop the test; the caller then
// compares against an empty vector. The error text is read only when the check fails, so a good
// result is never asked for its error.
std::vector<Row> rows(FakeAudioHost& host) {
  auto listed = list_input_devices(host);
  EXPECT_TRUE(listed) << listed.error();
  std::vector<Row> out;
  for (const auto& r : listed.value_or(std::vector<InputDeviceEntry>{})) out.push_back({r.index, r.name, r.is_default});
  return out;
}

TEST(InputDevices, ListsOnlyInputsNumberedInOrderAndMarksTheDefaultByName) {
  FakeAudioHost host;
  host.add_device(input("builtin", "Built-in Microphone"));
  host.add_device(output("speaker", "Speakers"));
  host.add_device(input("usb", "USB Mic"));
  // The USB microphone is the third device added but the second input, so it is expected at index
  // "1": the speaker takes up no number.
  host.set_default_input(DeviceHandle{"usb", false});
  EXPECT_EQ(rows(host), (std::vector<Row>{{"0", "Built-in Microphone", false}, {"1", "USB Mic", true}}));
  auto listed = list_input_devices(host);
  EXPECT_EQ((*listed)[1].device, (DeviceHandle{"usb", false}));
}

TEST(InputDevices, DefaultMarkFollowsTheNameAndUnreadableNamesAreUnknown) {
  struct Case {
    std::string what;
    std::optional<std::string> default_id;
    std::vector<FakeDevice> devices;
    std::vector<Row> expected;
  } cases[] = {
      {"two devices with the default's name",
       "a",
       {input("a", "Mic"), input("b", "Mic"), input("c", "Other")},
       {{"0", "Mic", true}, {"1", "Mic", true}, {"2", "Other", false}}},
      {"no default input", std::nullopt, {input("a", "Mic")}, {{"0", "Mic", false}}},
      {"default whose name cannot be read", "a", {input("a", std::nullopt), input("b", "Mic")},
       {{"0", "Unknown", false}, {"1", "Mic", false}}},
  };
  // The default is recognised by name, which the cases pin down: two devices called "Mic" are both
  // marked, while a default with an unreadable name marks nothing, not even its own "Unknown" row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAudioHost host;
    for (const auto& d : c.devices) host.add_device(d);
    if (c.default_id) host.set_default_input(DeviceHandle{*c.default_id, false});
    EXPECT_EQ(rows(host), c.expected);
  }
}

TEST(InputDevices, EnumerationFailureIsAnErrorWithNoRows) {
  FakeAudioHost host;
  host.add_device(input("a", "Mic"));
  // The device is added first, so the error cannot be mistaken for the result of an empty host.
  host.fail_devices("server gone");
  auto listed = list_input_devices(host);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "server gone");
  EXPECT_FALSE(list_output_devices(host));
}

TEST(OutputDevices, ListsOnlyOutputsNumberedAmongThemselves) {
  FakeAudioHost host;
  host.add_device(input("mic", "Mic"));
  host.add_device(output("hdmi", "HDMI"));
  host.add_device(output("jack", std::nullopt));
  auto listed = list_output_devices(host);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].index, "0");
  EXPECT_EQ((*listed)[0].name, "HDMI");
  EXPECT_EQ((*listed)[1].index, "1");
  EXPECT_EQ((*listed)[1].name, "Unknown");
  EXPECT_EQ((*listed)[1].device, (DeviceHandle{"jack", true}));
}

TEST(InputConfig, KeepsTheDefaultRateAndTakesTheBestRankedRangeThatAllowsIt) {
  // This default differs from the ranges in channels or format, so a fallback to it can be told
  // from a range that was picked.
  const StreamConfig i32_48k{2, 48000, std::nullopt, SampleFormat::I32};
  struct Case {
    std::string what;
    std::vector<SupportedConfigRange> ranges;
    bool ranges_fail;
    StreamConfig expected;
    std::string warning;
  } cases[] = {
      {"F32 outranks I16",
       {{1, 8000, 48000, std::nullopt, SampleFormat::I16}, {2, 44100, 96000, vorsaline::platform::BufferSizeRange{64, 4096}, SampleFormat::F32}},
       false,
       {2, 48000, vorsaline::platform::BufferSizeRange{64, 4096}, SampleFormat::F32},
       ""},
      {"first of equal ranks",
       {{1, 8000, 48000, std::nullopt, SampleFormat::I16}, {2, 8000, 48000, std::nullopt, SampleFormat::I16}},
       false,
       {1, 48000, std::nullopt, SampleFormat::I16},
       ""},
      {"I32 outranks others",
       {{1, 8000, 48000, std::nullopt, SampleFormat::U8}, {4, 8000, 48000, std::nullopt, SampleFormat::I32}},
       false,
       {4, 48000, std::nullopt, SampleFormat::I32},
       ""},
      {"unusable format still taken when alone",
       {{2, 8000, 96000, std::nullopt, SampleFormat::I24}},
       false,
       {2, 48000, std::nullopt, SampleFormat::I24},
       ""},
      {"no range allows the rate",
       {{1, 8000, 44100, std::nullopt, SampleFormat::F32}},
       false,
       i32_48k,
       "warn No supported config matched device default rate 48000, using default config"},
      {"range query fails", {}, true, i32_48k,
       "warn Could not enumerate input configs (the device's input configurations cannot be read), using device default"},
  };
  // In the first case the default rate 48000 lies within both ranges, F32 wins, and channels and
  // buffer range come from the winning range: 2 channels and 64 to 4096, at 48000.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vorsaline::testing::LogCapture logs;
    FakeAudioHost host;
    FakeDevice d = input("mic", "Mic");
    d.default_input = i32_48k;
    d.input_ranges = c.ranges;
    d.input_ranges_fail = c.ranges_fail;
    host.add_device(d);
    auto chosen = choose_input_config(host, d.handle);
    // Neither an unmatched rate nor a failed range query is an error here; both must still yield a
    // configuration.
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, c.expected);
    if (!c.warning.empty()) {
      EXPECT_TRUE(logs.contains(c.warning));
    }
  }
}

TEST(InputConfig, UnreadableDefaultConfigurationIsAnError) {
  FakeAudioHost host;
  FakeDevice d = input("mic", "Mic");
  // The range list stays usable, so the failure comes from the missing default alone.
  d.default_input.reset();
  host.add_device(d);
  EXPECT_FALSE(choose_input_config(host, d.handle));
}

}  // namespace
}  // namespace src_audio_toolkit_devices_test

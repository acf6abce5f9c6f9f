/*
 * Checks how a microphone stream is opened on the fake host and how its buffers reach the capture
 * ring. Each test registers a device, builds the stream through Capture, delivers raw buffers as
 * the host would and reads the ring back as mono floats. The test and the stream share a control
 * block, for pausing and for the count of dropped samples, and a flag raised on stream errors. The
 * configuration cache lives in Capture and so carries over from one build to the next.
 */
#include "src/audio_toolkit/audio/capture_stream.h"

#include <climits>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/fake/fake_audio_host.h"
#include "tests/src/audio_toolkit/audio_test_util.h"

namespace src_audio_toolkit_capture_stream_test {
namespace {

using namespace vorsaline::audio_toolkit::audio;
using vorsaline::platform::DeviceHandle;
using vorsaline::platform::FakeAudioHost;
using vorsaline::platform::FakeDevice;
using vorsaline::platform::SampleFormat;
using vorsaline::platform::StreamConfig;
using vorsaline::platform::SupportedConfigRange;

// Every device here is registered under this handle, which is also the one Capture::build opens.
const DeviceHandle kMic{"usb-mic", false};

// The device supports just the given channel count and format, at any rate from 1 to 192000. A
// name of nullopt stands for a device whose name can't be read.
void add_mic(FakeAudioHost& host, std::uint16_t channels, std::uint32_t rate, SampleFormat format,
             std::optional<std::string> name = "USB Mic") {
  FakeDevice d;
  d.handle = kMic;
  d.name = std::move(name);
  d.default_input = StreamConfig{channels, rate, std::nullopt, format};
  d.input_ranges = {SupportedConfigRange{channels, 1, 192000, std::nullopt, format}};
  host.add_device(d);
}

// Copies the values in the machine's own byte order, which is how a host hands over its buffers.
template <typename T>
std::vector<std::uint8_t> bytes_of(std::initializer_list<T> values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.begin(), out.size());
  return out;
}

// Empties the ring; the second slice holds the part that wrapped to the start of storage.
std::vector<float> read_all(CaptureRingConsumer& c) {
  auto s = c.peek(c.readable());
  std::vector<float> out(s.first.begin(), s.first.end());
  out.insert(out.end(), s.second.begin(), s.second.end());
  c.skip(out.size());
  return out;
}

// The stream is returned to the test and not kept here. Declare the Capture first, so that the
// stream is destroyed before the host it runs on.
struct Capture {
  FakeAudioHost host;
  InputConfigCache cache;
  std::shared_ptr<CaptureControl> control = std::make_shared<CaptureControl>();
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);

  vorsaline::Result<BuiltInputStream> build(std::optional<unsigned> channel = std::nullopt) {
    return build_input_stream(host, kMic, cache, channel, control, failed);
  }
  void deliver(const std::vector<std::uint8_t>& bytes, SampleFormat format) {
    // The host counts samples, not bytes or frames: 8 bytes of I16 are 4 samples. A built stream
    // must still be alive, as there is nothing to deliver to otherwise.
    host.live_input_stream()->deliver(bytes.data(), bytes.size() / vorsaline::platform::sample_format_bytes(format));
  }
};

TEST(CaptureStream, ConvertsEachCaptureFormatToFloat) {
  // Signed formats are divided by the size of their lowest value: 16384 / 32768 = 0.5, and 32767
  // stays just below 1. INT32_MAX has no exact float and rounds to 1. U8 is centred on 128, so 192
  // gives (192 - 128) / 128 = 0.5. F32 passes through unclamped, hence the 1.5.
  struct Case {
    SampleFormat format;
    std::vector<std::uint8_t> input;
    std::vector<float> expected;
  } cases[] = {
      {SampleFormat::I16, bytes_of<std::int16_t>({-32768, 0, 16384, 32767}), {-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f}},
      {SampleFormat::I8, bytes_of<std::int8_t>({-128, 0, 64, 127}), {-1.0f, 0.0f, 0.5f, 127.0f / 128.0f}},
      {SampleFormat::I32, bytes_of<std::int32_t>({INT32_MIN, 0, 1 << 30, INT32_MAX}), {-1.0f, 0.0f, 0.5f, 1.0f}},
      {SampleFormat::U8, bytes_of<std::uint8_t>({0, 128, 192, 255}), {-1.0f, 0.0f, 0.5f, 0.9921875f}},
      {SampleFormat::F32, bytes_of<float>({-0.25f, 0.0f, 0.75f, 1.5f}), {-0.25f, 0.0f, 0.75f, 1.5f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(vorsaline::platform::sample_format_name(c.format)));
    Capture cap;
    add_mic(cap.host, 1, 16000, c.format);
    auto built = cap.build();
    ASSERT_TRUE(built) << built.error();
    cap.deliver(c.input, c.format);
    EXPECT_EQ(read_all(built->consumer), c.expected);
  }
}

TEST(CaptureStream, SelectsOrAveragesChannelsAndSaysWhichInTheLog) {
  // Channels are selected from 0 but logged from 1. The four samples delivered below form two
  // stereo frames, (0.25, 0.75) and (0.5, -0.5): averaging gives 0.5 and 0, channel index 1 gives
  // 0.75 and -0.5. An index the device lacks falls back to averaging, which on a mono device
  // returns the samples unchanged.
  struct Case {
    std::uint16_t channels;
    std::optional<unsigned> selected;
    std::vector<float> expected;
    std::string log_line;
  } cases[] = {
      {2, std::nullopt, {0.5f, 0.0f}, "info Averaging all 2 input channels"},
      {2, 1u, {0.75f, -0.5f}, "info Using selected input channel: 2"},
      {2, 0u, {0.25f, 0.5f}, "info Using selected input channel: 1"},
      {2, 5u, {0.5f, 0.0f},
       "warn Selected input channel 6 is out of range for a 2-channel device; averaging all channels instead"},
      {1, 1u, {0.25f, 0.75f, 0.5f, -0.5f},
       "warn Selected input channel 2 is out of range for a 1-channel device; averaging all channels instead"},
      {1, 0u, {0.25f, 0.75f, 0.5f, -0.5f}, "info Using selected input channel: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log_line);
    // Must exist before the build, because the line about channels is logged while the stream is
    // being opened.
    vorsaline::testing::LogCapture logs;
    Capture cap;
    add_mic(cap.host, c.channels, 16000, SampleFormat::F32);
    auto built = cap.build(c.selected);
    ASSERT_TRUE(built) << built.error();
    cap.deliver(bytes_of<float>({0.25f, 0.75f, 0.5f, -0.5f}), SampleFormat::F32);
    EXPECT_EQ(read_all(built->consumer), c.expected);
    EXPECT_TRUE(logs.contains(c.log_line));
  }
}

TEST(CaptureStream, TrailingPartialFrameIsIgnored) {
  Capture cap;
  add_mic(cap.host, 2, 16000, SampleFormat::I16);
  auto built = cap.build();
  ASSERT_TRUE(built);
  // 1025 samples on two channels are 512 whole frames and one sample over. The odd one is neither
  // stored nor counted as dropped.
  std::vector<std::int16_t> samples(1025, 16384);
  cap.host.live_input_stream()->deliver(std::span<const std::int16_t>(samples));
  EXPECT_EQ(built->consumer.readable(), 512u);
  EXPECT_EQ(cap.control->dropped_samples.load(), 0u);
}

TEST(CaptureStream, FullRingKeepsTheOldestSamplesAndCountsTheRestAsDropped) {
  Capture cap;
  add_mic(cap.host, 1, 1000, SampleFormat::F32);  // a ring of 2000 samples
  auto built = cap.build();
  ASSERT_TRUE(built);
  ASSERT_EQ(built->consumer.capacity(), 2000u);
  // 1900 old samples leave 100 free slots, so 512 - 100 = 412 of the new ones are dropped.
  std::vector<float> old(1900, 0.125f), fresh(512);
  // A rising ramp gives every new sample its own value, which shows that the first 100 were kept
  // and not some later ones.
  for (std::size_t i = 0; i < fresh.size(); ++i) fresh[i] = static_cast<float>(i) / 1024.0f;
  cap.host.live_input_stream()->deliver(std::span<const float>(old));
  cap.host.live_input_stream()->deliver(std::span<const float>(fresh));
  EXPECT_EQ(cap.control->dropped_samples.load(), 412u);
  auto got = read_all(built->consumer);
  ASSERT_EQ(got.size(), 2000u);
  EXPECT_TRUE(std::all_of(got.begin(), got.begin() + 1900, [](float x) { return x == 0.125f; }));
  EXPECT_TRUE(std::equal(got.begin() + 1900, got.end(), fresh.begin()));
}

TEST(CaptureStream, PauseTakesEffectAfterTheBufferThatSawIt) {
  Capture cap;
  add_mic(cap.host, 1, 1000, SampleFormat::F32);
  auto built = cap.build();
  ASSERT_TRUE(built);
  std::vector<float> buf(300, 0.5f);
  // The request is only noticed when a buffer arrives. That buffer is still stored whole, and then
  // the stream confirms with `paused`.
  cap.control->pause_requested.store(true);
  cap.host.live_input_stream()->deliver(std::span<const float>(buf));
  EXPECT_TRUE(cap.control->paused.load());
  EXPECT_EQ(built->consumer.readable(), 300u);
  // Paused: nothing stored and nothing counted, even past the ring's capacity.
  for (int i = 0; i < 10; ++i) cap.host.live_input_stream()->deliver(std::span<const float>(buf));
  EXPECT_EQ(built->consumer.readable(), 300u);
  EXPECT_EQ(cap.control->dropped_samples.load(), 0u);
  // Resuming clears both flags, the request first. In the other order, a buffer arriving in
  // between would see the request and pause the stream again.
  cap.control->pause_requested.store(false);
  cap.control->paused.store(false);
  cap.host.live_input_stream()->deliver(std::span<const float>(buf));
  EXPECT_EQ(built->consumer.readable(), 600u);
}

TEST(CaptureStream, ReportsTheRingRateAndRaisesTheFailedFlagOnAStreamError) {
  vorsaline::testing::LogCapture logs;
  Capture cap;
  add_mic(cap.host, 2, 44100, SampleFormat::F32);
  auto built = cap.build();
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->sample_rate, 44100u);
  // The ring holds two seconds of mono samples: 2 * 44100 = 88200, whatever the device's channel
  // count.
  EXPECT_EQ(built->consumer.capacity(), 88200u);
  EXPECT_EQ(built->consumer.readable(), 0u);
  EXPECT_TRUE(cap.host.live_input_stream()->playing());
  EXPECT_TRUE(logs.contains("info Using device: USB Mic\nSample rate: 44100\nChannels: 2\nFormat: F32"));
  EXPECT_FALSE(cap.failed->load());
  // An error from the host after a successful start reaches the owner only through this flag, as
  // build has long returned.
  cap.host.live_input_stream()->report_error("device unplugged");
  EXPECT_TRUE(cap.failed->load());
  // Releasing the stream handle closes the stream on the host.
  built->stream.reset();
  EXPECT_EQ(cap.host.live_input_stream(), nullptr);
}

TEST(CaptureStream, SecondOpenOfTheSameNameTakesTheCachedConfiguration) {
  vorsaline::testing::LogCapture logs;
  Capture cap;
  add_mic(cap.host, 2, 48000, SampleFormat::I16);
  // The result is a temporary, so this first stream is closed again at the end of the statement;
  // only the cache entry remains.
  ASSERT_TRUE(cap.build());
  EXPECT_TRUE(logs.contains("(cached=false)"));
  ASSERT_TRUE(cap.cache.entry);
  EXPECT_EQ(cap.cache.entry->device_name, "USB Mic");
  // Counted after the first build, so an unchanged number proves that the second one never asked
  // the device for its configuration.
  const int queries = cap.host.input_config_queries();
  auto again = cap.build();
  ASSERT_TRUE(again);
  EXPECT_EQ(cap.host.input_config_queries(), queries);
  EXPECT_TRUE(logs.contains("(cached=true)"));
  EXPECT_EQ(cap.host.live_input_stream()->config(), (StreamConfig{2, 48000, std::nullopt, SampleFormat::I16}));
}

TEST(CaptureStream, DeviceWithoutAReadableNameIsNeverCached) {
  Capture cap;
  add_mic(cap.host, 1, 16000, SampleFormat::F32, std::nullopt);
  ASSERT_TRUE(cap.build());
  EXPECT_FALSE(cap.cache.entry);
  const int queries = cap.host.input_config_queries();
  // The cache is keyed by device name. With no name there is nothing to match, and every open has
  // to query the device again.
  ASSERT_TRUE(cap.build());
  EXPECT_GT(cap.host.input_config_queries(), queries);
}

TEST(CaptureStream, RefusedConfigurationsAndFailuresLeaveNoStreamAndNoCacheEntry) {
  struct Case {
    std::string what;
    std::uint16_t channels;
    std::uint32_t rate;
    SampleFormat format;
    std::optional<std::string> build_error, play_error;
    bool unreadable_config;
    std::string expected;
  } cases[] = {
      {"I24 device", 2, 48000, SampleFormat::I24, {}, {}, false, "Unsupported sample format: I24"},
      {"F64 device", 1, 48000, SampleFormat::F64, {}, {}, false, "Unsupported sample format: F64"},
      {"zero channels", 0, 48000, SampleFormat::F32, {}, {}, false, "Unsupported channel count: 0"},
      {"zero rate", 1, 0, SampleFormat::F32, {}, {}, false, "Unsupported sample rate: 0"},
      {"host refuses", 1, 48000, SampleFormat::F32, "device busy", {}, false, "Failed to build input stream: device busy"},
      {"no start", 1, 48000, SampleFormat::F32, {}, "cannot start", false,
       "Failed to start microphone stream: cannot start"},
      {"config unreadable", 1, 48000, SampleFormat::F32, {}, {}, true,
       "Failed to fetch preferred config: the device's default input configuration cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Capture cap;
    FakeDevice d;
    d.handle = kMic;
    d.name = "USB Mic";
    // Left unset, the default input configuration can't be read, which is the last case in the
    // table.
    if (!c.unreadable_config) d.default_input = StreamConfig{c.channels, c.rate, std::nullopt, c.format};
    // The range begins at 0 here, so the zero rate lies within what the device offers and must be
    // refused for its own sake.
    d.input_ranges = {SupportedConfigRange{c.channels, 0, 192000, std::nullopt, c.format}};
    cap.host.add_device(d);
    // An empty optional means no failure, so each of these two calls takes effect only in the row
    // that names an error.
    cap.host.fail_build(c.build_error);
    cap.host.fail_play(c.play_error);
    auto built = cap.build();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), c.expected);
    EXPECT_EQ(cap.host.live_input_stream(), nullptr);
    // The entry may be written only once the stream is running: in the "no start" case the build
    // itself succeeds, and still nothing is cached.
    EXPECT_FALSE(cap.cache.entry);
  }
}

}  // namespace
}  // namespace src_audio_toolkit_capture_stream_test

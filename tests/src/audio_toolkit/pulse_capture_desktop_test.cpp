// Capture, device lists, device notices and playback against the test session's real PulseAudio
// server: a pipe source fed in real time from a WAV stands in for a microphone.
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/linux/pulse_audio_host.h"
#include "src/audio_toolkit/audio/capture_stream.h"
#include "src/audio_toolkit/audio/devices.h"
#include "src/audio_toolkit/audio/resampler.h"
#include "tests/src/audio_toolkit/audio_test_util.h"
#include "tests/src/audio_toolkit/pulse_test_util.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace src_audio_toolkit_pulse_capture_desktop_test {
namespace {

using namespace vorsaline::audio_toolkit::audio;
using namespace std::chrono_literals;
namespace vt = vorsaline::testing;
using vorsaline::platform::PulseAudioHost;

using vt::Feeder;
using vt::pactl;
using vt::PipeSource;

// A failed connection is reported here and answered with null, so each caller has to assert the
// pointer before using it.
std::unique_ptr<PulseAudioHost> connect() {
  auto host = PulseAudioHost::connect("vorsaline-tests");
  EXPECT_TRUE(host) << host.error();
  return host ? std::move(*host) : nullptr;
}

// Looks a device up by its displayed name, which for a pipe source is its description and not its
// source name. A missing device gives nullopt, and the callers assert on that.
std::optional<InputDeviceEntry> find_input(PulseAudioHost& host, const std::string& name) {
  auto rows = list_input_devices(host);
  EXPECT_TRUE(rows) << rows.error();
  for (const auto& r : rows.value_or(std::vector<InputDeviceEntry>{})) {
    if (r.name == name) return r;
  }
  return std::nullopt;
}

struct Format {
  std::uint32_t rate;
  int channels;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the same namespace as Format.
void PrintTo(const Format& f, std::ostream* os) { *os << f.rate << " Hz, " << f.channels << " channel(s)"; }

// One capture stream on a device, drained into the resampler as the microphone worker would.
struct Capturer {
  // The build fills this with the configuration it settled on, and the tests read the channel
  // count back from it.
  InputConfigCache cache;
  std::shared_ptr<CaptureControl> control = std::make_shared<CaptureControl>();
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
  std::optional<BuiltInputStream> built;
  std::optional<FrameResampler> resampler;
  std::vector<float> captured;

  ::testing::AssertionResult open(PulseAudioHost& host, const vorsaline::platform::DeviceHandle& device,
                                  std::optional<unsigned> channel) {
    // The stream and the resampler are held in locals and moved into the members once both exist.
    // If the resampler cannot be made, the new stream is closed on return and the capturer stays
    // empty.
    auto b = build_input_stream(host, device, cache, channel, control, failed);
    if (!b) return ::testing::AssertionFailure() << b.error();
    auto r = FrameResampler::create(b->sample_rate);
    if (!r) return ::testing::AssertionFailure() << r.error();
    built = std::move(*b);
    resampler = std::move(*r);
    return ::testing::AssertionSuccess();
  }
  // The readable samples come as two spans, pushed first then second to keep them in time order.
  // They are skipped after both pushes, because the spans must stay valid while they are read.
  void drain() {
    auto emit = [&](std::span<const float> s) { captured.insert(captured.end(), s.begin(), s.end()); };
    auto s = built->consumer.peek(built->consumer.readable());
    resampler->push(s.first, emit);
    resampler->push(s.second, emit);
    built->consumer.skip(s.size());
  }
  // Waits for the last written frames to come through the server, then stops and flushes.
  void finish(std::size_t fed_frames) {
    // The wait counts samples already resampled plus those still unread, and does not drain
    // meanwhile. After 2 s it goes on with what has arrived, leaving the caller's checks to judge
    // a shortfall.
    const auto settle = std::chrono::steady_clock::now() + 2s;
    while (resampler->input_total() + built->consumer.readable() < fed_frames &&
           std::chrono::steady_clock::now() < settle) {
      std::this_thread::sleep_for(10ms);
    }
    // Order matters: the last samples must enter the resampler before the flush pushes out its
    // tail, or the end of the recording would be missing.
    drain();
    resampler->flush([&](std::span<const float> s) { captured.insert(captured.end(), s.begin(), s.end()); });
    built->stream.reset();
  }
};

// Feeds the whole WAV in real time while every capturer drains.
::testing::AssertionResult feed(const PipeSource& source, const std::vector<std::int16_t>& fed, std::uint32_t rate,
                                int channels, std::vector<Capturer*> capturers) {
  Feeder feeder(source.fifo(), fed, rate, channels);
  // A feeder that could not open the FIFO returns without setting its finished flag, so that
  // failure also ends here, as a timeout.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!feeder.finished() && std::chrono::steady_clock::now() < deadline) {
    for (auto* c : capturers) c->drain();
    std::this_thread::sleep_for(5ms);
  }
  if (!feeder.finished()) return ::testing::AssertionFailure() << "the pipe source stopped taking data";
  // The WAV samples are interleaved while a capturer counts one sample per frame: 96000 stereo
  // samples are 48000 frames.
  for (auto* c : capturers) c->finish(fed.size() / static_cast<std::size_t>(channels));
  return ::testing::AssertionSuccess();
}

// Level of `captured` against `reference` in dB over their aligned overlap.
double level_db(const std::vector<float>& reference, const std::vector<float>& captured, long lag) {
  // A positive lag means the capture runs late. With lag 100, reference[0] is compared with
  // captured[100]; with lag -100 the comparison starts at reference[100] and captured[0], so
  // neither index goes below zero.
  const std::size_t from = static_cast<std::size_t>(std::max(0L, -lag));
  const std::size_t to = std::min(reference.size(), captured.size() - static_cast<std::size_t>(std::max(0L, lag)));
  // An overlap of 16000 samples or fewer, one second at 16 kHz, is too little to judge. It answers
  // -200 dB, as does a capture of pure zeros, whose logarithm would be minus infinity.
  if (to <= from + 16000) return -200.0;
  const double ref = vt::rms(reference.data() + from, to - from);
  const double got = vt::rms(captured.data() + from + lag, to - from);
  return got > 0 ? 20.0 * std::log10(got / ref) : -200.0;
}

class PulseCapture : public ::testing::TestWithParam<Format> {};

TEST_P(PulseCapture, CapturedSpeechResampledTo16kMatchesTheFedRecording) {
  const auto [rate, channels] = GetParam();
  SF_INFO info{};
  auto fed = vt::read_s16(vt::fixture_path(fmt::format("speech_{}_{}ch.wav", rate, channels)), info);
  ASSERT_FALSE(fed.empty());
  // The fixture's header is checked against the parameters, because a file that did not match its
  // name would show up later as a wrong pitch or level.
  ASSERT_EQ(info.samplerate, static_cast<int>(rate));
  ASSERT_EQ(info.channels, channels);
  auto reference = vt::read_wav_mono(vt::fixture_path("speech_16k.wav"));
  ASSERT_FALSE(reference.empty());

  // The tag becomes part of the description, for example "TestPipe-48000x2", which is how the
  // source is found in the list. It must be loaded before the listing is taken.
  PipeSource source(fmt::format("{}x{}", rate, channels), rate, channels);
  ASSERT_TRUE(source.loaded());
  auto host = connect();
  ASSERT_TRUE(host);
  auto row = find_input(*host, source.description());
  ASSERT_TRUE(row) << "the pipe source is not listed";

  Capturer cap;
  // The stream is opened before feeding starts, so the beginning of the recording has a listener.
  ASSERT_TRUE(cap.open(*host, row->device, std::nullopt));
  EXPECT_EQ(cap.built->sample_rate, rate);
  ASSERT_TRUE(cap.cache.entry);
  EXPECT_EQ(cap.cache.entry->config.channels, channels);
  ASSERT_TRUE(feed(source, fed, rate, channels, {&cap}));

  EXPECT_FALSE(cap.failed->load());
  EXPECT_EQ(cap.control->dropped_samples.load(), 0u);
  const std::size_t fed_frames = fed.size() / static_cast<std::size_t>(channels);
  // One percent of the frames may be missing at the end: of 480000 fed, at least 475200 must reach
  // the resampler.
  EXPECT_GE(cap.resampler->input_total(), fed_frames * 99 / 100);

  // The server hands the pipe's samples over unchanged, so the only shift is the resampler's.
  auto align = vt::best_alignment(reference, cap.captured, 2000);
  EXPECT_GT(align.correlation, 0.95) << "lag " << align.lag;
  EXPECT_EQ(align.lag, static_cast<long>(cap.resampler->output_delay()));
  // One decibel either way is a factor of roughly 0.89 to 1.12, so a capture at half or double
  // level fails.
  EXPECT_NEAR(level_db(reference, cap.captured, align.lag), 0.0, 1.0);
}

TEST(PulseCaptureChannels, SelectedChannelIsTakenAndNoSelectionAveragesBoth) {
  // Left carries the speech, right is silent.
  SF_INFO info{};
  auto fed = vt::read_s16(vt::fixture_path("speech_48000_left.wav"), info);
  ASSERT_FALSE(fed.empty());
  ASSERT_EQ(info.channels, 2);
  auto reference = vt::read_wav_mono(vt::fixture_path("speech_16k.wav"));
  PipeSource source("left", 48000, 2);
  ASSERT_TRUE(source.loaded());
  auto host = connect();
  ASSERT_TRUE(host);
  auto row = find_input(*host, source.description());
  ASSERT_TRUE(row);
  // Three streams share one source but have their own cache, control and resampler, so they differ
  // only in the channel they ask for: none, 0 and 1.
  Capturer both, left, right;
  ASSERT_TRUE(both.open(*host, row->device, std::nullopt));
  ASSERT_TRUE(left.open(*host, row->device, 0u));
  ASSERT_TRUE(right.open(*host, row->device, 1u));
  // All three are open before the single feed, so they hear the same recording and can be compared
  // with one reference.
  ASSERT_TRUE(feed(source, fed, 48000, 2, {&both, &left, &right}));

  const long delay = static_cast<long>(left.resampler->output_delay());
  auto align = vt::best_alignment(reference, left.captured, 2000);
  EXPECT_GT(align.correlation, 0.95);
  EXPECT_EQ(align.lag, delay);
  EXPECT_NEAR(level_db(reference, left.captured, delay), 0.0, 1.0);
  // Averaging speech with a silent channel halves the amplitude, and 20 * log10(0.5) is -6.02 dB.
  // The left channel's delay is used for the other two as well, since a silent capture has nothing
  // to align.
  EXPECT_NEAR(level_db(reference, both.captured, delay), -6.02, 1.0);
  EXPECT_LT(level_db(reference, right.captured, delay), -60.0);
}

INSTANTIATE_TEST_SUITE_P(RatesAndChannels, PulseCapture,
                         ::testing::Values(Format{44100, 1}, Format{44100, 2}, Format{48000, 1}, Format{48000, 2}),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, which gives "44100Hz_1ch" and the like. Each pair also needs a
                           // speech fixture with that rate and channel count.
                           return fmt::format("{}Hz_{}ch", info.param.rate, info.param.channels);
                         });

TEST(PulseDevices, ListsSourcesAsInputsWithoutMonitorsAndSinksAsOutputs) {
  PipeSource source("list", 16000, 1);
  ASSERT_TRUE(source.loaded());
  // The source is made the default before the listing, so that the default mark can be checked on
  // a known row.
  ASSERT_TRUE(pactl("set-default-source " + source.name()));
  auto host = connect();
  ASSERT_TRUE(host);
  auto inputs = list_input_devices(*host);
  ASSERT_TRUE(inputs) << inputs.error();
  bool found = false;
  for (std::size_t i = 0; i < inputs->size(); ++i) {
    const auto& r = (*inputs)[i];
    // Numbers have to run without gaps even though monitor sources are left out.
    EXPECT_EQ(r.index, std::to_string(i));
    EXPECT_EQ(r.name.rfind("Monitor of ", 0), std::string::npos) << r.name;
    EXPECT_NE(r.device.id, "nullsink.monitor");
    if (r.name == source.description()) {
      found = true;
      EXPECT_TRUE(r.is_default);
      auto config = choose_input_config(*host, r.device);
      ASSERT_TRUE(config) << config.error();
      // The source was loaded as 16-bit mono at 16000 Hz. The choice keeps its rate and channel
      // count but asks for F32.
      EXPECT_EQ(*config, (InputStreamConfig{1, 16000, std::nullopt, InputSampleFormat::F32}));
    }
  }
  EXPECT_TRUE(found);
  auto outputs = list_output_devices(*host);
  ASSERT_TRUE(outputs) << outputs.error();
  ASSERT_FALSE(outputs->empty());
  EXPECT_TRUE(std::any_of(outputs->begin(), outputs->end(), [](const auto& o) { return o.name == "NullSink"; }));
}

TEST(PulseDevices, LoadingAndUnloadingASourceIsNoticed) {
  auto host = connect();
  ASSERT_TRUE(host);
  std::atomic<int> notices{0};
  // The counter is atomic because notices may arrive on another thread. It is declared before the
  // watch, so it outlives the callback that refers to it.
  auto watch = host->watch_devices([&] { ++notices; });
  ASSERT_TRUE(watch) << watch.error();
  auto wait_for_notice = [&](int above) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (notices.load() <= above && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return notices.load() > above;
  };
  // The count is taken before the source is loaded, so a notice that arrives while the constructor
  // is still running is not missed.
  int before = notices.load();
  auto source = std::make_unique<PipeSource>("watch", 16000, 1);
  ASSERT_TRUE(source->loaded());
  EXPECT_TRUE(wait_for_notice(before));
  std::this_thread::sleep_for(200ms);  // the server merges events that come too close together
  before = notices.load();
  source.reset();
  EXPECT_TRUE(wait_for_notice(before));
  // This ends the watch itself. The count is read afterwards, so notices delivered up to that
  // point do not spoil the comparison, and the 300 ms below give a stray one time to appear.
  watch->reset();
  before = notices.load();
  PipeSource after("watch2", 16000, 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(notices.load(), before) << "notices kept coming after the watch ended";
}

TEST(PulseDevices, RemovingTheDeviceUnderARunningStreamRaisesTheFailedFlag) {
  auto source = std::make_unique<PipeSource>("unplug", 16000, 1);
  ASSERT_TRUE(source->loaded());
  auto host = connect();
  ASSERT_TRUE(host);
  auto row = find_input(*host, source->description());
  ASSERT_TRUE(row);
  InputConfigCache cache;
  auto control = std::make_shared<CaptureControl>();
  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto built = build_input_stream(*host, row->device, cache, std::nullopt, control, failed);
  ASSERT_TRUE(built) << built.error();
  // The flag must be down before the unload, so that its rise can be put down to the device going
  // away.
  EXPECT_FALSE(failed->load());
  // Unloading clears the stored module index, so the second unload in the destructor does nothing.
  source->unload();
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!failed->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(failed->load());
}

TEST(PulseDevices, PlaybackReachesTheNullSink) {
  vt::NullSinkLock sink_lock;
  auto host = connect();
  ASSERT_TRUE(host);
  auto outputs = list_output_devices(*host);
  ASSERT_TRUE(outputs);
  auto sink = std::find_if(outputs->begin(), outputs->end(), [](const auto& o) { return o.name == "NullSink"; });
  ASSERT_NE(sink, outputs->end());
  // Listen on the sink's monitor (not a microphone, so opened by its own name).
  vorsaline::platform::DeviceHandle monitor{sink->device.id + ".monitor", false};
  // The callback below writes to these through references while the test goes on. They are
  // declared before the stream, so an early return closes the stream first.
  std::mutex mutex;
  std::vector<float> heard;
  auto capture = host->build_input_stream(
      monitor, vorsaline::platform::StreamConfig{1, 48000, std::nullopt, vorsaline::platform::SampleFormat::F32},
      [&](const void* data, std::size_t n) {
        // The count is in samples, not bytes, as the float pointer arithmetic shows.
        std::lock_guard lock(mutex);
        const auto* f = static_cast<const float*>(data);
        heard.insert(heard.end(), f, f + n);
      },
      [](const std::string&) {});
  ASSERT_TRUE(capture) << capture.error();
  // Recording starts before anything is played, so the tone's beginning is heard too.
  ASSERT_TRUE((*capture)->play());

  auto config = host->default_output_config(sink->device);
  ASSERT_TRUE(config) << config.error();
  vorsaline::platform::StreamConfig mono{1, 48000, std::nullopt, vorsaline::platform::SampleFormat::F32};
  auto player = host->open_playback(sink->device, mono);
  ASSERT_TRUE(player) << player.error();
  // Half a second of tone: 24000 samples at 48000 Hz, with a peak of 0.25.
  auto tone = vt::sine(440, 48000, 24000, 0.25);
  ASSERT_TRUE((*player)->write(tone));
  ASSERT_TRUE((*player)->drain());
  // Gives the tail of the monitor's data time to reach the callback before the stream is closed.
  std::this_thread::sleep_for(200ms);
  capture->reset();

  std::lock_guard lock(mutex);
  // The loudest 100 ms stretch of the monitor carries the tone at its level.
  double best = 0.0;
  // Windows of 4800 samples are 100 ms and advance by half their length, so wherever the
  // 24000-sample tone begins, several windows lie wholly inside it.
  for (std::size_t at = 0; at + 4800 <= heard.size(); at += 2400) best = std::max(best, vt::rms(heard.data() + at, 4800));
  // A sine of peak 0.25 has an rms of about 0.177, which counts as 0 dB here. If nothing was heard
  // the logarithm is minus infinity and the check fails.
  EXPECT_NEAR(20.0 * std::log10(best / (0.25 / std::sqrt(2.0))), 0.0, 1.0);
}

}  // namespace
}  // namespace src_audio_toolkit_pulse_capture_desktop_test

namespace src_audio_toolkit_pulse_capture_desktop_test {
namespace {

TEST(PulseDevices, OpeningAMissingOrUnsupportedSourceFailsWithTheServersReason) {
  auto host = connect();
  ASSERT_TRUE(host);
  InputConfigCache cache;
  auto control = std::make_shared<CaptureControl>();
  auto failed = std::make_shared<std::atomic<bool>>(false);
  const auto start = std::chrono::steady_clock::now();
  auto missing = build_input_stream(*host, vorsaline::platform::DeviceHandle{"no_such_source", false}, cache,
                                    std::nullopt, control, failed);
  ASSERT_FALSE(missing);
  // A result of 0 from this search means the message starts with the prefix. The request already
  // fails while the device's configuration is being looked up, before a stream is opened.
  EXPECT_EQ(missing.error().rfind("Failed to fetch preferred config: ", 0), 0u) << missing.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // The host is called directly, without the format choice, on a source that exists, so the sample
  // format is the one thing left to refuse.
  auto i8 = host->build_input_stream(
      vorsaline::platform::DeviceHandle{"nullsink.monitor", false},
      vorsaline::platform::StreamConfig{1, 16000, std::nullopt, vorsaline::platform::SampleFormat::I8},
      [](const void*, std::size_t) {}, [](const std::string&) {});
  ASSERT_FALSE(i8);
  EXPECT_EQ(i8.error(), "the sound server does not deliver I8 samples");
  // The failed build must leave no entry behind, or a later open could reuse a configuration that
  // never worked.
  EXPECT_FALSE(cache.entry);
}

}  // namespace
}  // namespace src_audio_toolkit_pulse_capture_desktop_test

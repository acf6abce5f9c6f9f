// Take WAV files (values, header, atomic replacement, mode) and the feedback cues (paths, device
// choice, gain) on the fake audio host.
#include <sndfile.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "src/audio_feedback.h"
#include "src/audio_toolkit/audio/utils.h"
#include "tests/src/audio_toolkit/audio_test_util.h"
#include "tests/src/audio_toolkit/fake_microphone.h"
#include "tests/support/temp_dir.h"

namespace src_audio_toolkit_wav_and_feedback_test {
namespace {

using namespace vorsaline;
namespace vt = vorsaline::testing;
namespace fs = std::filesystem;
using audio_toolkit::audio::utils::save_wav_file;

TEST(SaveWavFile, StoresScaledSamplesAs16kMonoPcm) {
  vt::TempDir dir;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> in = {0.5f, 1.0f, -1.0f, 2.0f, -2.0f, nan, -0.99999f};
  auto path = dir.path() / "take.wav";
  ASSERT_TRUE(save_wav_file(path, in));
  SF_INFO info{};
  auto got = vt::read_s16(path, info);
  EXPECT_EQ(info.samplerate, 16000);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // Samples are multiplied by 32767, limited to the 16-bit range and cut towards zero: 0.5 gives
  // 16383.5 and so 16383, and -0.99999 gives -32766. Hence -1.0 becomes -32767, and only values
  // beyond it, such as -2.0, reach -32768. NaN is stored as 0.
  EXPECT_EQ(got, (std::vector<short>{16383, 32767, -32767, 32767, -32768, 0, -32766}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write a recording. The .part file used while writing must be gone
  // after a successful save.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "take.wav.part"));

  // A take without samples still produces a valid file with a header and zero frames, not an
  // error.
  ASSERT_TRUE(save_wav_file(dir.path() / "empty.wav", {}));
  SF_INFO empty{};
  EXPECT_TRUE(vt::read_s16(dir.path() / "empty.wav", empty).empty());
  EXPECT_EQ(empty.frames, 0);
  EXPECT_EQ(empty.samplerate, 16000);
}

TEST(SaveWavFile, AFailedWriteLeavesTheEarlierFileAndNoPartialFile) {
  vt::TempDir dir;
  auto path = dir.path() / "take.wav";
  ASSERT_TRUE(save_wav_file(path, std::vector<float>(1600, 0.25f)));
  // The part file's name is taken by a folder, so the new recording cannot be written.
  fs::create_directory(dir.path() / "take.wav.part");
  // The failure happens before the finished file is replaced, so the old 1600 samples must remain
  // rather than the new 3200 or a truncated mix.
  EXPECT_FALSE(save_wav_file(path, std::vector<float>(3200, 0.5f)));
  SF_INFO info{};
  auto kept = vt::read_s16(path, info);
  EXPECT_EQ(kept.size(), 1600u) << "the earlier recording is intact";
  // A missing parent folder is an error; saving must not create it.
  EXPECT_FALSE(save_wav_file(dir.path() / "missing-folder" / "x.wav", std::vector<float>(10, 0.1f)));
  EXPECT_FALSE(fs::exists(dir.path() / "missing-folder"));
}

// A context over a temporary resource folder holding one short tone as every cue.
struct Cues {
  // The members below are initialised before this body runs, so the folder, host and settings are
  // ready here.
  Cues() {
    fs::create_directories(dir.path() / "resources");
    auto tone = vt::sine(1000.0, 16000.0, 1600, 0.5);
    // Only these three cues exist on disk. Paths for other themes can be resolved, but playing
    // them would find no file.
    for (const char* n : {"chime_stop.wav", "chime_start.wav", "interrupted.wav"}) {
      EXPECT_TRUE(save_wav_file(dir.path() / "resources" / n, tone));
    }
    app.host = host;
    // These callbacks hold a pointer to this object, so a Cues must stay where it was built: a
    // copy or move would leave them pointing at the old one.
    app.resolve_resource = [this](const std::string& rel) -> Result<fs::path> { return dir.path() / rel; };
    app.app_data_dir = [this]() -> Result<fs::path> { return dir.path() / "data"; };
    // Settings are read from record at each call, so a test can change record after construction
    // and the next call sees it.
    app.settings = [this] { return record; };
    record.sound_theme = settings::SoundTheme::chime;
  }
  vt::TempDir dir;
  std::shared_ptr<platform::FakeAudioHost> host = vt::fake_host_with_mic();
  settings::AppSettings record = settings::get_default_settings();
  audio_feedback::FeedbackContext app;
};

TEST(FeedbackSounds, PathsFollowTheTheme) {
  Cues c;
  // The flag picks the end of the name: true gives _stop, false gives _start. Built-in themes come
  // from the resource folder and the custom one from the app's data folder.
  EXPECT_EQ(audio_feedback::resolve_sound_path(c.app, settings::SoundTheme::chime, true),
            c.dir.path() / "resources/chime_stop.wav");
  EXPECT_EQ(audio_feedback::resolve_sound_path(c.app, settings::SoundTheme::marimba, false),
            c.dir.path() / "resources/marimba_start.wav");
  EXPECT_EQ(audio_feedback::resolve_sound_path(c.app, settings::SoundTheme::custom, true),
            c.dir.path() / "data/custom_stop.wav");
  // Without a data folder the custom theme has no path, and the error is passed on instead of
  // falling back to a built-in sound.
  c.app.app_data_dir = []() -> Result<fs::path> { return fail("no data folder"); };
  EXPECT_FALSE(audio_feedback::resolve_sound_path(c.app, settings::SoundTheme::custom, false));
}

TEST(FeedbackSounds, GainIsClampedAndTheAlertIsNeverQuieterThanItsFloor) {
  struct Case {
    float setting;
    float cue;
    float alert;
  };
  // The cue gain is limited to 0 to 2, and the alert takes the larger of that and 0.6: a setting
  // of -1 gives 0 for the cue and 0.6 for the alert. NaN and infinity are not clamped but replaced
  // by 1, so infinity does not become the maximum of 2.
  for (Case k : {Case{0.2f, 0.2f, 0.6f}, Case{1.5f, 1.5f, 1.5f}, Case{50.0f, 2.0f, 2.0f}, Case{-1.0f, 0.0f, 0.6f},
                 Case{std::numeric_limits<float>::quiet_NaN(), 1.0f, 1.0f},
                 Case{std::numeric_limits<float>::infinity(), 1.0f, 1.0f}}) {
    SCOPED_TRACE(k.setting);
    EXPECT_EQ(audio_feedback::clamp_volume(k.setting), k.cue);
    Cues c;
    c.record.audio_feedback_volume = k.setting;
    auto alert = audio_feedback::resolve_interrupted_alert(c.app);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->volume, k.alert);
    EXPECT_EQ(alert->path, c.dir.path() / "resources/interrupted.wav");
  }
}

TEST(FeedbackSounds, PlaysTheWholeFileAtTheGainOnTheDevicesFormat) {
  Cues c;
  c.record.audio_feedback_volume = 0.5f;
  audio_feedback::play_feedback_sound(c.app, c.dir.path() / "resources/chime_stop.wav");
  // Read straight after the call, so playback has to be complete by the time play_feedback_sound
  // returns.
  auto played = c.host->played();
  // 0.1 s of 16 kHz converted to the speakers' 48 kHz stereo.
  ASSERT_EQ(played.size(), 4800u * 2);
  std::vector<float> left;
  // Stereo samples alternate left and right, so every second value is the left channel.
  for (std::size_t i = 0; i < played.size(); i += 2) left.push_back(played[i]);
  // A sine's RMS is its amplitude over the square root of 2: 0.5 from the file times 0.5 gain
  // gives about 0.177. The tolerance leaves room for the resampling.
  EXPECT_NEAR(vt::rms(left), 0.5 * 0.5 / std::sqrt(2.0), 0.01);
}

TEST(FeedbackSounds, OutputDeviceChoice) {
  struct Case {
    std::optional<std::string> wanted;
    bool warned;
  };
  // No choice and the exact word "Default" both mean the system device and bring no warning. The
  // match is case-sensitive, so "default" is looked up as a device name and, like "Unplugged", is
  // not found.
  for (Case k : {Case{std::nullopt, false}, Case{"Default", false}, Case{"default", true}, Case{"Unplugged", true},
                 Case{"Speakers", false}}) {
    SCOPED_TRACE(k.wanted.value_or("(none)"));
    Cues c;
    vt::LogCapture log;
    auto st = audio_feedback::play_sound_on_device(*c.host, c.dir.path() / "resources/chime_start.wav", k.wanted, 1.0f);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(log.contains("not found, using default device"), k.warned);
    // A missing device is only a warning; the sound must still come out on the default one.
    EXPECT_FALSE(c.host->played().empty());
  }
}

TEST(FeedbackSounds, AnUnreadableDeviceNameIsSkippedAndALaterMatchStillPlays) {
  Cues c;
  platform::FakeDevice broken;
  // The nameless device is added first, so a search that gave up on an unreadable name would not
  // reach the headset.
  broken.handle = platform::DeviceHandle{"broken", true};
  broken.name = std::nullopt;
  broken.default_output = platform::StreamConfig{2, 48000, std::nullopt, platform::SampleFormat::F32};
  auto host = std::make_shared<platform::FakeAudioHost>();
  host->add_device(broken);
  // Copying keeps the working output format; only the handle and the name differ.
  platform::FakeDevice usb = broken;
  usb.handle = platform::DeviceHandle{"usb", true};
  usb.name = "USB Headset";
  host->add_device(usb);
  vt::LogCapture log;
  ASSERT_TRUE(audio_feedback::play_sound_on_device(*host, c.dir.path() / "resources/chime_start.wav", "USB Headset", 1.0f));
  // Playing alone would not prove the match, since the fallback also plays; the absent warning
  // does.
  EXPECT_FALSE(log.contains("not found"));
  EXPECT_FALSE(host->played().empty());
}

TEST(FeedbackSounds, FailuresAreLoggedNotRaised) {
  Cues c;
  c.record.sound_theme = settings::SoundTheme::custom;
  vt::LogCapture log;
  auto path = audio_feedback::resolve_sound_path(c.app, settings::SoundTheme::custom, true);
  // Resolving only builds the path and does not look for the file, so the missing sound shows up
  // later, when it is played.
  ASSERT_TRUE(path);
  audio_feedback::play_feedback_sound(c.app, *path);
  EXPECT_TRUE(log.contains("Failed to play sound '" + path->string() + "': "));
  // Not a sound file at all.
  std::ofstream(c.dir.path() / "resources/interrupted.wav") << "not audio";
  // The text file just written replaces the good tone, so this failure comes from decoding and not
  // from a missing file. The line naming device, volume and file is logged even though playing
  // fails.
  audio_feedback::play_interrupted_alert(c.app);
  EXPECT_TRUE(log.contains("[alert] interrupted alert -> device=system default volume=1 file="));
  EXPECT_TRUE(log.contains("Failed to play the interrupted alert: "));
}

}  // namespace
}  // namespace src_audio_toolkit_wav_and_feedback_test

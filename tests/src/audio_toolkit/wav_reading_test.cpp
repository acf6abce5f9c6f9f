// Reading WAV files back: the header's format as stored, 16-bit samples as floats, and stretches of
// a long file by frame.
#include <sndfile.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "src/audio_toolkit/audio/utils.h"
#include "tests/support/temp_dir.h"

namespace src_audio_toolkit_wav_reading_test {
namespace {

namespace fs = std::filesystem;
namespace wav = vorsaline::audio_toolkit::audio::utils;

// Writes a test file in the given sample format, with the library converting from 16-bit values.
// The ASSERT leaves only this helper, not the calling test.
void write(const fs::path& path, int rate, int channels, int subtype, const std::vector<short>& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // Counts single samples, not frames, so for several channels the number must be a multiple of
  // the channel count.
  sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  // Closing brings the sizes in the header up to date, so the file must be closed before a test
  // reads it.
  sf_close(f);
}

TEST(WavReading, TheHeaderTellsRateChannelsBitsAndKind) {
  vorsaline::testing::TempDir dir;
  struct Case {
    int rate, channels, subtype;
    wav::WavFormat want;
  };
  // 32-bit integers and 32-bit floats have the same width, so only is_float tells them apart.
  const Case cases[] = {
      {16000, 1, SF_FORMAT_PCM_16, {16000, 1, 16, false}}, {44100, 2, SF_FORMAT_PCM_24, {44100, 2, 24, false}},
      {8000, 1, SF_FORMAT_PCM_U8, {8000, 1, 8, false}},    {16000, 1, SF_FORMAT_PCM_32, {16000, 1, 32, false}},
      {16000, 1, SF_FORMAT_FLOAT, {16000, 1, 32, true}},   {48000, 6, SF_FORMAT_DOUBLE, {48000, 6, 64, true}},
  };
  for (const auto& c : cases) {
    auto path = dir / "x.wav";
    // Ten frames for any channel count: six channels need 60 samples.
    write(path, c.rate, c.channels, c.subtype, std::vector<short>(static_cast<std::size_t>(c.channels) * 10, 100));
    auto f = wav::read_wav_format(path);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->sample_rate, c.want.sample_rate);
    EXPECT_EQ(f->channels, c.want.channels);
    EXPECT_EQ(f->bits_per_sample, c.want.bits_per_sample);
    EXPECT_EQ(f->is_float, c.want.is_float);
  }
}

TEST(WavReading, RefusesWhatIsNoWavFile) {
  vorsaline::testing::TempDir dir;
  std::ofstream(dir / "text.wav") << "not audio at all";
  // This is a proper WAV file, but its samples are u-law codes, so it is refused for its encoding
  // and not for its header.
  write(dir / "ulaw.wav", 8000, 1, SF_FORMAT_ULAW, std::vector<short>(10, 1));
  EXPECT_EQ(wav::read_wav_format(dir / "missing.wav").error(), "No such file or directory");
  EXPECT_EQ(wav::read_wav_format(dir.path()).error(), "Is a directory");
  EXPECT_TRUE(wav::read_wav_format(dir / "text.wav").error().starts_with("not a readable WAV file"));
  EXPECT_NE(wav::read_wav_format(dir / "ulaw.wav").error().find("neither integers nor floats"), std::string::npos);
  // Opening a FIFO for reading normally waits for a writer, so the reader has to recognise it
  // without blocking or this test would hang.
  ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
  EXPECT_EQ(wav::read_wav_format(dir / "fifo.wav").error(), "not a regular file");
}

TEST(WavReading, SamplesAreDividedBy32767) {
  vorsaline::testing::TempDir dir;
  write(dir / "s.wav", 16000, 1, SF_FORMAT_PCM_16, {0, 32767, -32768, 16384});
  auto s = wav::read_wav_samples(dir / "s.wav");
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->size(), 4u);
  EXPECT_EQ((*s)[0], 0.0f);
  EXPECT_EQ((*s)[1], 1.0f);
  // Dividing by 32767 makes the highest value exactly 1, while the lowest falls slightly below -1,
  // at about -1.00003.
  EXPECT_FLOAT_EQ((*s)[2], -32768.0f / 32767.0f);
  EXPECT_FLOAT_EQ((*s)[3], 16384.0f / 32767.0f);
  write(dir / "f.wav", 16000, 1, SF_FORMAT_FLOAT, {1, 2});
  EXPECT_FALSE(wav::read_wav_samples(dir / "f.wav"));
  write(dir / "empty.wav", 16000, 1, SF_FORMAT_PCM_16, {});
  // No samples is a valid result, unlike the float file above, which is an error.
  EXPECT_TRUE(wav::read_wav_samples(dir / "empty.wav")->empty());
}

TEST(WavReading, AStretchStartsAtItsFrameAndStopsAtTheEndOfTheData) {
  vorsaline::testing::TempDir dir;
  std::vector<short> ramp(10000);
  // Each frame holds its own index minus 5000, so a stretch read from the wrong place shows in its
  // values.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<short>(i - 5000);
  write(dir / "r.wav", 16000, 1, SF_FORMAT_PCM_16, ramp);
  EXPECT_EQ(wav::wav_frame_count(dir / "r.wav"), 10000u);
  struct Case {
    std::uint64_t start, count;
    std::size_t want;
  } cases[] = {{0, 3, 3}, {5000, 4096 + 7, 4103}, {9990, 100, 10}, {10000, 5, 0}, {20000, 5, 0}, {42, 0, 0}};
  // A count beyond the end is cut short: from 9990 only 10 of 100 frames remain. Starting at or
  // after the end gives an empty list, not an error.
  for (const auto& c : cases) {
    auto s = wav::read_wav_range(dir / "r.wav", c.start, c.count);
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(s->size(), c.want) << c.start;
    for (std::size_t i = 0; i < s->size(); ++i)
      ASSERT_EQ((*s)[i], static_cast<float>(static_cast<long>(c.start + i) - 5000) / 32768.0f) << c.start << "+" << i;
  }
  write(dir / "edge.wav", 16000, 1, SF_FORMAT_PCM_16, {-32768, 32767});
  // Stretches are divided by 32768, unlike read_wav_samples, so the lowest value is exactly -1 and
  // the highest stays just under 1. The two functions give slightly different floats for the same
  // file.
  EXPECT_EQ(*wav::read_wav_range(dir / "edge.wav", 0, 2), (std::vector<float>{-1.0f, 32767.0f / 32768.0f}));
  write(dir / "stereo.wav", 16000, 2, SF_FORMAT_PCM_16, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(wav::wav_frame_count(dir / "stereo.wav"), 3u);
  // Start and count are in frames but the result holds samples of all channels: from frame 1 of 3,
  // two stereo frames remain, which is 4 values.
  EXPECT_EQ(wav::read_wav_range(dir / "stereo.wav", 1, 10)->size(), 4u);
  write(dir / "f.wav", 16000, 1, SF_FORMAT_FLOAT, {1, 2});
  EXPECT_FALSE(wav::read_wav_range(dir / "f.wav", 0, 2));
  EXPECT_EQ(wav::wav_frame_count(dir / "missing.wav").error(), "No such file or directory");
}

}  // namespace
}  // namespace src_audio_toolkit_wav_reading_test

#pragma once
// Storing a take's 16 kHz mono samples as a WAV file, and reading WAV files back.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "src/base/result.h"

namespace vorsaline::audio_toolkit::audio::utils {

// Writes a 1-channel, 16000 Hz, 16-bit PCM WAV file (mode 0600). The file is written under
// "<path>.part", synced and renamed into place, so a failure leaves any earlier file at `path`
// untouched and no partial file behind.
Status save_wav_file(const std::filesystem::path& path, std::span<const float> samples);

// One sample as stored: × 32767, truncated toward zero, NaN as 0, limited to the 16-bit range.
std::int16_t wav_sample(float sample);

// What a WAV file's header says about its samples.
struct WavFormat {
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t bits_per_sample = 0;
  bool is_float = false;
};

// Opens the file, reads its WAV header and closes it again. Fails for a file that cannot be opened,
// is not a WAV file, or holds samples that are neither integers nor floats (compressed encodings).
Result<WavFormat> read_wav_format(const std::filesystem::path& path);

// The samples of a 16-bit integer WAV file as floats, each value divided by 32767 (all channels
// interleaved as stored).
Result<std::vector<float>> read_wav_samples(const std::filesystem::path& path);

// The length of a WAV file in frames (samples per channel), as its header says.
Result<std::uint64_t> wav_frame_count(const std::filesystem::path& path);

// A stretch of a long 16-bit integer WAV file without reading the rest: at most `count` samples
// from frame `start` on (channels interleaved), each value divided by 32768; fewer at the end of
// the data, none past it.
Result<std::vector<float>> read_wav_range(const std::filesystem::path& path, std::uint64_t start, std::uint64_t count);

}  // namespace vorsaline::audio_toolkit::audio::utils

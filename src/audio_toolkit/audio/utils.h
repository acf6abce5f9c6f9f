#pragma once
// Storing a take's 16 kHz mono samples as a WAV file.
#include <filesystem>
#include <span>

#include "src/result.h"

namespace vorsaline::audio_toolkit::audio::utils {

// Writes a 1-channel, 16000 Hz, 16-bit PCM WAV file (mode 0600). The file is written under
// "<path>.part", synced and renamed into place, so a failure leaves any earlier file at `path`
// untouched and no partial file behind.
Status save_wav_file(const std::filesystem::path& path, std::span<const float> samples);

// One sample as stored: × 32767, truncated toward zero, NaN as 0, limited to the 16-bit range.
std::int16_t wav_sample(float sample);

}  // namespace vorsaline::audio_toolkit::audio::utils

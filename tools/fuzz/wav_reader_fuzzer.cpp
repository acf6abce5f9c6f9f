// libFuzzer target: the input as a WAV file, through the journal's header reader and the audio
// toolkit's format and sample readers.
#include <cstdint>

#include "src/audio_toolkit/audio/utils.h"
#include "src/dictation_journal.h"
#include "tools/fuzz/reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace utils = vorsaline::audio_toolkit::audio::utils;
  static vorsaline::fuzz::InputFile file;
  if (!file.write(data, size)) return 0;
  // The duration counts only data the file holds: at most one millisecond per 32 bytes.
  if (auto ms = vorsaline::dictation_journal::wav_duration_ms(file.path()); ms && *ms > size * 1000) __builtin_trap();
  if (auto format = utils::read_wav_format(file.path()); format && format->bits_per_sample == 16 && !format->is_float)
    (void)utils::read_wav_samples(file.path());
  return 0;
}

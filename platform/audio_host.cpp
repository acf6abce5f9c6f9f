/*
 * Stateless switches turn a sample format into its name or byte width and a microphone kind into
 * its name; the names are views of string literals, so they never dangle.
 */
#include "platform/audio_host.h"

namespace vorsaline::platform {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  // Reached only by a value outside the enumerators; with no default label, compilers can warn
  // when a new format lacks a case.
  return "?";
}

std::size_t sample_format_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    // Packed, not padded to four bytes: 480 stereo frames take 480 * 2 * 3 = 2880 bytes.
    case SampleFormat::I24: return 3;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  // Nonzero even for an invalid value, so dividing a byte count by the result stays defined.
  return 1;
}

std::string_view mic_kind_name(MicKind kind) {
  switch (kind) {
    case MicKind::Bluetooth: return "Bluetooth";
    case MicKind::Hardware: return "Hardware";
    case MicKind::Virtual: return "Virtual";
    case MicKind::Unknown: return "Unknown";
  }
  return "Unknown";
}

}  // namespace vorsaline::platform

/*
 * Turns the raw speaker marks of a transcript into stable labels, cuts a reference clip for new
 * voices, and packs samples as WAV bytes in memory. The roster passed in carries the clips and the
 * next label number from one call to the next. Labelling runs over all segments first, because the
 * clip step picks among a label's segments by length.
 */
#include "src/managers/transcription/speakers.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "src/base/text.h"

namespace vorsaline::managers {
namespace {

constexpr std::size_t kMaxClipSpeakers = 3;  // clips stop once the roster holds more than this
constexpr std::uint64_t kMinClipMs = 2000, kMaxClipMs = 10000;
// 2000 ms at 16 samples per ms, the same minimum as kMinClipMs but measured on the audio really
// there.
constexpr std::size_t kMinClipSamples = 32'000;

void put_u32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

void append_u32(std::string& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void append_u16(std::string& b, std::uint16_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>(v >> 8));
}

std::int16_t to_pcm16(float x) {
  // NaN would pass through clamp, and converting it to an integer is undefined.
  if (std::isnan(x)) return 0;
  const float clamped = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(std::trunc(clamped), -32768.0f, 32767.0f));
}

}  // namespace

void label_speakers(SpeakerRoster& roster, std::vector<TimedSegment>& segments, std::span<const float> samples) {
  std::map<std::string, std::string> seen;
  std::vector<std::string> created;
  for (auto& seg : segments) {
    // Taking the mark out first leaves a segment with a blank mark without a speaker.
    auto raw = std::exchange(seg.speaker, std::nullopt);
    if (!raw) continue;
    std::string trimmed(trim_unicode_space(*raw));
    if (trimmed.empty()) continue;
    const bool known = std::any_of(roster.known_speakers.begin(), roster.known_speakers.end(),
                                   [&](const KnownSpeaker& k) { return k.name == trimmed; });
    if (known) {
      seg.speaker = trimmed;
    } else if (auto it = seen.find(trimmed); it != seen.end()) {
      seg.speaker = it->second;
    } else {
      // Raw marks A, B, A with next_number 1 become Speaker 1, Speaker 2, Speaker 1, and the next
      // call starts at 3.
      std::string label = fmt::format("Speaker {}", roster.next_number++);
      seen.emplace(trimmed, label);
      created.push_back(label);
      seg.speaker = std::move(label);
    }
  }
  for (const auto& label : created) {
    // Tested before each addition, so with three clips held a fourth is still added, and then the
    // loop ends.
    if (roster.known_speakers.size() > kMaxClipSpeakers) break;
    const TimedSegment* longest = nullptr;
    std::uint64_t longest_ms = 0;
    for (const auto& seg : segments) {
      if (seg.speaker != label) continue;
      // A segment that ends before it starts counts as 0 ms instead of wrapping round.
      const std::uint64_t d = seg.end_ms > seg.start_ms ? seg.end_ms - seg.start_ms : 0;
      // On a tie the later segment wins.
      if (!longest || d >= longest_ms) {
        longest = &seg;
        longest_ms = d;
      }
    }
    if (!longest || longest_ms < kMinClipMs) continue;
    // A segment from 5000 to 17000 ms is capped at 10 s and gives samples 80000 to 240000. Without
    // samples, end is 0 and no clip is kept.
    const std::uint64_t start = longest->start_ms * 16;
    const std::uint64_t end = std::min<std::uint64_t>((longest->start_ms + std::min(longest_ms, kMaxClipMs)) * 16, samples.size());
    if (end <= start || end - start < kMinClipSamples) continue;
    roster.known_speakers.push_back({label, std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(start),
                                                               samples.begin() + static_cast<std::ptrdiff_t>(end))});
  }
}

Result<std::string> samples_to_wav_bytes(std::span<const float> samples) {
  // The RIFF sizes are 32-bit; a longer take cannot be one file.
  if (samples.size() > (0xffffffffull - 36) / 2) return fail("The recording is too long for a WAV file.");
  std::string b;
  b.reserve(44 + samples.size() * 2);
  b += "RIFF";
  // This size and the data size are placeholders, filled in at offsets 4 and 40 once the samples
  // are written.
  append_u32(b, 0);
  b += "WAVEfmt ";
  append_u32(b, 16);
  append_u16(b, 1);
  append_u16(b, 1);
  append_u32(b, 16000);
  append_u32(b, 32000);
  append_u16(b, 2);
  append_u16(b, 16);
  b += "data";
  append_u32(b, 0);
  for (float x : samples) append_u16(b, static_cast<std::uint16_t>(to_pcm16(x)));
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  // 36 is the 44-byte header less its first 8 bytes; 16000 samples give 32000 data bytes and 32036
  // here.
  put_u32(b, 4, 36 + data);
  put_u32(b, 40, data);
  return b;
}

Result<std::vector<std::pair<std::string, std::string>>> known_speaker_wavs(const std::vector<KnownSpeaker>& speakers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : speakers) {
    auto wav = samples_to_wav_bytes(s.clip);
    if (!wav) return fail(wav.error());
    out.emplace_back(s.name, std::move(*wav));
  }
  return out;
}

}  // namespace vorsaline::managers

#pragma once
// Speaker labels for a transcript's segments ("Speaker 1", "Speaker 2", ...), reference clips of
// new voices for a later diarizing request, and a take as the bytes of a 16-bit PCM WAV file.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/base/result.h"
#include "src/take_transcript.h"

namespace vorsaline::managers {

// A voice a diarizing service should recognise: its label and 2 to 10 s of it (16 kHz mono).
struct KnownSpeaker {
  std::string name;
  std::vector<float> clip;
};

struct SpeakerRoster {
  std::vector<KnownSpeaker> known_speakers;
  std::uint32_t next_number = 1;
};

// Relabels the segments' speakers in place; with samples, keeps clips of new voices in the roster.
void label_speakers(SpeakerRoster& roster, std::vector<TimedSegment>& segments, std::span<const float> samples);

// 16 kHz mono 16-bit PCM, the whole file in memory.
Result<std::string> samples_to_wav_bytes(std::span<const float> samples);

// Each speaker's name and clip as WAV bytes, in order; the first error ends the walk.
Result<std::vector<std::pair<std::string, std::string>>> known_speaker_wavs(const std::vector<KnownSpeaker>& speakers);

}  // namespace vorsaline::managers

#pragma once
// Transcription of a take by a cloud service that speaks the OpenAI-style audio interface: one
// multipart POST to "audio/transcriptions" (or "audio/translations"), whose JSON answer becomes the
// take's transcript, with speaker-labelled segments when the model diarizes.
//
// Only the transport: the caller picks the provider, key, model, language and prompt, and encodes
// the take as a WAV file.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/base/result.h"
#include "src/take_transcript.h"

namespace vorsaline::cloud_transcription {

struct KnownSpeakerReference {
  std::string name;
  std::string reference;  // the bytes of a WAV file of that voice
};

struct CloudRequest {
  std::string base_url;
  std::string model;  // sent unchanged
  std::vector<KnownSpeakerReference> known_speakers;
  std::optional<std::string> api_key;
  std::optional<std::string> language;  // absent: the service detects it
  std::optional<std::string> prompt;
  bool translate = false;  // to English instead of transcribing
  std::string audio;       // the take as a 16 kHz mono 16-bit PCM WAV file
};

struct Limits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{300'000};  // the whole exchange
  std::uint64_t max_response_bytes = 16u << 20;
};

// Blocks the calling thread for the one exchange; no retry. Errors are texts for the user.
Result<TakeTranscript> transcribe(const CloudRequest& request, const Limits& limits = {});

}  // namespace vorsaline::cloud_transcription

#pragma once
// The SenseVoice CTC engine (and its FunASR Nano variant) over a model directory of one ONNX file
// and a token file: Kaldi-style filterbank, LFR stacking and CMVN, one run over the whole input,
// greedy CTC with the model's leading tag tokens dropped, and one timed segment per token.
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "onnx/decode/tokens.h"
#include "onnx/features/mel.h"
#include "onnx/session/session.h"

namespace olvane::onnx::sense_voice {

// Tags a normal model emits before the text: language, emotion, event, text normalisation.
inline constexpr std::size_t kTagTokens = 4;
inline constexpr float kLastTokenDuration = 0.06f;

struct SenseVoiceModel {
  session::Session session;
  decode::tokens::TokenTable tokens{};
  std::map<std::string, std::int32_t, std::less<>> languages{};
  std::int32_t with_itn = 14;
  std::int32_t without_itn = 15;
  std::int32_t blank_id = 0;
  std::int32_t vocab_size = 0;
  unsigned lfr_window_size = 7;
  unsigned lfr_window_shift = 6;
  bool normalize_samples = false;
  bool is_nano = false;
  std::vector<float> neg_mean{};
  std::vector<float> inv_stddev{};
};

EngineResult<SenseVoiceModel> load(const std::filesystem::path& dir);
// An empty language means id 0; the Nano variant ignores language and use_itn.
EngineResult<TranscriptionResult> transcribe(SenseVoiceModel& model, std::span<const float> samples,
                                             std::string_view language, bool use_itn);

// The filterbank the engine computes from the samples.
features::mel::MelConfig mel_config(bool normalize_samples);

// The Nano variant's token texts are Base64; a text that does not decode to UTF-8 stays as read.
void decode_nano_tokens(decode::tokens::TokenTable& tokens);

}  // namespace olvane::onnx::sense_voice

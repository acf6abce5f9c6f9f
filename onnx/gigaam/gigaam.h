#pragma once
// The GigaAM CTC engine over a model directory of one ONNX file and a token list: 64-band log-mel
// features computed here, one run over the whole utterance, greedy CTC.
#include <cstdint>
#include <filesystem>
#include <span>

#include "onnx/decode/tokens.h"
#include "onnx/features/mel.h"
#include "onnx/session/session.h"

namespace olvane::onnx::gigaam {

struct GigaAmModel {
  session::Session session;
  decode::tokens::Vocabulary vocab{};
  // "<blk>" when the vocabulary has it, else the class after the last token.
  std::int32_t blank_idx = 0;
  features::mel::MelConfig mel{};
  // Shorter input has no feature frame and gives the empty text without a run.
  std::size_t min_samples() const { return mel.win_length; }
};

EngineResult<GigaAmModel> load(const std::filesystem::path& dir);
EngineResult<TranscriptionResult> transcribe(GigaAmModel& model, std::span<const float> samples);

}  // namespace olvane::onnx::gigaam

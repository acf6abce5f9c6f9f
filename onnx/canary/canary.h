#pragma once
// The Canary encoder-decoder engine over a model directory of three ONNX files (mel preprocessor,
// encoder, decoder fed its own states) and a vocabulary: greedy decoding from a nine-token control
// prompt, text only.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "onnx/canary/vocab.h"
#include "onnx/session/session.h"

namespace olvane::onnx::canary {

// The larger vocabulary of the V2 models; only they are asked for inverse text normalisation.
enum class CanaryVariant { Flash, V2 };
std::string_view variant_name(CanaryVariant v);
inline constexpr std::size_t kV2VocabAbove = 9999;

struct CanaryModel {
  session::Session preprocessor;
  session::Session encoder;
  session::Session decoder;
  vocab::CanaryVocab vocab;
  CanaryVariant variant = CanaryVariant::Flash;
};

EngineResult<CanaryModel> load(const std::filesystem::path& dir);
// No source means "en", no target the source; a different target translates.
EngineResult<TranscriptionResult> transcribe(CanaryModel& model, std::span<const float> samples,
                                             const std::optional<std::string>& source,
                                             const std::optional<std::string>& target, bool punctuation, bool itn,
                                             std::size_t max_length);

}  // namespace olvane::onnx::canary

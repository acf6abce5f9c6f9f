#pragma once
// The Cohere encoder-decoder engine over a model directory of two ONNX files and a token list:
// the encoder gives every decoder layer's cross-attention keys and values; the decoder runs one
// step a token over fixed-size self-attention caches, under the input names of either export
// layout. Greedy decoding from a nine-token control prompt, text only.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "onnx/decode/tokens.h"
#include "onnx/session/session.h"

namespace olvane::onnx::cohere {

// Layers, batch, heads, positions, values per head.
inline constexpr std::array<std::int64_t, 5> kCacheShape{8, 1, 8, 1024, 128};
inline constexpr std::size_t kContext = 1024;
inline constexpr std::size_t kMaxNewTokens = 512;
inline constexpr std::int64_t kDefaultEosId = 3;

struct CohereModel {
  session::Session encoder;
  session::Session decoder;
  decode::tokens::Vocabulary vocab;
  std::unordered_map<std::string, std::uint64_t> token_ids;
  std::string encoder_input_name;
  std::vector<std::string> decoder_input_names;
  std::int64_t eos_id = kDefaultEosId;
};

struct DecoderInputNames {
  std::string tokens;
  std::string self_keys;
  std::string self_values;
  std::string cross_keys;
  std::string cross_values;
  std::string offset;
};

EngineResult<CohereModel> load(const std::filesystem::path& dir);
// No language (or "auto") means "en", as does one the vocabulary has no token for.
EngineResult<TranscriptionResult> transcribe(CohereModel& model, std::span<const float> samples,
                                             const std::optional<std::string>& language);

// The ids of the texts the vocabulary has, in order; the others are left out with a warning.
std::vector<std::uint64_t> prompt_tokens(const CohereModel& model, std::span<const std::string> texts);
// The first of `preferred` and `alternatives` that the decoder declares, else `preferred`.
std::string resolve_input_name(std::span<const std::string> names, std::string_view preferred,
                               std::span<const std::string_view> alternatives);
DecoderInputNames decoder_input_names(std::span<const std::string> names);
// The named output of a run, or Inference "Missing expected output: <name>".
EngineResult<Ort::Value> take_output(session::RunOutputs& outputs, std::string_view name);

}  // namespace olvane::onnx::cohere

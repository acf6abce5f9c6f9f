#pragma once
// The Moonshine engine over a model directory of two ONNX files: an encoder over the raw waveform
// and a merged decoder that runs without or with its key/value cache, chosen per run by
// "use_cache_branch". Greedy decoding from token 1 until token 2, a cap of tokens per second of
// audio, or the repetition guard; token text from the vocabulary of tokenizer.json.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "onnx/session/session.h"

namespace olvane::onnx::moonshine::model {

using MoonshineVariant = std::uint8_t;

inline constexpr std::int64_t kStartToken = 1;
inline constexpr std::int64_t kEndToken = 2;
inline constexpr std::uint32_t kSampleRate = 16000;

// The decoder geometry and length cap of one variant.
struct VariantInfo {
  float tokens_per_second;
  int layers;
  int head_dim;
  int heads;
};
// Variant 0..8, or nothing for any other value.
const VariantInfo* variant_info(MoonshineVariant variant);

struct Tokenizer {
  std::unordered_map<std::uint32_t, std::string> vocab;
  std::vector<std::uint32_t> special_ids;
};

struct MoonshineModel {
  session::Session encoder;
  session::Session decoder;
  std::unordered_map<std::uint32_t, std::string> vocab;
  std::vector<std::uint32_t> special_ids;
  std::vector<std::string> encoder_input_names;
  std::vector<std::string> decoder_input_names;
  MoonshineVariant variant = 0;
};

// The vocabulary and special ids of a tokenizer.json text.
EngineResult<Tokenizer> parse_tokenizer(std::string_view text);
EngineResult<Tokenizer> load_tokenizer(const std::filesystem::path& dir);

EngineResult<MoonshineModel> load(const std::filesystem::path& dir, MoonshineVariant variant);
// Samples are 16 kHz mono; 0.1 s to 64 s are accepted.
EngineResult<TranscriptionResult> transcribe(MoonshineModel& model, std::span<const float> samples);
// ceil(samples / 16000 x the variant's tokens per second).
std::size_t max_length(std::size_t samples, MoonshineVariant variant);
std::string decode_tokens(const MoonshineModel& model, std::span<const std::int64_t> ids);

}  // namespace olvane::onnx::moonshine::model

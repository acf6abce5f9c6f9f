#pragma once
// The streaming Moonshine engine over a model directory of five ONNX components: a stateful audio
// frontend fed 80 ms chunks, a sliding-window encoder, an adapter into decoder memory, a
// cross-attention key/value projector and a decoder step with a self-attention cache. Greedy
// decoding under a cap of 6.5 tokens per second; token bytes from tokenizer.bin.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "onnx/session/session.h"

namespace olvane::onnx::moonshine::streaming {

inline constexpr std::size_t kChunkSamples = 1280;
inline constexpr std::size_t kSampleBuffer = 79;
inline constexpr std::size_t kConvSteps = 4;
inline constexpr std::int64_t kLeftContextPerLayer = 16;
inline constexpr float kTokensPerSecond = 6.5f;
inline constexpr std::uint64_t kDefaultMaxSeqLen = 448;
// Bounds of the geometry values: far above any published model, low enough that no buffer sized
// from them can overflow.
inline constexpr std::uint64_t kMaxDimension = 65536;
inline constexpr std::uint64_t kMaxVocabulary = std::uint64_t{1} << 24;

struct StreamingConfig {
  std::uint64_t encoder_dim = 0;
  std::uint64_t decoder_dim = 0;
  std::uint64_t depth = 0;
  std::uint64_t nheads = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t vocab_size = 0;
  std::uint64_t bos_id = 0;
  std::uint64_t eos_id = 0;
  std::uint64_t frame_len = 0;
  std::uint64_t total_lookahead = 0;
  std::uint64_t d_model_frontend = 0;
  std::uint64_t c1 = 0;
  std::uint64_t c2 = 0;
  std::uint64_t max_seq_len = kDefaultMaxSeqLen;
};

struct StreamingModel {
  session::Session frontend;
  session::Session encoder;
  session::Session adapter;
  session::Session cross_kv;
  session::Session decoder_kv;
  std::vector<std::string> tokens;  // raw bytes by id
  StreamingConfig config;
};

// Everything one call carries from chunk to chunk and step to step. The caches are the runtime
// values the components returned, fed back without a host copy.
struct StreamState {
  std::vector<float> sample_buffer;
  std::vector<float> conv1_buffer;
  std::vector<float> conv2_buffer;
  std::vector<float> features;
  std::vector<float> memory;
  Ort::Value k_self{nullptr};
  Ort::Value v_self{nullptr};
  Ort::Value k_cross{nullptr};
  Ort::Value v_cross{nullptr};
  std::int64_t sample_len = 0;
  std::int64_t frame_count = 0;
  std::int64_t pos_offset = 0;
  std::int64_t frames_total = 0;
  std::int64_t frames_encoded = 0;
  std::int64_t memory_frames = 0;
  std::int64_t self_len = 0;
  std::int64_t cross_len = 0;
  bool cross_valid = false;
};

EngineResult<StreamingConfig> parse_config(std::string_view text);
// The entries of tokenizer.bin bytes; Config "No tokens found in tokenizer.bin" when none.
EngineResult<std::vector<std::string>> parse_tokenizer(std::string_view bytes);

EngineResult<StreamingModel> load(const std::filesystem::path& dir, session::Quantization q, unsigned threads);
EngineResult<session::Session> load_component(const std::filesystem::path& dir, session::Quantization q, unsigned threads,
                                              std::string_view name);
EngineResult<std::vector<std::string>> load_tokenizer(const std::filesystem::path& dir);

EngineResult<StreamState> make_state(const StreamingConfig& config);
EngineResult<TranscriptionResult> transcribe(StreamingModel& model, std::span<const float> samples);
EngineResult<void> compute_cross_kv(StreamingModel& model, StreamState& state);
// min(max_seq_len, ceil(samples / 16000 x 6.5)).
std::size_t max_tokens(std::size_t samples, std::uint64_t max_seq_len);
std::string decode_tokens(const StreamingModel& model, std::span<const std::int64_t> ids);

}  // namespace olvane::onnx::moonshine::streaming

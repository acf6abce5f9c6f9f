#pragma once
// The Parakeet transducer engine over a model directory of three ONNX files (mel preprocessor,
// encoder, prediction network + joint) and a token list; greedy transducer search with the
// prediction network's states carried from emission to emission.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "onnx/decode/tokens.h"
#include "onnx/session/session.h"

namespace olvane::onnx::parakeet {

inline constexpr float kFrameDuration = 0.08f;
inline constexpr int kMaxTokensPerFrame = 10;
inline constexpr float kLastPieceDuration = 0.05f;

struct ParakeetModel {
  session::Session encoder;
  session::Session decoder_joint;
  session::Session preprocessor;
  decode::tokens::Vocabulary vocab;
  std::size_t vocab_size = 0;
  std::int32_t blank_idx = 0;
};

struct UtteranceResult {
  std::string text;
  std::vector<float> timestamps;
  std::vector<std::string> tokens;
};

struct TimedPiece {
  std::string text;
  float start = 0.f;
  float end = 0.f;
  bool is_blank = false;
};

struct Word {
  std::string text;
  std::vector<TimedPiece> pieces;
  float start = 0.f;
  float end = 0.f;
};

EngineResult<ParakeetModel> load(const std::filesystem::path& dir);
// waveforms: row-major [lengths.size(), n]; one result per row.
EngineResult<std::vector<UtteranceResult>> transcribe(ParakeetModel& model, std::span<const float> waveforms,
                                                      std::size_t n, std::span<const std::int64_t> lengths);
EngineResult<TranscriptionResult> transcribe_samples(ParakeetModel& model, std::span<const float> samples);

Word build_word(const std::vector<TimedPiece>& pieces);
std::string tokens_to_text(const decode::tokens::Vocabulary& vocab, std::span<const std::int64_t> ids);
// Leading white space and white space not before a word character removed; the rest one space.
std::string clean_spaces(std::string_view text);
// Pieces -> words -> sentence segments, from token texts and their times.
std::vector<TranscriptionSegment> sentence_segments(const std::vector<std::string>& tokens,
                                                    const std::vector<float>& timestamps);

}  // namespace olvane::onnx::parakeet

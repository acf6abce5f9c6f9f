#pragma once
// The repetition guard of the autoregressive greedy loops: a token may be predicted at most 8
// times in a row; the ninth consecutive prediction ends decoding.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "onnx/session/session.h"

namespace olvane::decode::greedy {

class RepetitionGuard {
 public:
  static constexpr int kMaxRepeats = 8;
  // True when `token` may be appended; false (after a warning) when decoding must stop.
  bool accept(std::int64_t token);

 private:
  std::int64_t previous_ = -1;
  int repeats_ = 0;
};

// The index of the largest score, scanning upward from minus infinity and replacing only on a
// strictly greater value: ties keep the lower index and NaN never wins (0 when nothing beats it).
std::size_t argmax(std::span<const float> scores);

// The predicted token of a decoder step: the index of the largest logit at the last position of
// batch 0 of [batch, positions, vocabulary] logits (the first of equal maxima; 0 when nothing
// exceeds minus infinity). Inference when the output has no such row.
EngineResult<std::int64_t> last_position_argmax(const Ort::Value& logits, std::string_view name);

}  // namespace olvane::decode::greedy

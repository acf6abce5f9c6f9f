#pragma once
// Greedy CTC decoding of frame logits: the best class per frame, repeats merged, blanks dropped.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "onnx/session/session.h"

namespace olvane::decode::ctc {

struct CtcOutput {
  std::vector<std::int64_t> tokens;
  std::vector<std::uint32_t> frames;
};

// A [B, T, V] view over float data with element strides.
struct LogitsView {
  const float* data = nullptr;
  std::size_t batch = 0, frames = 0, classes = 0;
  std::ptrdiff_t stride_b = 0, stride_t = 0, stride_v = 1;
  float at(std::size_t b, std::size_t t, std::size_t v) const {
    return data[static_cast<std::ptrdiff_t>(b) * stride_b + static_cast<std::ptrdiff_t>(t) * stride_t +
                static_cast<std::ptrdiff_t>(v) * stride_v];
  }
};

// The class with the largest value at (b, t): ties keep the lowest index, NaN never wins, and 0
// when nothing exceeds minus infinity.
std::int64_t best_class(const LogitsView& logits, std::size_t b, std::size_t t);

// A dense [B, T, V] view of a float model output (which must outlive it); Inference when it has
// another rank or fewer values than its shape claims, so nothing is read past its data.
EngineResult<LogitsView> dense_view(const Ort::Value& value, std::string_view name);

// One output per utterance; lengths above the frame count are clamped to it, and utterances
// without a length decode nothing.
std::vector<CtcOutput> greedy_decode(const LogitsView& logits, std::span<const std::int64_t> lengths, std::int64_t blank);

}  // namespace olvane::decode::ctc

/*
 * Turns per-frame class scores into token sequences, with the frame at which each token began. A
 * model output is first checked and wrapped as a view, without copying; the decoder then picks one
 * class a frame through that view.
 */
#include "onnx/decode/ctc.h"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace olvane::decode::ctc {

std::int64_t best_class(const LogitsView& logits, std::size_t b, std::size_t t) {
  float best_value = -std::numeric_limits<float>::infinity();
  std::int64_t best = 0;
  for (std::size_t v = 0; v < logits.classes; ++v) {
    const float x = logits.at(b, t, v);
    if (x > best_value) {
      best_value = x;
      best = static_cast<std::int64_t>(v);
    }
  }
  return best;
}

EngineResult<LogitsView> dense_view(const Ort::Value& value, std::string_view name) {
  auto tensor = onnx::session::tensor_view<float>(value, name);
  if (!tensor) return std::unexpected(tensor.error());
  const auto& shape = tensor->shape;
  const bool ranked = shape.size() == 3 && shape[0] >= 0 && shape[1] >= 0 && shape[2] >= 0;
  // The signs are checked apart from the product, since two negative sizes would cancel: [1, -2,
  // -3] would otherwise match six values.
  if (!ranked || static_cast<std::size_t>(shape[0] * shape[1] * shape[2]) != tensor->data.size())
    return std::unexpected(EngineError::inference(fmt::format(
        "{} has shape [{}] with {} values, incompatible with [batch, frames, classes]", name, fmt::join(shape, ", "),
        tensor->data.size())));
  LogitsView view;
  view.data = tensor->data.data();
  view.batch = static_cast<std::size_t>(shape[0]);
  view.frames = static_cast<std::size_t>(shape[1]);
  view.classes = static_cast<std::size_t>(shape[2]);
  // The strides follow row-major order: for shape [2, 5, 4] a frame spans 4 values and an
  // utterance 20.
  view.stride_t = static_cast<std::ptrdiff_t>(view.classes);
  view.stride_b = static_cast<std::ptrdiff_t>(view.frames * view.classes);
  return view;
}

std::vector<CtcOutput> greedy_decode(const LogitsView& logits, std::span<const std::int64_t> lengths, std::int64_t blank) {
  std::vector<CtcOutput> out(logits.batch);
  for (std::size_t b = 0; b < logits.batch && b < lengths.size(); ++b) {
    const auto len = static_cast<std::size_t>(std::clamp<std::int64_t>(lengths[b], 0, static_cast<std::int64_t>(logits.frames)));
    std::optional<std::int64_t> prev;
    for (std::size_t t = 0; t < len; ++t) {
      const std::int64_t best = best_class(logits, b, t);
      if (best != blank && best != prev) {
        out[b].tokens.push_back(best);
        out[b].frames.push_back(static_cast<std::uint32_t>(t));
      }
      // Blanks are remembered too, so a blank between equal classes separates them: with blank 0,
      // the classes 5 5 0 5 give the tokens 5 5 at frames 0 and 3.
      prev = best;
    }
  }
  return out;
}

}  // namespace olvane::decode::ctc

#include "onnx/decode/ctc.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace olvane::decode::ctc {

std::vector<CtcOutput> greedy_decode(const LogitsView& logits, std::span<const std::int64_t> lengths, std::int64_t blank) {
  std::vector<CtcOutput> out(logits.batch);
  for (std::size_t b = 0; b < logits.batch && b < lengths.size(); ++b) {
    const auto len = static_cast<std::size_t>(std::clamp<std::int64_t>(lengths[b], 0, static_cast<std::int64_t>(logits.frames)));
    std::optional<std::int64_t> prev;
    for (std::size_t t = 0; t < len; ++t) {
      float best_value = -std::numeric_limits<float>::infinity();
      std::int64_t best = 0;
      for (std::size_t v = 0; v < logits.classes; ++v) {
        const float x = logits.at(b, t, v);
        if (x > best_value) {
          best_value = x;
          best = static_cast<std::int64_t>(v);
        }
      }
      if (best != blank && best != prev) {
        out[b].tokens.push_back(best);
        out[b].frames.push_back(static_cast<std::uint32_t>(t));
      }
      prev = best;
    }
  }
  return out;
}

}  // namespace olvane::decode::ctc

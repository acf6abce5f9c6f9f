#include "onnx/decode/greedy.h"

#include <limits>

#include "src/base/logging.h"

namespace olvane::decode::greedy {

bool RepetitionGuard::accept(std::int64_t token) {
  if (token == previous_) {
    ++repeats_;
    if (repeats_ > kMaxRepeats) {
      vorsaline::log::warn("olvane::decode::greedy", "Greedy decode: token {} repeated {} consecutive times, stopping",
                           token, repeats_);
      return false;
    }
    return true;
  }
  repeats_ = 1;
  previous_ = token;
  return true;
}

std::size_t argmax(std::span<const float> scores) {
  std::size_t best = 0;
  float best_score = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (scores[i] > best_score) {
      best_score = scores[i];
      best = i;
    }
  }
  return best;
}

}  // namespace olvane::decode::greedy

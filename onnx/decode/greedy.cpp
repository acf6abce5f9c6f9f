/*
 * Gives autoregressive loops their choice of the next token and a stop rule for runaway
 * repetition. The choice is read from a decoder's logits through the CTC view, and the guard keeps
 * its count between calls, so each decoding needs a fresh one.
 */
#include "onnx/decode/greedy.h"

#include <limits>

#include <fmt/format.h>

#include "onnx/decode/ctc.h"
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
  // The count starts at 1 because it includes this token; the ninth in a row makes it 9, above the
  // limit of 8.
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

EngineResult<std::int64_t> last_position_argmax(const Ort::Value& logits, std::string_view name) {
  auto view = ctc::dense_view(logits, name);
  if (!view) return std::unexpected(view.error());
  // This must come before the read below, where frames - 1 would wrap for zero frames.
  if (view->batch == 0 || view->frames == 0 || view->classes == 0)
    return std::unexpected(EngineError::inference(
        fmt::format("{} has shape [{}, {}, {}], with no row to read", name, view->batch, view->frames, view->classes)));
  return ctc::best_class(*view, 0, view->frames - 1);
}

}  // namespace olvane::decode::greedy

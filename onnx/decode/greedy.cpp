#include "onnx/decode/greedy.h"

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
  repeats_ = 1;
  previous_ = token;
  return true;
}

EngineResult<std::int64_t> last_position_argmax(const Ort::Value& logits, std::string_view name) {
  auto view = ctc::dense_view(logits, name);
  if (!view) return std::unexpected(view.error());
  if (view->batch == 0 || view->frames == 0 || view->classes == 0)
    return std::unexpected(EngineError::inference(
        fmt::format("{} has shape [{}, {}, {}], with no row to read", name, view->batch, view->frames, view->classes)));
  return ctc::best_class(*view, 0, view->frames - 1);
}

}  // namespace olvane::decode::greedy

#include "onnx/decode/greedy.h"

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

}  // namespace olvane::decode::greedy

#pragma once
// The repetition guard of the autoregressive greedy loops: a token may be predicted at most 8
// times in a row; the ninth consecutive prediction ends decoding.
#include <cstdint>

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

}  // namespace olvane::decode::greedy

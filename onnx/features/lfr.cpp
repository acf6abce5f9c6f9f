/*
 * Stacks neighbouring feature frames into wider, fewer rows and then shifts and scales each column
 * in place.
 */
#include "onnx/features/lfr.h"

#include <algorithm>

#include <fmt/format.h>

namespace olvane::features::lfr {

mel::Matrix apply_lfr(const mel::Matrix& features, unsigned m, unsigned n) {
  const std::size_t d = features.cols, width = std::size_t{m} * d;
  mel::Matrix out{0, width, {}};
  // A zero window or shift (from bad model metadata) stacks nothing rather than dividing by zero.
  if (m == 0 || n == 0 || features.rows < m) return out;
  // With 100 rows, m = 7 and n = 6 this is 93 / 6 + 1 = 16 rows; the last starts at row 90 and
  // ends at row 96, so rows 97 to 99 are not used. The check above keeps the unsigned subtraction
  // from wrapping.
  out.rows = (features.rows - m) / n + 1;
  out.data.resize(out.rows * width);
  for (std::size_t i = 0; i < out.rows; ++i)
    std::copy_n(features.data.begin() + static_cast<std::ptrdiff_t>(i * n * d), width,
                out.data.begin() + static_cast<std::ptrdiff_t>(i * width));
  return out;
}

std::expected<void, std::string> apply_cmvn(mel::Matrix& stacked, std::span<const float> neg_mean,
                                            std::span<const float> inv_stddev) {
  // The sizes are checked before the first write, so a refused matrix is left unchanged.
  if (neg_mean.size() < stacked.cols || inv_stddev.size() < stacked.cols)
    return std::unexpected(fmt::format("CMVN vectors hold {} and {} values, the stacked frames have {} columns",
                                       neg_mean.size(), inv_stddev.size(), stacked.cols));
  for (std::size_t r = 0; r < stacked.rows; ++r)
    for (std::size_t c = 0; c < stacked.cols; ++c) {
      float& x = stacked.data[r * stacked.cols + c];
      x = (x + neg_mean[c]) * inv_stddev[c];
    }
  return {};
}

}  // namespace olvane::features::lfr

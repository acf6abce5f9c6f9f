#pragma once
// Low-frame-rate stacking (m consecutive frames joined, every n-th start kept) and per-column
// mean/variance normalisation with constants from the model.
#include <span>
#include <string>
#include <expected>

#include "onnx/features/mel.h"

namespace olvane::features::lfr {

// [T, D] -> [(T - m) / n + 1, m * D]; fewer than m frames, or m or n of 0, give zero rows.
mel::Matrix apply_lfr(const mel::Matrix& features, unsigned m, unsigned n);
// x[c] = (x[c] + neg_mean[c]) * inv_stddev[c]; a vector shorter than the column count is refused.
std::expected<void, std::string> apply_cmvn(mel::Matrix& stacked, std::span<const float> neg_mean,
                                            std::span<const float> inv_stddev);

}  // namespace olvane::features::lfr

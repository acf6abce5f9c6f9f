/*
 * Checks the stacking of m consecutive feature rows into one output row, moving on by n input rows
 * each time, and the shift and scale applied to each column afterwards. The input cells encode
 * their own position, so a wrong offset shows up as a wrong number.
 */
#include "onnx/features/lfr.h"

#include <gtest/gtest.h>

namespace onnx_features_lfr_test {

namespace lfr = olvane::features::lfr;
using olvane::features::mel::Matrix;

namespace {

// Cell (t, k) holds t * 1000 + k, so every output value names its source.
Matrix numbered(std::size_t rows, std::size_t cols) {
  // Columns must stay below 1000 to keep values distinct. The largest used here, 97079, is exact
  // in a float, so equality can be tested.
  Matrix m{rows, cols, {}};
  for (std::size_t t = 0; t < rows; ++t)
    for (std::size_t k = 0; k < cols; ++k) m.data.push_back(static_cast<float>(t * 1000 + k));
  return m;
}

}  // namespace

TEST(LfrTest, StackingTable) {
  struct Case {
    std::size_t t;
    unsigned m, n;
    std::size_t rows;
  };
  // The row count is (t - m) / n + 1, rounded down: (98 - 7) / 6 + 1 = 16. Fewer than m rows, or a
  // zero m or n, gives none, but the column count is still m * 80.
  const Case cases[] = {{98, 7, 6, 16}, {7, 7, 6, 1}, {6, 7, 6, 0}, {0, 7, 6, 0}, {10, 1, 1, 10}, {13, 7, 6, 2}, {20, 7, 0, 0}, {20, 0, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    auto out = lfr::apply_lfr(numbered(c.t, 80), c.m, c.n);
    EXPECT_EQ(out.rows, c.rows);
    EXPECT_EQ(out.cols, std::size_t{c.m} * 80);
    for (std::size_t i = 0; i < out.rows; ++i)
      for (std::size_t j = 0; j < c.m; ++j)
        for (std::size_t k = 0; k < 80; k += 13)
          ASSERT_EQ(out.at(i, j * 80 + k), static_cast<float>((i * c.n + j) * 1000 + k));
  }
  // One second of audio: the last row covers input rows 90..96 and row 97 is dropped.
  auto out = lfr::apply_lfr(numbered(98, 80), 7, 6);
  EXPECT_EQ(out.at(15, 0), 90000.f);
  EXPECT_EQ(out.at(15, 6 * 80 + 79), 96079.f);
}

TEST(LfrTest, CmvnShiftsAndScalesPerColumn) {
  auto m = lfr::apply_lfr(numbered(7, 2), 2, 1);  // 6 rows of 4 columns
  auto unchanged = m;
  ASSERT_TRUE(lfr::apply_cmvn(m, std::vector<float>(4, 0.f), std::vector<float>(4, 1.f)));
  EXPECT_EQ(m.data, unchanged.data);

  const std::vector<float> neg_mean{-1.f, 0.f, 2.f, 10.f, 99.f};  // the extra value is unused
  const std::vector<float> inv_std{2.f, 1.f, 0.5f, 0.f};
  ASSERT_TRUE(lfr::apply_cmvn(m, neg_mean, inv_std));
  for (std::size_t r = 0; r < m.rows; ++r)
    for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(m.at(r, c), (unchanged.at(r, c) + neg_mean[c]) * inv_std[c]);

  // Three values for four columns are refused, whereas surplus values were accepted above.
  auto short_vectors = lfr::apply_cmvn(m, std::vector<float>(3, 0.f), std::vector<float>(4, 1.f));
  EXPECT_FALSE(short_vectors);
}

}  // namespace onnx_features_lfr_test

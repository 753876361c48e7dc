#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "DLSdSplineCalc.h"
#include "UniformGrid.h"

using namespace nalto;

namespace {

// Evaluating a whole grid gives, bit for bit, what point-by-point
// evaluation gives, including the points outside the fitted grid (0), on
// every instruction-set path: targets that walk either way over fitted
// grids of either direction, land exactly on fitted points, step much finer
// or coarser than the fitted grid, leave it, or lie on a grid too far from
// 0 for its spacing to be walked; counts that are not multiples of the
// vector width.
TEST(DLSdSplineCalcTest, GridEvaluationMatchesPointEvaluationExactly) {
  const struct {
    const char* what;
    UniformGrid from;
    UniformGrid to;
  } cases[] = {
      {"slightly shifted", {400.0, 3999.7, 1001}, {400.013, 3999.71, 1001}},
      {"reversed", {400.0, 3999.7, 1001}, {3999.7, 400.0, 1001}},
      {"partly outside", {400.0, 3999.7, 1001}, {-100.0, 3000.0, 777}},
      {"wholly outside", {400.0, 3999.7, 1001}, {5000.0, 6000.0, 10}},
      {"on the fitted points", {0.0, 7630.0 * 4095 / 4096, 4096}, {0.0, 7630.0 * 4095 / 4096, 4096}},
      {"standard axis", {0.0, 7630.0 * 4095 / 4096, 4096}, {0.0, 7633.587890625 * 4095 / 4096, 4096}},
      {"descending fitted grid", {3999.7, 400.0, 1001}, {380.0, 4010.0, 1003}},
      {"descending both", {3999.7, 400.0, 1001}, {3999.7, 400.0, 1001}},
      {"much finer", {0.0, 10.0, 11}, {-0.5, 10.5, 1000}},
      {"much coarser", {0.0, 1000.0, 5001}, {0.0, 1000.0, 7}},
      {"two points", {0.0, 1.0, 2}, {0.0, 1.0, 2}},
      {"three points", {0.0, 1.0, 5}, {1.0, 0.25, 3}},
      {"tiny spacing far from 0", {1e15, 1e15 + 1.0, 1001}, {1e15 + 0.1, 1e15 + 0.9, 101}},
  };
  // One spline kept over all cases, as a filter keeps it: the grid-only
  // part of the fused evaluation is formed again when the grids change and
  // reused while they stay.
  DLSdSplineCalc kept;
  for (const auto& c : cases) {
    std::vector<double> values(static_cast<std::size_t>(c.from.count));
    for (std::size_t i = 0; i < values.size(); ++i) {
      values[i] = std::sin(0.037 * static_cast<double>(i)) * 1e3;
    }
    DLSdSplineCalc spline;
    ASSERT_EQ(spline.Fit(c.from, values.data()), 0) << c.what;
    std::vector<double> pointwise(static_cast<std::size_t>(c.to.count));
    std::int32_t inside = 0;
    for (std::int32_t i = 0; i < c.to.count; ++i) {
      double y = 0.0;
      const bool on = spline.Evaluate(c.to.X(i), &y);
      inside += on ? 1 : 0;
      pointwise[static_cast<std::size_t>(i)] = on ? y : 0.0;
    }
    for (VectorPath simd :
         {CpuFeatures::Fastest(), VectorPath::kPlain, VectorPath::kSse2, VectorPath::kAvx2}) {
      std::vector<double> grid(pointwise.size(), -1.0);
      EXPECT_EQ(spline.EvaluateGrid(c.to, grid.data(), simd), inside)
          << c.what << " path " << static_cast<int>(simd);
      EXPECT_EQ(std::memcmp(grid.data(), pointwise.data(), grid.size() * sizeof(double)), 0)
          << c.what << " path " << static_cast<int>(simd);

      // Fitting and evaluating in one gives the same values and leaves
      // the same spline behind (a fresh spline, and one refitted from
      // other values).
      for (bool refit : {false, true}) {
        DLSdSplineCalc both;
        if (refit) {
          const std::vector<double> other(values.size(), 3.0);
          ASSERT_EQ(both.Fit(c.from, other.data()), 0);
        }
        std::vector<double> fused(pointwise.size(), -1.0);
        EXPECT_EQ(both.FitGrid(c.from, values.data(), c.to, fused.data(), simd), inside)
            << c.what << " path " << static_cast<int>(simd);
        EXPECT_EQ(std::memcmp(fused.data(), pointwise.data(), fused.size() * sizeof(double)), 0)
            << c.what << " path " << static_cast<int>(simd);
        std::vector<double> after(pointwise.size(), -1.0);
        EXPECT_EQ(both.EvaluateGrid(c.to, after.data(), VectorPath::kPlain), inside) << c.what;
        EXPECT_EQ(std::memcmp(after.data(), pointwise.data(), after.size() * sizeof(double)), 0)
            << c.what << " path " << static_cast<int>(simd);
      }
      const std::vector<double> other(values.size(), -2.5);
      std::vector<double> again(pointwise.size(), -1.0);
      ASSERT_EQ(kept.FitGrid(c.from, other.data(), c.to, again.data(), simd), inside) << c.what;
      EXPECT_EQ(kept.FitGrid(c.from, values.data(), c.to, again.data(), simd), inside) << c.what;
      EXPECT_EQ(std::memcmp(again.data(), pointwise.data(), again.size() * sizeof(double)), 0)
          << c.what << " kept spline, path " << static_cast<int>(simd);
    }
  }
}

TEST(DLSdSplineCalcTest, GridEvaluationRefusesWithoutFitOrBuffer) {
  DLSdSplineCalc spline;
  const UniformGrid g{0.0, 1.0, 4};
  double out[4] = {7.0, 7.0, 7.0, 7.0};
  EXPECT_EQ(spline.EvaluateGrid(g, out), -1);
  EXPECT_EQ(out[0], 7.0);
  const double v[4] = {1.0, 2.0, 0.0, 5.0};
  ASSERT_EQ(spline.Fit(g, v), 0);
  EXPECT_EQ(spline.EvaluateGrid(g, nullptr), -1);

  // Fit and evaluation in one: a failed fit writes nothing and leaves no
  // spline; without a buffer the fit is still made.
  DLSdSplineCalc both;
  EXPECT_EQ(both.FitGrid(g, nullptr, g, out), -1);
  EXPECT_EQ(both.FitGrid(UniformGrid{1.0, 1.0, 4}, v, g, out), -1);
  EXPECT_EQ(out[0], 7.0);
  EXPECT_FALSE(both.IsFitted());
  EXPECT_EQ(both.FitGrid(g, v, g, nullptr), -1);
  EXPECT_TRUE(both.IsFitted());
  double y = 0.0;
  EXPECT_TRUE(both.Evaluate(1.0 / 3.0, &y));
  EXPECT_EQ(y, 2.0);
}

}  // namespace

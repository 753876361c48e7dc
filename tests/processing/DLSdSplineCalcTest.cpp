/*
 * Compares EvaluateGrid of a fitted spline with repeated calls of Evaluate on grids that shift,
 * reverse, overlap or miss the fitted range, and checks that it refuses to run before Fit or
 * without an output buffer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "DLSdSplineCalc.h"
#include "UniformGrid.h"

namespace {

// Evaluating a whole grid gives, bit for bit, what point-by-point
// evaluation gives, including the points outside the fitted grid (0).
TEST(DLSdSplineCalcTest, GridEvaluationMatchesPointEvaluationExactly) {
  const UniformGrid from{400.0, 3999.7, 1001};
  std::vector<double> values(1001);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(0.037 * static_cast<double>(i)) * 1e3;
  DLSdSplineCalc spline;
  ASSERT_EQ(spline.Fit(from, values.data()), 0);
  // The fitted x runs from 400 to 3999.7, so the first grid ends just past it, at 3999.71, and the
  // third starts well before it.
  const struct {
    const char* what;
    UniformGrid to;
  } cases[] = {
      {"slightly shifted", {400.013, 3999.71, 1001}},
      {"reversed", {3999.7, 400.0, 1001}},
      {"partly outside", {-100.0, 3000.0, 777}},
      {"wholly outside", {5000.0, 6000.0, 10}},
  };
  for (const auto& c : cases) {
    // Filled with -1 so that a point outside the fit left unwritten would differ from the expected
    // 0.
    std::vector<double> grid(static_cast<std::size_t>(c.to.count), -1.0);
    std::vector<double> pointwise(grid.size());
    std::int32_t inside = 0;
    for (std::int32_t i = 0; i < c.to.count; ++i) {
      double y = 0.0;
      const bool on = spline.Evaluate(c.to.X(i), &y);
      inside += on ? 1 : 0;
      pointwise[static_cast<std::size_t>(i)] = on ? y : 0.0;
    }
    EXPECT_EQ(spline.EvaluateGrid(c.to, grid.data()), inside) << c.what;
    // Compares bytes, which is stricter than ==: 0.0 and -0.0 would count as different.
    EXPECT_EQ(std::memcmp(grid.data(), pointwise.data(), grid.size() * sizeof(double)), 0) << c.what;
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
}

}  // namespace

/*
 * Checks how spectra move between evenly spaced grids: finding the source interval of a
 * coordinate, linear and spline re-gridding, and the standardization step built on them. Sources
 * are sampled from simple functions, so the expected target values follow in closed form. The
 * spline functions take a std::unique_ptr owned by the caller, which may start empty and is passed
 * again on later calls, so some tests also follow the life of that object. Output buffers are
 * filled with a marker beforehand to tell a written 0 from an untouched point.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "DLSdSplineCalc.h"
#include "Regrid.h"
#include "UniformGrid.h"

using namespace nalto;

namespace {

// Takes a plain function pointer, so the lambdas passed in can't capture anything. Coordinates
// come from g.X(i), which lets the same helper fill increasing and decreasing grids in index
// order.
std::vector<double> Sample(const UniformGrid& g, double (*f)(double)) {
  std::vector<double> v(static_cast<std::size_t>(g.count));
  for (std::int32_t i = 0; i < g.count; ++i) v[i] = f(g.X(i));
  return v;
}

TEST(RegridTest, SourceIntervalOnIncreasingAndDecreasingGrids) {
  const UniformGrid up{0.0, 9.0, 10};
  const UniformGrid down{9.0, 0.0, 10};
  const double nan = std::nan("");
  const struct {
    const UniformGrid* grid;
    double x;
    std::int32_t k;  // -1: none
  } cases[] = {
      {&up, -0.6, -1},  {&up, -0.4, -1}, {&up, 0.0, 0},    {&up, 0.49, 0},   {&up, 0.5, 0},
      {&up, 1.0, 1},    {&up, 8.7, 8},   {&up, 9.0, 9},    {&up, 9.4, 9},    {&up, 9.5, -1},
      {&up, 1e300, -1}, {&up, nan, -1},  {&down, 9.3, -1}, {&down, 9.0, 0},  {&down, 8.7, 0},
      {&down, 8.0, 1},  {&down, 0.6, 8}, {&down, 0.0, 9},  {&down, -0.3, 9}, {&down, -0.6, -1},
  };
  for (const auto& c : cases) {
    std::int32_t k = -1;
    const bool found = c.grid->SourceInterval(c.x, &k);
    // k is compared only when the call reports success; on failure the row expects -1 whatever was
    // left in k.
    EXPECT_EQ(found ? k : -1, c.k) << "x " << c.x << (c.grid == &up ? " up" : " down");
  }
}

// A straight line is reproduced exactly by linear interpolation, so the expected value at any
// target x is 3x + 1, up to rounding.
TEST(RegridTest, LinearRegridInterpolatesAndZeroesOutsideTheSource) {
  const UniformGrid from{0.0, 10.0, 11};
  const std::vector<double> src = Sample(from, [](double x) { return 3.0 * x + 1.0; });
  std::vector<double> dst(11, -1.0);
  // The target step is (9.75 - 0.25) / 10 = 0.95, so nearly all targets fall between source points
  // and need real interpolation.
  ASSERT_EQ(LinearRegrid(from, src.data(), UniformGrid{0.25, 9.75, 11}, dst.data()), 0);
  for (std::int32_t i = 0; i < 11; ++i) EXPECT_NEAR(dst[i], 3.0 * (0.25 + 0.95 * i) + 1.0, 1e-12);

  // Target 5 .. 15: 10 is the last point, 11 and on lie outside.
  ASSERT_EQ(LinearRegrid(from, src.data(), UniformGrid{5.0, 15.0, 11}, dst.data()), 0);
  // The target step is 1, so index 0 is x = 5 with value 16, and index 5 is x = 10, the last
  // source point, with value 31. From index 6 on, x is 11 or more, beyond the half-step tolerance,
  // and the points must be set to 0 instead of keeping the old contents.
  EXPECT_NEAR(dst[0], 16.0, 1e-12);
  EXPECT_NEAR(dst[5], 31.0, 1e-12);
  for (std::int32_t i = 6; i < 11; ++i) EXPECT_EQ(dst[i], 0.0) << i;

  // Onto a decreasing target, from a decreasing source.
  const UniformGrid rev{10.0, 0.0, 11};
  const std::vector<double> srcRev = Sample(rev, [](double x) { return 3.0 * x + 1.0; });
  // Both grids run downwards here, the target in steps of -0.9 from 9.5. The result must stay in
  // target index order.
  ASSERT_EQ(LinearRegrid(rev, srcRev.data(), UniformGrid{9.5, 0.5, 11}, dst.data()), 0);
  for (std::int32_t i = 0; i < 11; ++i) EXPECT_NEAR(dst[i], 3.0 * (9.5 - 0.9 * i) + 1.0, 1e-12);
}

// Null pointers, a zero or infinite range and a single-point grid give -1; a target count that
// differs from the source gives -2. Both functions must agree on the code for each row.
TEST(RegridTest, RefusedRegridsWriteNothing) {
  const UniformGrid from{0.0, 10.0, 11};
  const std::vector<double> src(11, 1.0);
  std::vector<double> dst(11, -1.0);
  std::unique_ptr<DLSdSplineCalc> spline;
  const struct {
    UniformGrid from, to;
    const double* src;
    double* dst;
    std::int32_t rc;
  } cases[] = {
      {from, UniformGrid{0.0, 10.0, 11}, nullptr, dst.data(), -1},
      {from, UniformGrid{0.0, 10.0, 11}, src.data(), nullptr, -1},
      {from, UniformGrid{0.0, 10.0, 10}, src.data(), dst.data(), -2},
      {UniformGrid{0.0, 0.0, 11}, UniformGrid{0.0, 10.0, 11}, src.data(), dst.data(), -1},
      {UniformGrid{0.0, INFINITY, 11}, UniformGrid{0.0, 10.0, 11}, src.data(), dst.data(), -1},
      {UniformGrid{0.0, 1.0, 1}, UniformGrid{0.0, 1.0, 1}, src.data(), dst.data(), -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LinearRegrid(c.from, c.src, c.to, c.dst), c.rc);
    EXPECT_EQ(SplineRegrid(spline, c.from, c.src, c.to, c.dst), c.rc);
  }
  // All rows with a destination share dst, so this one check after the loop covers every refused
  // call of both functions.
  EXPECT_EQ(dst, std::vector<double>(11, -1.0));
}

// The values are worked by hand from the natural spline, whose second derivative is 0 at both
// ends. The middle one solves (2/3) y2 = 0.5 - 2 * 1 + 0 = -1.5, so y2 = -2.25.
TEST(RegridTest, NaturalSplineValues) {
  // Through 0, 1, 0.5 at spacing 1: y2 = (0, -2.25, 0).
  const UniformGrid from{0.0, 2.0, 3};
  const std::vector<double> src = {0.0, 1.0, 0.5};
  std::unique_ptr<DLSdSplineCalc> spline;
  std::vector<double> dst(3);
  ASSERT_EQ(SplineRegrid(spline, from, src.data(), UniformGrid{0.5, 2.2, 3}, dst.data()), 0);
  // The linear part gives 0.5, and the cubic part adds (0.125 - 0.5) * -2.25 / 6 = 0.140625.
  EXPECT_NEAR(dst[0], 0.640625, 1e-15);     // A = B = 0.5
  EXPECT_NEAR(dst[1], 0.965765625, 1e-15);  // x = 1.35: A = 0.65, B = 0.35
  EXPECT_EQ(dst[2], 0.5);                   // 2.2: within half a step past the last point

  // A smooth function on a fine grid, shifted by a fraction of a step.
  const UniformGrid fine{0.0, 3.0, 301};
  const std::vector<double> s = Sample(fine, [](double x) { return std::sin(x); });
  std::vector<double> out(301);
  // Stops at 2.9, ten source steps before the end. At x = 3 the spline forces a zero second
  // derivative that the sine does not have, and that error dies away towards the inside.
  const UniformGrid shifted{0.003, 2.9, 301};
  ASSERT_EQ(SplineRegrid(spline, fine, s.data(), shifted, out.data()), 0);
  double worst = 0.0;
  for (std::int32_t i = 0; i < 301; ++i) {
    worst = std::max(worst, std::fabs(out[i] - std::sin(shifted.X(i))));
  }
  EXPECT_LT(worst, 1e-6);  // natural end conditions cost a little at the ends
}

// The caller's spline object is reused while the point count stays the same and built anew when it
// changes. Builds() tells the two apart.
TEST(RegridTest, SplineIsKeptBetweenScansAndRebuiltOnANewCount) {
  std::unique_ptr<DLSdSplineCalc> spline;
  const UniformGrid a{0.0, 3.0, 301};
  const UniformGrid b{1.0, 4.0, 301};  // same count, new range
  // Lies inside both a and b, so every target point has a source interval in both calls.
  const UniformGrid to{1.5, 2.5, 301};
  std::vector<double> out(301);

  const std::vector<double> first = Sample(a, [](double x) { return std::sin(x); });
  ASSERT_EQ(SplineRegrid(spline, a, first.data(), to, out.data()), 0);
  DLSdSplineCalc* kept = spline.get();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(spline->Builds(), 1u);

  // A different function from the first call: if the old fit were still in use, the output would
  // follow sin(x) and miss cos(3x).
  const std::vector<double> second = Sample(b, [](double x) { return std::cos(3.0 * x); });
  ASSERT_EQ(SplineRegrid(spline, b, second.data(), to, out.data()), 0);
  EXPECT_EQ(spline.get(), kept);
  EXPECT_EQ(spline->Builds(), 1u) << "same count: refitted in place";
  for (std::int32_t i = 0; i < 301; ++i) {
    ASSERT_NEAR(out[i], std::cos(3.0 * to.X(i)), 1e-5) << i;
  }

  const UniformGrid c{0.0, 3.0, 150};
  const std::vector<double> third = Sample(c, [](double x) { return x * x; });
  std::vector<double> out3(150);
  ASSERT_EQ(SplineRegrid(spline, c, third.data(), UniformGrid{0.1, 2.9, 150}, out3.data()), 0);
  EXPECT_EQ(spline->Builds(), 2u);
  // Index 75 is x = 0.1 + 75 * 2.8 / 149, about 1.509, so the value should be near 2.278.
  EXPECT_NEAR(out3[75], std::pow(0.1 + 75 * 2.8 / 149, 2), 1e-3);
}

TEST(RegridTest, SplineWithNoTargetPointOnTheSourceFails) {
  std::unique_ptr<DLSdSplineCalc> spline;
  const UniformGrid from{0.0, 10.0, 11};
  const std::vector<double> src(11, 2.0);
  std::vector<double> dst(11, -1.0);
  // Unlike a refused call, this one gets as far as the output: it returns -1, but dst is filled
  // with zeros.
  EXPECT_EQ(SplineRegrid(spline, from, src.data(), UniformGrid{20.0, 30.0, 11}, dst.data()), -1);
  EXPECT_EQ(dst, std::vector<double>(11, 0.0));
  // The target step is 2, so just its first point, x = 10, meets the source. One such point is
  // enough for success.
  EXPECT_EQ(SplineRegrid(spline, from, src.data(), UniformGrid{10.0, 30.0, 11}, dst.data()), 0);
  EXPECT_EQ(dst[0], 2.0);
}

// The return value is the type that was applied: 1 or 2 when the spectrum was re-gridded, 0 when
// the measured values were copied unchanged, -1 when nothing could be delivered. Types other than
// 1 and 2 count as a plain copy.
TEST(RegridTest, StandardizationAlwaysDeliversTheSpectrum) {
  // Measured axis 0 .. 7630*(n-1)/n, standard axis 0 .. 7633.587890625*(n-1)/n.
  const std::int32_t n = 64;
  const UniformGrid measured{0.0, 7630.0 * (n - 1) / n, n};
  const UniformGrid standard{0.0, 7633.587890625 * (n - 1) / n, n};
  const std::vector<double> sb = Sample(measured, [](double x) { return 1.0 + x / 1000.0; });
  std::unique_ptr<DLSdSplineCalc> spline;
  const struct {
    std::int32_t type, applied;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {-1, 0}, {-2, 0}, {99, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // NaN compares unequal even to itself, so a point that is left unwritten fails the checks
    // below.
    std::vector<double> dst(n, std::nan(""));
    EXPECT_EQ(StandardizeSBeam(c.type, spline, measured, sb.data(), standard, dst.data()), c.applied);
    if (c.applied == 0) {
      EXPECT_EQ(dst, sb);
    } else {
      for (std::int32_t i = 0; i < n - 1; ++i) {
        ASSERT_NEAR(dst[i], 1.0 + standard.X(i) / 1000.0, 1e-9) << i;
      }
      // The last standard point lies within half a step past the measured
      // axis: it takes the last measured value.
      EXPECT_EQ(dst[n - 1], sb[n - 1]);
    }
  }
  // A re-gridding that fails still delivers the measured spectrum.
  const UniformGrid elsewhere{20000.0, 30000.0, n};
  std::vector<double> dst(n, std::nan(""));
  EXPECT_EQ(StandardizeSBeam(2, spline, measured, sb.data(), elsewhere, dst.data()), 0);
  EXPECT_EQ(dst, sb);
  dst.assign(n, std::nan(""));
  EXPECT_EQ(StandardizeSBeam(1, spline, UniformGrid{0.0, 0.0, n}, sb.data(), standard, dst.data()), 0);
  EXPECT_EQ(dst, sb);
  // A target of another length and a missing source have no fallback copy: both give -1, where the
  // zero-range source grid above still gives 0.
  EXPECT_EQ(StandardizeSBeam(1, spline, measured, sb.data(), UniformGrid{0.0, 1.0, n + 1}, dst.data()), -1);
  EXPECT_EQ(StandardizeSBeam(1, spline, measured, nullptr, standard, dst.data()), -1);
}

}  // namespace

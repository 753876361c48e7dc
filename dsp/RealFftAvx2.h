#pragma once
#include <cstdint>

#include <nalto/CpuFeatures.h>

namespace nalto {

// AVX2 forms of the RealFft passes, two complex values per register (see
// RealFft.cpp for what each pass computes; these do the same operations in
// the same order). Only to be called when CpuFeatures::HasAvx2() is true.
// Built where the compiler can target AVX2 per function; elsewhere the AVX2
// path does not exist.
#if NALTO_HAS_AVX2_TARGET

namespace realfft_avx2 {

// Two radix-4 stages in one pass: sub-length 16m, stride s, twiddles of
// index p at table + p * step entries (the first stage's step).
void Radix16Pass(const double* x, double* y, std::int32_t m, std::int32_t s, const double* table,
                 std::int32_t step);
// One radix-4 stage, sub-length 4m, stride s.
void Radix4Stage(const double* x, double* y, std::int32_t m, std::int32_t s, const double* table,
                 std::int32_t step);
// The radix-2 stage, stride s >= 2.
void Radix2Stage(const double* x, double* y, std::int32_t s);
// Split step for bins 1 .. h/2 (h >= 2) from the complex transform z of h
// points into data; z may be data.
void Split(const double* z, double* data, std::int32_t h, const double* w);

}  // namespace realfft_avx2

#endif

}  // namespace nalto

#pragma once
// Fill kernels of the random operations. Each takes a key (two 32-bit words) and writes `count`
// values; element i depends only on (key, i), so results do not depend on the thread count.
// Work is split over the thread pool.
#include <cstdint>

namespace tensor::kernels {

/// 32 random bits per element: element i is word i % 2 of block i / 2.
void randomBits32(uint32_t k0, uint32_t k1, int64_t count, uint32_t* out);

/// Uniform floats in [low, high) (never equal to high).
void randomUniform(uint32_t k0, uint32_t k1, int64_t count, float low, float high, float* out);
void randomUniform(uint32_t k0, uint32_t k1, int64_t count, double low, double high, double* out);

/// Standard normal values (mean 0, deviation 1), each from its own 64-bit block (Box-Muller).
void randomNormal(uint32_t k0, uint32_t k1, int64_t count, float* out);
void randomNormal(uint32_t k0, uint32_t k1, int64_t count, double* out);

/// Standard normal values conditioned on lying in [lower[i·s], upper[i·s]] (inverse-CDF
/// sampling), s = boundStride (0: the same bounds for every element, 1: one pair per element).
void randomTruncatedNormal(uint32_t k0, uint32_t k1, int64_t count, const double* lower, const double* upper,
                           int64_t boundStride, float* out);
void randomTruncatedNormal(uint32_t k0, uint32_t k1, int64_t count, const double* lower, const double* upper,
                           int64_t boundStride, double* out);

/// Integers uniform in [low[i·s], high[i·s]) (low where high <= low).
void randomInt(uint32_t k0, uint32_t k1, int64_t count, const int64_t* low, const int64_t* high, int64_t boundStride,
               int64_t* out);

/// Standard Gumbel values (-log(-log(u)) with u uniform in the open interval (0, 1)).
void randomGumbel(uint32_t k0, uint32_t k1, int64_t count, float* out);

/// argMax of x + randomGumbel(k0, k1, outer·r·inner) along the r axis of the dense (outer, r,
/// inner) floats x, for each of the outer·inner rows (the index of the first NaN, else of the
/// first largest sum), into out. The same indices as the sum made whole and reduced, but only the
/// elements whose logit comes near the largest have their Gumbel value made.
void gumbelArgMax(uint32_t k0, uint32_t k1, const float* x, int64_t outer, int64_t r, int64_t inner, uint32_t* out);

/// The normal cumulative distribution and its inverse (double precision), exposed for tests.
double normalCdf(double x);
double normalQuantile(double p);

} // namespace tensor::kernels

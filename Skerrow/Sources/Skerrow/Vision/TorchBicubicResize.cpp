/*
 * Resizes 8-bit, four-channel images with an antialiased bicubic filter in fixed-point arithmetic.
 * For each axis, axis() works out which source samples feed every output position and their 16-bit
 * weights; horizontal() and vertical() apply them, and weightTable() exposes the same numbers as a
 * flat table. When both sides change, resize() runs the horizontal pass first and rounds to bytes
 * in between, so swapping the passes could change pixels.
 */
#include "Skerrow/Vision/TorchBicubicResize.h"

#include "Skerrow/Infrastructure/ContractViolation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Tensor/ThreadPool.h"

namespace skerrow::TorchBicubicResize {

namespace {

// The weights apply to consecutive source positions from start, and the range stays inside the
// source axis.
struct Sample {
  int64_t start = 0;
  std::vector<int16_t> weights;
};

// Weights are scaled by 2^precision, with one precision shared by the whole axis.
struct Axis {
  std::vector<Sample> samples;
  int precision = 0;
};

// Cubic convolution kernel with a = -0.5, for x >= 0 only. It gives 1 at 0, 0.5625 at 0.5, 0 at 1
// and -0.0625 at 1.5; the negative lobe is why results need clamping.
double cubic(double x) {
  if (x < 1.0) return ((1.5 * x - 2.5) * x) * x + 1.0;
  if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
  return 0.0;
}

Axis axis(int64_t input, int64_t output) {
  const double scale = double(input) / double(output);
  // Shrinking stretches the kernel by the scale so that all source pixels contribute. For 8 to 4
  // the scale is 2, the support 4 and distances are halved; enlarging keeps the support at 2.
  const double support = scale >= 1.0 ? 2.0 * scale : 2.0;
  const double inverse = scale >= 1.0 ? 1.0 / scale : 1.0;
  const int64_t maxTaps = 2 * int64_t(std::ceil(support)) + 1;
  std::vector<std::vector<double>> real(static_cast<size_t>(output));
  std::vector<int64_t> starts(static_cast<size_t>(output));
  double wmax = 0.0;
  for (int64_t i = 0; i < output; ++i) {
    const double center = scale * (double(i) + 0.5);
    // Taps beyond the image are cut off. For 8 to 4, output 0 has its center at 1 and reads
    // sources 0 to 4; output 1 has its center at 3 and reads 0 to 6.
    const int64_t xmin = std::max<int64_t>(int64_t(std::trunc(center - support + 0.5)), 0);
    const int64_t xmax = std::min<int64_t>(int64_t(std::trunc(center + support + 0.5)), input);
    const int64_t taps = std::clamp<int64_t>(xmax - xmin, 0, maxTaps);
    auto& w = real[size_t(i)];
    w.resize(size_t(taps));
    double total = 0.0;
    for (int64_t j = 0; j < taps; ++j) {
      w[size_t(j)] = cubic(std::fabs((double(j + xmin) - center + 0.5) * inverse));
      total += w[size_t(j)];
    }
    if (total != 0.0)
      for (auto& v : w) {
        // Dividing by the sum makes the weights total 1 even where the edge removed taps, so
        // borders keep their brightness.
        v /= total;
        wmax = std::max(wmax, v);
      }
    starts[size_t(i)] = xmin;
  }
  Axis a;
  a.precision = 22;
  // Picks the last precision before the largest weight would round to 32768 or more. With a
  // largest weight of 1.0, 2^15 is too big, so precision is 14 and 1.0 is stored as 16384.
  for (int p = 0; p < 22; ++p)
    if (int64_t(std::trunc(wmax * std::ldexp(1.0, p + 1) + 0.5)) >= 32768) {
      a.precision = p;
      break;
    }
  const double unit = std::ldexp(1.0, a.precision);
  a.samples.resize(size_t(output));
  for (int64_t i = 0; i < output; ++i) {
    auto& s = a.samples[size_t(i)];
    s.start = starts[size_t(i)];
    for (double v : real[size_t(i)]) {
      // Rounds to nearest, with halves going away from zero for both signs.
      double q = v >= 0 ? std::trunc(v * unit + 0.5) : std::trunc(v * unit - 0.5);
      require(q >= -32768.0 && q <= 32767.0, "bicubic weight outside the 16-bit range");
      s.weights.push_back(int16_t(q));
    }
  }
  return a;
}

// Expects the half-unit bias to be in acc already, so the shift rounds to nearest. At precision
// 14, 200 × 16384 + 8192 shifts back to 200.
inline uint8_t saturate(int64_t acc, int precision) {
  int64_t v = acc >> precision;
  return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

void horizontal(const Axis& a, const uint8_t* src, int64_t srb, uint8_t* dst, int64_t drb, int64_t dw, int64_t rows) {
  const int64_t bias = a.precision >= 1 ? int64_t(1) << (a.precision - 1) : 0;
  tensor::parallelFor(rows, 16, [&](int64_t begin, int64_t end) {
    for (int64_t y = begin; y < end; ++y) {
      const uint8_t* in = src + y * srb;
      uint8_t* out = dst + y * drb;
      for (int64_t x = 0; x < dw; ++x) {
        const Sample& s = a.samples[size_t(x)];
        int64_t acc[4] = {bias, bias, bias, bias};
        const uint8_t* p = in + s.start * 4;
        for (size_t j = 0; j < s.weights.size(); ++j)
          for (int c = 0; c < 4; ++c) acc[c] += int64_t(s.weights[j]) * p[j * 4 + size_t(c)];
        for (int c = 0; c < 4; ++c) out[x * 4 + c] = saturate(acc[c], a.precision);
      }
    }
  });
}

// Adds up whole rows instead of walking columns. All four channels of a pixel take the same
// weight, so the row is treated as plain bytes.
void vertical(const Axis& a, const uint8_t* src, int64_t srb, uint8_t* dst, int64_t drb, int64_t rowBytes,
              int64_t dh) {
  const int64_t bias = a.precision >= 1 ? int64_t(1) << (a.precision - 1) : 0;
  tensor::parallelFor(dh, 4, [&](int64_t begin, int64_t end) {
    // Allocated inside the lambda so that concurrent ranges do not share sums.
    std::vector<int64_t> acc(static_cast<size_t>(rowBytes));
    for (int64_t y = begin; y < end; ++y) {
      const Sample& s = a.samples[size_t(y)];
      std::fill(acc.begin(), acc.end(), bias);
      for (size_t j = 0; j < s.weights.size(); ++j) {
        const uint8_t* in = src + (s.start + int64_t(j)) * srb;
        const int64_t w = s.weights[j];
        for (int64_t x = 0; x < rowBytes; ++x) acc[size_t(x)] += w * in[x];
      }
      uint8_t* out = dst + y * drb;
      for (int64_t x = 0; x < rowBytes; ++x) out[x] = saturate(acc[size_t(x)], a.precision);
    }
  });
}

} // namespace

WeightTable weightTable(int64_t input, int64_t output) {
  require(input > 0 && output > 0, "bicubic axis lengths must be positive");
  Axis a = axis(input, output);
  WeightTable t;
  size_t stride = 1;
  for (const auto& s : a.samples) stride = std::max(stride, s.weights.size());
  t.tapStride = int64_t(stride);
  t.precision = a.precision;
  t.starts.reserve(a.samples.size());
  // Rows shorter than the stride are padded with zero weights. A padded slot can point past the
  // source: for 8 to 4 the stride is 7 and the last row starts at 3 with 5 real taps, so start + 6
  // is 9.
  t.weights.assign(a.samples.size() * stride, 0);
  for (size_t i = 0; i < a.samples.size(); ++i) {
    const auto& s = a.samples[i];
    require(s.start <= std::numeric_limits<int32_t>::max(), "bicubic start outside the 32-bit range");
    t.starts.push_back(int32_t(s.start));
    std::copy(s.weights.begin(), s.weights.end(), t.weights.begin() + std::ptrdiff_t(i * stride));
  }
  return t;
}

// Returns the size in bytes of the intermediate buffer, or 0 when none was needed. The row strides
// are in bytes and may exceed 4 × width; padding in the destination is left untouched.
int64_t resize(const uint8_t* source, int64_t sw, int64_t sh, int64_t srb, uint8_t* destination, int64_t dw,
               int64_t dh, int64_t drb) {
  require(sw > 0 && sh > 0 && dw > 0 && dh > 0, "resize sizes must be positive");
  if (sw == dw && sh == dh) {
    for (int64_t y = 0; y < sh; ++y) std::memcpy(destination + y * drb, source + y * srb, size_t(4 * sw));
    return 0;
  }
  // An unchanged axis can be skipped without altering pixels, since at scale 1 the kernel is 1 at
  // the center and 0 at the other taps.
  if (sw == dw) {
    vertical(axis(sh, dh), source, srb, destination, drb, 4 * dw, dh);
    return 0;
  }
  if (sh == dh) {
    horizontal(axis(sw, dw), source, srb, destination, drb, dw, sh);
    return 0;
  }
  // The buffer has the new width but the old height: 100 × 80 to 50 × 40 takes 4 × 50 × 80 =
  // 16,000 bytes.
  const int64_t bytes = 4 * dw * sh;
  std::vector<uint8_t> intermediate(static_cast<size_t>(bytes));
  horizontal(axis(sw, dw), source, srb, intermediate.data(), 4 * dw, dw, sh);
  vertical(axis(sh, dh), intermediate.data(), 4 * dw, destination, drb, 4 * dw, dh);
  return bytes;
}

} // namespace skerrow::TorchBicubicResize

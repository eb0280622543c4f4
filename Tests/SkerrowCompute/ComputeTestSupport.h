#pragma once
// Helpers of the compute tests: random half vectors, quantized matrices packed the engine's way
// (weights, then scales, then biases in one buffer) with their dequantized float reference, and
// a runner that commits a command buffer and waits for it.
#include "Compute/Kernels/KernelSupport.h"
#include "Compute/MetalContext.h"
#include "Compute/MetalError.h"
#include "Tensor/CpuFeatures.h"
#include "Tensor/Dtype.h"
#include "Tensor/kernels/quantized/QuantKernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace skerrow::test {

inline float h2f(uint16_t h) { return tensor::halfToFloat(h); }
inline uint16_t f2h(float f) { return tensor::floatToHalf(f); }
inline uint16_t f2bf(float f) { return tensor::floatToBfloat16(f); }
inline float bf2f(uint16_t b) { return tensor::bfloat16ToFloat(b); }
inline float roundHalf(float f) { return h2f(f2h(f)); }

inline MetalContext& context() {
  static MetalContext c;
  return c;
}

inline std::mt19937& rng() {
  static std::mt19937 g(1234);
  return g;
}

inline std::vector<float> randomFloats(size_t n, float scale = 1.0f) {
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = roundHalf(d(rng()));
  return v;
}

inline BufferPtr halfBuffer(const std::vector<float>& v) {
  auto b = Buffer::allocate(v.size() * 2);
  auto* p = b->at<uint16_t>(0);
  for (size_t i = 0; i < v.size(); ++i) p[i] = f2h(v[i]);
  return b;
}
inline BufferPtr bf16Buffer(const std::vector<float>& v) {
  auto b = Buffer::allocate(v.size() * 2);
  auto* p = b->at<uint16_t>(0);
  for (size_t i = 0; i < v.size(); ++i) p[i] = f2bf(v[i]);
  return b;
}
inline std::vector<float> readHalf(const BufferPtr& b, size_t n, size_t offsetBytes = 0) {
  std::vector<float> v(n);
  const auto* p = b->at<uint16_t>(offsetBytes);
  for (size_t i = 0; i < n; ++i) v[i] = h2f(p[i]);
  return v;
}

/// An affine quantized matrix packed in one buffer: weights at `weightsOffset`, then scales,
/// then biases; `dense` is its dequantized value.
struct QuantMatrix {
  BufferPtr buffer;
  int64_t weightsOffset = 0, scalesOffset = 0, biasesOffset = 0;
  int64_t rows = 0, cols = 0;
  int bits = 4;
  std::vector<float> dense;
  std::vector<float> scales, biases;  // per row and group of 64
  size_t blobBytes = 0;  // bytes of weights, scales and biases
};

/// Writes the packed parts of a random matrix into `dst` (which must hold blobBytes) and fills
/// `dense`; offsets are relative to dst.
inline QuantMatrix quantizeInto(int64_t rows, int64_t cols, int bits, uint8_t* dst, size_t lead = 0) {
  QuantMatrix q;
  q.rows = rows;
  q.cols = cols;
  q.bits = bits;
  std::vector<float> x = randomFloats(size_t(rows * cols), 0.5f);
  size_t wBytes = size_t(rows * cols * bits / 8), gBytes = size_t(rows * (cols / 64) * 2);
  std::vector<uint32_t> w((wBytes + 3) / 4);
  std::vector<uint16_t> s(static_cast<size_t>(rows * (cols / 64))), b(s.size());
  tensor::qk::quantize(x.data(), rows, cols, tensor::qk::Mode::affine, bits, 64, tensor::qk::ScaleType::bf16, 0, w.data(),
                       s.data(), b.data());
  q.weightsOffset = int64_t(lead);
  q.scalesOffset = int64_t(lead + wBytes);
  q.biasesOffset = int64_t(lead + wBytes + gBytes);
  q.blobBytes = wBytes + 2 * gBytes;
  std::memcpy(dst + q.weightsOffset, w.data(), wBytes);
  std::memcpy(dst + q.scalesOffset, s.data(), gBytes);
  std::memcpy(dst + q.biasesOffset, b.data(), gBytes);
  tensor::qk::QMatrix m;
  m.w = w.data();
  m.scales = s.data();
  m.biases = b.data();
  m.scaleType = tensor::qk::ScaleType::bf16;
  m.bits = bits;
  m.groupSize = 64;
  m.rows = rows;
  m.cols = cols;
  q.dense.resize(size_t(rows * cols));
  tensor::qk::dequantizeRows(m, 0, rows, q.dense.data());
  for (size_t i = 0; i < s.size(); ++i) q.scales.push_back(bf2f(s[i])), q.biases.push_back(bf2f(b[i]));
  return q;
}

inline QuantMatrix quantMatrix(int64_t rows, int64_t cols, int bits = 4, size_t lead = 0) {
  size_t bytes = size_t(rows * cols * bits / 8) + 2 * size_t(rows * (cols / 64) * 2) + lead;
  auto buffer = Buffer::allocate(bytes);
  QuantMatrix q = quantizeInto(rows, cols, bits, buffer->at<uint8_t>(0), lead);
  q.buffer = buffer;
  return q;
}

/// dense (rows × cols) · x.
inline std::vector<float> matVec(const std::vector<float>& dense, int64_t rows, int64_t cols, const std::vector<float>& x) {
  std::vector<float> y(static_cast<size_t>(rows));
  for (int64_t r = 0; r < rows; ++r) {
    double s = 0;
    for (int64_t c = 0; c < cols; ++c) s += double(dense[size_t(r * cols + c)]) * x[size_t(c)];
    y[size_t(r)] = float(s);
  }
  return y;
}

inline float maxAbs(const std::vector<float>& v) {
  float m = 0;
  for (float x : v) m = std::max(m, std::fabs(x));
  return m;
}

/// Values agree within `rel` of the reference's largest magnitude (plus half rounding).
inline void expectClose(const std::vector<float>& actual, const std::vector<float>& expected, float rel = 0.02f) {
  ASSERT_EQ(actual.size(), expected.size());
  float tol = rel * std::max(maxAbs(expected), 1e-3f) + 2e-3f;
  for (size_t i = 0; i < actual.size(); ++i) ASSERT_NEAR(actual[i], expected[i], tol) << "at " << i;
}

/// Commits and waits; fails the test if the command buffer failed.
inline void run(const CommandBufferPtr& cb) {
  cb->commit();
  cb->waitUntilCompleted();
  ASSERT_NO_THROW(checkCommandBufferError(*cb));
}

/// The instruction sets this machine can run, portable first.
inline std::vector<tensor::Isa> isas() {
  std::vector<tensor::Isa> out = {tensor::Isa::portable};
  if (tensor::cpuFeatures().avx2) out.push_back(tensor::Isa::avx2);
  return out;
}

/// The products keep their input in float while this lives. A runner's logits against a float
/// reference pass (or a prompt's against decoding, whose products differ in summation order)
/// then differ by half-precision storage alone, so a tight tolerance checks the wiring. With the
/// input rounded to bytes, as the runners ship, one product moves by half a step of its input's
/// blocks (ComputePrimitives checks that bound), but these tiny random models amplify it tens of
/// times: unscaled weights make the attention's softmax sharp, and a near tie in the routing
/// picks another expert.
struct ExactProducts {
  ExactProducts() { kern::setRoundsProductInput(false); }
  ~ExactProducts() { kern::setRoundsProductInput(true); }
  ExactProducts(const ExactProducts&) = delete;
  ExactProducts& operator=(const ExactProducts&) = delete;
};

/// Restores the best instruction set when a test ends.
struct IsaGuard {
  ~IsaGuard() { tensor::setKernelIsa(tensor::Isa::avx512); }
};

inline std::vector<float> rmsNormRef(const std::vector<float>& x, const std::vector<float>* w, float eps = 1e-6f) {
  double ss = 0;
  for (float v : x) ss += double(v) * v;
  float inv = 1.0f / std::sqrt(float(ss / double(x.size())) + eps);
  std::vector<float> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] * inv * (w ? (*w)[i] : 1.0f);
  return out;
}

/// Softmax(q · kᵀ) · v per head in double precision, over rows of H × dim values (scale 1).
inline std::vector<float> referenceAttention(const std::vector<float>& q, const std::vector<float>& k,
                                      const std::vector<float>& v, uint32_t S, uint32_t H, uint32_t dim) {
  const size_t width = size_t(H) * dim;
  std::vector<float> ref(size_t(S) * width);
  for (uint32_t h = 0; h < H; ++h)
    for (uint32_t i = 0; i < S; ++i) {
      std::vector<double> p(S);
      double mx = -1e300, sum = 0;
      for (uint32_t j = 0; j < S; ++j) {
        double dot = 0;
        for (uint32_t d = 0; d < dim; ++d) dot += double(q[i * width + h * dim + d]) * k[j * width + h * dim + d];
        mx = std::max(mx, p[j] = dot);
      }
      for (auto& z : p) sum += (z = std::exp(z - mx));
      for (uint32_t d = 0; d < dim; ++d) {
        double acc = 0;
        for (uint32_t j = 0; j < S; ++j) acc += p[j] / sum * v[j * width + h * dim + d];
        ref[i * width + h * dim + d] = float(acc);
      }
    }
  return ref;
}

} // namespace skerrow::test

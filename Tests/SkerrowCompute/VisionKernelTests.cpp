// The vision encoder's packed products and tiled attention against plain double-precision loops,
// on every instruction set this machine runs, at shapes that cross the tile, panel and block
// edges; and against the baseline kernels that hand whole matrices to OpenBLAS.
#include "ComputeTestSupport.h"

#include "Compute/BlitCommandEncoder.h"
#include "Compute/Kernels/KernelSupport.h"
#include "Compute/Kernels/Vision/VisionKernelsIsa.h"

#include <string>

namespace skerrow::test {
namespace {

std::vector<float> bf16Random(size_t n, float scale) {
  auto v = randomFloats(n, scale);
  for (auto& x : v) x = bf2f(f2bf(x));
  return v;
}

std::vector<float> readBF16(const BufferPtr& b, size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = bf2f(b->at<uint16_t>(0)[i]);
  return v;
}

void dispatchVision(const std::string& module, const std::string& name, std::vector<BufferPtr> buffers,
                    std::vector<std::pair<int, uint32_t>> values) {
  auto cb = context().queue().makeCommandBuffer();
  auto* e = cb->makeComputeCommandEncoder();
  e->setComputePipelineState(context().pipeline(name, PrivateModule{module}));
  for (size_t i = 0; i < buffers.size(); ++i) e->setBuffer(buffers[i], 0, int(i));
  for (auto [i, v] : values) e->setValue(v, i);
  e->dispatchThreads({1, 1, 1}, {1, 1, 1});
  e->endEncoding();
  run(cb);
}

// Every instruction set the vision kernels dispatch on: AVX-512 selects the bfloat16 dot-product
// products where the CPU has them.
std::vector<tensor::Isa> visionIsas() {
  auto out = isas();
  if (tensor::cpuFeatures().avx512) out.push_back(tensor::Isa::avx512);
  return out;
}

struct GemmShape {
  uint32_t m, n, k;
};

TEST(VisionKernels, PackedProductMatchesThePlainProduct) {
  IsaGuard guard;
  // Edges: one micro-tile; rows past a 96-row tile; columns not a multiple of 16; inputs in two
  // 256-deep blocks with a remainder; the patch projection's 768 inputs.
  const GemmShape shapes[] = {{6, 16, 1}, {97, 33, 24}, {64, 130, 300}, {200, 144, 513}, {64, 40, 768}};
  for (const GemmShape& s : shapes) {
    auto x = bf16Random(size_t(s.m) * s.k, 0.5f), w = bf16Random(size_t(s.n) * s.k, 0.5f),
         gate = bf16Random(size_t(s.m) * s.n, 1.0f);
    std::vector<float> ref(size_t(s.m) * s.n), fused(ref.size());
    for (uint32_t r = 0; r < s.m; ++r)
      for (uint32_t c = 0; c < s.n; ++c) {
        double acc = 0;
        for (uint32_t i = 0; i < s.k; ++i) acc += double(x[size_t(r) * s.k + i]) * w[size_t(c) * s.k + i];
        const size_t o = size_t(r) * s.n + c;
        ref[o] = float(acc);
        fused[o] = kern::geluTanh(gate[o]) * float(acc);
      }
    BufferPtr xb = bf16Buffer(x), wb = bf16Buffer(w);
    const std::vector<std::pair<int, uint32_t>> values = {{3, s.m}, {4, s.n}, {5, s.k}};
    for (auto isa : visionIsas()) {
      tensor::setKernelIsa(isa);
      SCOPED_TRACE(std::string(tensor::isaName(isa)) + " " + std::to_string(s.m) + "x" + std::to_string(s.n) + "x" +
                   std::to_string(s.k));
      BufferPtr y = Buffer::allocate(ref.size() * 2);
      dispatchVision("vision_register_gemm", "skw_vision_register_gemm", {xb, wb, y}, values);
      expectClose(readBF16(y, ref.size()), ref, 0.01f);
      // The GeGLU form reads the gate already in the output.
      BufferPtr g = bf16Buffer(gate);
      dispatchVision("vision_register_gemm", "skw_vision_register_gemm_geglu", {xb, wb, g}, values);
      expectClose(readBF16(g, fused.size()), fused, 0.01f);
    }
    BufferPtr baseline = Buffer::allocate(ref.size() * 2);
    dispatchVision("tensorops", "mpp_vision_linear_bf16", {xb, wb, baseline}, values);
    expectClose(readBF16(baseline, ref.size()), ref, 0.01f);
  }
}

struct AttentionShape {
  uint32_t S, H, dim;
};

TEST(VisionKernels, TiledAttentionMatchesTheFullSoftmax) {
  IsaGuard guard;
  // One row; a query tile and key block boundary each side; the tower's 72-wide heads; a width
  // that is a whole number of 16-wide panels.
  const AttentionShape shapes[] = {{1, 2, 72}, {47, 2, 72}, {130, 3, 72}, {300, 2, 32}};
  for (const AttentionShape& s : shapes) {
    const size_t width = size_t(s.H) * s.dim, n = size_t(s.S) * width;
    // Queries and keys of unit RMS per head, as the encoder's Q/K norm leaves them (scale 1).
    auto q = bf16Random(n, 1.0f), k = bf16Random(n, 1.0f), v = bf16Random(n, 1.0f);
    std::vector<float> ref(n);
    for (uint32_t h = 0; h < s.H; ++h)
      for (uint32_t i = 0; i < s.S; ++i) {
        std::vector<double> p(s.S);
        double mx = -1e300, sum = 0;
        for (uint32_t j = 0; j < s.S; ++j) {
          double dot = 0;
          for (uint32_t d = 0; d < s.dim; ++d) dot += double(q[i * width + h * s.dim + d]) * k[j * width + h * s.dim + d];
          mx = std::max(mx, p[j] = dot);
        }
        for (auto& z : p) sum += (z = std::exp(z - mx));
        for (uint32_t d = 0; d < s.dim; ++d) {
          double acc = 0;
          for (uint32_t j = 0; j < s.S; ++j) acc += p[j] / sum * v[j * width + h * s.dim + d];
          ref[i * width + h * s.dim + d] = float(acc);
        }
      }
    BufferPtr qb = bf16Buffer(q), kb = bf16Buffer(k), vb = bf16Buffer(v);
    const std::vector<std::pair<int, uint32_t>> values = {{4, s.S}, {5, s.H}, {6, s.dim}};
    for (auto isa : visionIsas()) {
      tensor::setKernelIsa(isa);
      SCOPED_TRACE(std::string(tensor::isaName(isa)) + " S " + std::to_string(s.S) + " dim " + std::to_string(s.dim));
      BufferPtr out = Buffer::allocate(n * 2);
      dispatchVision("tensorops", "mpp_vision_attention_bf16", {qb, kb, vb, out}, values);
      expectClose(readBF16(out, n), ref, 0.01f);
    }
    // The baseline and the native kernels of the attention switches (tiles of 8 and 16
    // queries, heads widened to 80).
    for (const char* kernel : {"vision_attention", "vision_attention_online_72", "vision_attention_online_72_q16",
                               "vision_attention_online_80"}) {
      SCOPED_TRACE(kernel);
      BufferPtr out = Buffer::allocate(n * 2);
      dispatchVision("vision", kernel, {qb, kb, vb, out}, values);
      expectClose(readBF16(out, n), ref, 0.01f);
    }
  }
}

TEST(VisionKernels, ElementwiseStepsCoverEveryRow) {
  // The split GeGLU and the half conversion run over the thread pool: every element is done once.
  const uint32_t count = 300000;
  auto gate = bf16Random(count, 1.0f), up = bf16Random(count, 1.0f);
  BufferPtr g = bf16Buffer(gate), u = bf16Buffer(up), half = Buffer::allocate(size_t(count) * 2);
  dispatchVision("vision", "vision_geglu", {g, u}, {{2, count}});
  dispatchVision("vision", "vision_bfloat_to_half", {g, half}, {{2, count}});
  for (uint32_t i = 0; i < count; i += 997) {
    const float want = bf2f(f2bf(kern::geluTanh(gate[i]) * up[i]));
    ASSERT_EQ(bf2f(g->at<uint16_t>(0)[i]), want) << i;
    ASSERT_EQ(h2f(half->at<uint16_t>(0)[i]), roundHalf(want)) << i;
  }
}

TEST(VisionKernels, RoundingAndRowMaximumAgreeOnEveryInstructionSet) {
  IsaGuard guard;
  // Ties to even both ways, a value that rounds into the exponent, NaN, infinities, a tail.
  std::vector<float> v = {1.0f, 1.00390625f, 1.01171875f, 0x1.fffffep+127f, -0.0f, std::nanf(""), INFINITY, -INFINITY,
                          3.14159f, -2.5e-3f, 65504.0f};
  for (auto isa : visionIsas()) {
    tensor::setKernelIsa(isa);
    SCOPED_TRACE(tensor::isaName(isa));
    std::vector<uint16_t> out(v.size());
    kern::vision::floatToBf16()(v.data(), out.data(), int64_t(v.size()));
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(out[i], f2bf(v[i])) << i;
    const std::vector<float> row = {-3, 7, 2, 9.5f, -1, 0, 4, 8, 9.25f, 1};
    EXPECT_EQ(kern::vision::rowMax()(row.data(), int64_t(row.size()), -INFINITY), 9.5f);
    EXPECT_EQ(kern::vision::rowMax()(row.data(), int64_t(row.size()), 12.0f), 12.0f);
  }
}

TEST(Blit, FillSetsTheRangeOnlyAndChecksIt) {
  BufferPtr a = Buffer::allocate(64);
  std::memset(a->contents(), 0xAB, 64);
  CommandBufferPtr cb = context().queue().makeCommandBuffer();
  std::optional<BlitCommandEncoder> blit = BlitCommandEncoder::make(*cb);
  ASSERT_TRUE(blit);
  blit->fillBuffer(a, 16, 32, 0);
  blit->endEncoding();
  run(cb);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(a->at<uint8_t>(0)[i], (i >= 16 && i < 48) ? 0 : 0xAB) << i;

  cb = context().queue().makeCommandBuffer();
  blit = BlitCommandEncoder::make(*cb);
  blit->fillBuffer(a, 48, 32, 0);
  blit->endEncoding();
  cb->commit();
  cb->waitUntilCompleted();
  EXPECT_THROW(checkCommandBufferError(*cb), MetalError);
}

} // namespace
} // namespace skerrow::test

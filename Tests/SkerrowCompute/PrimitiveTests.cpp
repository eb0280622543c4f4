// Primitive kernels against straightforward references: matrix-vector products (each
// instruction set), norms, rotary embeddings, element-wise kernels and the embedding lookup.
#include "ComputeTestSupport.h"

#include "Compute/Kernels/Primitives/Primitives.h"

using namespace skerrow;
using namespace skerrow::test;

namespace {

std::vector<float> bf16Rounded(std::vector<float> v) {
  for (auto& x : v) x = bf2f(f2bf(x));
  return v;
}

std::vector<float> ropeRef(std::vector<float> head, int half, int pairs, int dims, float pos, float theta) {
  for (int i = 0; i < pairs; ++i) {
    double angle = pos * std::pow(double(theta), -2.0 * i / dims);
    float a = head[size_t(i)], b = head[size_t(i + half)];
    head[size_t(i)] = float(a * std::cos(angle) - b * std::sin(angle));
    head[size_t(i + half)] = float(b * std::cos(angle) + a * std::sin(angle));
  }
  return head;
}

// q · x as the products compute it from a 16-bit input vector: x rounded per block of 32 to two
// bytes, x̂ = d·(256·h + l) with d = max|x| / 32512, h = round(x / 256d) and l what h leaves of
// round(x / d), within ±127; the codes counted from the middle of their range multiplying x̂ and
// each group's remaining part of the weight (its value at the middle code) multiplying x itself;
// and the most that the rounding can move the float product: a step of each block (half a step,
// or one where l is held at ±127) times each weight's scaled distance from the middle code,
// |s| · 2^(bits−1) at most.
struct RoundedProduct {
  std::vector<double> y, bound;
};
RoundedProduct roundedProduct(const QuantMatrix& q, const std::vector<float>& x) {
  const int64_t groups = q.cols / 64;
  const double centre = double(1 << (q.bits - 1));
  RoundedProduct out{std::vector<double>(size_t(q.rows)), std::vector<double>(size_t(q.rows))};
  std::vector<float> xr(x.size()), step(x.size());
  for (size_t k = 0; k < x.size(); k += 32) {
    float amax = 0;
    for (size_t i = k; i < k + 32; ++i) amax = std::max(amax, std::fabs(x[i]));
    const float d = amax / 127.f / 256, inv = amax > 0 ? 127.f / amax : 0.f;
    for (size_t i = k; i < k + 32; ++i) {
      const float t = x[i] * inv, h = std::nearbyint(t);
      const float l = std::clamp(std::nearbyint(t * 256.f) - 256.f * h, -127.f, 127.f);
      xr[i] = d * (256.f * h + l), step[i] = d;
    }
  }
  for (int64_t r = 0; r < q.rows; ++r)
    for (int64_t c = 0; c < q.cols; ++c) {
      const size_t g = size_t(r * groups + c / 64), i = size_t(r * q.cols + c);
      const double middle = q.scales[g] * centre + q.biases[g];
      out.y[size_t(r)] += (q.dense[i] - middle) * xr[size_t(c)] + middle * x[size_t(c)];
      out.bound[size_t(r)] += std::fabs(q.scales[g]) * centre * step[size_t(c)];
    }
  return out;
}

} // namespace

TEST(ComputePrimitives, QuantizedMatrixVectorProductsMatchReferenceOnEveryIsa) {
  IsaGuard guard;
  MetalContext& c = context();
  DequantInt4GEMV int4(c);
  DequantInt8GEMV int8(c);
  struct Case {
    int64_t m, n;
    int bits;
    size_t lead;
  };
  for (Case k : {Case{1, 64, 4, 0}, Case{9, 128, 4, 2}, Case{130, 320, 4, 0}, Case{37, 192, 8, 0}, Case{260, 64, 8, 0}}) {
    QuantMatrix q = quantMatrix(k.m, k.n, k.bits, k.lead);
    auto x = randomFloats(size_t(k.n));
    x[size_t(k.n / 3)] = 12.f;  // an outlier widens its block's step
    const auto ref = matVec(q.dense, k.m, k.n, x);
    const RoundedProduct rounded = roundedProduct(q, x);
    for (auto isa : isas()) {
      tensor::setKernelIsa(isa);
      auto xb = halfBuffer(x);
      auto y = Buffer::allocate(size_t(k.m) * 2 + 4);
      auto cb = c.queue().makeCommandBuffer();
      if (k.bits == 4)
        int4.encode(*cb, q.buffer, q.weightsOffset, q.buffer, q.scalesOffset, q.buffer, q.biasesOffset, xb, 0, y, 2,
                    uint32_t(k.m), uint32_t(k.n));
      else
        int8.encode(*cb, q.buffer, q.weightsOffset, q.buffer, q.scalesOffset, q.buffer, q.biasesOffset, xb, 0, y, 2,
                    uint32_t(k.m), uint32_t(k.n));
      EXPECT_EQ(cb->dispatches().at(0).groups.x, uint32_t((k.m + 7) / 8));
      run(cb);
      SCOPED_TRACE(std::string(tensor::isaName(isa)) + " m=" + std::to_string(k.m) + " n=" + std::to_string(k.n));
      // The rounded input's product up to float summation and the output's half rounding, and
      // within the rounding's bound of the float product.
      const std::vector<float> got = readHalf(y, size_t(k.m), 2);
      for (size_t r = 0; r < got.size(); ++r) {
        const double half = std::fabs(rounded.y[r]) / 1024 + 1e-4;
        ASSERT_NEAR(got[r], rounded.y[r], half) << "row " << r;
        ASSERT_NEAR(got[r], ref[r], rounded.bound[r] + half) << "row " << r;
      }
    }
  }
}

TEST(ComputePrimitives, SpecialisedPipelinesAreChosenByShape) {
  MetalContext& c = context();
  DequantInt4GEMV gemv(c, {{2816, 4096}, {100, 64}});
  EXPECT_EQ(gemv.specializedPipelines.size(), 7u) << "a repeated shape keeps one pipeline";
  EXPECT_NE(gemv.pipelineFor(2816, 4096), gemv.pipeline);
  EXPECT_EQ(gemv.pipelineFor(2816, 2048), gemv.pipeline);
  // A specialised pipeline dispatched with another shape fails instead of computing garbage.
  QuantMatrix q = quantMatrix(100, 64);
  auto x = halfBuffer(randomFloats(64));
  auto y = Buffer::allocate(200);
  auto cb = c.queue().makeCommandBuffer();
  encodeGemv(*cb, gemv.pipelineFor(100, 64), q.buffer, 0, q.buffer, q.scalesOffset, q.buffer, q.biasesOffset, x, 0, y, 0,
             99, 64);
  cb->commit();
  cb->waitUntilCompleted();
  EXPECT_THROW(checkCommandBufferError(*cb), MetalError);

  RMSNorm norm(c);
  auto big = Buffer::allocate(2816 * 2);
  auto cb2 = c.queue().makeCommandBuffer();
  norm.encodeBF16W(*cb2, big, 0, big, 0, big, 0, 2816, 1e-6f);
  norm.encodeBF16W(*cb2, big, 0, big, 0, big, 0, 2048, 1e-6f);
  EXPECT_EQ(cb2->dispatches()[0].pipeline, norm.psoBF16D2816);
  EXPECT_EQ(cb2->dispatches()[1].pipeline, norm.psoBF16);
  EXPECT_EQ(norm.perHeadPipeline(128), norm.psoBF16PerHead);
  RoPE rope(c);
  EXPECT_EQ(rope.defaultPipeline(256, 8), rope.defaultNeoxSWAK);
  EXPECT_EQ(rope.defaultPipeline(256, 4), rope.defaultNeox);
}

TEST(ComputePrimitives, NormsMatchReference) {
  MetalContext& c = context();
  RMSNorm norm(c);
  for (uint32_t d : {64u, 200u, 2816u}) {
    auto x = randomFloats(d);
    auto w = bf16Rounded(randomFloats(d));
    auto xb = halfBuffer(x);
    auto out = Buffer::allocate(d * 2);
    auto cb = c.queue().makeCommandBuffer();
    norm.encodeBF16W(*cb, xb, 0, bf16Buffer(w), 0, out, 0, d, 1e-6f);
    run(cb);
    expectClose(readHalf(out, d), rmsNormRef(x, &w), 0.005f);
  }
  // Per-head norm, in place, one threadgroup per head.
  uint32_t heads = 3, dim = 128;
  auto x = randomFloats(heads * dim);
  auto w = bf16Rounded(randomFloats(dim));
  auto xb = halfBuffer(x);
  auto wb = bf16Buffer(w);
  auto cb = c.queue().makeCommandBuffer();
  auto* e = cb->makeComputeCommandEncoder();
  e->setComputePipelineState(norm.perHeadPipeline(dim));
  e->setBuffer(xb, 0, 0);
  e->setBuffer(wb, 0, 1);
  e->setBuffer(xb, 0, 2);
  e->setValue(dim, 3);
  e->setValue(1e-6f, 4);
  e->dispatchThreadgroups({heads, 1, 1}, {128, 1, 1});
  e->endEncoding();
  run(cb);
  auto got = readHalf(xb, heads * dim);
  for (uint32_t h = 0; h < heads; ++h) {
    std::vector<float> head(x.begin() + h * dim, x.begin() + (h + 1) * dim);
    expectClose(std::vector<float>(got.begin() + h * dim, got.begin() + (h + 1) * dim), rmsNormRef(head, &w), 0.005f);
  }
}

TEST(ComputePrimitives, RotaryEmbeddingsMatchReference) {
  MetalContext& c = context();
  RoPE rope(c);
  struct Case {
    PipelinePtr pipeline;
    uint32_t dim, heads, extra;  // extra: rotated pairs (proportional) or rotary dims (sub-dimension)
    int kind;                    // 0 default, 1 proportional, 2 sub-dimension
  };
  for (const Case& k : {Case{rope.defaultNeox, 64, 3, 0, 0}, Case{rope.defaultNeoxSWAK, 256, 8, 0, 0},
                        Case{rope.proportionalNeox, 128, 2, 16, 1}, Case{rope.proportionalNeoxFullK, 512, 2, 64, 1},
                        Case{rope.neoxSubdim, 128, 2, 32, 2}}) {
    auto x = randomFloats(k.dim * k.heads);
    auto xb = halfBuffer(x);
    uint32_t position = 37;
    float theta = 10000.0f;
    auto cb = c.queue().makeCommandBuffer();
    auto* e = cb->makeComputeCommandEncoder();
    e->setComputePipelineState(k.pipeline);
    e->setBuffer(xb, 0, 0);
    e->setValue(position, 1);
    e->setValue(k.dim, 2);
    e->setValue(k.heads, 3);
    e->setValue(theta, 4);
    if (k.kind) e->setValue(k.extra, 5);
    e->dispatchThreads({k.dim / 2, k.heads, 1}, {std::min(k.dim / 2, 256u), 1, 1});
    e->endEncoding();
    run(cb);
    auto got = readHalf(xb, x.size());
    for (uint32_t h = 0; h < k.heads; ++h) {
      std::vector<float> head(x.begin() + h * k.dim, x.begin() + (h + 1) * k.dim);
      std::vector<float> ref;
      if (k.kind == 0) ref = ropeRef(head, int(k.dim / 2), int(k.dim / 2), int(k.dim), float(position), theta);
      if (k.kind == 1) ref = ropeRef(head, int(k.dim / 2), int(k.extra), int(k.dim), float(position), theta);
      if (k.kind == 2) {
        std::vector<float> lead(head.begin(), head.begin() + k.extra);
        lead = ropeRef(lead, int(k.extra / 2), int(k.extra / 2), int(k.extra), float(position), theta);
        ref = head;
        std::copy(lead.begin(), lead.end(), ref.begin());
      }
      SCOPED_TRACE("kind " + std::to_string(k.kind) + " dim " + std::to_string(k.dim));
      expectClose(std::vector<float>(got.begin() + h * k.dim, got.begin() + (h + 1) * k.dim), ref, 0.005f);
    }
  }
}

TEST(ComputePrimitives, ElementwiseSplitAndEmbedding) {
  MetalContext& c = context();
  Elementwise ew(c);
  uint32_t n = 70;
  auto a = randomFloats(n), b = randomFloats(n);
  auto ab = halfBuffer(a), bb = halfBuffer(b);
  auto g = halfBuffer(a), gate = halfBuffer(b);
  auto cb = c.queue().makeCommandBuffer();
  for (auto [pipe, x, y] : {std::tuple{ew.residualAddPSO, ab, bb}, std::tuple{ew.sigmoidGateMulPSO, g, gate}}) {
    auto* e = cb->makeComputeCommandEncoder();
    e->setComputePipelineState(pipe);
    e->setBuffer(x, 0, 0);
    e->setBuffer(y, 0, 1);
    e->setValue(n, 2);
    e->dispatchThreads({n, 1, 1}, {256, 1, 1});
    e->endEncoding();
  }
  // Split of three packed rows of 2 heads × 8: per head 8 query values then 8 gate values.
  uint32_t heads = 2, dim = 8, rows = 3;
  auto packed = randomFloats(rows * 2 * heads * dim);
  auto pb = halfBuffer(packed);
  auto q = Buffer::allocate(rows * heads * dim * 2), gt = Buffer::allocate(rows * heads * dim * 2);
  size_t before = cb->dispatches().size();
  ew.encodeSplitQGate(*cb, pb, 0, q, 0, gt, 0, heads, dim, 0);
  EXPECT_EQ(cb->dispatches().size(), before) << "zero rows encode nothing";
  ew.encodeSplitQGate(*cb, pb, 0, q, 0, gt, 0, heads, dim, rows);
  EXPECT_EQ(cb->dispatches().size(), before + rows);
  EXPECT_EQ(cb->dispatches()[before + 1].bindings.buffers[0].offset, 2u * heads * dim * 2);
  run(cb);
  auto sum = readHalf(ab, n), gated = readHalf(g, n);
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_NEAR(sum[i], a[i] + b[i], 0.01f);
    EXPECT_NEAR(gated[i], a[i] / (1 + std::exp(-b[i])), 0.01f);
  }
  auto qv = readHalf(q, rows * heads * dim), gv = readHalf(gt, rows * heads * dim);
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t h = 0; h < heads; ++h)
      for (uint32_t i = 0; i < dim; ++i) {
        EXPECT_EQ(qv[(r * heads + h) * dim + i], packed[r * 2 * heads * dim + h * 2 * dim + i]);
        EXPECT_EQ(gv[(r * heads + h) * dim + i], packed[r * 2 * heads * dim + h * 2 * dim + dim + i]);
      }

  // Embedding lookup: the dequantised row times the scale.
  EmbedLookupInt4 embed(c);
  QuantMatrix table = quantMatrix(5, 128);
  auto out = Buffer::allocate(256);
  auto cb2 = c.queue().makeCommandBuffer();
  auto* e = cb2->makeComputeCommandEncoder();
  e->setComputePipelineState(embed.pso);
  e->setBuffer(table.buffer, 0, 0);
  e->setBuffer(table.buffer, uint64_t(table.scalesOffset), 1);
  e->setBuffer(table.buffer, uint64_t(table.biasesOffset), 2);
  e->setBuffer(out, 0, 3);
  e->setValue(3u, 4);
  e->setValue(128u, 5);
  e->setValue(2.0f, 6);
  e->dispatchThreads({128, 1, 1}, {128, 1, 1});
  e->endEncoding();
  run(cb2);
  std::vector<float> ref(table.dense.begin() + 3 * 128, table.dense.begin() + 4 * 128);
  for (auto& v : ref) v *= 2;
  expectClose(readHalf(out, 128), ref, 0.005f);
}

// A prompt's residual adds (a chunk's whole hidden state across the pool) round each sum to half
// as one value at a time would, on every instruction set: ties to even, subnormals, overflow to
// infinity, and the tail past the last full vector and span.
TEST(ComputePrimitives, ResidualAddsOfAPromptRoundAsOneValueAtATime) {
  IsaGuard guard;
  MetalContext& c = context();
  Elementwise ew(c);
  const uint32_t n = 2 * 16384 + 13;
  std::vector<uint16_t> a(n), b(n);
  std::mt19937 g(7);
  for (uint32_t i = 0; i < n; ++i) a[i] = uint16_t(g() & 0x7bff), b[i] = uint16_t(g() & 0xfbff);
  // 1 + 2^-11 (halfway between 1 and the next half: to even), 2^-24 + 2^-24, 65504 + 65504 (past the
  // largest half), and −0 + −0, at the start and in the tail.
  const uint16_t special[][2] = {{0x3c00, 0x1000}, {0x0001, 0x0001}, {0x7bff, 0x7bff}, {0x8000, 0x8000}, {0x3c01, 0x1000}};
  for (size_t s = 0; s < std::size(special); ++s) {
    a[s] = a[n - 1 - s] = special[s][0];
    b[s] = b[n - 1 - s] = special[s][1];
  }
  std::vector<uint16_t> want(n);
  for (uint32_t i = 0; i < n; ++i) want[i] = f2h(h2f(a[i]) + h2f(b[i]));
  for (auto isa : isas()) {
    tensor::setKernelIsa(isa);
    auto ab = Buffer::allocate(n * 2), bb = Buffer::allocate(n * 2);
    std::memcpy(ab->contents(), a.data(), n * 2);
    std::memcpy(bb->contents(), b.data(), n * 2);
    auto cb = c.queue().makeCommandBuffer();
    auto* e = cb->makeComputeCommandEncoder();
    e->setComputePipelineState(ew.residualAddPSO);
    e->setBuffer(ab, 0, 0);
    e->setBuffer(bb, 0, 1);
    e->setValue(n, 2);
    e->dispatchThreads({n, 1, 1}, {256, 1, 1});
    e->endEncoding();
    run(cb);
    const auto* got = ab->at<uint16_t>(0);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(got[i], want[i]) << tensor::isaName(isa) << ", value " << i;
  }
}

// The vision encoder's packed products and tiled attention against plain double-precision loops,
// on every instruction set this machine runs, at shapes that cross the tile, panel and block
// edges; and against the baseline kernels that hand whole matrices to OpenBLAS. The padded head
// layout's kernels (pad, unpad, the padded Q/K/V step, the products' padded store and the tiled
// attention over padded heads) are checked with head widths that leave pad lanes, which the
// tests fill with NaN wherever a kernel must not read them.
#include "ComputeTestSupport.h"

#include "Compute/BlitCommandEncoder.h"
#include "Compute/Kernels/KernelSupport.h"
#include "Compute/Kernels/Vision/VisionHeadLayout.h"
#include "Compute/Kernels/Vision/VisionKernelsIsa.h"

#include <functional>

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

// One dispatch with its buffers at 0, 1, … and the values `bind` sets; the command buffer, run.
CommandBufferPtr dispatchWith(const std::string& module, const std::string& name, std::vector<BufferPtr> buffers,
                              const std::function<void(ComputeCommandEncoder&)>& bind) {
  auto cb = context().queue().makeCommandBuffer();
  auto* e = cb->makeComputeCommandEncoder();
  e->setComputePipelineState(context().pipeline(name, PrivateModule{module}));
  for (size_t i = 0; i < buffers.size(); ++i) e->setBuffer(buffers[i], 0, int(i));
  bind(*e);
  e->dispatchThreads({1, 1, 1}, {1, 1, 1});
  e->endEncoding();
  cb->commit();
  cb->waitUntilCompleted();
  return cb;
}

void dispatchVision(const std::string& module, const std::string& name, std::vector<BufferPtr> buffers,
                    std::vector<std::pair<int, uint32_t>> values) {
  auto cb = dispatchWith(module, name, std::move(buffers), [&](ComputeCommandEncoder& e) {
    for (auto [i, v] : values) e.setValue(v, i);
  });
  ASSERT_NO_THROW(checkCommandBufferError(*cb));
}

constexpr uint16_t kNaN = 0x7FC1;  // a quiet NaN: any lane that leaks into a result shows

BufferPtr wordBuffer(const std::vector<uint16_t>& words) {
  BufferPtr b = Buffer::allocate(words.size() * 2);
  std::memcpy(b->contents(), words.data(), words.size() * 2);
  return b;
}

std::vector<uint16_t> readWords(const BufferPtr& b, size_t n) {
  std::vector<uint16_t> v(n);
  std::memcpy(v.data(), b->contents(), n * 2);
  return v;
}

// Rows of H heads of dim values into the padded head layout with row capacity R: element
// (h, r, d) at (h · R + r) · padded + d; pad lanes and rows past S hold `fill`.
std::vector<uint16_t> toPaddedHeads(const std::vector<float>& rows, uint32_t S, uint32_t H, uint32_t dim, uint32_t R,
                                    uint16_t fill) {
  const size_t pd = size_t(kern::vision::paddedHeadWidth(dim));
  std::vector<uint16_t> out(size_t(H) * R * pd, fill);
  for (uint32_t h = 0; h < H; ++h)
    for (uint32_t r = 0; r < S; ++r)
      for (uint32_t d = 0; d < dim; ++d) out[(size_t(h) * R + r) * pd + d] = f2bf(rows[(size_t(r) * H + h) * dim + d]);
  return out;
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

TEST(VisionKernels, NativeAttentionKernelsMatchTheFullSoftmax) {
  // One row; a query tile boundary each side; the tower's 72-wide heads; a width that is a whole
  // number of 16-wide panels.
  const AttentionShape shapes[] = {{1, 2, 72}, {47, 2, 72}, {130, 3, 72}, {300, 2, 32}};
  for (const AttentionShape& s : shapes) {
    const size_t n = size_t(s.S) * s.H * s.dim;
    // Queries and keys of unit RMS per head, as the encoder's Q/K norm leaves them (scale 1).
    auto q = bf16Random(n, 1.0f), k = bf16Random(n, 1.0f), v = bf16Random(n, 1.0f);
    const auto ref = referenceAttention(q, k, v, s.S, s.H, s.dim);
    BufferPtr qb = bf16Buffer(q), kb = bf16Buffer(k), vb = bf16Buffer(v);
    // The baseline and the native kernels of the attention switches (tiles of 8 and 16
    // queries, heads widened to 80).
    for (const char* kernel : {"vision_attention", "vision_attention_online_72", "vision_attention_online_72_q16",
                               "vision_attention_online_80"}) {
      SCOPED_TRACE(std::string(kernel) + " S " + std::to_string(s.S) + " dim " + std::to_string(s.dim));
      BufferPtr out = Buffer::allocate(n * 2);
      dispatchVision("vision", kernel, {qb, kb, vb, out}, {{4, s.S}, {5, s.H}, {6, s.dim}});
      expectClose(readBF16(out, n), ref, 0.01f);
    }
  }
}

TEST(VisionKernels, PaddedAttentionMatchesTheFullSoftmaxInEveryFormLayoutAndPhase) {
  IsaGuard guard;
  // One row; query-tile and key-block edges; the tower's 72 (pad lanes 72–79); odd widths with
  // pad lanes (37 → 48, 20 → 32); a width with none (32).
  const AttentionShape shapes[] = {{1, 2, 72}, {47, 2, 72}, {130, 3, 72}, {70, 2, 37}, {50, 3, 20}, {33, 2, 32}};
  for (const AttentionShape& s : shapes) {
    const size_t n = size_t(s.S) * s.H * s.dim, pd = size_t(kern::vision::paddedHeadWidth(s.dim));
    auto q = bf16Random(n, 1.0f), k = bf16Random(n, 1.0f), v = bf16Random(n, 1.0f);
    const auto ref = referenceAttention(q, k, v, s.S, s.H, s.dim);
    // The fused layout's row capacity reaches past S; the round trip's is S. Pad lanes and the
    // rows past S hold NaN: the plain form must not read them, and even the "_pv80" form, which
    // takes V's rows whole, keeps them out of every stored value.
    const uint32_t capacity = s.S + 14;
    for (bool fusedLayout : {true, false}) {
      const uint32_t R = fusedLayout ? capacity : s.S;
      BufferPtr qb = wordBuffer(toPaddedHeads(q, s.S, s.H, s.dim, R, kNaN)),
                kb = wordBuffer(toPaddedHeads(k, s.S, s.H, s.dim, R, kNaN)),
                vb = wordBuffer(toPaddedHeads(v, s.S, s.H, s.dim, R, kNaN));
      for (const char* kernel : {"mpp_vision_attention_bf16", "mpp_vision_attention_bf16_pv80"})
        for (uint32_t phase : {0u, 1u, 2u})
          for (auto isa : visionIsas()) {
            tensor::setKernelIsa(isa);
            SCOPED_TRACE(std::string(kernel) + " " + tensor::isaName(isa) + (fusedLayout ? " fused" : " round trip") +
                         " phase " + std::to_string(phase) + " S " + std::to_string(s.S) + " dim " +
                         std::to_string(s.dim));
            const kern::vision::AttentionRecord record{fusedLayout ? R : 0, fusedLayout ? s.dim : 0, phase};
            BufferPtr out = fusedLayout ? Buffer::allocate(n * 2) : wordBuffer(std::vector<uint16_t>(s.H * R * pd, kNaN));
            auto cb = dispatchWith("tensorops", kernel, {qb, kb, vb, out}, [&](ComputeCommandEncoder& e) {
              e.setValue(s.S, 4);
              e.setValue(s.H, 5);
              e.setValue(record, 6);
              if (s.dim != 72) e.setValue(s.dim, 7);
            });
            ASSERT_NO_THROW(checkCommandBufferError(*cb));
            if (fusedLayout) {
              expectClose(readBF16(out, n), ref, 0.01f);
              continue;
            }
            // Padded output: the values in place, the pad lanes zero.
            const auto words = readWords(out, out->length() / 2);
            std::vector<float> got(n);
            for (uint32_t h = 0; h < s.H; ++h)
              for (uint32_t r = 0; r < s.S; ++r)
                for (size_t d = 0; d < pd; ++d) {
                  const uint16_t w = words[(size_t(h) * R + r) * pd + d];
                  if (d < s.dim)
                    got[(size_t(r) * s.H + h) * s.dim + d] = bf2f(w);
                  else
                    ASSERT_EQ(w, 0) << "pad lane " << d;
                }
            expectClose(got, ref, 0.01f);
          }
    }
  }
  // A record with an output width that is neither 0 nor the head width, a row capacity below S
  // and an unknown softmax form fail the command buffer.
  BufferPtr b = Buffer::allocate(4 * 4 * 80 * 2);
  for (kern::vision::AttentionRecord bad : {kern::vision::AttentionRecord{0, 80, 2}, kern::vision::AttentionRecord{3, 72, 2},
                                            kern::vision::AttentionRecord{0, 0, 3}}) {
    auto cb = dispatchWith("tensorops", "mpp_vision_attention_bf16", {b, b, b, b}, [&](ComputeCommandEncoder& e) {
      e.setValue(uint32_t(4), 4);
      e.setValue(uint32_t(4), 5);
      e.setValue(bad, 6);
    });
    EXPECT_THROW(checkCommandBufferError(*cb), MetalError);
  }
}

TEST(VisionKernels, PadAndUnpadMoveEveryHeadValueAndZeroThePadLanes) {
  for (uint32_t dim : {72u, 37u, 20u, 32u}) {
    SCOPED_TRACE(dim);
    const uint32_t S = 5, H = 3;
    const size_t n = size_t(S) * H * dim, pd = size_t(kern::vision::paddedHeadWidth(dim));
    std::vector<BufferPtr> rows, padded;
    std::vector<std::vector<float>> values;
    for (int i = 0; i < 3; ++i) {
      values.push_back(bf16Random(n, 1.0f));
      rows.push_back(bf16Buffer(values.back()));
      padded.push_back(wordBuffer(std::vector<uint16_t>(H * S * pd, kNaN)));
    }
    auto width = [&](ComputeCommandEncoder& e, int index) {
      if (dim != 72) e.setValue(dim, index);  // 72 when absent
    };
    auto cb = dispatchWith("vision", "vision_pad_heads_72_to_80", {rows[0], rows[1], rows[2], padded[0], padded[1], padded[2]},
                           [&](ComputeCommandEncoder& e) {
                             e.setValue(S, 6);
                             e.setValue(H, 7);
                             width(e, 8);
                           });
    ASSERT_NO_THROW(checkCommandBufferError(*cb));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(readWords(padded[size_t(i)], H * S * pd), toPaddedHeads(values[size_t(i)], S, H, dim, S, 0)) << i;
      BufferPtr back = wordBuffer(std::vector<uint16_t>(n, kNaN));
      cb = dispatchWith("vision", "vision_unpad_heads_80_to_72", {padded[size_t(i)], back}, [&](ComputeCommandEncoder& e) {
        e.setValue(S, 2);
        e.setValue(H, 3);
        width(e, 4);
      });
      ASSERT_NO_THROW(checkCommandBufferError(*cb));
      EXPECT_EQ(readBF16(back, n), values[size_t(i)]) << i;
    }
  }
}

TEST(VisionKernels, PackedProductStoresPaddedHeadsAndLeavesThePadLanes) {
  IsaGuard guard;
  struct Shape {
    uint32_t m, n, k, rowStride, headDim;
  };
  // Two tower heads past a 64-row tile; odd head widths whose heads straddle column panels and
  // the 128-column tile; rows that fill the capacity exactly.
  const Shape shapes[] = {{70, 144, 40, 128, 72}, {97, 185, 300, 100, 37}, {6, 60, 24, 6, 20}};
  for (const Shape& s : shapes) {
    const uint32_t pd = uint32_t(kern::vision::paddedHeadWidth(s.headDim)), heads = (s.n + s.headDim - 1) / s.headDim;
    auto x = bf16Random(size_t(s.m) * s.k, 0.5f), w = bf16Random(size_t(s.n) * s.k, 0.5f);
    BufferPtr xb = bf16Buffer(x), wb = bf16Buffer(w);
    for (auto isa : visionIsas()) {
      tensor::setKernelIsa(isa);
      SCOPED_TRACE(std::string(tensor::isaName(isa)) + " head width " + std::to_string(s.headDim));
      BufferPtr y = wordBuffer(std::vector<uint16_t>(size_t(heads) * s.rowStride * pd, kNaN));
      auto cb = dispatchWith("vision_register_gemm", "skw_vision_register_gemm", {xb, wb, y}, [&](ComputeCommandEncoder& e) {
        e.setValue(s.m, 3);
        e.setValue(s.n, 4);
        e.setValue(s.k, 5);
        e.setValue(kern::vision::PaddedStoreRecord{s.rowStride, s.headDim, pd}, 6);
      });
      ASSERT_NO_THROW(checkCommandBufferError(*cb));
      const auto words = readWords(y, y->length() / 2);
      std::vector<float> got, want;
      for (uint32_t h = 0; h < heads; ++h)
        for (uint32_t r = 0; r < s.rowStride; ++r)
          for (uint32_t d = 0; d < pd; ++d) {
            const uint16_t word = words[(size_t(h) * s.rowStride + r) * pd + d];
            const uint32_t c = h * s.headDim + d;
            if (r >= s.m || d >= s.headDim || c >= s.n) {
              ASSERT_EQ(word, kNaN) << "head " << h << " row " << r << " lane " << d << " was written";
              continue;
            }
            double acc = 0;
            for (uint32_t i = 0; i < s.k; ++i) acc += double(x[size_t(r) * s.k + i]) * w[size_t(c) * s.k + i];
            got.push_back(bf2f(word));
            want.push_back(float(acc));
          }
      expectClose(got, want, 0.01f);
    }
  }
  // The tower's Q projection into 2,560-row padded heads: head 15, row 0, lane 0 is element
  // 15 × 2,560 × 80 = 3,072,000.
  const uint32_t m = 64, n = 1152, k = 8;
  auto x = bf16Random(size_t(m) * k, 0.5f), w = bf16Random(size_t(n) * k, 0.5f);
  BufferPtr y = Buffer::allocate(size_t(16) * 2560 * 80 * 2);
  auto cb = dispatchWith("vision_register_gemm", "skw_vision_register_gemm", {bf16Buffer(x), bf16Buffer(w), y},
                         [&](ComputeCommandEncoder& e) {
                           e.setValue(m, 3);
                           e.setValue(n, 4);
                           e.setValue(k, 5);
                           e.setValue(kern::vision::PaddedStoreRecord{2560, 72, 80}, 6);
                         });
  ASSERT_NO_THROW(checkCommandBufferError(*cb));
  double acc = 0;
  for (uint32_t i = 0; i < k; ++i) acc += double(x[i]) * w[size_t(15 * 72) * k + i];
  EXPECT_NEAR(bf2f(y->at<uint16_t>(0)[3072000]), float(acc), 0.01f * std::fabs(float(acc)) + 1e-3f);
}

TEST(VisionKernels, PaddedQKVStepMatchesTheRowLayoutStep) {
  for (uint32_t dim : {72u, 20u}) {
    SCOPED_TRACE(dim);
    const uint32_t rows = 10, heads = 3, R = 16, pd = uint32_t(kern::vision::paddedHeadWidth(dim));
    const size_t n = size_t(rows) * heads * dim;
    std::vector<std::vector<float>> qkv = {bf16Random(n, 1.0f), bf16Random(n, 1.0f), bf16Random(n, 1.0f)};
    BufferPtr qw = bf16Buffer(bf16Random(dim, 1.0f)), kw = bf16Buffer(bf16Random(dim, 1.0f));
    BufferPtr pos = Buffer::allocate(size_t(rows) * 8);
    for (uint32_t r = 0; r < rows; ++r) pos->at<int32_t>(0)[2 * r] = int32_t(r % 4), pos->at<int32_t>(0)[2 * r + 1] = int32_t(r / 4);
    std::vector<BufferPtr> plain, padded;
    for (const auto& t : qkv) plain.push_back(bf16Buffer(t)), padded.push_back(wordBuffer(toPaddedHeads(t, rows, heads, dim, R, kNaN)));
    auto bind = [&](bool isPadded) {
      return [&, isPadded](ComputeCommandEncoder& e) {
        e.setValue(rows, 6);
        e.setValue(heads, 7);
        if (isPadded) e.setValue(R, 8);
        e.setValue(dim, 9);
        e.setValue(100.0f, 10);
      };
    };
    auto cb = dispatchWith("vision", "vision_qkv_norm_rope", {plain[0], plain[1], plain[2], qw, kw, pos}, bind(false));
    ASSERT_NO_THROW(checkCommandBufferError(*cb));
    cb = dispatchWith("vision", "vision_qkv_norm_rope_padded", {padded[0], padded[1], padded[2], qw, kw, pos}, bind(true));
    ASSERT_NO_THROW(checkCommandBufferError(*cb));
    // The same values in the other layout, with the pad lanes and the rows past `rows` untouched.
    for (int i = 0; i < 3; ++i) {
      std::vector<float> fromRows = readBF16(plain[size_t(i)], n);
      EXPECT_EQ(readWords(padded[size_t(i)], size_t(heads) * R * pd), toPaddedHeads(fromRows, rows, heads, dim, R, kNaN)) << i;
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

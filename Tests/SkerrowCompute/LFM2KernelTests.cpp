// The LFM2-MoE runner's own kernels (module "lfm2") against plain loops: the float router's scores
// are the same bits however the work is split.
#include "ComputeTestSupport.h"

#include "Compute/Kernels/KernelSupport.h"
#include "Tensor/ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace skerrow;
using namespace skerrow::test;

namespace {
const PrivateModule kLFM2{"lfm2"};

// A short-convolution dispatch (one token, or `n` with the block's slot bindings 6-9) run to the end.
void runShortConv(const PipelinePtr& pipe, const BufferPtr& bcx, const BufferPtr& w, const BufferPtr& state,
                  const BufferPtr& out, uint32_t dim, uint32_t K, uint32_t n = 0, const BufferPtr& slots = nullptr,
                  const BufferPtr& snaps = nullptr, uint32_t perSlot = 0) {
  auto cb = context().queue().makeCommandBuffer();
  auto* e = cb->makeComputeCommandEncoder();
  e->setComputePipelineState(pipe);
  e->setBuffer(bcx, 0, 0);
  e->setBuffer(w, 0, 1);
  e->setBuffer(state, 0, 2);
  e->setBuffer(out, 0, 3);
  e->setValue(dim, 4);
  e->setValue(K, 5);
  if (n > 0) {
    e->setValue(n, 6);
    e->setBuffer(slots, 0, 7);
    e->setBuffer(snaps, 0, 8);
    e->setValue(perSlot, 9);
  }
  e->dispatchThreads({dim, std::max(n, 1u), 1}, {256, 1, 1});
  e->endEncoding();
  run(cb);
}

BufferPtr floatBuffer(const std::vector<float>& v) {
  auto b = Buffer::allocate(v.size() * 4);
  std::memcpy(b->contents(), v.data(), v.size() * 4);
  return b;
}
} // namespace

// One decode row splits its experts across the pool, a long block splits its rows: every score is
// sigmoid of the same float sum, whatever the split.
TEST(ComputeLFM2, RouterScoresAreTheSameBitsInAnySplit) {
  MetalContext& c = context();
  auto pipe = c.pipeline("lfm2_router_f32_block", kLFM2);
  struct Case {
    uint32_t rows, experts;
    int threads;
  };
  for (Case k : {Case{1, 64, 3}, Case{1, 13, 3}, Case{2, 9, 4}, Case{1, 5, 1}, Case{43, 13, 3}, Case{3, 64, 15}}) {
    tensor::ScopedThreadCount threads(k.threads);
    const uint32_t hidden = 192;
    std::vector<float> w = randomFloats(size_t(k.experts) * hidden), x = randomFloats(size_t(k.rows) * hidden);
    auto scores = Buffer::allocate(size_t(k.rows) * k.experts * 4);
    auto cb = c.queue().makeCommandBuffer();
    auto* e = cb->makeComputeCommandEncoder();
    e->setComputePipelineState(pipe);
    e->setBuffer(floatBuffer(w), 0, 0);
    e->setBuffer(halfBuffer(x), 0, 1);
    e->setBuffer(scores, 0, 2);
    e->setValue(k.experts, 3);
    e->setValue(hidden, 4);
    e->dispatchThreadgroups({(k.experts + 7) / 8, k.rows, 1}, {256, 1, 1});
    e->endEncoding();
    cb->commitAndWait();
    ASSERT_EQ(cb->status(), CommandBufferStatus::completed);
    for (uint32_t t = 0; t < k.rows; ++t)
      for (uint32_t j = 0; j < k.experts; ++j) {
        const float want = kern::sigmoid(kern::dotFloat(w.data() + size_t(j) * hidden, x.data() + size_t(t) * hidden, hidden));
        ASSERT_EQ(scores->at<float>(0)[t * k.experts + j], want)
            << "rows " << k.rows << " experts " << k.experts << " threads " << k.threads << " at " << t << "," << j;
      }
  }
}

// A block of tokens through the short convolution, its channels split across the pool in bands,
// gives the outputs, final state and snapshots of the same tokens one at a time.
TEST(ComputeLFM2, ShortConvolutionBlockEqualsTokenByToken) {
  MetalContext& c = context();
  auto block = c.pipeline("lfm2_short_conv_block", kLFM2), step = c.pipeline("lfm2_short_conv_decode", kLFM2);
  struct Case {
    uint32_t dim, K, n;
  };
  for (Case k : {Case{192, 3, 9}, Case{200, 4, 5}, Case{64, 1, 3}, Case{130, 2, 1}}) {
    tensor::ScopedThreadCount threads(3);
    const uint32_t R = std::max<uint32_t>(k.K - 1, 1), perSlot = R * k.dim + 8;
    std::vector<float> bcx = randomFloats(size_t(k.n) * 3 * k.dim), w = randomFloats(size_t(k.dim) * k.K, 0.5f),
                       start = randomFloats(size_t(R) * k.dim);
    std::vector<int32_t> slotOf(k.n, -1);
    int32_t snapshots = 0;
    for (uint32_t t = 0; t < k.n; t += 2) slotOf[t] = snapshots++;
    auto weights = bf16Buffer(w), blockState = halfBuffer(start), out = Buffer::allocate(size_t(k.n) * k.dim * 2),
         slots = Buffer::allocate(size_t(k.n) * 4), snaps = Buffer::allocate(size_t(snapshots) * perSlot * 2);
    std::memcpy(slots->contents(), slotOf.data(), size_t(k.n) * 4);
    std::memset(snaps->contents(), 0, snaps->length());
    runShortConv(block, halfBuffer(bcx), weights, blockState, out, k.dim, k.K, k.n, slots, snaps, perSlot);

    auto state = halfBuffer(start);
    for (uint32_t t = 0; t < k.n; ++t) {
      const std::string at = "dim " + std::to_string(k.dim) + " K " + std::to_string(k.K) + " token " + std::to_string(t);
      if (slotOf[t] >= 0) {
        ASSERT_EQ(std::memcmp(snaps->at<uint16_t>(size_t(slotOf[t]) * perSlot * 2), state->contents(), size_t(R) * k.dim * 2), 0)
            << "snapshot before " << at;
      }
      std::vector<float> row(bcx.begin() + size_t(t) * 3 * k.dim, bcx.begin() + size_t(t + 1) * 3 * k.dim);
      auto one = Buffer::allocate(size_t(k.dim) * 2);
      runShortConv(step, halfBuffer(row), weights, state, one, k.dim, k.K);
      ASSERT_EQ(std::memcmp(out->at<uint16_t>(size_t(t) * k.dim * 2), one->contents(), size_t(k.dim) * 2), 0) << at;
    }
    EXPECT_EQ(std::memcmp(blockState->contents(), state->contents(), size_t(R) * k.dim * 2), 0) << "final state, dim " << k.dim;
  }
}

// Causal attention of a block of rows against a plain softmax in double, for key counts that do
// and do not fill whole vectors of eight and a head width the vector loop does not take (40 is not
// a multiple of 64, 36 not of 8); a row computed alone at its position (as a decode step runs it)
// gives the block's bits.
TEST(ComputeLFM2, PromptAttentionMatchesASoftmaxAndARowAlone) {
  MetalContext& c = context();
  auto pipe = c.pipeline("lfm2_attention_prefill", kLFM2);
  struct Case {
    uint32_t dim, kvHeads, group, position, rows;
  };
  for (Case k : {Case{64, 2, 2, 0, 19}, Case{40, 1, 3, 5, 6}, Case{36, 2, 1, 9, 4}, Case{128, 1, 2, 30, 3},
                 Case{64, 2, 4, 7, 41}}) {
    tensor::ScopedThreadCount threads(3);
    const uint32_t heads = k.kvHeads * k.group, last = k.position + k.rows, stride = k.kvHeads * k.dim;
    const float scale = 1.0f / std::sqrt(float(k.dim));
    const std::vector<float> q = randomFloats(size_t(k.rows) * heads * k.dim), keys = randomFloats(size_t(last) * stride),
                             values = randomFloats(size_t(last) * stride);
    const BufferPtr kb = halfBuffer(keys), vb = halfBuffer(values);
    auto attend = [&](const std::vector<float>& rows, uint32_t position, uint32_t count) {
      auto out = Buffer::allocate(size_t(count) * heads * k.dim * 2);
      auto cb = c.queue().makeCommandBuffer();
      auto* e = cb->makeComputeCommandEncoder();
      e->setComputePipelineState(pipe);
      e->setBuffer(halfBuffer(rows), 0, 0);
      e->setBuffer(kb, 0, 1);
      e->setBuffer(vb, 0, 2);
      e->setBuffer(out, 0, 3);
      e->setValue(k.kvHeads, 4);
      e->setValue(k.group, 5);
      e->setValue(position, 6);
      e->setValue(scale, 7);
      e->setValue(k.dim, 8);
      e->dispatchThreadgroups({k.kvHeads, count, 1}, {32 * k.group, 1, 1});
      e->endEncoding();
      run(cb);
      return readHalf(out, size_t(count) * heads * k.dim);
    };
    const std::vector<float> block = attend(q, k.position, k.rows);
    for (uint32_t t = 0; t < k.rows; ++t) {
      const std::string at = "dim " + std::to_string(k.dim) + " row " + std::to_string(t);
      for (uint32_t h = 0; h < heads; ++h) {
        const float* qh = q.data() + (size_t(t) * heads + h) * k.dim;
        const size_t kv = size_t(h / k.group) * k.dim;
        std::vector<double> s(k.position + t + 1), o(k.dim, 0.0);
        double mx = -1e300, den = 0;
        for (size_t p = 0; p < s.size(); ++p) {
          double d = 0;
          for (uint32_t i = 0; i < k.dim; ++i) d += double(qh[i]) * keys[p * stride + kv + i];
          mx = std::max(mx, s[p] = scale * d);
        }
        for (size_t p = 0; p < s.size(); ++p) {
          const double w = std::exp(s[p] - mx);
          den += w;
          for (uint32_t i = 0; i < k.dim; ++i) o[i] += w * values[p * stride + kv + i];
        }
        for (uint32_t i = 0; i < k.dim; ++i)
          ASSERT_NEAR(block[(size_t(t) * heads + h) * k.dim + i], o[i] / den, 2e-3) << at << " head " << h << " dim " << i;
      }
      const std::vector<float> row(q.begin() + size_t(t) * heads * k.dim, q.begin() + size_t(t + 1) * heads * k.dim);
      const std::vector<float> alone = attend(row, k.position + t, 1);
      ASSERT_TRUE(std::equal(alone.begin(), alone.end(), block.begin() + size_t(t) * heads * k.dim)) << at;
    }
  }
}

// silu(g)·u eight at a time: every element has the value it has in a call of any other length,
// within half an ulp of the product in double.
TEST(ComputeLFM2, SiluProductIsTheSameForEveryLength) {
  const std::vector<float> g = randomFloats(70, 6.0f), u = randomFloats(70, 2.0f);
  std::vector<uint16_t> gh(70), uh(70), whole(70), fromHalves(70);
  for (size_t i = 0; i < 70; ++i) gh[i] = f2h(g[i]), uh[i] = f2h(u[i]);
  kern::siluProduct(g.data(), u.data(), 70, whole.data());
  kern::siluProduct(gh.data(), uh.data(), 70, fromHalves.data());
  EXPECT_EQ(fromHalves, whole);  // the inputs are halves already
  for (int64_t n : {1, 7, 8, 13, 64, 69}) {
    std::vector<uint16_t> part(static_cast<size_t>(n));
    kern::siluProduct(g.data() + 70 - n, u.data() + 70 - n, n, part.data());
    EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + 70 - n)) << "length " << n;
  }
  for (size_t i = 0; i < 70; ++i) {
    const double want = double(g[i]) / (1.0 + std::exp(-double(g[i]))) * u[i];
    EXPECT_NEAR(h2f(whole[i]), want, std::abs(want) / 1024 + 1e-6) << i;
  }
}

// Gated delta-net kernels: a decoded token sequence against a direct reference of the gated
// delta rule, and a prefill chunk against the same tokens decoded one by one.
#include "ComputeTestSupport.h"

#include "Compute/Kernels/GDN/GDN.h"

using namespace skerrow;
using namespace skerrow::test;

namespace {

// Two key heads serve four value heads, two each. A convolution row holds q, k and v one after the
// other: 2 · 32 + 2 · 32 + 4 · 8 = 160 values.
constexpr int64_t Hk = 2, Hv = 4, Dk = 32, Dv = 8, K = 4;

// One set of weights, kept both as floats for the reference and as buffers for the kernels, plus
// the two buffers that carry over from token to token: the last K - 1 convolution inputs and the
// delta state. The reference starts from zeros, so a comparison needs both of these to start as
// zeros too.
struct Layer {
  GDNConfig cfg{Hk, Hv, Dk, Dv, K};
  std::vector<float> convW, aLog, dtBias, normW;
  BufferPtr convWB, aLogB, dtBiasB, normWB, tail, state;
  Layer() {
    convW = randomFloats(size_t(cfg.convDim() * K), 0.5f);
    for (auto& x : convW) x = bf2f(f2bf(x));
    aLog = randomFloats(Hv, 0.5f);
    dtBias = randomFloats(Hv, 0.5f);
    for (auto& x : dtBias) x = bf2f(f2bf(x));
    normW = randomFloats(Dv);
    for (auto& x : normW) x = bf2f(f2bf(x));
    convWB = bf16Buffer(convW);
    // Unlike the other weights, aLog is stored as 32-bit floats, so it is copied as it is and
    // needs no rounding.
    aLogB = Buffer::allocate(Hv * 4);
    std::memcpy(aLogB->contents(), aLog.data(), Hv * 4);
    dtBiasB = bf16Buffer(dtBias);
    normWB = bf16Buffer(normW);
    tail = Buffer::allocate(size_t((K - 1) * cfg.convDim() * 2));
    // One Dk × Dv matrix of floats per value head: 4 · 32 · 8 · 4 = 4096 bytes.
    state = Buffer::allocate(size_t(Hv * Dk * Dv * 4));
  }
};

float silu(float x) { return x / (1 + std::exp(-x)); }

// The gated delta rule, token by token, in floats (rounding to half where the kernels store).
struct Reference {
  // Held by reference, so the layer must outlive this object.
  const Layer& L;
  // Oldest first. Between steps it holds K - 1 = 3 rows.
  std::vector<std::vector<float>> history;  // previous convolution inputs
  // Row-major by head, then key index, then value index: element (i, j) of head h is at h · Dk ·
  // Dv + i · Dv + j.
  std::vector<float> S;
  explicit Reference(const Layer& l) : L(l), S(size_t(Hv * Dk * Dv), 0.0f) {
    for (int i = 0; i < K - 1; ++i) history.emplace_back(size_t(l.cfg.convDim()), 0.0f);
  }
  // Each call moves history and S forward by one token, so tokens must be given once each and in
  // order.
  std::vector<float> step(const std::vector<float>& raw, const std::vector<float>& z, const std::vector<float>& a,
                          const std::vector<float>& b) {
    int64_t convDim = L.cfg.convDim();
    history.push_back(raw);
    std::vector<float> conv(static_cast<size_t>(convDim));
    for (int64_t c = 0; c < convDim; ++c) {
      float s = 0;
      // Each channel has its own K weights. Weight 0 meets the oldest row and weight K - 1 the row
      // just pushed.
      for (int64_t j = 0; j < K; ++j) s += L.convW[size_t(c * K + j)] * history[history.size() - K + size_t(j)][size_t(c)];
      conv[size_t(c)] = roundHalf(silu(s));
    }
    // Dropped only after the convolution, which needs all K rows.
    history.erase(history.begin());
    // Scales the 2 · Hk query and key heads to unit length and leaves the values behind them
    // alone. The epsilon keeps an all-zero head from dividing by zero.
    for (int64_t h = 0; h < 2 * Hk; ++h) {
      float ss = 0;
      for (int64_t i = 0; i < Dk; ++i) ss += conv[size_t(h * Dk + i)] * conv[size_t(h * Dk + i)];
      for (int64_t i = 0; i < Dk; ++i) conv[size_t(h * Dk + i)] = roundHalf(conv[size_t(h * Dk + i)] / std::sqrt(ss + 1e-6f));
    }
    std::vector<float> out(static_cast<size_t>(Hv * Dv));
    for (int64_t h = 0; h < Hv; ++h) {
      // Value heads 0 and 1 use key head 0, and heads 2 and 3 use key head 1.
      int64_t kh = h / (Hv / Hk);
      const float* q = &conv[size_t(kh * Dk)];
      const float* k = &conv[size_t(Hk * Dk + kh * Dk)];
      const float* v = &conv[size_t(2 * Hk * Dk + h * Dv)];
      // Softplus is positive and is multiplied by a negative factor, so exp(g) can shrink the
      // state but not grow it. With aLog = 0 and a + dtBias = 0, g is -ln 2 and the state is
      // halved.
      float g = -std::exp(L.aLog[size_t(h)]) * std::log1p(std::exp(a[size_t(h)] + L.dtBias[size_t(h)]));
      float beta = 1 / (1 + std::exp(-b[size_t(h)]));
      float* Sh = &S[size_t(h * Dk * Dv)];
      // The decay comes first: both the read for the correction and the write below work on the
      // decayed state.
      for (auto i = 0; i < Dk * Dv; ++i) Sh[i] *= std::exp(g);
      std::vector<float> y(size_t(Dv), 0.0f);
      for (int64_t j = 0; j < Dv; ++j) {
        float u = 0;
        for (int64_t i = 0; i < Dk; ++i) u += Sh[i * Dv + j] * k[i];
        // Moves what the state returns for k towards v by the share beta. As k has unit length, u
        // = 1, v = 3 and beta = 0.5 leave a state that returns about 2.
        float delta = beta * (v[j] - u);
        for (int64_t i = 0; i < Dk; ++i) Sh[i * Dv + j] += k[i] * delta;
        // The output reads column j after its update, so a token sees its own write.
        for (int64_t i = 0; i < Dk; ++i) y[size_t(j)] += Sh[i * Dv + j] * q[i] / std::sqrt(float(Dk));
      }
      for (auto& x : y) x = roundHalf(x);
      // The norm runs over one head's Dv values, and the heads share its weights.
      auto n = rmsNormRef(y, &L.normW);
      for (int64_t j = 0; j < Dv; ++j) out[size_t(h * Dv + j)] = n[size_t(j)] * silu(z[size_t(h * Dv + j)]);
    }
    return out;
  }
};

// Binds the buffers at indices 0, 1, 2 and so on in list order. The setValue calls after it must
// go on from the next free index.
void bind(ComputeCommandEncoder& e, const PipelinePtr& p, std::initializer_list<BufferPtr> buffers) {
  e.setComputePipelineState(p);
  int i = 0;
  for (const auto& b : buffers) e.setBuffer(b, 0, i++);
}

} // namespace

TEST(ComputeGDN, DecodeAndPrefillFollowTheGatedDeltaRule) {
  MetalContext& c = context();
  Layer decodeLayer;
  GDN gdn(c, decodeLayer.cfg);
  // The copied layer holds the same buffer pointers. Weights may be shared, but tail and state are
  // replaced, or the prefill would start from what the decode loop left behind.
  Layer prefillLayer = decodeLayer;  // same weights, fresh state
  prefillLayer.tail = Buffer::allocate(decodeLayer.tail->length());
  prefillLayer.state = Buffer::allocate(decodeLayer.state->length());
  uint32_t convDim = uint32_t(decodeLayer.cfg.convDim()), valueDim = uint32_t(decodeLayer.cfg.valueDim());
  // Three tokens are exactly K - 1, so after the chunk the tail consists of the chunk's rows
  // alone, while its first tokens still convolve over the old tail.
  const uint32_t T = 3;
  std::vector<std::vector<float>> raw, z, a, b;
  for (uint32_t t = 0; t < T; ++t) {
    raw.push_back(randomFloats(convDim));
    z.push_back(randomFloats(valueDim));
    a.push_back(randomFloats(Hv));
    b.push_back(randomFloats(Hv));
  }
  Reference ref(decodeLayer);
  std::vector<float> decoded;
  for (uint32_t t = 0; t < T; ++t) {
    auto rawB = halfBuffer(raw[t]), zB = halfBuffer(z[t]), aB = halfBuffer(a[t]), bB = halfBuffer(b[t]);
    auto conv = Buffer::allocate(convDim * 2), y = Buffer::allocate(valueDim * 2), out = Buffer::allocate(valueDim * 2);
    auto cb = c.queue().makeCommandBuffer();
    auto* e = cb->makeComputeCommandEncoder();
    // This kernel also moves the tail on by one token; the decode path has no separate dispatch
    // for that, unlike the prefill below.
    bind(*e, gdn.convDecodePSO, {decodeLayer.tail, rawB, decodeLayer.convWB, conv});
    e->setValue(convDim, 4);
    e->setValue(uint32_t(K), 5);
    e->dispatchThreads({convDim, 1, 1}, {256, 1, 1});
    e->setComputePipelineState(gdn.qkNormPSO);
    // The norm rewrites the q and k heads inside conv, so it has to run between the convolution
    // and the delta step.
    e->setBuffer(conv, 0, 0);
    e->setValue(uint32_t(Hk), 1);
    e->setValue(uint32_t(Dk), 2);
    e->setValue(convDim, 3);
    e->dispatchThreadgroups({uint32_t(2 * Hk), 1, 1}, {128, 1, 1});
    bind(*e, gdn.deltaDecodePSO, {conv, aB, bB, decodeLayer.aLogB, decodeLayer.dtBiasB, decodeLayer.state, y});
    gdn.setHeadDims(*e, 7);
    // Dv / 4 = 2 groups for each of the 4 value heads, 8 in all.
    e->dispatchThreadgroups({uint32_t(Hv), uint32_t(Dv / 4), 1}, {32, 4, 1});
    bind(*e, gdn.gatedNormPSO, {y, zB, decodeLayer.normWB, out});
    e->setValue(uint32_t(Hv), 4);
    e->setValue(uint32_t(Dv), 5);
    e->dispatchThreadgroups({uint32_t(Hv), 1, 1}, {128, 1, 1});
    e->endEncoding();
    run(cb);
    auto got = readHalf(out, valueDim);
    SCOPED_TRACE("token " + std::to_string(t));
    // The reference step is taken inside this check, which keeps it on the same token as the
    // kernels.
    expectClose(got, ref.step(raw[t], z[t], a[t], b[t]), 0.03f);
    decoded.insert(decoded.end(), got.begin(), got.end());
  }

  // The same three tokens as one prefill chunk.
  std::vector<float> rawRows, zRows, aRows, bRows;
  for (uint32_t t = 0; t < T; ++t) {
    rawRows.insert(rawRows.end(), raw[t].begin(), raw[t].end());
    zRows.insert(zRows.end(), z[t].begin(), z[t].end());
    aRows.insert(aRows.end(), a[t].begin(), a[t].end());
    bRows.insert(bRows.end(), b[t].begin(), b[t].end());
  }
  auto rawB = halfBuffer(rawRows), zB = halfBuffer(zRows), aB = halfBuffer(aRows), bB = halfBuffer(bRows);
  auto conv = Buffer::allocate(T * convDim * 2), y = Buffer::allocate(T * valueDim * 2), out = Buffer::allocate(T * valueDim * 2);
  auto cb = c.queue().makeCommandBuffer();
  auto* e = cb->makeComputeCommandEncoder();
  bind(*e, gdn.convPrefillPSO, {prefillLayer.tail, rawB, prefillLayer.convWB, conv});
  e->setValue(convDim, 4);
  e->setValue(uint32_t(K), 5);
  e->setValue(T, 6);
  e->dispatchThreads({convDim, T, 1}, {256, 1, 1});
  // Encoded after the convolution, which still needs the old tail; the other order would feed the
  // chunk's own rows to its first tokens.
  bind(*e, gdn.convTailUpdatePSO, {prefillLayer.tail, rawB});
  e->setValue(convDim, 2);
  e->setValue(uint32_t(K), 3);
  e->setValue(T, 4);
  e->dispatchThreads({convDim, uint32_t(K - 1), 1}, {256, 1, 1});
  e->setComputePipelineState(gdn.qkNormPSO);
  e->setBuffer(conv, 0, 0);
  e->setValue(uint32_t(Hk), 1);
  e->setValue(uint32_t(Dk), 2);
  e->setValue(convDim, 3);
  e->dispatchThreadgroups({uint32_t(2 * Hk), T, 1}, {128, 1, 1});
  bind(*e, gdn.deltaPrefillPSO, {conv, aB, bB, prefillLayer.aLogB, prefillLayer.dtBiasB, prefillLayer.state, y});
  gdn.setHeadDims(*e, 7);
  e->setValue(T, 11);
  e->setValue(convDim, 12);
  // The grid has the same size as for one token, and T is passed as a value instead: each token's
  // state depends on the one before, so a group has to go through the tokens in order.
  e->dispatchThreadgroups({uint32_t(Hv), uint32_t(Dv / 4), 1}, {32, 4, 1});
  bind(*e, gdn.gatedNormPSO, {y, zB, prefillLayer.normWB, out});
  e->setValue(uint32_t(Hv), 4);
  e->setValue(uint32_t(Dv), 5);
  e->dispatchThreadgroups({uint32_t(Hv), T, 1}, {128, 1, 1});
  e->endEncoding();
  run(cb);
  // Tighter than the 0.03 above, since this compares kernel with kernel and not with the float
  // reference.
  expectClose(readHalf(out, T * valueDim), decoded, 0.005f);
  // The tail holds plain copies of the inputs, so both paths must agree to the bit; the state is
  // computed and gets a small tolerance.
  EXPECT_EQ(std::memcmp(prefillLayer.tail->contents(), decodeLayer.tail->contents(), decodeLayer.tail->length()), 0);
  const float* s1 = prefillLayer.state->at<float>(0);
  const float* s2 = decodeLayer.state->at<float>(0);
  for (size_t i = 0; i < size_t(Hv * Dk * Dv); ++i) ASSERT_NEAR(s1[i], s2[i], 1e-4f);
}

TEST(ComputeGDN, InputProjectionIsFourProducts) {
  MetalContext& c = context();
  GDNConfig cfg{Hk, Hv, Dk, Dv, K};
  GDN gdn(c, cfg, 128);
  ASSERT_NE(gdn.inProjSpecializedPSO, nullptr);
  uint32_t d = 128;
  // The rows of the four products count as one run: 160 + 32 + 4 + 4 = 200 rows make 25 groups of
  // eight. Rounding up each matrix separately would give 26.
  int64_t rows[4] = {cfg.convDim(), cfg.valueDim(), Hv, Hv};
  std::vector<QuantMatrix> m;
  for (auto r : rows) m.push_back(quantMatrix(r, d));
  auto x = randomFloats(d);
  std::vector<BufferPtr> outs;
  auto cb = c.queue().makeCommandBuffer();
  auto* e = cb->makeComputeCommandEncoder();
  e->setComputePipelineState(gdn.inProjSpecializedPSO);
  for (int i = 0; i < 4; ++i) {
    // Matrix i takes indices 3i to 3i + 2, so the matrices fill 0 to 11. The input follows at 12,
    // the outputs at 13 to 16 and the sizes at 17 to 20.
    e->setBuffer(m[size_t(i)].buffer, 0, 3 * i);
    e->setBuffer(m[size_t(i)].buffer, uint64_t(m[size_t(i)].scalesOffset), 3 * i + 1);
    e->setBuffer(m[size_t(i)].buffer, uint64_t(m[size_t(i)].biasesOffset), 3 * i + 2);
    outs.push_back(Buffer::allocate(size_t(rows[i]) * 2));
    e->setBuffer(outs.back(), 0, 13 + i);
  }
  e->setBuffer(halfBuffer(x), 0, 12);
  e->setValue(uint32_t(cfg.convDim()), 17);
  e->setValue(uint32_t(cfg.valueDim()), 18);
  e->setValue(uint32_t(Hv), 19);
  e->setValue(d, 20);
  e->dispatchThreadgroups({uint32_t((rows[0] + rows[1] + 2 * Hv + 7) / 8), 1, 1}, {256, 1, 1});
  e->endEncoding();
  run(cb);
  for (int i = 0; i < 4; ++i) expectClose(readHalf(outs[size_t(i)], size_t(rows[i])), matVec(m[size_t(i)].dense, rows[i], d, x));
}

TEST(ComputeGDNDeathTest, UnsupportedKeyHeadDimensionsAreRefused) {
  // This style runs the child by starting the test binary again instead of only forking, which
  // matters once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GDN(context(), GDNConfig{2, 4, 100, 8, 4}), "multiple of 32");
  // 288 is 9 · 32, so this case shows an upper bound besides the divisibility that 100 fails. 256
  // is still accepted below.
  EXPECT_DEATH(GDN(context(), GDNConfig{2, 4, 288, 8, 4}), "multiple of 32");
  GDN ok(context(), GDNConfig{2, 4, 256, 8, 4});
  EXPECT_EQ(ok.stateBytes(), size_t(4 * 256 * 8 * 4));
}

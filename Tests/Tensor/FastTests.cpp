// The fused operations and the named-kernel registry through the Array API.
#include "RandomData.h"
#include "Tensor/ArrayNode.h"
#include "Tensor/Autograd.h"
#include "Tensor/CustomKernel.h"
#include "Tensor/Eval.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/Primitive.h"
#include "Tensor/Quantized.h"
#include "Tensor/kernels/quantized/QuantDecode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace tensor;
using tensortest::randn;
using tensortest::randArray;

namespace {



template <typename F>
void throwsWith(F&& fn, const std::string& text) {
  try {
    fn();
    ADD_FAILURE() << "no error, expected " << text;
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
  }
}

// Float64 attention of q [B,H,L,D], k [B,Hkv,S,D], v [B,Hkv,S,Dv] with an additive [L,S] mask.
std::vector<double> refAttention(const std::vector<float>& q, const std::vector<float>& k, const std::vector<float>& v,
                                 int64_t B, int64_t H, int64_t Hkv, int64_t L, int64_t S, int64_t D, int64_t Dv,
                                 float scale, const std::vector<float>& mask, const std::vector<float>* sinks) {
  std::vector<double> out(static_cast<size_t>(B * H * L * Dv));
  const int64_t G = H / Hkv;
  for (int64_t b = 0; b < B; ++b)
    for (int64_t h = 0; h < H; ++h)
      for (int64_t l = 0; l < L; ++l) {
        std::vector<double> sc(static_cast<size_t>(S));
        double m = sinks ? (*sinks)[size_t(h)] : -INFINITY;
        for (int64_t s = 0; s < S; ++s) {
          double d = 0;
          for (int64_t j = 0; j < D; ++j)
            d += double(q[size_t(((b * H + h) * L + l) * D + j)]) * k[size_t(((b * Hkv + h / G) * S + s) * D + j)];
          sc[size_t(s)] = d * scale + (mask.empty() ? 0.0 : mask[size_t(l * S + s)]);
          m = std::max(m, sc[size_t(s)]);
        }
        double den = sinks ? std::exp((*sinks)[size_t(h)] - m) : 0.0;
        std::vector<double> o(size_t(Dv), 0.0);
        for (int64_t s = 0; s < S; ++s) {
          if (sc[size_t(s)] == -INFINITY) continue;
          double p = std::exp(sc[size_t(s)] - m);
          den += p;
          for (int64_t j = 0; j < Dv; ++j) o[size_t(j)] += p * v[size_t(((b * Hkv + h / G) * S + s) * Dv + j)];
        }
        for (int64_t j = 0; j < Dv; ++j) out[size_t(((b * H + h) * L + l) * Dv + j)] = den > 0 ? o[size_t(j)] / den : 0.0;
      }
  return out;
}

} // namespace

TEST(Fast, AttentionHandlesEveryMaskModeWithGroupedHeads) {
  const int64_t B = 2, H = 4, Hkv = 2, L = 5, S = 9, D = 16, Dv = 24;
  Array q = randArray({B, H, L, D}, 1), k = randArray({B, Hkv, S, D}, 2), v = randArray({B, Hkv, S, Dv}, 3);
  std::vector<float> qv = q.toVector<float>(), kv = k.toVector<float>(), vv = v.toVector<float>();
  const float scale = 0.3f, inf = std::numeric_limits<float>::infinity();
  std::vector<float> causal(size_t(L * S), 0.f), additive = randn(L * S, 4), boolAsAdd(size_t(L * S));
  std::vector<uint8_t> keep(static_cast<size_t>(L * S));
  for (int64_t l = 0; l < L; ++l)
    for (int64_t s = 0; s < S; ++s) {
      causal[size_t(l * S + s)] = s <= l + (S - L) ? 0.f : -inf;
      keep[size_t(l * S + s)] = (l + s) % 3 != 0;
      boolAsAdd[size_t(l * S + s)] = keep[size_t(l * S + s)] ? 0.f : -inf;
    }
  Array boolMask = asType(Array(std::vector<int32_t>(keep.begin(), keep.end()), {L, S}), bool_);
  Array addMask(additive, {1, 1, L, S});
  std::vector<float> sinks = randn(H, 5);
  struct M {
    fast::AttentionMask mask;
    const std::vector<float>* add;
  };
  const std::vector<float> none;
  const M modes[] = {{fast::AttentionMask::none(), &none},
                     {fast::AttentionMask::causal(), &causal},
                     {fast::AttentionMask::array(boolMask), &boolAsAdd},
                     {fast::AttentionMask::array(addMask), &additive},
                     {fast::AttentionMask::list({addMask}), &additive},
                     {fast::AttentionMask::list({}), &none}};
  for (const M& m : modes)
    for (bool withSinks : {false, true}) {
      std::optional<Array> sk = withSinks ? std::optional<Array>(Array(sinks, {H})) : std::nullopt;
      Array y = fast::scaledDotProductAttention(q, k, v, scale, m.mask, sk);
      ASSERT_EQ(y.shape(), (Shape{B, H, L, Dv}));
      std::vector<double> ref = refAttention(qv, kv, vv, B, H, Hkv, L, S, D, Dv, scale, *m.add, withSinks ? &sinks : nullptr);
      std::vector<float> got = y.toVector<float>();
      for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], ref[i], 1e-4) << int(m.mask.kind) << " at " << i;
    }
  // Half-precision inputs keep their dtype; keys given as a strided view (a cache cut to its
  // valid length) are read in place.
  Array cache = randArray({B, Hkv, S + 7, D}, 6, bfloat16);
  Array kView = slice(cache, {0, 0, 0, 0}, {B, Hkv, S, D});
  Array y16 = fast::scaledDotProductAttention(asType(q, bfloat16), kView, asType(v, bfloat16), scale, fast::AttentionMask::causal());
  EXPECT_EQ(y16.dtype(), bfloat16);
  // The 16-bit queries are widened inside: the same bits as float queries with the result rounded.
  Array y32 = fast::scaledDotProductAttention(asType(asType(q, bfloat16), float32), kView, asType(v, bfloat16), scale,
                                              fast::AttentionMask::causal());
  EXPECT_EQ(y32.dtype(), float32);
  EXPECT_EQ(asType(y16, float32).toVector<float>(), asType(asType(y32, bfloat16), float32).toVector<float>());
  std::vector<double> ref = refAttention(asType(asType(q, bfloat16), float32).toVector<float>(),
                                         asType(kView, float32).toVector<float>(),
                                         asType(asType(v, bfloat16), float32).toVector<float>(), B, H, Hkv, L, S, D, Dv,
                                         scale, causal, nullptr);
  std::vector<float> got = asType(y16, float32).toVector<float>();
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], ref[i], 0.02 + 0.01 * std::fabs(ref[i]));

  throwsWith([&] { fast::scaledDotProductAttention(q, randArray({B, 3, S, D}, 1), randArray({B, 3, S, D}, 1), 1.f); },
             "must be a multiple of key-value heads");
  throwsWith([&] { fast::scaledDotProductAttention(q, k, randArray({B, Hkv, S + 1, Dv}, 1), 1.f); }, "do not match keys");
  throwsWith([&] { fast::scaledDotProductAttention(q, k, v, 1.f, fast::AttentionMask::array(randArray({L, S + 1}, 1))); },
             "cannot be broadcast");
  throwsWith([&] { fast::scaledDotProductAttention(q, k, v, 1.f, {}, Array(std::vector<float>{1.f, 2.f}, {2})); },
             "one value per query head");
}

// Attention over 8-bit quantized keys and values is attention over their dequantized rows: for a
// decode step and a prompt's chunk, grouped heads (1 to 4 query heads on a key-value head), every
// mask kind, rows cut from longer buffers (a cache's spare room past S) and 16-bit or float scales.
TEST(Fast, QuantizedAttentionIsAttentionOverTheDequantizedRows) {
  struct Case {
    int64_t L, S;
    Dtype t;
    int mask;  // 0 none, 1 causal, 2 additive array
    int group;
    int64_t H = 6;  // query heads, on 2 key-value heads
  };
  const Case cases[] = {{1, 300, bfloat16, 0, 64}, {1, 77, float16, 2, 32},  {37, 37, bfloat16, 1, 64},
                        {9, 130, float32, 1, 32},  {5, 64, float16, 2, 64},   {1, 301, float16, 0, 64, 4},
                        {1, 150, float32, 0, 32, 2}, {1, 90, bfloat16, 0, 64, 8}};
  const int64_t B = 1, Hkv = 2, D = 64, Dv = 128, spare = 19;
  for (const Case& c : cases) {
    const int64_t H = c.H;
    const std::string what = "L " + std::to_string(c.L) + " S " + std::to_string(c.S) + " " + dtypeName(c.t) +
                             " group " + std::to_string(c.group) + " H " + std::to_string(H);
    Array q = randArray({B, H, c.L, D}, 31, c.t);
    auto rows = [&](int64_t width, uint64_t seed) {
      QuantizedWeight w = quantize(randArray({B, Hkv, c.S + spare, width}, seed, c.t), c.group, 8);
      auto cut = [&](const Array& a) { return slice(a, {0, 0, 0, 0}, {B, Hkv, c.S, a.shape(3)}); };
      return fast::QuantizedRows{cut(w.weight), cut(w.scales), cut(*w.biases)};
    };
    const fast::QuantizedRows k = rows(D, 32), v = rows(Dv, 33);
    fast::AttentionMask mask = c.mask == 1   ? fast::AttentionMask::causal()
                               : c.mask == 2 ? fast::AttentionMask::array(randArray({c.L, c.S}, 34))
                                             : fast::AttentionMask::none();
    Array y = fast::quantizedAttention(q, k, v, c.group, 0.125f, mask);
    ASSERT_EQ(y.shape(), (Shape{B, H, c.L, Dv})) << what;
    ASSERT_EQ(y.dtype(), c.t) << what;
    auto plain = [&](const fast::QuantizedRows& r) {
      return dequantize(r.codes, r.scales, r.biases, c.group, 8, QuantizationMode::affine, std::nullopt, float32);
    };
    Array ref = fast::scaledDotProductAttention(asType(q, float32), plain(k), plain(v), 0.125f, mask);
    std::vector<float> got = asType(y, float32).toVector<float>(), want = ref.toVector<float>();
    const double tolerance = c.t == float32 ? 1e-4 : 2e-2;
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_NEAR(got[i], want[i], tolerance * (1 + std::fabs(want[i]))) << what << " at " << i;
  }
  const fast::QuantizedRows k{Array(), Array(), Array()};
  Array q = randArray({1, 2, 1, 64}, 1);
  QuantizedWeight w = quantize(randArray({1, 1, 8, 64}, 2), 32, 8);
  const fast::QuantizedRows good{w.weight, w.scales, *w.biases};
  throwsWith([&] { fast::quantizedAttention(q, k, good, 32, 1.f); }, "must be 4-D");
  throwsWith([&] { fast::quantizedAttention(q, good, good, 64, 1.f); }, "do not match codes");
  throwsWith([&] { fast::quantizedAttention(randArray({1, 2, 1, 32}, 1), good, good, 32, 1.f); }, "Keys have width");
  throwsWith([&] { fast::quantizedAttention(q, {w.weight, w.scales, asType(*w.biases, float16)}, good, 32, 1.f); },
             "Biases must match");
}

// A decode step over 8-bit keys and values on every kernel path (16-bit results take the 16-bit
// integer products on AVX2, and on AVX-512 with the byte dot products, tried with and without
// them; float32 results the float products): attention over the dequantized rows to the rounding
// of the result, for the head sizes models use, lengths that end inside a block of keys, one to
// four query heads on a key-value head, scales of every type, and an empty cache (zeros).
TEST(Fast, QuantizedDecodeAttentionOnEveryKernelPath) {
  tensortest::BestPathAtExit restore;
  struct Case {
    int64_t D, S, H, Hkv;
    int group;
    Dtype t, scales;
  };
  const Case cases[] = {{64, 1, 2, 2, 32, bfloat16, bfloat16},     {64, 301, 8, 2, 32, float16, float16},
                        {128, 777, 4, 2, 64, bfloat16, bfloat16},  {128, 130, 8, 8, 128, bfloat16, float32},
                        {256, 200, 8, 2, 64, bfloat16, bfloat16},  {256, 65, 3, 1, 32, float16, bfloat16},
                        {128, 0, 4, 2, 64, bfloat16, bfloat16},    {128, 333, 4, 2, 64, float32, float16}};
  const int64_t spare = 13;
  for (Isa isa : tensortest::isas())
    for (bool bytes : {true, false}) {
      if (!bytes && isa != Isa::avx512) continue;
      setKernelIsa(isa);
      qk::setByteDotProducts(bytes);
      for (const Case& c : cases) {
        const std::string what = std::string(isaName(isa)) + (bytes ? "" : " without byte products") + " D " +
                                 std::to_string(c.D) + " S " + std::to_string(c.S) + " H " + std::to_string(c.H) +
                                 "/" + std::to_string(c.Hkv) + " group " + std::to_string(c.group);
        Array q = randArray({1, c.H, 1, c.D}, 41, c.t);
        auto rows = [&](uint32_t seed) {
          QuantizedWeight w = quantize(randArray({1, c.Hkv, c.S + spare, c.D}, seed, c.scales), c.group, 8);
          auto cut = [&](const Array& a) { return slice(a, {0, 0, 0, 0}, {1, c.Hkv, c.S, a.shape(3)}); };
          return fast::QuantizedRows{cut(w.weight), cut(w.scales), cut(*w.biases)};
        };
        const fast::QuantizedRows k = rows(42), v = rows(43);
        const float scale = 1.f / std::sqrt(float(c.D));
        std::vector<float> got = asType(fast::quantizedAttention(q, k, v, c.group, scale), float32).toVector<float>();
        ASSERT_EQ(got.size(), size_t(c.H * c.D)) << what;
        if (c.S == 0) {
          for (float x : got) ASSERT_EQ(x, 0.f) << what;
          continue;
        }
        auto plain = [&](const fast::QuantizedRows& r) {
          return dequantize(r.codes, r.scales, r.biases, c.group, 8, QuantizationMode::affine, std::nullopt, float32);
        };
        const std::vector<float> want =
            fast::scaledDotProductAttention(asType(q, float32), plain(k), plain(v), scale).toVector<float>();
        // The result's own rounding (8 bits for bfloat16, 11 for float16) and a little more.
        const double rel = c.t == bfloat16 ? 8e-3 : 2e-3;
        for (size_t i = 0; i < got.size(); ++i)
          ASSERT_NEAR(got[i], want[i], rel * std::fabs(want[i]) + 2e-4) << what << " at " << i;
      }
    }
}

// A query row holding a NaN comes out on every path as it does from the float products (its
// scores all NaN, it attends to nothing), and the rows beside it are untouched. The integer
// products cannot carry a NaN, and the search for a row's largest magnitude may pass over one;
// the row's scores are NaN all the same, through the query's sums that take the biases.
TEST(Fast, QuantizedDecodeAttentionTreatsANaNInTheQueryAsTheFloatPathDoes) {
  tensortest::BestPathAtExit restore;
  const int64_t D = 128, S = 100, H = 2;
  std::vector<float> qv = randArray({1, H, 1, D}, 41, float32).toVector<float>();
  qv[5] = std::nanf("");  // early in the row, far from its last sixteen elements
  const Array q = asType(Array(qv, {1, H, 1, D}), bfloat16);
  auto rows = [&](uint32_t seed) {
    QuantizedWeight w = quantize(randArray({1, 1, S, D}, seed, bfloat16), 64, 8);
    return fast::QuantizedRows{w.weight, w.scales, *w.biases};
  };
  const fast::QuantizedRows k = rows(42), v = rows(43);
  auto attend = [&] { return asType(fast::quantizedAttention(q, k, v, 64, 0.1f), float32).toVector<float>(); };
  setKernelIsa(Isa::portable);
  const std::vector<float> want = attend();
  auto same = [](float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); };
  for (Isa isa : tensortest::isas())
    for (bool bytes : {true, false}) {
      setKernelIsa(isa);
      qk::setByteDotProducts(bytes);
      const std::vector<float> got = attend();
      for (int64_t j = 0; j < D; ++j) {
        ASSERT_TRUE(same(got[size_t(j)], want[size_t(j)])) << isaName(isa) << " bytes " << bytes << " at " << j << ": "
                                                         << got[size_t(j)] << " against " << want[size_t(j)];
        ASSERT_TRUE(std::isfinite(got[size_t(D + j)])) << isaName(isa) << " bytes " << bytes << " at " << j;
      }
    }
}

// A 16-bit attention rounds each output row where it was computed, in the single pass and after
// combining the pieces of a long row of keys split over the pool (one query position, many keys):
// the bits of the float32 result rounded, for both 16-bit types, with and without sinks.
TEST(Fast, SixteenBitAttentionIsTheFloatResultRounded) {
  struct Case {
    int64_t L, S;
    Dtype t;
    bool sinks;
  };
  const Case cases[] = {{1, 40, bfloat16, false}, {1, 700, bfloat16, true}, {1, 700, float16, false},
                        {3, 300, float16, true}, {1, 1, bfloat16, false}};
  const int64_t B = 1, H = 8, Hkv = 2, D = 32, Dv = 16;
  for (const Case& c : cases) {
    Array q = randArray({B, H, c.L, D}, 11, c.t), k = randArray({B, Hkv, c.S, D}, 12, c.t);
    Array v = randArray({B, Hkv, c.S, Dv}, 13, c.t);
    std::optional<Array> sinks = c.sinks ? std::optional<Array>(Array(randn(H, 14), {H})) : std::nullopt;
    const auto mask = fast::AttentionMask::causal();
    Array y16 = fast::scaledDotProductAttention(q, k, v, 0.2f, mask, sinks);
    Array y32 = fast::scaledDotProductAttention(asType(q, float32), k, v, 0.2f, mask, sinks);
    const std::string what = "L " + std::to_string(c.L) + " S " + std::to_string(c.S) + " " + dtypeName(c.t);
    ASSERT_EQ(y16.dtype(), c.t) << what;
    ASSERT_EQ(y32.dtype(), float32) << what;
    EXPECT_EQ(asType(y16, float32).toVector<float>(), asType(asType(y32, c.t), float32).toVector<float>()) << what;
  }
}

// Built under LastRowAsStep, a causal prompt's attention gives its last row what a decoding step
// gives it (one query over every position) and the rows before it what they get without it, to
// the bit, on every kernel path: float32 queries, whose scores the many-row kernel sums in another order,
// in chunks of 32 rows and more (those that take the separate cache writes), after a cached prefix
// and without one.
TEST(Fast, APromptsLastRowUnderLastRowAsStepAttendsAsADecodingStep) {
  tensortest::BestPathAtExit restore;
  const int64_t H = 4, Hkv = 2, D = 64;
  for (Isa isa : tensortest::isas()) {
    setKernelIsa(isa);
    for (const auto [L, S] : {std::pair<int64_t, int64_t>{40, 40}, {33, 100}, {70, 300}}) {
      const std::string what = std::string(isaName(isa)) + " L " + std::to_string(L) + " S " + std::to_string(S);
      Array q = randArray({1, H, L, D}, 61, float32), k = randArray({1, Hkv, S, D}, 62, bfloat16);
      Array v = randArray({1, Hkv, S, D}, 63, bfloat16);
      const auto causal = fast::AttentionMask::causal();
      // The rows before the last as a forward pass of those rows alone gives them.
      const Array before = fast::scaledDotProductAttention(slice(q, 2, 0, L - 1), slice(k, 2, 0, S - 1),
                                                           slice(v, 2, 0, S - 1), 0.125f, causal);
      Array split;
      {
        const LastRowAsStep asStep;
        split = fast::scaledDotProductAttention(q, k, v, 0.125f, causal);
      }
      const Array step = fast::scaledDotProductAttention(slice(q, 2, L - 1, L), k, v, 0.125f, fast::AttentionMask::none());
      EXPECT_EQ(slice(split, 2, L - 1, L).toVector<float>(), step.toVector<float>()) << what;
      EXPECT_EQ(slice(split, 2, 0, L - 1).toVector<float>(), before.toVector<float>()) << what;
    }
  }
}

TEST(Fast, AppendAndAttendIsTheSliceUpdatesThenAttention) {
  tensortest::BestPathAtExit restore;
  // Bk: the batch of the keys and their buffers (1 with queries of batch 2: shared by both).
  // `apart`: the queries, keys and values are a projection's [B, L, H, D] rows seen as
  // [B, H, L, D], each head's rows apart from one another.
  struct Case {
    Dtype q, rows, buffer;
    int64_t B, Bk, H, Hkv, L, capacity, at, D, Dv;
    bool causal, apart = false;
  } cases[] = {
      {bfloat16, bfloat16, bfloat16, 1, 1, 16, 8, 1, 256, 37, 128, 128, false},  // a decode step
      {float32, float32, float32, 2, 2, 4, 2, 5, 16, 3, 8, 16, true},            // a prompt chunk, batch 2
      {bfloat16, float32, float16, 1, 1, 2, 2, 2, 8, 6, 16, 16, true},          // rows cast to the buffer's type, filling it
      {float32, float32, float32, 2, 1, 4, 2, 1, 16, 9, 8, 8, true},            // one buffer for two entries of queries
      {bfloat16, bfloat16, bfloat16, 1, 1, 4, 2, 1, 1024, 900, 64, 64, false},  // a long context, keys split over threads
      {float32, float32, float32, 2, 2, 4, 2, 1, 512, 300, 32, 32, true},        // split keys, each entry's rows its own
      {float32, float32, float32, 2, 2, 4, 2, 5, 16, 3, 8, 16, true, true},      // a prompt chunk's heads apart
      {bfloat16, bfloat16, bfloat16, 1, 1, 8, 2, 12, 64, 7, 64, 64, true, true}, // a short prompt's, bfloat16
  };
  for (Isa isa : tensortest::isas()) {
    setKernelIsa(isa);
    for (const Case& c : cases) {
      const std::string what = std::string(isaName(isa)) + " B " + std::to_string(c.B) + " L " + std::to_string(c.L) +
                               " at " + std::to_string(c.at) + (c.apart ? " apart" : "");
      auto rowsOf = [&](int64_t b, int64_t h, int64_t d, uint32_t seed, Dtype t) {
        return c.apart ? transpose(randArray({b, c.L, h, d}, seed, t), {0, 2, 1, 3}) : randArray({b, h, c.L, d}, seed, t);
      };
      Array q = rowsOf(c.B, c.H, c.D, 51, c.q), k = rowsOf(c.Bk, c.Hkv, c.D, 52, c.rows);
      Array v = rowsOf(c.Bk, c.Hkv, c.Dv, 53, c.rows);
      Array kb = randArray({c.Bk, c.Hkv, c.capacity, c.D}, 54, c.buffer), vb = randArray({c.Bk, c.Hkv, c.capacity, c.Dv}, 55, c.buffer);
      const auto mask = c.causal ? fast::AttentionMask::causal() : fast::AttentionMask::none();
      const int64_t end = c.at + c.L;
      Array wantK = sliceUpdate(kb, asType(k, c.buffer), {0, 0, c.at, 0}, {c.Bk, c.Hkv, end, c.D});
      Array wantV = sliceUpdate(vb, asType(v, c.buffer), {0, 0, c.at, 0}, {c.Bk, c.Hkv, end, c.Dv});
      Array want = fast::scaledDotProductAttention(q, slice(wantK, 2, 0, end), slice(wantV, 2, 0, end), 0.3f, mask);
      const std::vector<float> keysBefore = asType(kb, float32).toVector<float>();
      // The caller still holds the buffers: they are copied, and left as they were.
      fast::AppendAttention got = fast::appendAndAttend(q, k, v, kb, vb, c.at, 0.3f, mask);
      ASSERT_EQ(got.out.dtype(), c.q) << what;
      EXPECT_EQ(asType(got.out, float32).toVector<float>(), asType(want, float32).toVector<float>()) << what;
      EXPECT_EQ(asType(got.keyBuffer, float32).toVector<float>(), asType(wantK, float32).toVector<float>()) << what;
      EXPECT_EQ(asType(got.valueBuffer, float32).toVector<float>(), asType(wantV, float32).toVector<float>()) << what;
      EXPECT_EQ(asType(kb, float32).toVector<float>(), keysBefore) << what;
      // Held by no one else, the buffers are written where they are (the same rows again here).
      const void* storage = got.keyBuffer.rawData();
      fast::AppendAttention again = fast::appendAndAttend(q, k, v, got.keyBuffer, got.valueBuffer, c.at, 0.3f, mask);
      got = {};
      tensor::eval({again.out, again.keyBuffer, again.valueBuffer});
      EXPECT_EQ(again.keyBuffer.rawData(), storage) << what;
      EXPECT_EQ(asType(again.out, float32).toVector<float>(), asType(want, float32).toVector<float>()) << what;
      EXPECT_EQ(asType(again.keyBuffer, float32).toVector<float>(), asType(wantK, float32).toVector<float>()) << what;
    }
  }
  // A decode step's queries and keys come from rotations of normed heads, and so do a short
  // prompt's (its [B, L, H, D] rows seen as [B, H, L, D], causal): the rotations are taken in,
  // with the bits they give as operations of their own. Batch 2 rotates each entry by an offset
  // of its own.
  for (Isa isa : tensortest::isas()) {
    setKernelIsa(isa);
    for (const auto& [B, L] : {std::pair<int64_t, int64_t>{1, 1}, {2, 1}, {1, 12}, {2, 12}}) {
      const std::string what = std::string(isaName(isa)) + " B " + std::to_string(B) + " L " + std::to_string(L);
      auto heads = [&](int64_t h, uint32_t seed) {
        Array rows = randArray({B, L, h, 64}, seed, bfloat16, 2.f);
        return L == 1 ? reshape(rows, {B, h, 1, 64}) : transpose(rows, {0, 2, 1, 3});
      };
      Array xq = heads(16, 61), xk = heads(4, 62);
      Array wq = randArray({64}, 63, bfloat16), wk = randArray({64}, 64, bfloat16), v = heads(4, 65);
      Array kb = randArray({B, 4, 32, 64}, 66, bfloat16), vb = randArray({B, 4, 32, 64}, 67, bfloat16);
      const Array offsets(std::vector<int32_t>{20, 13}, {2});
      auto rotate = [&](const Array& x) {
        return B == 1 ? fast::rope(x, 64, false, 1e6f, 1.f, 20) : fast::rope(x, 64, false, 1e6f, 1.f, offsets);
      };
      auto step = [&] {
        Array q = rotate(fast::rmsNorm(xq, wq, 1e-6f)), k = rotate(fast::rmsNorm(xk, wk, 1e-6f));
        return fast::appendAndAttend(q, k, v, kb, vb, 20, 0.125f,
                                     L == 1 ? fast::AttentionMask::none() : fast::AttentionMask::causal());
      };
      fast::AppendAttention got = step(), want;
      EXPECT_GT(got.out.node()->op->inputs.size(), size_t(5)) << what << ": the rotations were not taken in";
      {
        StepFusionOff plain;
        want = step();
      }
      EXPECT_EQ(asType(got.out, float32).toVector<float>(), asType(want.out, float32).toVector<float>()) << what;
      EXPECT_EQ(asType(got.keyBuffer, float32).toVector<float>(), asType(want.keyBuffer, float32).toVector<float>()) << what;
      EXPECT_EQ(asType(got.valueBuffer, float32).toVector<float>(), asType(want.valueBuffer, float32).toVector<float>()) << what;
    }
  }
  Array q = randArray({1, 2, 1, 8}, 1), rows = randArray({1, 1, 1, 8}, 2), buffer = randArray({1, 1, 4, 8}, 3);
  throwsWith([&] { fast::appendAndAttend(q, rows, rows, buffer, buffer, 4, 1.f); }, "do not fit");
  throwsWith([&] { fast::appendAndAttend(q, rows, rows, buffer, buffer, 0, 1.f, fast::AttentionMask::array(zeros({1, 4}))); },
             "Only no mask or the causal mask");
}

TEST(Fast, NormsAndRotaryMatchTheirDefinitions) {
  Array x = randArray({2, 3, 64}, 7, bfloat16, 2.f);
  Array w = randArray({64}, 8), b = randArray({64}, 9);
  std::vector<float> xv = asType(x, float32).toVector<float>(), wv = w.toVector<float>(), bv = b.toVector<float>();
  Array r = fast::rmsNorm(x, w, 1e-5f);
  Array r0 = fast::rmsNorm(x, std::nullopt, 1e-5f);
  Array n = fast::layerNorm(x, w, b, 1e-5f);
  EXPECT_EQ(r.dtype(), bfloat16);
  std::vector<float> rv = asType(r, float32).toVector<float>(), r0v = asType(r0, float32).toVector<float>(),
                     nv = asType(n, float32).toVector<float>();
  for (int64_t row = 0; row < 6; ++row) {
    double ss = 0, mean = 0, var = 0;
    for (int i = 0; i < 64; ++i) ss += xv[size_t(row * 64 + i)] * xv[size_t(row * 64 + i)], mean += xv[size_t(row * 64 + i)];
    mean /= 64;
    for (int i = 0; i < 64; ++i) var += (xv[size_t(row * 64 + i)] - mean) * (xv[size_t(row * 64 + i)] - mean);
    for (int i = 0; i < 64; ++i) {
      const double xi = xv[size_t(row * 64 + i)];
      const double rr = xi / std::sqrt(ss / 64 + 1e-5);
      EXPECT_NEAR(rv[size_t(row * 64 + i)], rr * wv[size_t(i)], 0.02 * std::fabs(rr * wv[size_t(i)]) + 1e-3);
      EXPECT_NEAR(r0v[size_t(row * 64 + i)], rr, 0.02 * std::fabs(rr) + 1e-3);
      const double ln = (xi - mean) / std::sqrt(var / 64 + 1e-5) * wv[size_t(i)] + bv[size_t(i)];
      EXPECT_NEAR(nv[size_t(row * 64 + i)], ln, 0.02 * std::fabs(ln) + 2e-2);
    }
  }
  // Rotary: an integer offset equals a one-value offset array; per-row offsets rotate each
  // batch entry by its own position; the unrotated tail passes through.
  Array xr = randArray({2, 2, 3, 8}, 10);
  Array a = fast::rope(xr, 6, false, 10000.f, 1.f, 4);
  Array a2 = fast::rope(xr, 6, false, 10000.f, 1.f, Array(std::vector<int32_t>{4}, {1}));
  EXPECT_EQ(a.toVector<float>(), a2.toVector<float>());
  Array per = fast::rope(xr, 6, true, 10000.f, 1.f, Array(std::vector<int32_t>{0, 7}, {2}));
  std::vector<float> xin = xr.toVector<float>(), pv = per.toVector<float>();
  for (int64_t bb = 0; bb < 2; ++bb)
    for (int64_t h = 0; h < 2; ++h)
      for (int64_t l = 0; l < 3; ++l) {
        const size_t o = size_t(((bb * 2 + h) * 3 + l) * 8);
        const double pos = (bb == 0 ? 0 : 7) + l;
        for (int i = 0; i < 3; ++i) {
          const double th = pos * std::pow(10000.0, -2.0 * i / 6.0);
          EXPECT_NEAR(pv[o + 2 * i], xin[o + 2 * i] * std::cos(th) - xin[o + 2 * i + 1] * std::sin(th), 1e-4);
          EXPECT_NEAR(pv[o + 2 * i + 1], xin[o + 2 * i] * std::sin(th) + xin[o + 2 * i + 1] * std::cos(th), 1e-4);
        }
        EXPECT_EQ(pv[o + 6], xin[o + 6]);
        EXPECT_EQ(pv[o + 7], xin[o + 7]);
      }
  Array f = fast::rope(xr, 4, false, std::nullopt, 2.f, 1, Array(std::vector<float>{1.f, 10.f}, {2}));
  std::vector<float> fv = f.toVector<float>();
  EXPECT_NEAR(fv[0], xin[0] * std::cos(2.0) - xin[2] * std::sin(2.0), 1e-5);
  EXPECT_NEAR(fv[3], xin[1] * std::sin(0.2) + xin[3] * std::cos(0.2), 1e-5);

  throwsWith([&] { fast::rmsNorm(x, randArray({63}, 1), 1e-5f); }, "[rmsNorm] The weight has shape (63)");
  throwsWith([&] { fast::rope(xr, 9, false, 10000.f, 1.f, 0); }, "[rope] Rotated dimensions 9");
  throwsWith([&] { fast::rope(xr, 6, false, 10000.f, 1.f, Array(std::vector<int32_t>{1, 2, 3}, {3})); }, "one per entry");
  throwsWith([&] { fast::rope(xr, 6, false, std::nullopt, 1.f, 0); }, "base or custom frequencies");
}

// A 16-bit rmsNorm reads and writes its rows directly; its values must be the float kernel's on
// the widened input, rounded once. Wide rows go past the kernel's stack scratch, many rows over
// the pool; an input that only the norm uses may lend it its buffer, one still in use may not.
TEST(Fast, SixteenBitRmsNormIsTheFloatKernelRounded) {
  tensortest::BestPathAtExit restore;
  struct Case {
    Dtype x;
    std::optional<Dtype> w;
    Shape shape;
  } cases[] = {
      {bfloat16, bfloat16, {1, 1, 1024}}, {bfloat16, float32, {2, 5, 128}}, {bfloat16, std::nullopt, {3, 64}},
      {float16, float16, {4, 96}},        {bfloat16, bfloat16, {2, 3000}},  {float16, std::nullopt, {1, 2500}},
      {bfloat16, bfloat16, {512, 64}},
  };
  for (Isa isa : tensortest::isas()) {
    setKernelIsa(isa);
    for (const Case& c : cases) {
      const int64_t n = c.shape.back();
      Array a = randArray(c.shape, 21, c.x, 2.f), b = randArray(c.shape, 22, c.x, 0.5f);
      std::optional<Array> w;
      if (c.w) w = randArray({n}, 23, *c.w);
      std::optional<Array> wf;
      if (w) wf = asType(*w, float32);
      // x is an intermediate only the norm reads (its buffer may be taken over)...
      Array got = fast::rmsNorm(add(a, b), w, 1e-6f);
      Array want = asType(fast::rmsNorm(asType(add(a, b), float32), wf, 1e-6f), c.x);
      ASSERT_EQ(got.dtype(), c.x);
      EXPECT_EQ(asType(got, float32).toVector<float>(), asType(want, float32).toVector<float>())
          << isaName(isa) << " " << dtypeName(c.x) << " " << shapeToString(c.shape);
      // ...and a live one keeps its values.
      Array live = add(a, b);
      live.eval();
      const std::vector<float> before = asType(live, float32).toVector<float>();
      Array again = fast::rmsNorm(live, w, 1e-6f);
      EXPECT_EQ(asType(again, float32).toVector<float>(), asType(want, float32).toVector<float>());
      EXPECT_EQ(asType(live, float32).toVector<float>(), before);
    }
  }
}

// A 16-bit rotation works on its rows in float scratch: the float rotation's values, rounded
// once, whatever the layout (partial width, interleaved pairs, per-entry offsets, custom
// frequencies, rows wider than the scratch); the input keeps its values.
TEST(Fast, SixteenBitRopeIsTheFloatRotationRounded) {
  tensortest::BestPathAtExit restore;
  struct Case {
    Dtype t;
    Shape shape;
    int dims;
    bool traditional;
    bool perEntry;
    bool freqs;
  } cases[] = {
      {bfloat16, {1, 16, 1, 128}, 128, false, false, false}, {float16, {2, 3, 5, 64}, 48, true, true, false},
      {bfloat16, {2, 2, 3, 8}, 6, false, true, true},         {bfloat16, {1, 1, 2, 1500}, 1024, false, false, false},
  };
  for (Isa isa : tensortest::isas()) {
    setKernelIsa(isa);
    for (const Case& c : cases) {
      Array x = randArray(c.shape, 41, c.t, 2.f);
      std::optional<Array> freqs;
      if (c.freqs) freqs = randArray({c.dims / 2}, 42);
      auto rotate = [&](const Array& in) {
        const std::optional<float> base = c.freqs ? std::nullopt : std::optional<float>(10000.f);
        if (c.perEntry) return fast::rope(in, c.dims, c.traditional, base, 0.5f, Array(std::vector<int32_t>{3, 11}, {2}), freqs);
        return fast::rope(in, c.dims, c.traditional, base, 1.f, 37, freqs);
      };
      const std::vector<float> before = asType(x, float32).toVector<float>();
      Array got = rotate(x);
      Array want = asType(rotate(asType(x, float32)), c.t);
      ASSERT_EQ(got.dtype(), c.t);
      EXPECT_EQ(asType(got, float32).toVector<float>(), asType(want, float32).toVector<float>())
          << isaName(isa) << " " << shapeToString(c.shape);
      EXPECT_EQ(asType(rotate(add(x, 0.0f)), float32).toVector<float>(), asType(want, float32).toVector<float>());
      EXPECT_EQ(asType(x, float32).toVector<float>(), before);
    }
  }
}

// A rotation of a pending per-head rmsNorm takes the norm in (one operation where a decode step
// had two): the same bits as the two operations, for each rotation layout and offset form, and
// the same gradient; a float32 input or an evaluated norm keeps the two operations. A prompt's
// heads ([B, L, H, D] seen as [B, H, L, D]) are normed and rotated a few heads a thread: its
// cases split the heads over the pool's threads, one of them across the batch's entries.
TEST(Fast, RopeTakesInThePendingHeadNormWithThePlainBits) {
  tensortest::BestPathAtExit restore;
  struct Case {
    Dtype t;
    Shape shape;
    int dims;
    bool traditional, perEntry, freqs, transposed = false;
  } cases[] = {
      {bfloat16, {1, 16, 1, 128}, 128, false, false, false},
      {float16, {2, 3, 5, 64}, 48, true, true, false},
      {bfloat16, {2, 2, 3, 8}, 6, false, true, true},
      {bfloat16, {1, 8, 16, 128}, 128, false, false, false, true},
      {float16, {2, 3, 32, 64}, 64, false, true, false, true},
  };
  for (Isa isa : tensortest::isas()) {
    setKernelIsa(isa);
    for (const Case& c : cases) {
      const std::string what = std::string(isaName(isa)) + " " + shapeToString(c.shape);
      const Shape& s = c.shape;
      Array x = c.transposed ? transpose(randArray({s[0], s[2], s[1], s[3]}, 43, c.t, 2.f), {0, 2, 1, 3})
                             : randArray(s, 43, c.t, 2.f);
      Array w = randArray({c.shape.back()}, 44, c.t);
      std::optional<Array> freqs;
      if (c.freqs) freqs = randArray({c.dims / 2}, 45);
      auto step = [&](const Array& in) {
        Array normed = fast::rmsNorm(in, w, 1e-6f);
        const std::optional<float> base = c.freqs ? std::nullopt : std::optional<float>(10000.f);
        if (c.perEntry)
          return fast::rope(normed, c.dims, c.traditional, base, 0.5f, Array(std::vector<int32_t>{3, 11}, {2}), freqs);
        return fast::rope(normed, c.dims, c.traditional, base, 1.f, 37, freqs);
      };
      Array got = step(x);
      ASSERT_EQ(got.node()->op->inputs[0].node(), x.node()) << what << ": the norm was not taken in";
      Array want;
      {
        StepFusionOff plain;
        want = step(x);
      }
      EXPECT_EQ(asType(got, float32).toVector<float>(), asType(want, float32).toVector<float>()) << what;
      auto loss = [&](const std::vector<Array>& p) { return sum(asType(step(p[0]), float32)); };
      const std::vector<Array> fusedGrad = grad(loss, {x});
      std::vector<Array> plainGrad;
      {
        StepFusionOff plain;
        plainGrad = grad(loss, {x});
      }
      EXPECT_EQ(asType(fusedGrad[0], float32).toVector<float>(), asType(plainGrad[0], float32).toVector<float>())
          << what;
    }
  }
  Array x32 = randArray({1, 4, 1, 16}, 46), w32 = randArray({16}, 47);
  Array rotated = fast::rope(fast::rmsNorm(x32, w32, 1e-6f), 16, false, 10000.f, 1.f, 5);
  EXPECT_NE(rotated.node()->op->inputs[0].node(), x32.node());
  Array evaluated = fast::rmsNorm(randArray({1, 4, 1, 16}, 48, bfloat16), asType(w32, bfloat16), 1e-6f);
  evaluated.eval();
  EXPECT_EQ(fast::rope(evaluated, 16, false, 10000.f, 1.f, 5).node()->op->inputs[0].node(), evaluated.node());
}

// A token's expert outputs summed with their routing weights in one operation give the bits of
// the multiply and the sum over the experts' axis, for the model floats and widths that are not
// a multiple of the kernel's span of 256, split over the pool or not; other types and shapes
// take the plain operations.
TEST(Fast, WeightedSumIsTheMultiplyAndSumItStandsFor) {
  struct Case {
    Shape x;
    Dtype t;
  };
  const Case cases[] = {{{1, 1, 8, 2048}, bfloat16}, {{5, 8, 300}, bfloat16}, {{3, 7, 64}, float16},
                        {{64, 8, 2048}, bfloat16},   {{4, 3, 257}, float32}, {{2, 1, 9}, float32}};
  uint32_t seed = 90;
  for (const Case& c : cases) {
    Array x = asType(multiply(randArray(c.x, seed++), Array(4.0f)), c.t);
    Array w = asType(randArray(Shape(c.x.begin(), c.x.end() - 1), seed++), c.t);
    Array got = fast::weightedSum(x, w);
    Array want = sum(multiply(x, expandDims(w, -1)), -2);
    ASSERT_EQ(got.shape(), want.shape());
    ASSERT_EQ(got.dtype(), c.t);
    EXPECT_EQ(asType(got, float32).toVector<float>(), asType(want, float32).toVector<float>())
        << dtypeName(c.t) << " " << c.x[0] << "x" << c.x[1] << "x" << c.x.back();
  }
  // Weights of another type than the outputs: the plain operations (promoted as they promote).
  Array x = asType(randArray({2, 4, 16}, 7), bfloat16), w = randArray({2, 4}, 8);
  EXPECT_EQ(asType(fast::weightedSum(x, w), float32).toVector<float>(),
            asType(sum(multiply(x, expandDims(w, -1)), -2), float32).toVector<float>());
}

TEST(Fast, GatedDeltaThroughArraysKeepsStateAcrossCalls) {
  const int64_t B = 1, T = 4, Hk = 1, Hv = 2, Dk = 8, Dv = 4;
  Array q = randArray({B, T, Hk, Dk}, 1, float32, 0.3f), k = randArray({B, T, Hk, Dk}, 2, float32, 0.3f);
  Array v = randArray({B, T, Hv, Dv}, 3), g = full({B, T, Hv}, Array(0.9f)), beta = full({B, T, Hv}, Array(0.5f));
  // Two calls of two tokens give what one call of four gives.
  auto [yAll, sAll] = fast::gatedDelta(q, k, v, g, beta, std::nullopt);
  auto half = [&](const Array& a, int64_t t0) {
    Shape start(size_t(a.ndim()), 0), stop = a.shape();
    start[1] = t0, stop[1] = t0 + 2;
    return slice(a, start, stop);
  };
  auto [y1, s1] = fast::gatedDelta(half(q, 0), half(k, 0), half(v, 0), half(g, 0), half(beta, 0), std::nullopt);
  auto [y2, s2] = fast::gatedDelta(half(q, 2), half(k, 2), half(v, 2), half(g, 2), half(beta, 2), s1);
  std::vector<float> all = yAll.toVector<float>(), a1 = y1.toVector<float>(), a2 = y2.toVector<float>();
  for (size_t i = 0; i < a1.size(); ++i) EXPECT_NEAR(all[i], a1[i], 1e-6);
  for (size_t i = 0; i < a2.size(); ++i) EXPECT_NEAR(all[a1.size() + i], a2[i], 1e-5);
  std::vector<float> sa = sAll.toVector<float>(), sb = s2.toVector<float>();
  for (size_t i = 0; i < sa.size(); ++i) EXPECT_NEAR(sa[i], sb[i], 1e-5);
  // A masked token gives zeros and leaves the state as it was.
  Array mask = asType(Array(std::vector<int32_t>{1, 1, 0, 0}, {B, T}), bool_);
  auto [ym, sm] = fast::gatedDelta(q, k, v, g, beta, std::nullopt, mask);
  std::vector<float> ymv = ym.toVector<float>(), smv = sm.toVector<float>(), s1v = s1.toVector<float>();
  for (size_t i = a1.size(); i < ymv.size(); ++i) EXPECT_EQ(ymv[i], 0.f);
  for (size_t i = 0; i < smv.size(); ++i) EXPECT_NEAR(smv[i], s1v[i], 1e-6);
  throwsWith([&] { fast::gatedDelta(q, k, v, full({B, T}, Array(0.9f)), beta, std::nullopt); }, "Unsupported gating shape");
  throwsWith([&] { fast::gatedDelta(q, k, v, g, beta, std::nullopt, full({B, T + 1}, Array(true))); }, "Unsupported mask shape");
}

TEST(Fast, NamedKernelsRunThroughTheRegistry) {
  fast::registerKernel("test_axpy", [](fast::KernelContext& ctx) {
    const Array& x = ctx.input("x");
    const float* xp = x.data<float>();
    float* out = ctx.output("out").mutableData<float>();
    const int a = ctx.templateInt("A");
    EXPECT_EQ(ctx.templateDtype("T"), float32);
    EXPECT_EQ(ctx.grid()[0], int(x.size()));
    for (int64_t i = 0; i < x.size(); ++i) out[i] += a * xp[i];  // outputs start at the init value
  });
  fast::CustomKernel kernel = fast::customKernel("test_axpy", {"x"}, {"out"});
  Array x(std::vector<float>{1, 2, 3}, {3});
  std::vector<Array> outs = kernel({x}, {{"A", 2}, {"T", float32}}, {3, 1, 1}, {32, 1, 1}, {{3}}, {float32}, 0.5f);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].toVector<float>(), (std::vector<float>{2.5f, 4.5f, 6.5f}));
  EXPECT_TRUE(fast::hasKernel("test_axpy"));
  throwsWith([&] { fast::customKernel("no_such_kernel", {"x"}, {"y"})({x}, {}, {1, 1, 1}, {1, 1, 1}, {{3}}, {float32}); },
             "No kernel is registered under the name \"no_such_kernel\"");
  throwsWith([&] { kernel({x, x}, {}, {1, 1, 1}, {1, 1, 1}, {{3}}, {float32}); }, "takes 1 inputs, got 2");
  // A missing template value is reported when the kernel runs.
  std::vector<Array> bad = kernel({x}, {}, {3, 1, 1}, {1, 1, 1}, {{3}}, {float32});
  throwsWith([&] { bad[0].eval(); }, "needs an integer template value \"A\"");
}

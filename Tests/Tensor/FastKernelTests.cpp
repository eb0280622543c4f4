// Kernel-level tests of the fused operations against float64 references, on every instruction
// set the machine has.
#include "RandomData.h"
#include "Tensor/CpuFeatures.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/fast/FastKernels.h"
#include "Tensor/kernels/quantized/QuantKernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace tensor;
using tensortest::randn;
using tensortest::isas;
using namespace tensor::fk;

namespace {



// Runs the fused kernels on random inputs with fixed seeds and compares their outputs with plain
// loops written from the definitions, mostly in float64, once per instruction set that isas()
// lists. Attention is also compared bit for bit across thread counts, and a prompt's rotation with
// single-position calls. The kernel path and the thread count are process-wide settings, so a test
// that switches them declares this guard first. Its destructor puts them back even when a failed
// ASSERT returns early, and later tests do not inherit the last loop's choice.
struct IsaGuard {
  ~IsaGuard() {
    setKernelIsa(Isa::avx512);
    setThreadCount(0);
  }
};

// Causal reaches the kernel as a flag. Boolean and additive both arrive as a float array added to
// the scores, the Boolean one already turned into 0 and −inf.
enum class MaskKind { none, causal, boolean, additive };

// Queries are [B, H, L, D], keys [B, Hkv, S, D] and values [B, Hkv, S, Dv]. H must be a multiple
// of Hkv, a Boolean case needs L of at least 2 because its row 1 is masked out, and a u8 case
// needs D and Dv divisible by 4, the smallest group.
struct AttnCase {
  int64_t B, H, Hkv, L, S, D, Dv;
  MaskKind mask;
  bool sinks;
  ElemType kv;
};

} // namespace

TEST(FastKernels, AttentionMatchesTheReferenceForEveryMaskAndLayout) {
  IsaGuard guard;
  // Decode splits its keys into pieces when heads are few, at any thread count.
  const AttnCase cases[] = {
      {1, 4, 4, 1, 37, 64, 64, MaskKind::none, false, ElemType::f32},
      {1, 16, 8, 1, 3000, 128, 128, MaskKind::none, true, ElemType::f16},     // decode, split keys, sinks
      {1, 8, 2, 1, 1500, 64, 32, MaskKind::additive, false, ElemType::bf16},  // Dv != D
      {1, 4, 2, 70, 70, 32, 32, MaskKind::causal, false, ElemType::f32},      // prefill
      {1, 4, 1, 20, 50, 32, 48, MaskKind::causal, true, ElemType::bf16},      // cached prefix
      {2, 2, 2, 9, 40, 16, 16, MaskKind::boolean, false, ElemType::f32},
      {1, 6, 3, 33, 33, 80, 80, MaskKind::additive, true, ElemType::f16},
      {1, 4, 2, 13, 45, 20, 24, MaskKind::causal, false, ElemType::f16},       // widths off the 8s and 16s
      {1, 6, 2, 1, 77, 20, 40, MaskKind::additive, false, ElemType::bf16},     // decode, 3 and 2 rows a head,
      {1, 4, 2, 1, 77, 20, 40, MaskKind::none, true, ElemType::f16},           //   widths off the 8s and 32s
      // Decode with the keys split into pieces: the last piece short, several pieces a head.
      {1, 16, 8, 1, 540, 128, 128, MaskKind::none, false, ElemType::bf16},
      {1, 8, 8, 1, 600, 128, 128, MaskKind::additive, false, ElemType::f32},   // no grouping, a short last piece
      {1, 8, 1, 1, 300, 64, 64, MaskKind::additive, true, ElemType::f16},      // 8 rows a head, three pieces
      {1, 16, 2, 1, 1000, 72, 72, MaskKind::additive, true, ElemType::bf16},   // 8 rows, width off the 16s
      {2, 4, 2, 1, 260, 128, 96, MaskKind::none, true, ElemType::f16},         // batch, Dv != D
      {1, 4, 2, 3, 700, 64, 64, MaskKind::causal, false, ElemType::f16},       // a few queries, split
      {1, 16, 8, 15, 600, 128, 128, MaskKind::causal, false, ElemType::f16},   // a chat's later turn, split
      {1, 2, 1, 1, 40, 128, 128, MaskKind::none, false, ElemType::bf16},       // fewer keys than a block
      // 8-bit codes with a scale and bias per group, widened block by block: decode split into
      // pieces, prefill, a cached prefix, widths and groups off the 8s.
      {1, 16, 8, 1, 3000, 128, 128, MaskKind::none, true, ElemType::u8},
      {2, 4, 2, 1, 260, 128, 96, MaskKind::additive, false, ElemType::u8},
      {1, 4, 2, 70, 70, 32, 32, MaskKind::causal, false, ElemType::u8},
      {1, 4, 1, 20, 50, 32, 48, MaskKind::causal, true, ElemType::u8},
      {1, 4, 2, 13, 45, 20, 24, MaskKind::causal, false, ElemType::u8},
  };
  for (const AttnCase& c : cases) {
    std::vector<float> q = randn(c.B * c.H * c.L * c.D, 1), kf = randn(c.B * c.Hkv * c.S * c.D, 2),
                       vf = randn(c.B * c.Hkv * c.S * c.Dv, 3), sinks = randn(c.H, 4);
    // Keys and values stored in the case's type; the reference reads them back from there.
    std::vector<uint16_t> k16(kf.size()), v16(vf.size());
    // Rounding to 16 bits and widening back gives the reference the same rounded keys as the
    // kernel, so the tolerance below covers arithmetic and not storage. For f32 the k16 values are
    // filled but not passed on, and for u8 the codes written further down replace kf.
    for (size_t i = 0; i < kf.size(); ++i) {
      k16[i] = c.kv == ElemType::f16 ? qk::floatToHalf(kf[i]) : qk::floatToBf16(kf[i]);
      if (c.kv != ElemType::f32) kf[i] = c.kv == ElemType::f16 ? qk::halfToFloat(k16[i]) : qk::bf16ToFloat(k16[i]);
    }
    for (size_t i = 0; i < vf.size(); ++i) {
      v16[i] = c.kv == ElemType::f16 ? qk::floatToHalf(vf[i]) : qk::floatToBf16(vf[i]);
      if (c.kv != ElemType::f32) vf[i] = c.kv == ElemType::f16 ? qk::halfToFloat(v16[i]) : qk::bf16ToFloat(v16[i]);
    }
    // 8-bit: random codes, a float16 scale and bias per group of the widest size (up to 32) that
    // divides both widths; the reference reads scale · code + bias.
    const int64_t group = c.D % 32 == 0 && c.Dv % 32 == 0 ? 32 : c.D % 8 == 0 && c.Dv % 8 == 0 ? 8 : 4;
    std::vector<uint8_t> kc(kf.size()), vc(vf.size());
    std::vector<uint16_t> kg[2], vg[2];  // scales, biases
    // Overwrites f with the values that the codes stand for. Groups are counted straight through
    // the flat buffer, which works because the group size divides the row width, so no group spans
    // two rows. With D = 20 and Dv = 24 the group is 4, giving 5 and 6 groups a row.
    auto codes = [&](std::vector<float>& f, std::vector<uint8_t>& code, std::vector<uint16_t>* g, int seed) {
      std::mt19937 r{uint32_t(seed)};
      for (int i = 0; i < 2; ++i) g[i].resize(f.size() / size_t(group));
      for (size_t n = 0; n < g[0].size(); ++n) {
        // Scales run from 0.004 to 0.0139 and biases from −1 to 0.99, so decoded values stay
        // between −1 and about 4.5.
        g[0][n] = qk::floatToHalf(0.004f + float(r() % 100) * 1e-4f);
        g[1][n] = qk::floatToHalf(float(r() % 200) / 100.f - 1.f);
      }
      for (size_t i = 0; i < f.size(); ++i) {
        code[i] = uint8_t(r());
        const size_t n = i / size_t(group);
        // The scale and bias are read back from float16, so the reference uses the rounded numbers
        // the kernel is given.
        f[i] = qk::halfToFloat(g[0][n]) * float(code[i]) + qk::halfToFloat(g[1][n]);
      }
    };
    if (c.kv == ElemType::u8) {
      codes(kf, kc, kg, 21);
      codes(vf, vc, vg, 22);
    }
    // Mask [L, S] broadcast over batch and heads; a Boolean mask becomes 0 / −inf, and one row
    // is fully masked to check that it gives zeros rather than NaN.
    std::vector<float> mask(size_t(c.L * c.S), 0.f);
    std::mt19937 rng(9);
    for (auto& m : mask) {
      // Additive entries run from −2 to 1.96 in steps of 0.04.
      if (c.mask == MaskKind::additive) m = float(rng() % 100) / 25.f - 2.f;
      if (c.mask == MaskKind::boolean) m = rng() % 3 == 0 ? -std::numeric_limits<float>::infinity() : 0.f;
    }
    // Row 1 is overwritten after the random fill, so its result does not depend on the generator.
    if (c.mask == MaskKind::boolean)
      for (int64_t s = 0; s < c.S; ++s) mask[size_t(1 * c.S + s)] = -std::numeric_limits<float>::infinity();
    const float scale = 1.f / std::sqrt(float(c.D));
    // Float64 reference.
    std::vector<double> ref(size_t(c.B * c.H * c.L * c.Dv));
    // Query heads that share a key-value head are neighbours: with H = 16 and Hkv = 8, G is 2 and
    // heads 6 and 7 both read key-value head 3.
    const int64_t G = c.H / c.Hkv;
    for (int64_t b = 0; b < c.B; ++b)
      for (int64_t h = 0; h < c.H; ++h)
        for (int64_t l = 0; l < c.L; ++l) {
          std::vector<double> sc(size_t(c.S));
          // m becomes the row's largest score and is subtracted before each exp, which keeps the
          // exponents at or below 0 so nothing overflows. The sink's score takes part in that
          // maximum.
          double m = c.sinks ? sinks[h] : -INFINITY;
          for (int64_t s = 0; s < c.S; ++s) {
            double d = 0;
            for (int64_t j = 0; j < c.D; ++j)
              d += double(q[((b * c.H + h) * c.L + l) * c.D + j]) * kf[((b * c.Hkv + h / G) * c.S + s) * c.D + j];
            d *= scale;
            // The first S − L keys are a cached prefix open to all queries. With L = 20 and S =
            // 50, query 0 sees keys 0 to 30 and query 19 sees all 50. With L = 1 nothing is
            // masked.
            if (c.mask == MaskKind::causal && s > l + c.S - c.L) d = -INFINITY;
            if (c.mask == MaskKind::additive || c.mask == MaskKind::boolean) d += mask[l * c.S + s];
            sc[s] = d;
            m = std::max(m, d);
          }
          // A sink takes a share of the softmax weight but has no value row, so it enters the
          // denominator alone and shrinks the output.
          double den = c.sinks ? std::exp(sinks[h] - m) : 0.0;
          std::vector<double> o(size_t(c.Dv), 0.0);
          for (int64_t s = 0; s < c.S; ++s) {
            // In a fully masked row without a sink m is −inf too, and −inf minus −inf would be
            // NaN, so masked keys are skipped before the exp.
            if (sc[s] == -INFINITY) continue;
            double p = std::exp(sc[s] - m);
            den += p;
            for (int64_t j = 0; j < c.Dv; ++j) o[j] += p * vf[((b * c.Hkv + h / G) * c.S + s) * c.Dv + j];
          }
          // An ordinary row has den of at least 1, since its largest score contributes exp(0). It
          // stays 0 when all keys are masked and there is no sink, and the row is then defined as
          // zeros.
          for (int64_t j = 0; j < c.Dv; ++j)
            ref[((b * c.H + h) * c.L + l) * c.Dv + j] = den > 0 ? o[j] / den : 0.0;
        }
    for (Isa isa : isas()) {
      // The same bits at every thread count: how the work is split may not depend on it.
      std::vector<float> firstOut;
      // firstOut lives inside the instruction-set loop, so bits are compared between thread counts
      // of one set. Different sets may sum in another order and are held to the tolerance alone.
      for (int threads : {1, 3, 8, 15}) {
        setKernelIsa(isa);
        setThreadCount(threads);
        AttentionArgs a;
        a.B = c.B, a.H = c.H, a.Hkv = c.Hkv, a.L = c.L, a.S = c.S, a.D = c.D, a.Dv = c.Dv;
        a.q = q.data();
        // The pointer carries no type, so kType and vType below must agree with the buffer chosen
        // here. The last branch serves both 16-bit types.
        a.k = c.kv == ElemType::f32 ? static_cast<const void*>(kf.data()) : c.kv == ElemType::u8 ? static_cast<const void*>(kc.data()) : k16.data();
        a.v = c.kv == ElemType::f32 ? static_cast<const void*>(vf.data()) : c.kv == ElemType::u8 ? static_cast<const void*>(vc.data()) : v16.data();
        a.kType = a.vType = c.kv;
        if (c.kv == ElemType::u8) {
          // The last three numbers are steps counted in groups, not elements, for the next batch
          // entry, head and row. For Hkv = 8, S = 3000, D = 128 and groups of 32 they are 96000,
          // 12000 and 4.
          a.kGroups = {kg[0].data(), kg[1].data(), ElemType::f16, group, c.Hkv * c.S * c.D / group, c.S * c.D / group, c.D / group};
          a.vGroups = {vg[0].data(), vg[1].data(), ElemType::f16, group, c.Hkv * c.S * c.Dv / group, c.S * c.Dv / group,
                       c.Dv / group};
        }
        // These strides count elements and not bytes, so the same numbers fit f32, 16-bit and
        // 8-bit buffers.
        a.kStrideS = c.D, a.kStrideH = c.S * c.D, a.kStrideB = c.Hkv * c.S * c.D;
        a.vStrideS = c.Dv, a.vStrideH = c.S * c.Dv, a.vStrideB = c.Hkv * c.S * c.Dv;
        a.scale = scale;
        a.causal = c.mask == MaskKind::causal;
        if (c.mask == MaskKind::additive || c.mask == MaskKind::boolean) {
          // One [L, S] array serves all batch entries and heads, so just the query and key strides
          // are set here.
          a.mask = mask.data();
          a.maskStride[2] = c.S, a.maskStride[3] = 1;
        }
        a.sinks = c.sinks ? sinks.data() : nullptr;
        // The fill value makes an element the kernel failed to write show up, even in a masked row
        // where the expected result is 0.
        std::vector<float> out(ref.size(), -7.f);
        a.out = out.data();
        attention(a);
        // The allowance is absolute near zero and relative for larger values: 2e-5 at 0, and
        // 2.2e-4 at a reference of 2.
        for (size_t i = 0; i < out.size(); ++i)
          ASSERT_NEAR(out[i], ref[i], 2e-5 + 1e-4 * std::fabs(ref[i]))
              << isaName(isa) << ", " << threads << " threads, case L=" << c.L << " S=" << c.S << " at " << i;
        // The run with one thread is stored and compared with itself; the runs with 3, 8 and 15
        // threads are then held to it. Comparing bit patterns also tells −0 from +0, which a float
        // comparison would not.
        if (firstOut.empty()) firstOut = out;
        for (size_t i = 0; i < out.size(); ++i)
          ASSERT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(firstOut[i]))
              << isaName(isa) << ", " << threads << " threads against 1, case L=" << c.L << " S=" << c.S << " at " << i;
        // The 16-bit query check below runs once per instruction set, after the last thread count,
        // and just for f16 and bf16 keys.
        if (threads != 15 || c.kv == ElemType::f32 || c.kv == ElemType::u8) continue;
        // Queries of the keys' 16-bit type read in place: the bits of the same queries widened first.
        std::vector<uint16_t> q16(q.size());
        std::vector<float> qWide(q.size());
        for (size_t i = 0; i < q.size(); ++i) {
          q16[i] = c.kv == ElemType::f16 ? qk::floatToHalf(q[i]) : qk::floatToBf16(q[i]);
          qWide[i] = c.kv == ElemType::f16 ? qk::halfToFloat(q16[i]) : qk::bf16ToFloat(q16[i]);
        }
        std::vector<float> wideOut(ref.size()), sixteenOut(ref.size());
        // The arguments are reused with the queries swapped. Widening 16 bits to float32 is exact,
        // so both calls see the same query values and exact equality can be asked for.
        a.q = qWide.data(), a.out = wideOut.data();
        attention(a);
        // Clearing q leaves q16 as the sole source of the queries.
        a.q = nullptr, a.q16 = q16.data(), a.qType = c.kv, a.out = sixteenOut.data();
        attention(a);
        for (size_t i = 0; i < out.size(); ++i)
          ASSERT_EQ(std::bit_cast<uint32_t>(sixteenOut[i]), std::bit_cast<uint32_t>(wideOut[i]))
              << isaName(isa) << ", 16-bit queries, case L=" << c.L << " S=" << c.S << " at " << i;
      }
    }
  }
}

TEST(FastKernels, NormsRopeAndHadamardMatchTheirDefinitions) {
  IsaGuard guard;
  for (Isa isa : isas()) {
    setKernelIsa(isa);
    // 300 is a multiple of neither 8 nor 16 (it leaves 4 and 12), so each row ends in a partial
    // vector at those widths.
    const int64_t rows = 5, n = 300;
    std::vector<float> x = randn(rows * n, 1, 3.f), w = randn(n, 2), bias = randn(n, 3), y(x.size());
    // Without weights the kernels get null pointers, which must act as a weight of 1 and a bias of
    // 0.
    for (bool withW : {false, true}) {
      rmsNorm(x.data(), withW ? w.data() : nullptr, 1e-5f, rows, n, y.data());
      for (int64_t r = 0; r < rows; ++r) {
        double ss = 0;
        for (int64_t i = 0; i < n; ++i) ss += double(x[r * n + i]) * x[r * n + i];
        // Epsilon is added to the mean square inside the root, not to the root itself.
        double inv = 1 / std::sqrt(ss / n + 1e-5);
        for (int64_t i = 0; i < n; ++i)
          ASSERT_NEAR(y[r * n + i], x[r * n + i] * inv * (withW ? w[i] : 1.0), 1e-5) << isaName(isa);
      }
      layerNorm(x.data(), withW ? w.data() : nullptr, withW ? bias.data() : nullptr, 1e-5f, rows, n, y.data());
      for (int64_t r = 0; r < rows; ++r) {
        double mean = 0, var = 0;
        for (int64_t i = 0; i < n; ++i) mean += x[r * n + i];
        mean /= n;
        for (int64_t i = 0; i < n; ++i) var += (x[r * n + i] - mean) * (x[r * n + i] - mean);
        // The variance divides by n, not n − 1.
        double inv = 1 / std::sqrt(var / n + 1e-5);
        for (int64_t i = 0; i < n; ++i)
          ASSERT_NEAR(y[r * n + i], (x[r * n + i] - mean) * inv * (withW ? w[i] : 1.0) + (withW ? bias[i] : 0.0), 1e-5);
      }
    }
    // Rotary: partial dims, both layouts, per-batch offsets and custom frequencies.
    const int64_t B = 2, H = 3, L = 4, D = 16;
    std::vector<float> xr = randn(B * H * L * D, 5), yr(xr.size()), freqs = {1.f, 3.f, 7.f, 20.f, 100.f, 900.f};
    std::vector<int64_t> offsets = {5, 1000};
    for (bool traditional : {false, true})
      for (bool custom : {false, true}) {
        RopeArgs a;
        // Twelve of the 16 elements rotate, as 6 pairs, which is why freqs holds 6 entries. The
        // last 4 must pass through.
        a.batch = B, a.heads = H, a.L = L, a.D = D, a.dims = 12, a.traditional = traditional;
        a.base = 500.f, a.scale = 0.5f, a.offsets = offsets.data(), a.offsetCount = 2;
        a.freqs = custom ? freqs.data() : nullptr;
        rope(xr.data(), a, yr.data());
        for (int64_t b = 0; b < B; ++b)
          for (int64_t h = 0; h < H; ++h)
            for (int64_t l = 0; l < L; ++l) {
              const float* xi = &xr[((b * H + h) * L + l) * D];
              const float* yi = &yr[((b * H + h) * L + l) * D];
              for (int64_t i = 0; i < 6; ++i) {
                // Custom frequencies act as divisors of the position, so 20 turns pair 3 by a
                // twentieth of a radian per scaled position. Otherwise the factor falls with the
                // pair index as a power of the base.
                double inv = custom ? 1.0 / freqs[i] : std::pow(500.0, -2.0 * i / 12.0);
                // The scale multiplies the whole position, offset included: batch entry 1 at l = 2
                // gives (1000 + 2) · 0.5 = 501.
                double th = (offsets[b] + l) * 0.5 * inv;
                // The traditional layout pairs neighbours, the other pairs the two halves of the
                // rotated width. Pair 1 is elements 2 and 3 in the first, 1 and 7 in the second.
                int64_t i0 = traditional ? 2 * i : i, i1 = traditional ? 2 * i + 1 : i + 6;
                ASSERT_NEAR(yi[i0], xi[i0] * std::cos(th) - xi[i1] * std::sin(th), 1e-4);
                ASSERT_NEAR(yi[i1], xi[i0] * std::sin(th) + xi[i1] * std::cos(th), 1e-4);
              }
              // The tail is copied, not computed, so equality is exact.
              for (int64_t i = 12; i < D; ++i) ASSERT_EQ(yi[i], xi[i]);
            }
      }
    // One position rotated over and over as a decode step does, changing one thing at a time
    // (base, scale, rotated width, the frequencies' values in the same buffer): each call must
    // use its own angles, not those of the call before.
    struct Step {
      float base, scale;
      int64_t dims;
      bool custom;
      float firstFreq;
    };
    // The second step repeats the first, so reused angles must also be right. The sixth and
    // seventh differ just in the first frequency, and the last goes back from custom frequencies
    // to the base.
    const Step steps[] = {{500.f, 1.f, 12, false, 0.f}, {500.f, 1.f, 12, false, 0.f}, {800.f, 1.f, 12, false, 0.f},
                          {800.f, 2.f, 12, false, 0.f}, {800.f, 2.f, 8, false, 0.f},  {800.f, 2.f, 12, true, 1.f},
                          {800.f, 2.f, 12, true, 5.f},  {800.f, 2.f, 12, false, 0.f}};
    std::vector<float> one = randn(D, 7), out(D), stepFreqs = freqs;
    const int64_t at = 37;
    for (const Step& st : steps) {
      // The value changes while the buffer's address stays the same, so angles remembered by
      // pointer alone would be stale. Steps without custom frequencies store 0 here, but pass null
      // and never divide by it.
      stepFreqs[0] = st.firstFreq;
      RopeArgs a;
      a.D = D, a.dims = st.dims, a.base = st.base, a.scale = st.scale, a.offsets = &at;
      a.freqs = st.custom ? stepFreqs.data() : nullptr;
      rope(one.data(), a, out.data());
      // The halves layout depends on the rotated width: with dims = 8, element 1 pairs with 5,
      // with dims = 12 it pairs with 7.
      const int64_t half = st.dims / 2;
      for (int64_t i = 0; i < half; ++i) {
        double inv = st.custom ? 1.0 / stepFreqs[i] : std::pow(double(st.base), -2.0 * i / double(st.dims));
        double th = at * double(st.scale) * inv;
        ASSERT_NEAR(out[i], one[i] * std::cos(th) - one[i + half] * std::sin(th), 1e-4)
            << "base " << st.base << " scale " << st.scale << " dims " << st.dims << " freq " << st.firstFreq;
      }
    }
    // Hadamard: H[i][j] = (−1)^popcount(i & j), times the scale.
    const int64_t hn = 64;
    // The transform overwrites hy, so hx keeps the input for the reference. The scale 0.125 is
    // 1/√64, which makes the transform preserve a row's length.
    std::vector<float> hx = randn(2 * hn, 6), hy = hx;
    hadamard(hy.data(), 2, hn, 0.125f);
    for (int64_t r = 0; r < 2; ++r)
      for (int64_t i = 0; i < hn; ++i) {
        double s = 0;
        // The sign follows the parity of the shared bits: i = 3, j = 5 share one bit and give −1,
        // while i = 6, j = 7 share two and give +1.
        for (int64_t j = 0; j < hn; ++j) s += (__builtin_popcountll(i & j) % 2 ? -1.0 : 1.0) * hx[r * hn + j];
        ASSERT_NEAR(hy[r * hn + i], s * 0.125, 1e-4);
      }
  }
}

// A prompt's positions take their angles from a table shared between calls: each call must
// rotate exactly as position-by-position calls do, whatever changed since the table was made
// (offset, scale, base, width, the frequencies' values in the same buffer, a longer prompt).
TEST(FastKernels, PromptRotationIsTheRotationOfEachPosition) {
  const int64_t H = 2, D = 16;
  std::vector<float> freqs = {1.f, 3.f, 7.f, 20.f, 100.f, 900.f};
  struct Case {
    int64_t L, offset, dims;
    float base, scale;
    bool custom;
    float firstFreq;
  };
  // The first two cases are equal, so the second can reuse the first's angles. The last three keep
  // all settings but the length, going from 40 positions to 20 and then 60, so a table must serve
  // a shorter prompt and not be read past its end by a longer one.
  const Case cases[] = {{40, 3, 12, 500.f, 1.f, false, 0.f},  {40, 3, 12, 500.f, 1.f, false, 0.f},
                        {40, 4, 12, 500.f, 1.f, false, 0.f},  {40, 4, 12, 500.f, 2.f, false, 0.f},
                        {40, 4, 12, 800.f, 2.f, false, 0.f},  {40, 4, 8, 800.f, 2.f, false, 0.f},
                        {40, 4, 12, 800.f, 2.f, true, 1.f},   {40, 4, 12, 800.f, 2.f, true, 5.f},
                        {20, 4, 12, 800.f, 2.f, true, 5.f},   {60, 4, 12, 800.f, 2.f, true, 5.f}};
  for (const Case& c : cases) {
    // Written in place, so cases seven and eight pass the same pointer with different contents.
    freqs[0] = c.firstFreq;
    std::vector<float> x = randn(H * c.L * D, 9), y(x.size()), one(D);
    RopeArgs a;
    a.heads = H, a.L = c.L, a.D = D, a.dims = c.dims, a.base = c.base, a.scale = c.scale;
    a.offsets = &c.offset, a.freqs = c.custom ? freqs.data() : nullptr;
    rope(x.data(), a, y.data());
    for (int64_t h = 0; h < H; ++h)
      for (int64_t l = 0; l < c.L; ++l) {
        // The copy keeps the base, scale, width and frequencies and narrows the call to one head
        // and one position. With offset 4, row l = 5 is rotated alone at position 9. The position
        // depends on l and not on h, so both heads are held to the same angles.
        RopeArgs p = a;
        const int64_t at = c.offset + l;
        p.heads = 1, p.L = 1, p.offsets = &at;
        rope(&x[size_t((h * c.L + l) * D)], p, one.data());
        // Equality is exact: an angle taken from the table must have the same bits as one worked
        // out for a single position. The unrotated tail is compared too.
        for (int64_t i = 0; i < D; ++i)
          ASSERT_EQ(y[size_t((h * c.L + l) * D + i)], one[size_t(i)]) << "L " << c.L << " position " << l << " at " << i;
      }
  }
}

TEST(FastKernels, GatedDeltaFollowsTheRecurrenceAndSkipsMaskedTokens) {
  IsaGuard guard;
  // Two value heads share each key head, hence the h / 2 in the reference. That divisor is Hv / Hk
  // and must change with these numbers.
  const int64_t B = 2, T = 5, Hk = 2, Hv = 4, Dk = 32, Dv = 16;
  std::vector<float> q = randn(B * T * Hk * Dk, 1, 0.2f), k = randn(B * T * Hk * Dk, 2, 0.2f),
                     v = randn(B * T * Hv * Dv, 3), beta(B * T * Hv), g(B * T * Hv), gk(B * T * Hv * Dk),
                     s0 = randn(B * Hv * Dv * Dk, 4, 0.1f);
  std::mt19937 rng(5);
  for (auto& e : beta) e = float(rng() % 100) / 100.f;
  for (auto& e : g) e = 0.5f + float(rng() % 50) / 100.f;
  for (auto& e : gk) e = 0.5f + float(rng() % 50) / 100.f;
  // One flag per token, [B, T]: entry 0 skips token 2 in the middle, and entry 1 skips token 0,
  // where the state must still equal s0 afterwards.
  std::vector<uint8_t> mask = {1, 1, 0, 1, 1, 0, 1, 1, 1, 1};
  for (bool perKey : {false, true})
    for (bool masked : {false, true}) {
      // Float64 reference.
      std::vector<double> S(s0.begin(), s0.end()), yref(size_t(B * T * Hv * Dv));
      for (int64_t b = 0; b < B; ++b)
        for (int64_t h = 0; h < Hv; ++h) {
          // Each batch entry and value head owns a Dv × Dk matrix that carries over from token to
          // token, so tokens have to be taken in order.
          double* st = &S[(b * Hv + h) * Dv * Dk];
          for (int64_t t = 0; t < T; ++t) {
            double* y = &yref[((b * T + t) * Hv + h) * Dv];
            // The skip comes before the decay, so a masked token leaves the state untouched and
            // gives a zero output.
            if (masked && !mask[b * T + t]) {
              for (int64_t i = 0; i < Dv; ++i) y[i] = 0;
              continue;
            }
            const int64_t gi = (b * T + t) * Hv + h;
            const float* kt = &k[((b * T + t) * Hk + h / 2) * Dk];
            const float* qt = &q[((b * T + t) * Hk + h / 2) * Dk];
            for (int64_t i = 0; i < Dv; ++i) {
              double kv = 0;
              for (int64_t j = 0; j < Dk; ++j) {
                // The decay comes first and the prediction kv is taken from the decayed row. The
                // gate is one number per head, or one per key column when perKey is set.
                st[i * Dk + j] *= perKey ? gk[gi * Dk + j] : g[gi];
                kv += st[i * Dk + j] * kt[j];
              }
              // The correction is beta times what the decayed state misses of the value. It must
              // wait until the whole row has been summed.
              double delta = (v[gi * Dv + i] - kv) * beta[gi];
              double yy = 0;
              for (int64_t j = 0; j < Dk; ++j) {
                st[i * Dk + j] += delta * kt[j];
                // The output reads the state after its update, so a token's own key and value
                // already count in its result.
                yy += st[i * Dk + j] * qt[j];
              }
              y[i] = yy;
            }
          }
        }
      for (Isa isa : isas()) {
        setKernelIsa(isa);
        // The kernel updates the state in place, so each run starts from a fresh copy of s0.
        // Filling y with −1 shows whether masked tokens really get zeros written.
        std::vector<float> state = s0, y(yref.size(), -1.f);
        GatedDeltaArgs a;
        a.B = B, a.T = T, a.Hk = Hk, a.Hv = Hv, a.Dk = Dk, a.Dv = Dv;
        a.q = q.data(), a.k = k.data(), a.v = v.data(), a.beta = beta.data();
        // gPerKey tells the kernel how to read this pointer: [B, T, Hv, Dk] when set, [B, T, Hv]
        // otherwise.
        a.g = perKey ? gk.data() : g.data(), a.gPerKey = perKey;
        a.mask = masked ? mask.data() : nullptr;
        a.state = state.data(), a.y = y.data();
        gatedDelta(a);
        for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], yref[i], 1e-4) << isaName(isa) << " y " << i;
        // The final state is checked as well as the outputs, since an error in the last token's
        // update to a column its query barely weighs would hardly show in y.
        for (size_t i = 0; i < state.size(); ++i) ASSERT_NEAR(state[i], S[i], 1e-4) << isaName(isa) << " state " << i;
      }
    }
}

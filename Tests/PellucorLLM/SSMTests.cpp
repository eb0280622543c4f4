// The selective state-space scan: the chunked form and the "ssm_kernel" step against a plain
// position-by-position recurrence, over a table of shapes, chunk lengths and group counts, on
// every instruction set the machine has; padding masks and the time-step clip.
#include "PellucorCommon/Models/SSM.h"
#include "Tensor/CpuFeatures.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace pellucor {
namespace {

using tensor::Array;

struct ScanInputs {
  int64_t b, l, h, dh, g, ds;
  Array x, aLog, B, C, D, dt, dtBias;
  std::optional<Array> state;
};

ScanInputs makeInputs(int64_t b, int64_t l, int64_t h, int64_t dh, int64_t g, int64_t ds, bool withState,
                      unsigned seed) {
  tensor::random::seed(seed);
  auto normal = [](tensor::Shape shape, float scale) {
    return tensor::multiply(tensor::random::normal(shape), Array(scale));
  };
  ScanInputs in{b, l, h, dh, g, ds, normal({b, l, h, dh}, 1.0f), normal({h}, 0.5f), normal({b, l, g, ds}, 0.5f),
                normal({b, l, g, ds}, 0.5f), normal({h}, 1.0f), normal({b, l, h}, 1.0f), normal({h}, 0.5f),
                std::nullopt};
  if (withState) in.state = normal({b, h, dh, ds}, 1.0f);
  return in;
}

/// The recurrence one position at a time on host vectors: (y, state).
std::pair<std::vector<float>, std::vector<float>> reference(const ScanInputs& in, SSMTimeStepLimit limit) {
  const auto x = in.x.toVector<float>(), aLog = in.aLog.toVector<float>(), B = in.B.toVector<float>(),
             C = in.C.toVector<float>(), D = in.D.toVector<float>(), dt = in.dt.toVector<float>(),
             bias = in.dtBias.toVector<float>();
  std::vector<float> S = in.state ? in.state->toVector<float>()
                                  : std::vector<float>(size_t(in.b * in.h * in.dh * in.ds), 0.0f);
  std::vector<float> y(x.size());
  const int64_t r = in.h / in.g;
  for (int64_t bi = 0; bi < in.b; ++bi)
    for (int64_t t = 0; t < in.l; ++t)
      for (int64_t k = 0; k < in.h; ++k) {
        const int64_t grp = k / r;
        float step = std::log1p(std::exp(dt[size_t((bi * in.l + t) * in.h + k)] + bias[size_t(k)]));
        step = std::min(std::max(step, limit.low), limit.high);
        const float decay = std::exp(-std::exp(aLog[size_t(k)]) * step);
        for (int64_t d = 0; d < in.dh; ++d) {
          const float xv = x[size_t(((bi * in.l + t) * in.h + k) * in.dh + d)];
          double acc = 0;
          for (int64_t n = 0; n < in.ds; ++n) {
            float& s = S[size_t(((bi * in.h + k) * in.dh + d) * in.ds + n)];
            const size_t bc = size_t(((bi * in.l + t) * in.g + grp) * in.ds + n);
            s = decay * s + step * xv * B[bc];
            acc += double(s) * C[bc];
          }
          y[size_t(((bi * in.l + t) * in.h + k) * in.dh + d)] = float(acc) + D[size_t(k)] * xv;
        }
      }
  return {y, S};
}

float maxDiff(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  float m = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

class SSMIsaGuard {
public:
  SSMIsaGuard() : saved_(tensor::kernelIsa()) {}
  ~SSMIsaGuard() { tensor::setKernelIsa(saved_); }
private:
  tensor::Isa saved_;
};

std::vector<tensor::Isa> isas() {
  std::vector<tensor::Isa> list{tensor::Isa::portable};
  if (tensor::cpuFeatures().avx2) list.push_back(tensor::Isa::avx2);
  return list;
}

TEST(SSMScan, ChunkedScanMatchesTheRecurrence) {
  struct Case { int64_t b, l, h, dh, g, ds, step; bool state; };
  const Case cases[] = {
      {1, 7, 4, 8, 2, 16, 3, false},   // chunks 3, 3, 1
      {2, 12, 4, 4, 1, 32, 4, true},   // exactly three full chunks, one group
      {1, 1, 2, 4, 2, 8, 256, false},  // a first token: one chunk of one
      {2, 20, 6, 8, 3, 8, 256, true},  // one chunk longer than the others, three groups
      {1, 9, 4, 4, 4, 5, 2, true},     // one head per group, odd state size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "l=" << c.l << " g=" << c.g << " step=" << c.step << " state=" << c.state);
    auto in = makeInputs(c.b, c.l, c.h, c.dh, c.g, c.ds, c.state, unsigned(c.l * 7 + c.g));
    auto [y, s] = ssmAttn(in.x, in.aLog, in.B, in.C, in.D, in.dt, in.dtBias, in.state, {}, std::nullopt,
                          std::nullopt, c.step);
    auto [ry, rs] = reference(in, {});
    EXPECT_EQ(y.shape(), (tensor::Shape{c.b, c.l, c.h, c.dh}));
    EXPECT_EQ(s.shape(), (tensor::Shape{c.b, c.h, c.dh, c.ds}));
    EXPECT_LT(maxDiff(y.toVector<float>(), ry), 1e-3f);
    EXPECT_LT(maxDiff(s.toVector<float>(), rs), 1e-3f);
  }
}

TEST(SSMScan, KernelStepMatchesTheRecurrenceOnEveryInstructionSet) {
  SSMIsaGuard guard;
  for (tensor::Isa isa : isas()) {
    tensor::setKernelIsa(isa);
    for (int64_t ds : {32, 64, 13}) {
      for (int64_t g : {1, 2, 4}) {
        SCOPED_TRACE(::testing::Message() << tensor::isaName(isa) << " ds=" << ds << " g=" << g);
        auto in = makeInputs(2, 1, 4, 8, g, ds, true, unsigned(ds + g));
        auto [y, s] = ssmUpdate(in.x, in.aLog, in.B, in.C, in.D, in.dt, in.dtBias, in.state, {}, std::nullopt,
                                std::nullopt, 256);
        auto [ry, rs] = reference(in, {});
        EXPECT_LT(maxDiff(y.toVector<float>(), ry), 1e-4f);
        EXPECT_LT(maxDiff(s.toVector<float>(), rs), 1e-4f);
      }
    }
  }
}

TEST(SSMScan, StepsCarryTheStateOfAPrompt) {
  // A prompt scanned in chunks, then tokens one at a time through the kernel, equals one scan.
  auto in = makeInputs(1, 10, 4, 8, 2, 32, false, 5);
  auto [ry, rs] = reference(in, {});
  auto cut = [](const Array& a, int64_t s, int64_t e) { return tensor::slice(a, 1, s, e); };
  auto [y0, state] = ssmUpdate(cut(in.x, 0, 6), in.aLog, cut(in.B, 0, 6), cut(in.C, 0, 6), in.D, cut(in.dt, 0, 6),
                               in.dtBias, std::nullopt, {}, std::nullopt, std::nullopt, 4);
  std::vector<Array> ys{y0};
  for (int64_t t = 6; t < 10; ++t) {
    auto [y, next] = ssmUpdate(cut(in.x, t, t + 1), in.aLog, cut(in.B, t, t + 1), cut(in.C, t, t + 1), in.D,
                               cut(in.dt, t, t + 1), in.dtBias, state, {}, std::nullopt, std::nullopt, 4);
    ys.push_back(y);
    state = next;
  }
  EXPECT_LT(maxDiff(tensor::concatenate(ys, 1).toVector<float>(), ry), 1e-3f);
  EXPECT_LT(maxDiff(state.toVector<float>(), rs), 1e-3f);
}

TEST(SSMScan, PaddedPositionsAddNothing) {
  // Two padding positions in front: outputs of the real positions and the state equal a scan of
  // the real positions alone, whatever the padding holds.
  auto in = makeInputs(1, 7, 4, 4, 2, 8, false, 9);
  Array mask = tensor::notEqual(Array(std::vector<float>{0, 0, 1, 1, 1, 1, 1}, {1, 7}), Array(0.0f));
  auto [y, s] = ssmAttn(in.x, in.aLog, in.B, in.C, in.D, in.dt, in.dtBias, std::nullopt, {}, mask, std::nullopt, 4);
  ScanInputs tail = in;
  auto cut = [](const Array& a) { return tensor::slice(a, 1, 2, 7); };
  tail.l = 5;
  tail.x = cut(in.x), tail.B = cut(in.B), tail.C = cut(in.C), tail.dt = cut(in.dt);
  auto [ry, rs] = reference(tail, {});
  EXPECT_LT(maxDiff(tensor::slice(y, 1, 2, 7).toVector<float>(), ry), 1e-3f);
  EXPECT_LT(maxDiff(s.toVector<float>(), rs), 1e-3f);
}

TEST(SSMScan, TrailingPaddingLeavesTheCarriedStateAsAfterTheLastRealPosition) {
  // Row 0 has 3 real positions of 6, row 1 all 6; both carry a state in. The new state of each
  // row equals the recurrence over its real positions only, for chunks that end inside the
  // padding and chunks that lie wholly in it.
  auto in = makeInputs(2, 6, 4, 4, 2, 8, true, 17);
  Array mask = tensor::notEqual(Array(std::vector<float>{1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1}, {2, 6}), Array(0.0f));
  for (int64_t step : {2, 4, 6}) {
    SCOPED_TRACE(step);
    Array lengths(std::vector<int32_t>{3, 6}, {2});
    auto [y, s] = ssmAttn(in.x, in.aLog, in.B, in.C, in.D, in.dt, in.dtBias, in.state, {}, mask, lengths, step);
    auto [ry, rs] = reference(in, {});
    ScanInputs head = in;
    auto cut = [](const Array& a) { return tensor::slice(tensor::slice(a, 0, 0, 1), 1, 0, 3); };
    head.b = 1, head.l = 3;
    head.x = cut(in.x), head.B = cut(in.B), head.C = cut(in.C), head.dt = cut(in.dt);
    head.state = tensor::slice(*in.state, 0, 0, 1);
    auto [hy, hs] = reference(head, {});
    EXPECT_LT(maxDiff(tensor::slice(s, 0, 0, 1).toVector<float>(), hs), 1e-3f);
    EXPECT_LT(maxDiff(tensor::slice(s, 0, 1, 2).toVector<float>(),
                      std::vector<float>(rs.begin() + int64_t(rs.size() / 2), rs.end())),
              1e-3f);
    EXPECT_LT(maxDiff(tensor::slice(tensor::slice(y, 0, 0, 1), 1, 0, 3).toVector<float>(), hy), 1e-3f);
  }
}

TEST(SSMScan, TimeStepLimitClipsTheEffectiveStep) {
  Array dt(std::vector<float>{-30.0f, 0.0f, 5.0f}, {1, 1, 3});
  Array bias = tensor::zeros({3});
  auto open = computeDt(dt, bias, {}).toVector<float>();
  EXPECT_NEAR(open[1], std::log(2.0f), 1e-6f);
  EXPECT_NEAR(open[2], 5.0f + std::log1p(std::exp(-5.0f)), 1e-5f);
  auto clipped = computeDt(dt, bias, {0.1f, 1.0f}).toVector<float>();
  EXPECT_FLOAT_EQ(clipped[0], 0.1f);
  EXPECT_FLOAT_EQ(clipped[2], 1.0f);
  // The clip reaches the scan: a capped step matches the reference with the same cap.
  auto in = makeInputs(1, 5, 2, 4, 1, 8, true, 3);
  auto [y, s] = ssmAttn(in.x, in.aLog, in.B, in.C, in.D, in.dt, in.dtBias, in.state, {0.0f, 0.2f}, std::nullopt,
                        std::nullopt, 2);
  EXPECT_LT(maxDiff(s.toVector<float>(), reference(in, {0.0f, 0.2f}).second), 1e-3f);
}

TEST(SSMScan, SegmentSumsAreBelowTheDiagonal) {
  Array x(std::vector<float>{1, 2, 3}, {1, 1, 3});
  auto s = segsum(x, std::nullopt).toVector<float>();
  const std::vector<float> expected{0, 0, 0, 2, 0, 0, 5, 3, 0};
  EXPECT_EQ(s, expected);
  Array mask = tensor::notEqual(Array(std::vector<float>{1, 0, 1}, {1, 3}), Array(0.0f));
  auto m = segsum(x, mask).toVector<float>();
  EXPECT_TRUE(std::isinf(m[3]) && m[3] < 0);  // pair (1, 0) touches the padded position
  EXPECT_FLOAT_EQ(m[6], 3.0f);               // (2, 0): only position 2 counts
}

} // namespace
} // namespace pellucor

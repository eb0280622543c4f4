// Convolutions through the array API against float64 loops written from the definitions: the
// direct form (output gathers input) and, for transposed convolutions, the scatter form.
#include "Tensor/Conv.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

using namespace tensor;

namespace {

// One convolution to test. stride, pad and dil hold one entry for each spatial axis, and pad
// applies to both ends of its axis. The rank of in decides between the 1d, 2d and 3d calls, so the
// vectors must match it. The transposed test reuses the struct, with stride as the step between
// scattered inputs.
struct Conv {
  Shape in, w;                       // channels-last input, weight [O, k.., C/groups]
  std::vector<int64_t> stride, pad, dil;
  int64_t groups;
};

// Each call starts its own generator, so the values depend only on n and seed and not on which
// cases ran before.
std::vector<float> randomValues(int64_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1, 1);
  std::vector<float> v(static_cast<size_t>(n));
  for (float& x : v) x = dist(rng);
  return v;
}

// Row-major index of a (batch, spatial..., channel) position.
int64_t at(const Shape& s, int64_t n, const std::vector<int64_t>& pos, int64_t c) {
  // For shape {2, 10, 3}, batch 1, position 4 and channel 2 this gives (1 * 10 + 4) * 3 + 2 = 44.
  // Weights use the same function, with the output channel in place of the batch and the input
  // channel of the group last.
  int64_t i = n;
  for (size_t d = 0; d < pos.size(); ++d) i = i * s[d + 1] + pos[d];
  return i * s.back() + c;
}

// Calls fn(index vector) for every index of a box.
template <typename F>
void forBox(const std::vector<int64_t>& extent, F&& fn) {
  // The index counts like an odometer with the last axis fastest: extent {2, 3} visits 00, 01, 02,
  // 10, 11, 12. An empty extent calls fn once with an empty index.
  std::vector<int64_t> idx(extent.size(), 0);
  // The loop below calls fn before it tests any bound, so an empty box has to leave here.
  for (int64_t e : extent)
    if (e == 0) return;
  while (true) {
    fn(idx);
    size_t d = extent.size();
    // Each axis that reaches its extent goes back to 0 and carries into the one before it. In {2,
    // 3}, index 02 wraps its last axis, steps the first and breaks at 10. d gets to 0 only when
    // all axes have wrapped, which ends the walk.
    while (d > 0) {
      if (++idx[d - 1] < extent[d - 1]) break;
      idx[d - 1] = 0;
      --d;
    }
    if (d == 0) return;
  }
}

// out[n, o, c] = sum over taps and the group's channels of x[n, o*s + t*d - p, c'] w[c, t, c'].
std::vector<double> directReference(const Conv& c, const std::vector<float>& x, const std::vector<float>& w,
                                    const Shape& out) {
  // The rank without the batch and channel axes.
  const size_t nd = c.in.size() - 2;
  const int64_t C = c.in.back(), O = c.w[0], cg = C / c.groups, og = O / c.groups;
  std::vector<double> y(size_t(shapeSize(out)), 0.0);
  // The output drops its batch and channel axes. The weight drops its output channel in front and
  // its per-group input channel at the back, which leaves the taps.
  std::vector<int64_t> outExtent(out.begin() + 1, out.end() - 1), kernel(c.w.begin() + 1, c.w.end() - 1);
  for (int64_t n = 0; n < c.in[0]; ++n)
    forBox(outExtent, [&](const std::vector<int64_t>& o) {
      forBox(kernel, [&](const std::vector<int64_t>& t) {
        std::vector<int64_t> pos(nd);
        for (size_t d = 0; d < nd; ++d) {
          pos[d] = o[d] * c.stride[d] + t[d] * c.dil[d] - c.pad[d];
          // This leaves only the lambda for the current tap, so a tap over padding contributes
          // zero and the walk goes on with the next one.
          if (pos[d] < 0 || pos[d] >= c.in[d + 1]) return;
        }
        // oc / og is the group of the output channel, and its input channels start at that group
        // times cg. The weight index ic counts within the group.
        for (int64_t oc = 0; oc < O; ++oc)
          for (int64_t ic = 0; ic < cg; ++ic)
            y[size_t(at(out, n, o, oc))] +=
                double(x[size_t(at(c.in, n, pos, (oc / og) * cg + ic))]) * double(w[size_t(at(c.w, oc, t, ic))]);
      });
    });
  return y;
}

// Transposed: every input position scatters into out[i*s + t*d - p] (output padding extends
// the end of each axis).
std::vector<double> scatterReference(const Conv& c, const std::vector<float>& x, const std::vector<float>& w,
                                     const Shape& out) {
  const size_t nd = c.in.size() - 2;
  const int64_t C = c.in.back(), O = c.w[0], cg = C / c.groups, og = O / c.groups;
  std::vector<double> y(size_t(shapeSize(out)), 0.0);
  // Here the outer walk is over input positions. The output is only written to, and positions no
  // tap reaches keep their initial zero.
  std::vector<int64_t> inExtent(c.in.begin() + 1, c.in.end() - 1), kernel(c.w.begin() + 1, c.w.end() - 1);
  for (int64_t n = 0; n < c.in[0]; ++n)
    forBox(inExtent, [&](const std::vector<int64_t>& i) {
      forBox(kernel, [&](const std::vector<int64_t>& t) {
        std::vector<int64_t> pos(nd);
        for (size_t d = 0; d < nd; ++d) {
          // The formula is the one of the direct form with input and output exchanged. With stride
          // 2, no padding and 3 taps, input 0 at tap 2 and input 1 at tap 0 both land on output 2,
          // so contributions must be added up.
          pos[d] = i[d] * c.stride[d] + t[d] * c.dil[d] - c.pad[d];
          // Padding crops a transposed convolution: what would land before the start or past the
          // end of the output is dropped.
          if (pos[d] < 0 || pos[d] >= out[d + 1]) return;
        }
        // The weight keeps its [O, taps, C / groups] layout, as in the direct form; the channel
        // roles are not swapped.
        for (int64_t oc = 0; oc < O; ++oc)
          for (int64_t ic = 0; ic < cg; ++ic)
            y[size_t(at(out, n, pos, oc))] +=
                double(x[size_t(at(c.in, n, i, (oc / og) * cg + ic))]) * double(w[size_t(at(c.w, oc, t, ic))]);
      });
    });
  return y;
}

// Picks the call by input rank, which is the number of spatial axes plus 2. The default branch
// reads three entries of each vector, so it is meant for rank 5 only.
Array run(const Conv& c, const Array& x, const Array& w) {
  switch (c.in.size()) {
  case 3: return conv1d(x, w, c.stride[0], c.pad[0], c.dil[0], c.groups);
  case 4: return conv2d(x, w, {c.stride[0], c.stride[1]}, {c.pad[0], c.pad[1]}, {c.dil[0], c.dil[1]}, c.groups);
  default:
    return conv3d(x, w, {c.stride[0], c.stride[1], c.stride[2]}, {c.pad[0], c.pad[1], c.pad[2]},
                  {c.dil[0], c.dil[1], c.dil[2]}, c.groups);
  }
}

// ASSERT returns from this helper alone. After a mismatch the calling test goes on with its next
// check or case.
void expectNear(const Array& got, const std::vector<double>& want, double tolerance) {
  std::vector<double> values = got.toVector<double>();
  ASSERT_EQ(values.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(values[i], want[i], tolerance) << "at " << i;
}

} // namespace

TEST(Conv, MatchesTheDefinitionOnShapeTable) {
  // In the second row, 17 inputs with 2 of padding on each side make 21, and 3 taps at dilation 2
  // span 5, so stride 2 gives (21 - 5) / 2 + 1 = 9 outputs.
  const Conv cases[] = {
      {{2, 10, 3}, {4, 3, 3}, {1}, {0}, {1}, 1},
      {{1, 17, 4}, {6, 3, 4}, {2}, {2}, {2}, 1},
      {{2, 9, 8}, {8, 4, 1}, {1}, {3}, {1}, 8},   // depthwise, causal-style left context
      {{1, 11, 6}, {4, 3, 3}, {1}, {1}, {1}, 2},
      {{1, 12, 3}, {6, 3, 1}, {1}, {1}, {1}, 3},  // channel multiplier 2
      {{2, 7, 6, 3}, {5, 3, 3, 3}, {1, 1}, {1, 1}, {1, 1}, 1},
      {{1, 9, 8, 4}, {6, 3, 2, 2}, {2, 3}, {1, 0}, {1, 2}, 2},
      {{1, 14, 14, 3}, {8, 7, 7, 3}, {7, 7}, {0, 0}, {1, 1}, 1}, // patch embedding
      {{1, 10, 9, 5}, {5, 7, 7, 1}, {1, 1}, {3, 3}, {1, 1}, 5},  // depthwise 7x7
      {{1, 5, 4, 16}, {7, 1, 1, 16}, {1, 1}, {0, 0}, {1, 1}, 1}, // pointwise
      {{2, 4, 6, 6, 3}, {8, 2, 3, 3, 3}, {2, 3, 3}, {0, 0, 0}, {1, 1, 1}, 1},
      {{1, 3, 4, 5, 4}, {4, 2, 2, 3, 2}, {1, 2, 1}, {1, 0, 1}, {1, 1, 2}, 2},
  };
  unsigned seed = 1;
  for (const Conv& c : cases) {
    SCOPED_TRACE(shapeToString(c.in) + " * " + shapeToString(c.w));
    // The declarators are initialized left to right, so the first case draws its input from seed 1
    // and its weight from seed 2, and no two arrays share a seed.
    auto xv = randomValues(shapeSize(c.in), seed++), wv = randomValues(shapeSize(c.w), seed++);
    Array y = run(c, Array(xv, c.in), Array(wv, c.w));
    expectNear(y, directReference(c, xv, wv, y.shape()), 1e-4);
    EXPECT_EQ(y.dtype(), float32);
  }
}

TEST(Conv, TransposedMatchesTheScatterDefinition) {
  struct Case {
    Conv c;
    // Extra length at the end of each spatial axis, one entry per axis.
    std::vector<int64_t> outputPadding;
  } cases[] = {
      {{{1, 5, 3}, {2, 3, 3}, {2}, {0}, {1}, 1}, {0}},
      {{{2, 6, 4}, {6, 4, 2}, {3}, {1}, {1}, 2}, {2}},
      {{{1, 4, 2}, {3, 3, 2}, {1}, {2}, {2}, 1}, {1}},
      {{{1, 4, 3, 2}, {3, 3, 2, 2}, {2, 1}, {1, 0}, {1, 1}, 1}, {1, 0}},
      {{{1, 3, 5, 4}, {4, 2, 3, 1}, {2, 2}, {0, 1}, {1, 1}, 4}, {0, 1}},
      {{{1, 2, 3, 3, 2}, {2, 2, 2, 2, 2}, {2, 2, 1}, {0, 1, 0}, {1, 1, 1}, 1}, {1, 0, 0}},
  };
  unsigned seed = 100;
  for (const Case& t : cases) {
    const Conv& c = t.c;
    SCOPED_TRACE(shapeToString(c.in) + " * " + shapeToString(c.w));
    auto xv = randomValues(shapeSize(c.in), seed++), wv = randomValues(shapeSize(c.w), seed++);
    Array x(xv, c.in), w(wv, c.w);
    Array y;
    if (c.in.size() == 3)
      y = convTranspose1d(x, w, c.stride[0], c.pad[0], c.dil[0], t.outputPadding[0], c.groups);
    else if (c.in.size() == 4)
      y = convTranspose2d(x, w, {c.stride[0], c.stride[1]}, {c.pad[0], c.pad[1]}, {c.dil[0], c.dil[1]},
                          {t.outputPadding[0], t.outputPadding[1]}, c.groups);
    else
      y = convTranspose3d(x, w, {c.stride[0], c.stride[1], c.stride[2]}, {c.pad[0], c.pad[1], c.pad[2]},
                          {c.dil[0], c.dil[1], c.dil[2]}, {t.outputPadding[0], t.outputPadding[1], t.outputPadding[2]},
                          c.groups);
    // The shape is checked on its own because scatterReference takes it from y. In the second case
    // the length is (6 - 1) * 3 - 2 + 3 + 2 + 1 = 19. The last input reaches position 15 + 3 - 1 =
    // 17, so output padding uncovers one cropped value at 17 and a zero at 18.
    for (size_t d = 0; d + 2 < c.in.size(); ++d)
      EXPECT_EQ(y.shape(int(d) + 1), (c.in[d + 1] - 1) * c.stride[d] - 2 * c.pad[d] +
                                         c.dil[d] * (c.w[d + 1] - 1) + t.outputPadding[d] + 1);
    expectNear(y, scatterReference(c, xv, wv, y.shape()), 1e-4);
  }
}

TEST(Conv, HalfPrecisionAndStridedInputs) {
  const Conv c{{1, 6, 5, 4}, {3, 3, 3, 4}, {1, 1}, {1, 1}, {1, 1}, 1};
  auto xv = randomValues(shapeSize(c.in), 7), wv = randomValues(shapeSize(c.w), 8);
  // 3 taps with 1 of padding keep the 6 by 5 extent, and the weight gives 3 output channels.
  const std::vector<double> want = directReference(c, xv, wv, {1, 6, 5, 3});
  for (Dtype d : {bfloat16, float16}) {
    Array y = conv2d(Array(xv, c.in, d), Array(wv, c.w, d), 1, 1);
    EXPECT_EQ(y.dtype(), d);
    // The reference uses the float32 values, while x and w are rounded to d before the call. The
    // tolerance covers that rounding in all of the up to 36 products of a sum.
    expectNear(y, want, 0.1);
  }
  // The same input stored transposed (a strided view).
  Array stored = transpose(Array(xv, c.in), {0, 2, 1, 3});
  // Swapping axes 1 and 2 a second time restores the shape and the values of the input, so the
  // same want applies.
  Array view = transpose(stored, {0, 2, 1, 3});
  expectNear(conv2d(view, Array(wv, c.w), 1, 1), want, 1e-4);
  // A general convolution with input dilation and a flipped kernel agrees with the transpose.
  Array x(xv, c.in), w(wv, c.w);
  // With 3 taps, padding 1 and output padding 1, the transpose equals a direct convolution with
  // low padding 3 - 1 - 1 = 1 and high padding one more, 2. Its stride of 2 becomes the input
  // dilation. Both forms give 12 outputs for the axis of 6.
  EXPECT_TRUE(allClose(convGeneral(x, w, {1, 1}, {1, 1}, {2, 2}, {1, 1}, {2, 2}, 1, true),
                       convTranspose2d(x, w, 2, 1, 1, 1), 1e-5, 1e-5));
}

TEST(Conv, MisuseIsAnErrorNamingTheOperation) {
  // The base operands fit each other: 8 positions of 4 channels, and 6 outputs with 3 taps over 4
  // channels. Most cases replace one of them or one argument, so that a single rule is broken.
  const Array x = zeros({1, 8, 4}), w = zeros({6, 3, 4});
  struct Case {
    const char* name;
    // Wrapping the call in a function delays it until the try block below, under the trace of its
    // own case.
    std::function<Array()> call;
    const char* op;
  } cases[] = {
      {"input rank", [&] { return conv1d(zeros({8, 4}), w); }, "[conv1d]"},
      {"weight rank", [&] { return conv1d(x, zeros({6, 3, 3, 4})); }, "[conv1d]"},
      {"channels", [&] { return conv1d(x, zeros({6, 3, 3})); }, "[conv1d]"},
      {"groups divide input", [&] { return conv1d(x, zeros({6, 3, 1}), 1, 0, 1, 3); }, "[conv1d]"},
      {"groups divide output", [&] { return conv1d(x, zeros({5, 3, 2}), 1, 0, 1, 2); }, "[conv1d]"},
      {"kernel too large", [&] { return conv1d(x, zeros({6, 9, 4})); }, "[conv1d]"},
      {"zero stride", [&] { return conv1d(x, w, 0); }, "[conv1d]"},
      {"negative padding", [&] { return conv1d(x, w, 1, -1); }, "[conv1d]"},
      {"integer input", [&] { return conv2d(zeros({1, 4, 4, 1}, int32), zeros({1, 1, 1, 1}, int32)); }, "[conv2d]"},
      {"conv3d rank", [&] { return conv3d(zeros({1, 4, 4, 1}), zeros({1, 1, 1, 1})); }, "[conv3d]"},
      {"general axes", [&] { return convGeneral(x, w, {1, 1}, {}, {}); }, "[convGeneral]"},
      {"output padding", [&] { return convTranspose1d(x, zeros({2, 3, 4}), 2, 0, 1, 2); }, "[convTranspose1d]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // Reached only when the call returned without throwing.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      // Searching backwards from position 0 can match only at the very start, so this tests that
      // the message begins with the operation name.
      EXPECT_EQ(std::string(e.what()).rfind(c.op, 0), 0u) << e.what();
    }
  }
}

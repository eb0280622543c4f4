// The convolution kernels against a float64 loop written straight from the definition.
#include "Tensor/kernels/conv/ConvKernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using tensor::kernels::ConvGeometry;

namespace {

// Visits the output in row-major order with channels last, so at only has to count up. x is laid
// out as [batch, three spatial axes, C] and w as [O, three kernel axes, C / groups]. The sums are
// kept in double, which makes the rounding of this loop negligible next to the tolerances the
// tests use.
std::vector<double> referenceConv(const ConvGeometry& g, const std::vector<float>& x, const std::vector<float>& w) {
  // cg and og are the input and output channels per group. With 6 inputs, 4 outputs and 2 groups
  // they are 3 and 2: outputs 0 and 1 read inputs 0 to 2, and outputs 2 and 3 read inputs 3 to 5.
  const int64_t O = g.outChannels, C = g.inChannels, cg = C / g.groups, og = O / g.groups;
  std::vector<double> out(size_t(g.batch * g.outSize[0] * g.outSize[1] * g.outSize[2] * O), 0.0);
  size_t at = 0;
  for (int64_t n = 0; n < g.batch; ++n)
    for (int64_t o0 = 0; o0 < g.outSize[0]; ++o0)
      for (int64_t o1 = 0; o1 < g.outSize[1]; ++o1)
        for (int64_t o2 = 0; o2 < g.outSize[2]; ++o2)
          for (int64_t oc = 0; oc < O; ++oc, ++at) {
            double sum = 0;
            const int64_t grp = oc / og;
            for (int64_t k0 = 0; k0 < g.kernel[0]; ++k0)
              for (int64_t k1 = 0; k1 < g.kernel[1]; ++k1)
                for (int64_t k2 = 0; k2 < g.kernel[2]; ++k2) {
                  const int64_t ks[3] = {k0, k1, k2}, os[3] = {o0, o1, o2};
                  // An entry stays unset when its axis falls outside the input, so in may be read
                  // only after the inside check below.
                  int64_t in[3];
                  bool inside = true;
                  for (int d = 0; d < 3; ++d) {
                    // Flipping moves where a weight is applied, not where it is stored: with 4
                    // taps, weight 0 acts at tap 3, while wv is still read at k0, k1, k2.
                    const int64_t tap = g.flip ? g.kernel[d] - 1 - ks[d] : ks[d];
                    // This position counts the gaps that input dilation puts between elements,
                    // with 0 at the first real element after the low padding.
                    const int64_t pos = os[d] * g.stride[d] + tap * g.kernelDilation[d] - g.padLow[d];
                    // The negative test comes first, so the remainder and the quotient only see
                    // positions from 0 up. With input dilation 2 and 6 elements, position 3 is a
                    // gap, position 10 is element 5 and position 12 is past the end. Gaps and
                    // padding count as zero and add nothing.
                    if (pos < 0 || pos % g.inputDilation[d] != 0 || pos / g.inputDilation[d] >= g.inSize[d])
                      inside = false;
                    else
                      in[d] = pos / g.inputDilation[d];
                  }
                  if (!inside) continue;
                  for (int64_t c = 0; c < cg; ++c) {
                    const double xv = x[size_t((((n * g.inSize[0] + in[0]) * g.inSize[1] + in[1]) * g.inSize[2] + in[2]) * C +
                                               grp * cg + c)];
                    const double wv = w[size_t((((oc * g.kernel[0] + k0) * g.kernel[1] + k1) * g.kernel[2] + k2) * cg + c)];
                    sum += xv * wv;
                  }
                }
            out[at] = sum;
          }
  return out;
}

// One row of the shape table. Cases with fewer than three spatial axes put 1 in the leading ones.
// padHigh goes only into the output size, because ConvGeometry is given just the low padding.
struct Case {
  const char* name;
  int64_t batch, in[3], c, o, k[3], stride[3], padLow[3], padHigh[3], dil[3], inDil[3], groups;
  bool flip;
};

} // namespace

TEST(ConvKernels, MatchFloat64ReferenceOnShapeTable) {
  // The transposed rows are written as direct convolutions: stride 1, the upsampling factor as
  // input dilation, and flip set. In the last row the 5 taps exceed the 3 inputs, but padding
  // makes the axis 3 + 2 + 2 = 7 long, which leaves 3 outputs.
  const Case cases[] = {
      {"1d plain", 2, {1, 1, 9}, 3, 4, {1, 1, 3}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}, {1, 1, 1}, 1, false},
      {"1d stride pad dilation", 1, {1, 1, 17}, 5, 6, {1, 1, 3}, {1, 1, 2}, {0, 0, 2}, {0, 0, 1}, {1, 1, 2}, {1, 1, 1}, 1, false},
      {"1d depthwise", 2, {1, 1, 12}, 8, 8, {1, 1, 4}, {1, 1, 1}, {0, 0, 3}, {0, 0, 0}, {1, 1, 1}, {1, 1, 1}, 8, false},
      {"1d channel multiplier", 1, {1, 1, 10}, 3, 6, {1, 1, 3}, {1, 1, 1}, {0, 0, 1}, {0, 0, 1}, {1, 1, 1}, {1, 1, 1}, 3, false},
      {"1d groups 2", 1, {1, 1, 11}, 6, 4, {1, 1, 3}, {1, 1, 2}, {0, 0, 1}, {0, 0, 1}, {1, 1, 1}, {1, 1, 1}, 2, false},
      {"2d plain", 2, {1, 7, 6}, 3, 5, {1, 3, 3}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}, {1, 1, 1}, {1, 1, 1}, 1, false},
      {"2d pointwise", 1, {1, 5, 4}, 16, 7, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}, {1, 1, 1}, 1, false},
      {"2d patch embed", 1, {1, 8, 8}, 3, 10, {1, 4, 4}, {1, 4, 4}, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}, {1, 1, 1}, 1, false},
      {"2d strided asymmetric", 1, {1, 9, 7}, 4, 6, {1, 3, 2}, {1, 2, 3}, {0, 1, 0}, {0, 0, 2}, {1, 2, 1}, {1, 1, 1}, 2, false},
      {"2d depthwise 7x7", 1, {1, 10, 9}, 5, 5, {1, 7, 7}, {1, 1, 1}, {0, 3, 3}, {0, 3, 3}, {1, 1, 1}, {1, 1, 1}, 5, false},
      {"3d patch embed", 2, {4, 6, 6}, 3, 8, {2, 3, 3}, {2, 3, 3}, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}, {1, 1, 1}, 1, false},
      {"3d padded groups", 1, {3, 4, 5}, 4, 4, {2, 2, 3}, {1, 2, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}, {1, 1, 1}, 2, false},
      {"transposed 1d", 1, {1, 1, 6}, 3, 2, {1, 1, 4}, {1, 1, 1}, {0, 0, 2}, {0, 0, 3}, {1, 1, 1}, {1, 1, 2}, 1, true},
      {"transposed 2d depthwise", 1, {1, 4, 5}, 3, 3, {1, 3, 3}, {1, 1, 1}, {0, 2, 1}, {0, 2, 2}, {1, 1, 1}, {1, 2, 3}, 3, true},
      {"kernel larger than input", 1, {1, 1, 3}, 2, 2, {1, 1, 5}, {1, 1, 1}, {0, 0, 2}, {0, 0, 2}, {1, 1, 1}, {1, 1, 1}, 1, false},
  };
  // One generator with a fixed seed feeds all cases in turn, so runs repeat exactly, but inserting
  // or resizing a case changes the data of those after it.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConvGeometry g;
    g.batch = c.batch;
    g.inChannels = c.c;
    g.outChannels = c.o;
    g.groups = c.groups;
    g.flip = c.flip;
    for (int d = 0; d < 3; ++d) {
      g.inSize[d] = c.in[d];
      g.kernel[d] = c.k[d];
      g.stride[d] = c.stride[d];
      g.padLow[d] = c.padLow[d];
      g.kernelDilation[d] = c.dil[d];
      g.inputDilation[d] = c.inDil[d];
      g.outSize[d] = tensor::kernels::convOutputSize(c.in[d], c.k[d], c.stride[d], c.padLow[d], c.padHigh[d], c.dil[d],
                                                     c.inDil[d]);
      // The sizes are multiplied and cast to size_t for the buffers, so a size of zero or less has
      // to stop the test here.
      ASSERT_GT(g.outSize[d], 0);
    }
    std::vector<float> x(size_t(c.batch * c.in[0] * c.in[1] * c.in[2] * c.c));
    std::vector<float> w(size_t(c.o * c.k[0] * c.k[1] * c.k[2] * (c.c / c.groups)));
    for (float& v : x) v = dist(rng);
    for (float& v : w) v = dist(rng);
    std::vector<double> want = referenceConv(g, x, w);
    // NaN fails every ASSERT_NEAR, so an output element that convolve leaves unwritten, or adds to
    // instead of setting, is caught.
    std::vector<float> got(want.size(), std::nanf(""));
    tensor::kernels::convolve(g, x.data(), w.data(), got.data());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4) << "at " << i;
  }
}

TEST(ConvKernels, LargeGemmPathSplitsIntoBlocksCorrectly) {
  // Enough rows and columns that the patch matrix is gathered in several blocks.
  ConvGeometry g;
  // Only the fields that differ from the defaults of ConvGeometry are set. The buffers below
  // assume one group and an extent of 1 on axis 0 for both input and kernel.
  g.batch = 1;
  g.inSize[1] = 70;
  g.inSize[2] = 70;
  g.inChannels = 96;
  g.outChannels = 8;
  g.kernel[1] = g.kernel[2] = 3;
  g.padLow[1] = g.padLow[2] = 1;
  // 70 inputs with 1 of padding on each side and 3 taps give 70 + 2 - 3 + 1 = 70 outputs.
  g.outSize[1] = g.outSize[2] = 70;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1, 1);
  std::vector<float> x(size_t(70 * 70 * 96)), w(size_t(8 * 9 * 96));
  for (float& v : x) v = dist(rng);
  for (float& v : w) v = dist(rng);
  std::vector<double> want = referenceConv(g, x, w);
  std::vector<float> got(want.size());
  tensor::kernels::convolve(g, x.data(), w.data(), got.data());
  // Each output sums up to 9 * 96 = 864 products, far more than in the shape table, hence the
  // wider tolerance.
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-3) << "at " << i;
}

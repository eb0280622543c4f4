#include "Compute/Kernels/Vision/VisionAttention.h"

#include "Compute/Kernels/KernelSupport.h"
#include "Compute/Kernels/Vision/VisionGemmFamilies.h"
#include "Compute/Kernels/Vision/VisionKernelsIsa.h"
#include "Tensor/ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace skerrow::kern::vision {

namespace {

constexpr int64_t kQueryTile = 48;  // a whole number of row panels of either family
constexpr int64_t kKeyBlock = 128;  // a whole number of column panels of either family

template <typename Packed> struct AttentionScratch {
  std::vector<Packed> q, p;
  std::vector<float> scores, o, tmp, max, sum;
};
template <typename Packed> AttentionScratch<Packed>& attentionScratch() {
  thread_local AttentionScratch<Packed> s;
  return s;
}

// Per head, keys are packed as panels of nr keys over the head's dimensions (the score product's
// W) and values as panels of nr dimensions over the keys (the value product's W), both with zeros
// past S and dim. A task takes one head and a tile of 48 queries: for each block of 128 keys it
// forms the scores on the micro-kernel, updates each row's running maximum and sum, rescales the
// output rows, and adds probabilities · values on the micro-kernel again.
template <typename Family>
void runAttention(const Family& f, const uint16_t* q, const uint16_t* k, const uint16_t* v, uint16_t* out, int64_t S,
                  int64_t H, int64_t dim, float scale) {
  using Packed = typename Family::Packed;
  constexpr int64_t mr = Family::mr, nr = Family::nr, unit = Family::depthUnit;
  static_assert(kQueryTile % mr == 0 && kKeyBlock % nr == 0 && kKeyBlock % unit == 0);
  const ExpSumFn exps = expSum();
  const RowMaxFn maxOf = rowMax();
  const int64_t width = H * dim;
  const int64_t keyBlocks = (S + kKeyBlock - 1) / kKeyBlock, paddedKeys = keyBlocks * kKeyBlock;
  const int64_t keyPanels = paddedKeys / nr, dimSteps = (dim + unit - 1) / unit, keySteps = paddedKeys / unit;
  const int64_t dimPanels = (dim + nr - 1) / nr, paddedDim = dimPanels * nr;
  const int64_t keyHead = keyPanels * dimSteps * nr, valueHead = dimPanels * keySteps * nr;
  std::unique_ptr<Packed[]> packedK(new Packed[size_t(H * keyHead)]), packedV(new Packed[size_t(H * valueHead)]);
  tensor::parallelFor(H * keyPanels, 4, [&](int64_t b, int64_t e) {
    std::vector<float> tmp(static_cast<size_t>(dim));
    for (int64_t t = b; t < e; ++t) {
      const int64_t h = t / keyPanels, kp = t % keyPanels;
      for (int64_t j = 0; j < nr; ++j) {
        const int64_t key = kp * nr + j;
        f.packRow(key < S ? k + key * width + h * dim : nullptr, dim, dimSteps,
                  packedK.get() + h * keyHead + kp * dimSteps * nr, j, nr, tmp.data());
      }
    }
  });
  // Values: gathered per dimension (a row over the keys), then packed like rows of W.
  tensor::parallelFor(H * dimPanels, 1, [&](int64_t b, int64_t e) {
    std::vector<uint16_t> column(static_cast<size_t>(paddedKeys));
    std::vector<float> tmp(static_cast<size_t>(paddedKeys));
    for (int64_t t = b; t < e; ++t) {
      const int64_t h = t / dimPanels, dp = t % dimPanels;
      for (int64_t i = 0; i < nr; ++i) {
        const int64_t d = dp * nr + i;
        Packed* panel = packedV.get() + h * valueHead + dp * keySteps * nr;
        if (d >= dim) {
          f.packRow(nullptr, 0, keySteps, panel, i, nr, tmp.data());
          continue;
        }
        for (int64_t key = 0; key < S; ++key) column[size_t(key)] = v[key * width + h * dim + d];
        f.packRow(column.data(), S, keySteps, panel, i, nr, tmp.data());
      }
    }
  });

  const int64_t queryTiles = (S + kQueryTile - 1) / kQueryTile;
  tensor::parallelFor(H * queryTiles, 1, [&](int64_t tb, int64_t te) {
    auto& s = attentionScratch<Packed>();
    s.q.resize(size_t(kQueryTile * dimSteps));
    s.p.resize(size_t(kQueryTile * (kKeyBlock / unit)));
    s.scores.resize(size_t(kQueryTile * kKeyBlock));
    s.o.resize(size_t(kQueryTile * paddedDim));
    s.tmp.resize(size_t(std::max(dim, kKeyBlock)));
    s.max.resize(size_t(kQueryTile));
    s.sum.resize(size_t(kQueryTile));
    for (int64_t t = tb; t < te; ++t) {
      const int64_t h = t / queryTiles, q0 = (t % queryTiles) * kQueryTile;
      const int64_t rows = std::min(kQueryTile, S - q0), rowPanels = (rows + mr - 1) / mr;
      for (int64_t rp = 0; rp < rowPanels; ++rp)
        for (int64_t i = 0; i < mr; ++i) {
          const int64_t r = rp * mr + i;
          f.packRow(r < rows ? q + (q0 + r) * width + h * dim : nullptr, dim, dimSteps,
                    s.q.data() + rp * dimSteps * mr, i, mr, s.tmp.data());
        }
      std::fill(s.o.begin(), s.o.end(), 0.0f);
      std::fill(s.max.begin(), s.max.end(), -std::numeric_limits<float>::infinity());
      std::fill(s.sum.begin(), s.sum.end(), 0.0f);
      const Packed* kh = packedK.get() + h * keyHead;
      const Packed* vh = packedV.get() + h * valueHead;
      for (int64_t kb = 0; kb < keyBlocks; ++kb) {
        const int64_t keys = std::min(kKeyBlock, S - kb * kKeyBlock);
        const int64_t blockPanels = (keys + nr - 1) / nr;
        for (int64_t kp = 0; kp < blockPanels; ++kp)
          for (int64_t rp = 0; rp < rowPanels; ++rp)
            f.run(dimSteps, s.q.data() + rp * dimSteps * mr, kh + (kb * (kKeyBlock / nr) + kp) * dimSteps * nr,
                  s.scores.data() + rp * mr * kKeyBlock + kp * nr, kKeyBlock, false);
        // Online softmax: rescale what was summed so far to the new row maximum.
        const int64_t kc = blockPanels * nr, steps = kc / unit;
        for (int64_t r = 0; r < rowPanels * mr; ++r) {
          float* srow = s.scores.data() + r * kKeyBlock;
          float rescale = 0.0f;
          if (r < rows) {
            if (scale != 1.0f)
              for (int64_t j = 0; j < keys; ++j) srow[j] *= scale;
            const float mx = maxOf(srow, keys, s.max[size_t(r)]);
            rescale = std::exp(s.max[size_t(r)] - mx);
            s.sum[size_t(r)] = s.sum[size_t(r)] * rescale + exps(srow, keys, mx);
            s.max[size_t(r)] = mx;
          }
          float* orow = s.o.data() + r * paddedDim;
          for (int64_t d = 0; d < paddedDim; ++d) orow[d] *= rescale;
          // Probabilities into the value product's row panel (zero past the block's keys).
          f.packFloat(srow, r < rows ? keys : 0, steps, s.p.data() + (r / mr) * steps * mr, r % mr, mr, s.tmp.data());
        }
        for (int64_t dp = 0; dp < dimPanels; ++dp) {
          const Packed* vb = vh + dp * keySteps * nr + kb * (kKeyBlock / unit) * nr;
          for (int64_t rp = 0; rp < rowPanels; ++rp)
            f.run(steps, s.p.data() + rp * steps * mr, vb, s.o.data() + rp * mr * paddedDim + dp * nr, paddedDim, true);
        }
      }
      for (int64_t r = 0; r < rows; ++r) {
        const float inv = 1.0f / s.sum[size_t(r)];
        const float* orow = s.o.data() + r * paddedDim;
        uint16_t* dst = out + (q0 + r) * width + h * dim;
        for (int64_t d = 0; d < dim; ++d) dst[d] = tensor::floatToBfloat16(orow[d] * inv);
      }
    }
  });
}

} // namespace

float expSumPortable(float* row, int64_t n, float max) {
  float s = 0;
  for (int64_t j = 0; j < n; ++j) s += (row[j] = std::exp(row[j] - max));
  return s;
}

void attentionBF16(const uint16_t* q, const uint16_t* k, const uint16_t* v, uint16_t* out, int64_t S, int64_t H,
                   int64_t dim, float scale) {
  if (S <= 0 || H <= 0 || dim <= 0) return;
#if defined(__x86_64__)
  if (avx512Bf16Available()) {
    runAttention(PairFamily{gemmPairKernelAvx512Bf16, floatToBf16()}, q, k, v, out, S, H, dim, scale);
    return;
  }
#endif
  runAttention(FloatFamily{gemmMicroKernel(), bf16ToFloat()}, q, k, v, out, S, H, dim, scale);
}

} // namespace skerrow::kern::vision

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

// Exponentials and their sum with the library function, in eight lanes the compiler may keep in
// vector registers.
float expSumPrecise(float* row, int64_t n, float max) {
  float lanes[8] = {};
  int64_t j = 0;
  for (; j + 8 <= n; j += 8)
    for (int l = 0; l < 8; ++l) lanes[l] += (row[j + l] = std::exp(row[j + l] - max));
  float s = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  for (; j < n; ++j) s += (row[j] = std::exp(row[j] - max));
  return s;
}

// Values, packed as the value product's W: panel dp holds dimensions dp·nr … dp·nr+nr−1 over all
// keys. Each key's row (its `valueLanes` lanes, zeros beyond) is converted once and cut into the
// panels, keys taken in chunks per task.
template <typename Family>
void packValues(const Family& f, const AttentionArgs& a, int64_t keySteps, int64_t dimPanels,
                typename Family::Packed* packedV, int64_t valueHead) {
  using Packed = typename Family::Packed;
  constexpr int64_t nr = Family::nr, unit = Family::depthUnit;
  const int64_t lanes = a.valueLanes, width = dimPanels * nr;
  auto row = [&](int64_t h, int64_t key) { return a.v + h * a.input.headStride + key * a.input.rowStride; };
  constexpr int64_t stepChunk = 64;
  const int64_t chunks = (keySteps + stepChunk - 1) / stepChunk;
  tensor::parallelFor(a.H * chunks, 1, [&](int64_t b, int64_t e) {
    std::vector<uint16_t> bits(size_t(width * unit));
    std::vector<float> wide(static_cast<size_t>(width));
    for (int64_t t = b; t < e; ++t) {
      const int64_t h = t / chunks, p0 = (t % chunks) * stepChunk, p1 = std::min(keySteps, p0 + stepChunk);
      for (int64_t p = p0; p < p1; ++p) {
        if constexpr (unit == 1) {
          const bool real = p < a.S;
          if (real) f.convert(row(h, p), wide.data(), lanes);
          std::fill(wide.begin() + (real ? lanes : 0), wide.end(), 0.0f);
          for (int64_t dp = 0; dp < dimPanels; ++dp)
            std::copy_n(wide.data() + dp * nr, nr, packedV + h * valueHead + dp * keySteps * nr + p * nr);
        } else {
          // Two consecutive keys share a word, the lower key in the low half.
          std::fill(bits.begin(), bits.end(), uint16_t(0));
          for (int64_t u = 0; u < unit; ++u)
            if (p * unit + u < a.S) std::copy_n(row(h, p * unit + u), lanes, bits.data() + u * width);
          for (int64_t dp = 0; dp < dimPanels; ++dp) {
            Packed* dst = packedV + h * valueHead + dp * keySteps * nr + p * nr;
            for (int64_t l = 0; l < nr; ++l)
              dst[l] = uint32_t(bits[size_t(dp * nr + l)]) | (uint32_t(bits[size_t(width + dp * nr + l)]) << 16);
          }
        }
      }
    }
  });
}

// Per head, keys are packed as panels of nr keys over the head's dimensions (the score product's
// W) and values as panels of nr dimensions over the keys (the value product's W), both with zeros
// past S and the lanes taken. A task takes one head and a tile of 48 queries: for each block of
// 128 keys it forms the scores on the micro-kernel, updates each row's running maximum and sum,
// rescales the output rows, and adds probabilities · values on the micro-kernel again.
template <typename Family> void runAttention(const Family& f, const AttentionArgs& a) {
  using Packed = typename Family::Packed;
  constexpr int64_t mr = Family::mr, nr = Family::nr, unit = Family::depthUnit;
  static_assert(kQueryTile % mr == 0 && kKeyBlock % nr == 0 && kKeyBlock % unit == 0);
  const ExpSumFn fastExps = expSum();
  const RowMaxFn vectorMax = rowMax();
  const int64_t S = a.S, H = a.H, dim = a.dim;
  const float scale = a.scale;
  auto at = [](const uint16_t* base, const HeadLayout& l, int64_t h, int64_t r) {
    return base + h * l.headStride + r * l.rowStride;
  };
  const int64_t keyBlocks = (S + kKeyBlock - 1) / kKeyBlock, paddedKeys = keyBlocks * kKeyBlock;
  const int64_t keyPanels = paddedKeys / nr, dimSteps = (dim + unit - 1) / unit, keySteps = paddedKeys / unit;
  const int64_t dimPanels = (std::max(dim, a.valueLanes) + nr - 1) / nr, paddedDim = dimPanels * nr;
  const int64_t keyHead = keyPanels * dimSteps * nr, valueHead = dimPanels * keySteps * nr;
  std::unique_ptr<Packed[]> packedK(new Packed[size_t(H * keyHead)]), packedV(new Packed[size_t(H * valueHead)]);
  tensor::parallelFor(H * keyPanels, 4, [&](int64_t b, int64_t e) {
    std::vector<float> tmp(static_cast<size_t>(dim));
    for (int64_t t = b; t < e; ++t) {
      const int64_t h = t / keyPanels, kp = t % keyPanels;
      for (int64_t j = 0; j < nr; ++j) {
        const int64_t key = kp * nr + j;
        f.packRow(key < S ? at(a.k, a.input, h, key) : nullptr, dim, dimSteps,
                  packedK.get() + h * keyHead + kp * dimSteps * nr, j, nr, tmp.data());
      }
    }
  });
  packValues(f, a, keySteps, dimPanels, packedV.get(), valueHead);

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
          f.packRow(r < rows ? at(a.q, a.input, h, q0 + r) : nullptr, dim, dimSteps, s.q.data() + rp * dimSteps * mr, i,
                    mr, s.tmp.data());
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
            float mx = 0, blockSum = 0;
            switch (a.softmax) {
            case AttentionSoftmax::serial:
              mx = rowMaxPortable(srow, keys, s.max[size_t(r)]);
              blockSum = expSumPortable(srow, keys, mx);
              break;
            case AttentionSoftmax::parallel:
              mx = vectorMax(srow, keys, s.max[size_t(r)]);
              blockSum = expSumPrecise(srow, keys, mx);
              break;
            case AttentionSoftmax::parallelExp:
              mx = vectorMax(srow, keys, s.max[size_t(r)]);
              blockSum = fastExps(srow, keys, mx);
              break;
            }
            rescale = std::exp(s.max[size_t(r)] - mx);
            s.sum[size_t(r)] = s.sum[size_t(r)] * rescale + blockSum;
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
        uint16_t* dst = a.out + h * a.output.headStride + (q0 + r) * a.output.rowStride;
        for (int64_t d = 0; d < dim; ++d) dst[d] = tensor::floatToBfloat16(orow[d] * inv);
        std::fill_n(dst + dim, a.outputPadLanes, uint16_t(0));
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

void attentionBF16(const AttentionArgs& args) {
  if (args.S <= 0 || args.H <= 0 || args.dim <= 0) return;
  AttentionArgs a = args;
  a.valueLanes = std::max(a.valueLanes, a.dim);
#if defined(__x86_64__)
  if (avx512Bf16Available()) {
    runAttention(PairFamily{gemmPairKernelAvx512Bf16, floatToBf16()}, a);
    return;
  }
#endif
  runAttention(FloatFamily{gemmMicroKernel(), bf16ToFloat()}, a);
}

} // namespace skerrow::kern::vision

#include "Compute/Kernels/Vision/VisionAttention.h"

#include "Compute/Kernels/KernelSupport.h"
#include "Compute/Kernels/Vision/VisionKernelsIsa.h"
#include "Tensor/ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace skerrow::kern::vision {

namespace {

constexpr int64_t MR = kGemmMR, NR = kGemmNR;
constexpr int64_t kQueryTile = 48;  // 8 panels of 6 queries
constexpr int64_t kKeyBlock = 128;  // 8 panels of 16 keys

struct AttentionScratch {
  std::vector<float> q, scores, p, o, row, max, sum, scale;
};
AttentionScratch& attentionScratch() {
  thread_local AttentionScratch s;
  return s;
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
  const GemmMicroKernel kernel = gemmMicroKernel();
  const Bf16ToFloatFn convert = bf16ToFloat();
  const ExpSumFn exps = expSum();
  const int64_t width = H * dim;
  const int64_t keyBlocks = (S + kKeyBlock - 1) / kKeyBlock, paddedKeys = keyBlocks * kKeyBlock;
  const int64_t keyPanels = paddedKeys / NR;
  const int64_t dimPanels = (dim + NR - 1) / NR, paddedDim = dimPanels * NR;

  // Per head: keys as panels of 16 keys (dim × 16 floats, the scale folded in), values as panels
  // of 16 dimensions (paddedKeys × 16 floats); zeros beyond S and dim.
  const int64_t keyHead = keyPanels * dim * NR, valueHead = dimPanels * paddedKeys * NR;
  std::unique_ptr<float[]> packedK(new float[size_t(H * keyHead)]), packedV(new float[size_t(H * valueHead)]);
  tensor::parallelFor(H * keyPanels, 4, [&](int64_t b, int64_t e) {
    std::vector<float> row(static_cast<size_t>(dim));
    for (int64_t t = b; t < e; ++t) {
      const int64_t h = t / keyPanels, kp = t % keyPanels;
      float* kd = packedK.get() + h * keyHead + kp * dim * NR;
      for (int64_t j = 0; j < NR; ++j) {
        const int64_t key = kp * NR + j;
        if (key < S) {
          convert(k + key * width + h * dim, row.data(), dim);
          for (int64_t d = 0; d < dim; ++d) kd[d * NR + j] = row[size_t(d)] * scale;
          convert(v + key * width + h * dim, row.data(), dim);
        } else {
          for (int64_t d = 0; d < dim; ++d) kd[d * NR + j] = 0.0f;
          std::fill(row.begin(), row.end(), 0.0f);
        }
        float* vd = packedV.get() + h * valueHead + key * NR;
        for (int64_t dp = 0; dp < dimPanels; ++dp)
          for (int64_t i = 0; i < NR; ++i) {
            const int64_t d = dp * NR + i;
            vd[dp * paddedKeys * NR + i] = d < dim ? row[size_t(d)] : 0.0f;
          }
      }
    }
  });

  const int64_t queryTiles = (S + kQueryTile - 1) / kQueryTile;
  tensor::parallelFor(H * queryTiles, 1, [&](int64_t tb, int64_t te) {
    AttentionScratch& s = attentionScratch();
    s.q.resize(size_t(kQueryTile * dim));
    s.scores.resize(size_t(kQueryTile * kKeyBlock));
    s.p.resize(size_t(kQueryTile * kKeyBlock));
    s.o.resize(size_t(kQueryTile * paddedDim));
    s.row.resize(size_t(dim));
    s.max.resize(size_t(kQueryTile));
    s.sum.resize(size_t(kQueryTile));
    for (int64_t t = tb; t < te; ++t) {
      const int64_t h = t / queryTiles, q0 = (t % queryTiles) * kQueryTile;
      const int64_t rows = std::min(kQueryTile, S - q0), rowPanels = (rows + MR - 1) / MR;
      // The tile's queries as panels of 6 rows (dim × 6 floats).
      for (int64_t rp = 0; rp < rowPanels; ++rp)
        for (int64_t i = 0; i < MR; ++i) {
          const int64_t r = rp * MR + i;
          float* dst = s.q.data() + rp * dim * MR;
          if (r < rows) {
            convert(q + (q0 + r) * width + h * dim, s.row.data(), dim);
            for (int64_t d = 0; d < dim; ++d) dst[d * MR + i] = s.row[size_t(d)];
          } else {
            for (int64_t d = 0; d < dim; ++d) dst[d * MR + i] = 0.0f;
          }
        }
      std::fill(s.o.begin(), s.o.end(), 0.0f);
      std::fill(s.max.begin(), s.max.end(), -std::numeric_limits<float>::infinity());
      std::fill(s.sum.begin(), s.sum.end(), 0.0f);
      const float* kh = packedK.get() + h * keyHead;
      const float* vh = packedV.get() + h * valueHead;
      for (int64_t kb = 0; kb < keyBlocks; ++kb) {
        const int64_t keys = std::min(kKeyBlock, S - kb * kKeyBlock);
        const int64_t blockPanels = (keys + NR - 1) / NR;
        for (int64_t kp = 0; kp < blockPanels; ++kp)
          for (int64_t rp = 0; rp < rowPanels; ++rp)
            kernel(dim, s.q.data() + rp * dim * MR, kh + (kb * (kKeyBlock / NR) + kp) * dim * NR,
                   s.scores.data() + rp * MR * kKeyBlock + kp * NR, kKeyBlock, false);
        // Online softmax: rescale what was summed so far to the new row maximum.
        for (int64_t r = 0; r < rowPanels * MR; ++r) {
          float* srow = s.scores.data() + r * kKeyBlock;
          float rescale = 0.0f;
          if (r < rows) {
            float mx = s.max[size_t(r)];
            for (int64_t j = 0; j < keys; ++j) mx = std::max(mx, srow[j]);
            rescale = std::exp(s.max[size_t(r)] - mx);
            s.sum[size_t(r)] = s.sum[size_t(r)] * rescale + exps(srow, keys, mx);
            s.max[size_t(r)] = mx;
          }
          for (int64_t j = r < rows ? keys : 0; j < blockPanels * NR; ++j) srow[j] = 0.0f;
          float* orow = s.o.data() + r * paddedDim;
          for (int64_t d = 0; d < paddedDim; ++d) orow[d] *= rescale;
        }
        // Probabilities as panels of 6 rows (keys × 6 floats), then o += p · v.
        const int64_t kc = blockPanels * NR;
        for (int64_t rp = 0; rp < rowPanels; ++rp) {
          float* dst = s.p.data() + rp * kc * MR;
          for (int64_t i = 0; i < MR; ++i) {
            const float* srow = s.scores.data() + (rp * MR + i) * kKeyBlock;
            for (int64_t j = 0; j < kc; ++j) dst[j * MR + i] = srow[j];
          }
        }
        for (int64_t dp = 0; dp < dimPanels; ++dp) {
          const float* vb = vh + dp * paddedKeys * NR + kb * kKeyBlock * NR;
          for (int64_t rp = 0; rp < rowPanels; ++rp)
            kernel(kc, s.p.data() + rp * kc * MR, vb, s.o.data() + rp * MR * paddedDim + dp * NR, paddedDim, true);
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

} // namespace skerrow::kern::vision

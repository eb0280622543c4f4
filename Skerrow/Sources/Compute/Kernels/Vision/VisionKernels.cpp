// Bodies of the vision encoder's kernels (module "vision"): patch normalisation, position
// embedding, RMS norms, the post-norm residual add, per-head Q/K/V normalisation with
// two-dimensional rotary embedding, GeGLU, 3 × 3 pooling with standardisation, bfloat16 to half,
// and the products and attention over one image. Activations are bfloat16 rows; arithmetic in
// 32-bit floats, results rounded to the output type. Widths are bound as values so the same
// kernels serve every configuration of the tower.
//
// Two families of products and attention: the blocked, packed kernels of VisionGemm and
// VisionAttention ("skw_vision_register_gemm", which can store its result in the padded head
// layout, and its GeGLU form in module "vision_register_gemm"; "mpp_vision_attention_bf16" and
// its "_pv80" form over padded heads in module "tensorops"), and the baseline kernels that hand
// whole matrices to OpenBLAS ("vision_linear_bf16", also registered as "mpp_vision_linear_bf16",
// and "vision_attention"), kept as the reference the switches can select. The native attention
// variants have kernels of their own over the row layout ("vision_attention_online_72" with
// tiles of 8 queries, "_q16" with 16, and "vision_attention_online_80" over heads widened to 80).
// The padded head layout (VisionHeadLayout.h) is reached either straight from the projections or
// through "vision_pad_heads_72_to_80" and back with "vision_unpad_heads_80_to_72"; its Q/K/V step
// is "vision_qkv_norm_rope_padded".
#include "Compute/KernelRegistry.h"
#include "Compute/Kernels/KernelSupport.h"
#include "Compute/Kernels/Vision/VisionAttention.h"
#include "Compute/Kernels/Vision/VisionGemm.h"
#include "Compute/Kernels/Vision/VisionHeadLayout.h"
#include "Compute/Kernels/Vision/VisionKernelsIsa.h"
#include "Tensor/ThreadPool.h"

#include <cblas.h>

#include <atomic>
#include <cmath>
#include <vector>

namespace skerrow::kern {

namespace {

constexpr float kVisionEps = 1e-6f;

inline uint16_t f2bf(float f) { return tensor::floatToBfloat16(f); }

// Large products go to OpenBLAS, with as many threads as the pool; the kernels call it from the
// queue's worker, outside the pool's parallel regions.
void configureBlas() {
  static std::atomic<int> configured{0};
  const int want = tensor::threadCount();
  if (configured.exchange(want, std::memory_order_relaxed) != want) openblas_set_num_threads(want);
}

std::vector<float> toFloats(const uint16_t* p, uint64_t n) {
  std::vector<float> out(n);
  tensor::parallelFor(int64_t(n), 65536, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) out[size_t(i)] = bf2f(p[i]);
  });
  return out;
}

// Sum of squares in eight float lanes (the compiler vectorises it), added up in double.
float rmsInverse(const uint16_t* x, uint64_t n) {
  float lanes[8] = {};
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int l = 0; l < 8; ++l) {
      const float v = bf2f(x[i + uint64_t(l)]);
      lanes[l] += v * v;
    }
  double sum = 0;
  for (float l : lanes) sum += l;
  for (; i < n; ++i) sum += double(bf2f(x[i])) * bf2f(x[i]);
  return 1.0f / std::sqrt(float(sum / double(n)) + kVisionEps);
}

void normalizePatches(const Dispatch& d) {
  const uint64_t rows = d.value<uint32_t>(2), padded = d.value<uint32_t>(3), width = d.value<uint32_t>(4);
  if (padded < rows) d.fail("vision normalize: padded rows below rows");
  const auto* in = d.buffer<uint16_t>(0, rows * width);
  auto* out = d.buffer<uint16_t>(1, padded * width);
  tensor::parallelFor(int64_t(padded), 64, [&](int64_t b, int64_t e) {
    for (uint64_t i = uint64_t(b) * width; i < uint64_t(e) * width; ++i)
      out[i] = i < rows * width ? f2bf(2.0f * bf2f(in[i]) - 1.0f) : uint16_t(0);
  });
}

void addPosition(const Dispatch& d) {
  const uint64_t rows = d.value<uint32_t>(3), width = d.value<uint32_t>(4), tableRows = d.value<uint32_t>(5);
  auto* hidden = d.buffer<uint16_t>(0, rows * width);
  const auto* table = d.buffer<uint16_t>(1, 2 * tableRows * width);
  const auto* pos = d.buffer<int32_t>(2, rows * 2);
  for (uint64_t r = 0; r < rows; ++r) {
    const int64_t x = pos[2 * r], y = pos[2 * r + 1];
    if (x < 0 || y < 0 || uint64_t(x) >= tableRows || uint64_t(y) >= tableRows) d.fail("vision position outside the table");
  }
  tensor::parallelFor(int64_t(rows), 16, [&](int64_t b, int64_t e) {
    for (uint64_t r = uint64_t(b); r < uint64_t(e); ++r) {
      const uint16_t* tx = table + uint64_t(pos[2 * r]) * width;
      const uint16_t* ty = table + (tableRows + uint64_t(pos[2 * r + 1])) * width;
      uint16_t* h = hidden + r * width;
      for (uint64_t c = 0; c < width; ++c) h[c] = f2bf(bf2f(h[c]) + bf2f(tx[c]) + bf2f(ty[c]));
    }
  });
}

void rmsnormRows(const Dispatch& d) {
  const uint64_t rows = d.value<uint32_t>(3), width = d.value<uint32_t>(4);
  const auto* in = d.buffer<uint16_t>(0, rows * width);
  const auto* w = d.buffer<uint16_t>(1, width);
  auto* out = d.buffer<uint16_t>(2, rows * width);
  tensor::parallelFor(int64_t(rows), 16, [&](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; ++r) {
      const uint16_t* x = in + uint64_t(r) * width;
      const float inv = rmsInverse(x, width);
      for (uint64_t c = 0; c < width; ++c) out[uint64_t(r) * width + c] = f2bf(bf2f(x[c]) * inv * bf2f(w[c]));
    }
  });
}

void postnormResidual(const Dispatch& d) {
  const uint64_t rows = d.value<uint32_t>(4), width = d.value<uint32_t>(5);
  const auto* residual = d.buffer<uint16_t>(0, rows * width);
  const auto* branch = d.buffer<uint16_t>(1, rows * width);
  const auto* w = d.buffer<uint16_t>(2, width);
  auto* out = d.buffer<uint16_t>(3, rows * width);
  tensor::parallelFor(int64_t(rows), 16, [&](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; ++r) {
      const uint16_t* x = branch + uint64_t(r) * width;
      const float inv = rmsInverse(x, width);
      for (uint64_t c = 0; c < width; ++c)
        out[uint64_t(r) * width + c] =
            f2bf(bf2f(residual[uint64_t(r) * width + c]) + bf2f(x[c]) * inv * bf2f(w[c]));
    }
  });
}

// a · b · c, failing the dispatch when it overflows.
uint64_t elements(const Dispatch& d, uint64_t a, uint64_t b, uint64_t c) {
  uint64_t ab = 0, abc = 0;
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) d.fail("buffer size overflows");
  return abc;
}

// Q/K/V normalisation with rotary embedding, in place, over the row layout or (Padded) the padded
// head layout with the row capacity at binding 8; the head width at binding 9 (72 when absent).
template <bool Padded> void qkvNormRope(const Dispatch& d) {
  const uint64_t rows = d.value<uint32_t>(6), heads = d.value<uint32_t>(7),
                 dim = d.valueOr<uint32_t>(9, vision::kDefaultHeadDimension);
  const float theta = d.value<float>(10);
  if (dim == 0 || dim % 4 != 0) d.fail("vision Q/K/V: head dimension must be a multiple of 4");
  const uint64_t stride = Padded ? d.value<uint32_t>(8) : 0, width = Padded ? uint64_t(vision::paddedHeadWidth(int64_t(dim))) : dim;
  if (Padded && stride < rows) d.fail("vision Q/K/V: padded row stride below the rows");
  const uint64_t n = elements(d, heads, Padded ? stride : rows, width);
  auto* q = d.buffer<uint16_t>(0, n);
  auto* k = d.buffer<uint16_t>(1, n);
  auto* v = d.buffer<uint16_t>(2, n);
  const auto* qw = d.buffer<uint16_t>(3, dim);
  const auto* kw = d.buffer<uint16_t>(4, dim);
  const auto* pos = d.buffer<int32_t>(5, rows * 2);
  auto headAt = [&](uint64_t r, uint64_t h) { return Padded ? (h * stride + r) * width : (r * heads + h) * dim; };
  const uint64_t half = dim / 2, pairs = half / 2;
  // Work goes by whole rows, so the rotation's cosines and sines are computed once per row and
  // shared by its heads' queries and keys.
  tensor::parallelFor(int64_t(rows), 4, [&](int64_t b, int64_t e) {
    std::vector<float> x(dim), cs(2 * 2 * pairs);
    for (int64_t r = b; r < e; ++r) {
      for (uint64_t part = 0; part < 2; ++part) {
        const float p = float(pos[2 * r + part]);
        for (uint64_t j = 0; j < pairs; ++j) {
          const float angle = p * std::pow(theta, -2.0f * float(j) / float(half));
          cs[(part * pairs + j) * 2] = std::cos(angle);
          cs[(part * pairs + j) * 2 + 1] = std::sin(angle);
        }
      }
      auto normRope = [&](uint16_t* head, const uint16_t* w, bool rotate) {
        const float inv = rmsInverse(head, dim);
        for (uint64_t i = 0; i < dim; ++i) x[i] = bf2f(head[i]) * inv * (w ? bf2f(w[i]) : 1.0f);
        if (rotate)
          for (uint64_t part = 0; part < 2; ++part) {
            float* h = x.data() + part * half;
            for (uint64_t j = 0; j < pairs; ++j) {
              const float c = cs[(part * pairs + j) * 2], s = cs[(part * pairs + j) * 2 + 1], a = h[j],
                          bb = h[j + pairs];
              h[j] = a * c - bb * s;
              h[j + pairs] = bb * c + a * s;
            }
          }
        for (uint64_t i = 0; i < dim; ++i) head[i] = f2bf(x[i]);
      };
      for (uint64_t hd = 0; hd < heads; ++hd) {
        const uint64_t base = headAt(uint64_t(r), hd);
        normRope(q + base, qw, true);
        normRope(k + base, kw, true);
        normRope(v + base, nullptr, false);
      }
    }
  });
}

void geglu(const Dispatch& d) {
  const uint64_t n = d.value<uint32_t>(2);
  auto* g = d.buffer<uint16_t>(0, n);
  const auto* u = d.buffer<uint16_t>(1, n);
  tensor::parallelFor(int64_t(n), 16384, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) g[i] = f2bf(geluTanh(bf2f(g[i])) * bf2f(u[i]));
  });
}

void poolStandardizeNorm(const Dispatch& d) {
  const uint64_t pw = d.value<uint32_t>(4), ph = d.value<uint32_t>(5), width = d.value<uint32_t>(6),
                 kernel = d.value<uint32_t>(7);
  if (kernel == 0) d.fail("vision pool: kernel must be positive");
  const uint64_t ow = pw / kernel, oh = ph / kernel;
  const auto* in = d.buffer<uint16_t>(0, pw * ph * width);
  const auto* bias = d.buffer<uint16_t>(1, width);
  const auto* scale = d.buffer<uint16_t>(2, width);
  auto* out = d.buffer<uint16_t>(3, ow * oh * width);
  const float root = std::sqrt(float(width)), cells = float(kernel * kernel);
  tensor::parallelFor(int64_t(ow * oh), 4, [&](int64_t b, int64_t e) {
    std::vector<float> acc(width);
    for (int64_t o = b; o < e; ++o) {
      const uint64_t oy = uint64_t(o) / ow, ox = uint64_t(o) % ow;
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (uint64_t y = oy * kernel; y < oy * kernel + kernel; ++y)
        for (uint64_t x = ox * kernel; x < ox * kernel + kernel; ++x)
          for (uint64_t c = 0; c < width; ++c) acc[c] += bf2f(in[(y * pw + x) * width + c]);
      double sum = 0;
      for (uint64_t c = 0; c < width; ++c) {
        acc[c] = (acc[c] / cells * root - bf2f(bias[c])) * bf2f(scale[c]);
        sum += double(acc[c]) * acc[c];
      }
      const float inv = 1.0f / std::sqrt(float(sum / double(width)) + kVisionEps);
      for (uint64_t c = 0; c < width; ++c) out[uint64_t(o) * width + c] = f2bf(acc[c] * inv);
    }
  });
}

void bfloatToHalf(const Dispatch& d) {
  const uint64_t n = d.value<uint32_t>(2);
  const auto* in = d.buffer<uint16_t>(0, n);
  auto* out = d.buffer<uint16_t>(1, n);
  tensor::parallelFor(int64_t(n), 65536, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) out[i] = f2h(bf2f(in[i]));
  });
}

// Y[m × n] = X[m × k] · Wᵀ with bfloat16 rows and a bfloat16 n × k weight matrix, summed in
// float32.
void linearBF16(const Dispatch& d) {
  const uint64_t m = d.value<uint32_t>(3), n = d.value<uint32_t>(4), k = d.value<uint32_t>(5);
  if (m == 0 || n == 0 || k == 0) return;
  const auto* x = d.buffer<uint16_t>(0, m * k);
  const auto* w = d.buffer<uint16_t>(1, n * k);
  auto* y = d.buffer<uint16_t>(2, m * n);
  const std::vector<float> xf = toFloats(x, m * k), wf = toFloats(w, n * k);
  std::vector<float> yf(m * n);
  configureBlas();
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(m), int(n), int(k), 1.0f, xf.data(), int(k), wf.data(),
              int(k), 0.0f, yf.data(), int(n));
  tensor::parallelFor(int64_t(m * n), 65536, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) y[i] = f2bf(yf[size_t(i)]);
  });
}

// Every row of the image attends to every row (scale 1: queries and keys arrive normalised).
// Per head: scores = Q·Kᵀ, a softmax per row, then scores·V.
void attention(const Dispatch& d) {
  const uint64_t S = d.value<uint32_t>(4), H = d.value<uint32_t>(5), dim = d.value<uint32_t>(6);
  if (S == 0 || H == 0 || dim == 0) return;
  const uint64_t width = H * dim;
  const auto* q = d.buffer<uint16_t>(0, S * width);
  const auto* k = d.buffer<uint16_t>(1, S * width);
  const auto* v = d.buffer<uint16_t>(2, S * width);
  auto* out = d.buffer<uint16_t>(3, S * width);
  const std::vector<float> qf = toFloats(q, S * width), kf = toFloats(k, S * width), vf = toFloats(v, S * width);
  std::vector<float> scores(S * S), of(S * width);
  configureBlas();
  for (uint64_t h = 0; h < H; ++h) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(S), int(S), int(dim), 1.0f, qf.data() + h * dim,
                int(width), kf.data() + h * dim, int(width), 0.0f, scores.data(), int(S));
    tensor::parallelFor(int64_t(S), 16, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) {
        float* row = scores.data() + uint64_t(i) * S;
        float mx = -INFINITY, sum = 0;
        for (uint64_t j = 0; j < S; ++j) mx = std::max(mx, row[j]);
        for (uint64_t j = 0; j < S; ++j) sum += (row[j] = std::exp(row[j] - mx));
        for (uint64_t j = 0; j < S; ++j) row[j] /= sum;
      }
    });
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(S), int(dim), int(S), 1.0f, scores.data(), int(S),
                vf.data() + h * dim, int(width), 0.0f, of.data() + h * dim, int(width));
  }
  tensor::parallelFor(int64_t(S * width), 65536, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) out[i] = f2bf(of[size_t(i)]);
  });
}

// The packed product (bindings as vision_linear_bf16, and the store record at binding 6): rows
// of Y, or with a non-zero record the padded head layout, whose pad lanes it leaves as they are.
template <vision::GemmEpilogue E> void registerGemm(const Dispatch& d) {
  const uint64_t m = d.value<uint32_t>(3), n = d.value<uint32_t>(4), k = d.value<uint32_t>(5);
  const auto store = d.valueOr<vision::PaddedStoreRecord>(6, {});
  if (m == 0 || n == 0 || k == 0) return;
  const auto* x = d.buffer<uint16_t>(0, m * k);
  const auto* w = d.buffer<uint16_t>(1, n * k);
  if (store.rowStride == 0) {
    auto* y = d.buffer<uint16_t>(2, m * n);
    vision::gemmBF16(x, int64_t(k), w, y, int64_t(n), int64_t(m), int64_t(n), int64_t(k), E);
    return;
  }
  if (E == vision::GemmEpilogue::geglu) d.fail("the GeGLU product stores plain rows only");
  if (store.headDim == 0 || store.paddedHeadDim < store.headDim || store.rowStride < m)
    d.fail("padded head store: needs 0 < head width ≤ padded width and rows ≤ row stride");
  const uint64_t heads = (n + store.headDim - 1) / store.headDim;
  auto* y = d.buffer<uint16_t>(2, elements(d, heads, store.rowStride, store.paddedHeadDim));
  const vision::GemmHeadStore hs{store.rowStride, store.headDim, store.paddedHeadDim};
  vision::gemmBF16(x, int64_t(k), w, y, 0, int64_t(m), int64_t(n), int64_t(k), E, &hs);
}

// Row layout to padded head layout (row capacity S) for Q, K and V at once: bindings 0–2 the rows,
// 3–5 the padded heads, 6 S, 7 heads, 8 the head width (72 when absent); pad lanes become zero.
void padHeads(const Dispatch& d) {
  const uint64_t S = d.value<uint32_t>(6), H = d.value<uint32_t>(7),
                 dim = d.valueOr<uint32_t>(8, vision::kDefaultHeadDimension);
  if (S == 0 || H == 0 || dim == 0) return;
  const uint64_t pd = uint64_t(vision::paddedHeadWidth(int64_t(dim))), n = elements(d, S, H, dim),
                 padded = elements(d, H, S, pd);
  for (int i = 0; i < 3; ++i) {
    const auto* src = d.buffer<uint16_t>(i, n);
    auto* dst = d.buffer<uint16_t>(3 + i, padded);
    tensor::parallelFor(int64_t(H * S), 256, [&](int64_t b, int64_t e) {
      for (int64_t t = b; t < e; ++t) {
        const uint64_t h = uint64_t(t) / S, r = uint64_t(t) % S;
        uint16_t* row = dst + (h * S + r) * pd;
        std::copy_n(src + (r * H + h) * dim, dim, row);
        std::fill(row + dim, row + pd, uint16_t(0));
      }
    });
  }
}

// Padded head layout (row capacity S) back to rows: 0 the padded heads, 1 the rows, 2 S, 3 heads,
// 4 the head width (72 when absent).
void unpadHeads(const Dispatch& d) {
  const uint64_t S = d.value<uint32_t>(2), H = d.value<uint32_t>(3),
                 dim = d.valueOr<uint32_t>(4, vision::kDefaultHeadDimension);
  if (S == 0 || H == 0 || dim == 0) return;
  const uint64_t pd = uint64_t(vision::paddedHeadWidth(int64_t(dim)));
  const auto* src = d.buffer<uint16_t>(0, elements(d, H, S, pd));
  auto* dst = d.buffer<uint16_t>(1, elements(d, S, H, dim));
  tensor::parallelFor(int64_t(H * S), 256, [&](int64_t b, int64_t e) {
    for (int64_t t = b; t < e; ++t) {
      const uint64_t r = uint64_t(t) / H, h = uint64_t(t) % H;
      std::copy_n(src + (h * S + r) * pd, dim, dst + (r * H + h) * dim);
    }
  });
}

// The native attention kernels (bindings as vision_attention; scale 1): one task per head and
// tile of `Tile` queries walks every key once with an online softmax, in 32-bit floats. With
// `Padded` wider than the head, queries, keys and values are widened with zeros to that many
// dimensions first (the 80-wide form), which leaves the result unchanged.
template <int64_t Tile, int64_t Padded> void attentionOnline(const Dispatch& d) {
  const uint64_t S = d.value<uint32_t>(4), H = d.value<uint32_t>(5),
                 dim = d.valueOr<uint32_t>(6, vision::kDefaultHeadDimension);
  if (S == 0 || H == 0 || dim == 0) return;
  const uint64_t width = H * dim, n = S * width, pd = std::max<uint64_t>(dim, Padded);
  const auto* q = d.buffer<uint16_t>(0, n);
  const auto* k = d.buffer<uint16_t>(1, n);
  const auto* v = d.buffer<uint16_t>(2, n);
  auto* out = d.buffer<uint16_t>(3, n);
  const int64_t tiles = int64_t((S + Tile - 1) / Tile);
  tensor::parallelFor(int64_t(H) * tiles, 1, [&](int64_t b, int64_t e) {
    const size_t tileValues = static_cast<size_t>(Tile) * pd;
    std::vector<float> qt(tileValues), acc(tileValues), kr(pd), vr(pd), mx(Tile), sum(Tile);
    for (int64_t t = b; t < e; ++t) {
      const uint64_t h = uint64_t(t / tiles), q0 = uint64_t(t % tiles) * Tile;
      const uint64_t rows = std::min<uint64_t>(Tile, S - q0);
      std::fill(qt.begin(), qt.end(), 0.0f);
      std::fill(acc.begin(), acc.end(), 0.0f);
      std::fill(mx.begin(), mx.end(), -INFINITY);
      std::fill(sum.begin(), sum.end(), 0.0f);
      for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t c = 0; c < dim; ++c) qt[r * pd + c] = bf2f(q[(q0 + r) * width + h * dim + c]);
      for (uint64_t j = 0; j < S; ++j) {
        for (uint64_t c = 0; c < dim; ++c) {
          kr[c] = bf2f(k[j * width + h * dim + c]);
          vr[c] = bf2f(v[j * width + h * dim + c]);
        }
        for (uint64_t r = 0; r < rows; ++r) {
          const float* qr = qt.data() + r * pd;
          float partial[8] = {};
          for (uint64_t c = 0; c < pd; ++c) partial[c % 8] += qr[c] * kr[c];
          const float s = ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
                          ((partial[4] + partial[5]) + (partial[6] + partial[7]));
          float* ar = acc.data() + r * pd;
          if (s > mx[r]) {
            const float rescale = std::exp(mx[r] - s);
            for (uint64_t c = 0; c < pd; ++c) ar[c] *= rescale;
            sum[r] *= rescale;
            mx[r] = s;
          }
          const float p = std::exp(s - mx[r]);
          sum[r] += p;
          for (uint64_t c = 0; c < pd; ++c) ar[c] += p * vr[c];
        }
      }
      for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t c = 0; c < dim; ++c) out[(q0 + r) * width + h * dim + c] = f2bf(acc[r * pd + c] / sum[r]);
    }
  });
}

// The tiled attention over padded heads (scale 1): 0 Q, 1 K, 2 V in the padded head layout, 3 the
// output, 4 S, 5 heads, 6 the record (row capacity, output head width, softmax form), 7 the head
// width (72 when absent). Only the inputs' first S rows and first dim lanes are read; the "_pv80"
// form takes V's rows whole, pad lanes included, into the value product.
template <bool WholeValueRows> void attentionPadded(const Dispatch& d) {
  const uint64_t S = d.value<uint32_t>(4), H = d.value<uint32_t>(5),
                 dim = d.valueOr<uint32_t>(7, vision::kDefaultHeadDimension);
  const auto record = d.value<vision::AttentionRecord>(6);
  if (record.softmaxPhase > uint32_t(vision::AttentionSoftmax::parallelExp)) d.fail("unknown softmax phase");
  if (record.outputHeadWidth != 0 && record.outputHeadWidth != dim)
    d.fail("output head width must be 0 (padded heads) or the head width");
  if (S == 0 || H == 0 || dim == 0) return;
  const uint64_t R = record.inputRowStride ? record.inputRowStride : S;
  if (R < S) d.fail("input row stride below the sequence length");
  const int64_t pd = vision::paddedHeadWidth(int64_t(dim));
  const uint64_t n = elements(d, H, R, uint64_t(pd));
  const bool paddedOutput = record.outputHeadWidth == 0;
  vision::AttentionArgs a;
  a.q = d.buffer<uint16_t>(0, n);
  a.k = d.buffer<uint16_t>(1, n);
  a.v = d.buffer<uint16_t>(2, n);
  a.out = d.buffer<uint16_t>(3, paddedOutput ? n : elements(d, S, H, dim));
  a.input = vision::HeadLayout::padded(int64_t(R), pd);
  a.output = paddedOutput ? a.input : vision::HeadLayout::rows(int64_t(H), int64_t(dim));
  a.S = int64_t(S), a.H = int64_t(H), a.dim = int64_t(dim);
  a.outputPadLanes = paddedOutput ? pd - int64_t(dim) : 0;
  a.valueLanes = WholeValueRows ? pd : int64_t(dim);
  a.softmax = vision::AttentionSoftmax(record.softmaxPhase);
  vision::attentionBF16(a);
}

} // namespace

void registerVisionKernels(KernelRegistry& r) {
  auto add = [&](const char* name, KernelFn fn) { r.add({"vision", name, fn, {}, 1024}); };
  add("vision_normalize_patches", normalizePatches);
  add("vision_add_position", addPosition);
  add("vision_rmsnorm_rows", rmsnormRows);
  add("vision_postnorm_residual", postnormResidual);
  add("vision_qkv_norm_rope", qkvNormRope<false>);
  add("vision_qkv_norm_rope_padded", qkvNormRope<true>);
  add("vision_pad_heads_72_to_80", padHeads);
  add("vision_unpad_heads_80_to_72", unpadHeads);
  add("vision_geglu", geglu);
  add("vision_pool_standardize_norm", poolStandardizeNorm);
  add("vision_bfloat_to_half", bfloatToHalf);
  add("vision_linear_bf16", linearBF16);
  add("vision_attention", attention);
  add("vision_attention_online_72", attentionOnline<8, 0>);
  add("vision_attention_online_72_q16", attentionOnline<16, 0>);
  add("vision_attention_online_80", attentionOnline<8, 80>);
  r.add({"tensorops", "mpp_vision_linear_bf16", linearBF16, {}, 1024});
  r.add({"tensorops", "mpp_vision_attention_bf16", attentionPadded<false>, {}, 1024});
  r.add({"tensorops", "mpp_vision_attention_bf16_pv80", attentionPadded<true>, {}, 1024});
  r.add({"vision_register_gemm", "skw_vision_register_gemm", registerGemm<vision::GemmEpilogue::store>, {}, 1024});
  r.add({"vision_register_gemm", "skw_vision_register_gemm_geglu", registerGemm<vision::GemmEpilogue::geglu>, {}, 1024});
}

} // namespace skerrow::kern

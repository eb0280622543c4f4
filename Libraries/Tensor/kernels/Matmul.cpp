#include "Tensor/kernels/Matmul.h"

#include "Tensor/ArrayNode.h"
#include "Tensor/Primitive.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/Convert.h"
#include "Tensor/kernels/HalfGemv.h"
#include "Tensor/kernels/PanelGemm.h"
#include "Tensor/kernels/Simd.h"
#include "Tensor/kernels/Strided.h"
#include "Tensor/kernels/Types.h"

#include <cblas.h>

#include <cstring>
#include <atomic>

namespace tensor::kernels {
namespace {

// OpenBLAS runs with as many threads as our pool (following setThreadCount), and is only called
// outside our parallel regions, so the two never compete for the cores.
void configureBlas() {
  static std::atomic<int> configured{0};
  int want = threadCount();
  if (configured.exchange(want, std::memory_order_relaxed) != want) openblas_set_num_threads(want);
}

// A matrix operand as float32 or float64, dense, possibly transposed (ld = row length in memory).
template <typename F> struct Operand {
  const F* p;
  bool trans; // stored as (cols, rows)
  int64_t ld;
};

// The batch element `b` of x (shape batch..., R, C) as a pointer + layout; x's last two axes must
// be either row-major or column-major dense.
int64_t batchOffset(const Array& x, const Shape& batchShape, int64_t b) {
  int nb = int(batchShape.size());
  int xb = x.ndim() - 2;
  int64_t off = 0;
  for (int i = nb - 1; i >= 0; --i) {
    int64_t idx = b % batchShape[i];
    b /= batchShape[i];
    int xi = i - (nb - xb);
    if (xi >= 0 && x.shape()[xi] != 1) off += idx * x.strides()[xi];
  }
  return off;
}

bool matrixLayout(const Array& x, bool& trans, int64_t& ld) {
  int nd = x.ndim();
  int64_t r = x.shape()[nd - 2], c = x.shape()[nd - 1];
  int64_t sr = x.strides()[nd - 2], sc = x.strides()[nd - 1];
  if ((sc == 1 || c == 1) && (sr >= std::max<int64_t>(c, 1) || r == 1)) {
    trans = false;
    ld = r == 1 ? std::max<int64_t>(c, 1) : sr;
    return true;
  }
  if ((sr == 1 || r == 1) && (sc >= std::max<int64_t>(r, 1) || c == 1)) {
    trans = true;
    ld = c == 1 ? std::max<int64_t>(r, 1) : sc;
    return true;
  }
  return false;
}

// out[M, N] = alpha * A @ B + beta * out (out already holds C or zeros), small sizes, float acc.
template <typename F>
void smallGemm(int64_t M, int64_t N, int64_t K, const Operand<F>& A, const Operand<F>& B, F alpha,
               F beta, F* out) {
  std::vector<F> bt;
  for (int64_t m = 0; m < M; ++m) {
    F* o = out + m * N;
    if (!B.trans) {
      // out row += a[m, k] * B[k, :]: contiguous rows of B.
      F acc[64];
      for (int64_t n0 = 0; n0 < N; n0 += 64) {
        int64_t len = std::min<int64_t>(64, N - n0);
        for (int64_t j = 0; j < len; ++j) acc[j] = 0;
        for (int64_t k = 0; k < K; ++k) {
          F av = A.trans ? A.p[k * A.ld + m] : A.p[m * A.ld + k];
          const F* brow = B.p + k * B.ld + n0;
          for (int64_t j = 0; j < len; ++j) acc[j] += av * brow[j];
        }
        for (int64_t j = 0; j < len; ++j) o[n0 + j] = alpha * acc[j] + (beta == F(0) ? F(0) : beta * o[n0 + j]);
      }
    } else {
      // B stored as (N, K): dot products.
      for (int64_t n = 0; n < N; ++n) {
        const F* bcol = B.p + n * B.ld;
        F acc[8] = {};
        int64_t k = 0;
        if (!A.trans) {
          const F* arow = A.p + m * A.ld;
          for (; k + 8 <= K; k += 8)
            for (int j = 0; j < 8; ++j) acc[j] += arow[k + j] * bcol[k + j];
          for (; k < K; ++k) acc[0] += arow[k] * bcol[k];
        } else {
          for (; k < K; ++k) acc[0] += A.p[k * A.ld + m] * bcol[k];
        }
        F s = 0;
        for (F v : acc) s += v;
        o[n] = alpha * s + (beta == F(0) ? F(0) : beta * o[n]);
      }
    }
  }
}

template <typename F>
void blasGemm(int64_t M, int64_t N, int64_t K, const Operand<F>& A, const Operand<F>& B, F alpha,
              F beta, F* out) {
  if constexpr (std::is_same_v<F, float>)
    cblas_sgemm(CblasRowMajor, A.trans ? CblasTrans : CblasNoTrans, B.trans ? CblasTrans : CblasNoTrans,
                int(M), int(N), int(K), alpha, A.p, int(A.ld), B.p, int(B.ld), beta, out, int(N));
  else
    cblas_dgemm(CblasRowMajor, A.trans ? CblasTrans : CblasNoTrans, B.trans ? CblasTrans : CblasNoTrans,
                int(M), int(N), int(K), alpha, A.p, int(A.ld), B.p, int(B.ld), beta, out, int(N));
}

// Brings x to a dense layout the kernels accept, converted to F when its dtype differs.
template <typename F> Array prepare(const Array& x) {
  bool t;
  int64_t ld;
  if (x.dtype() == dtypeOf<F> && matrixLayout(x, t, ld)) return x;
  Array c(std::make_shared<ArrayNode>(x.shape(), dtypeOf<F>));
  allocateOutput(c);
  copyInto(x, c);
  c.node()->ready.store(true);
  return c;
}

// Many rows against a 16-bit B (a 16-bit model's prompt): the rows are read in their own type
// when they are dense rows of float32 or a 16-bit float, and the sums are written in out's type,
// so such a product makes no float32 copy of its input or of its output.
void halfWeightGemm(const Array& a0, const Array& b, const Array* c, float alpha, float beta, Array& out, int64_t M,
                    int64_t N, int64_t K) {
  bool at = false, bt = false;
  int64_t lda = 0, ldb = 0;
  const Dtype ta = a0.dtype();
  Array a = a0;
  if (!((ta == Dtype::float32 || ta == Dtype::float16 || ta == Dtype::bfloat16) && matrixLayout(a0, at, lda) && !at)) {
    a = Array(std::make_shared<ArrayNode>(a0.shape(), Dtype::float32));
    allocateOutput(a);
    copyInto(a0, a);
    a.node()->ready.store(true);
  }
  matrixLayout(a, at, lda);
  matrixLayout(b, bt, ldb);
  allocateOutput(out);
  Array addend;
  if (c) {
    if (out.dtype() == Dtype::float32) {
      copyInto(*c, out);
    } else {
      addend = Array(std::make_shared<ArrayNode>(out.shape(), Dtype::float32));
      allocateOutput(addend);
      copyInto(*c, addend);
    }
  }
  const Shape batchShape(out.shape().begin(), out.shape().end() - 2);
  const int64_t batches = shapeSize(batchShape);
  const size_t sa = dtypeSize(a.dtype()), so = dtypeSize(out.dtype());
  const bool bf16 = b.dtype() == Dtype::bfloat16;
  for (int64_t i = 0; i < batches; ++i) {
    const PanelRows rows{a.node()->bytes() + batchOffset(a, batchShape, i) * int64_t(sa), lda, a.dtype()};
    const auto* bp = reinterpret_cast<const uint16_t*>(b.node()->bytes() + batchOffset(b, batchShape, i) * 2);
    PanelOut o{static_cast<char*>(out.mutableRawData()) + i * M * N * int64_t(so), N, out.dtype(), alpha, c ? beta : 0.f};
    if (addend.valid()) o.addend = static_cast<const float*>(addend.mutableRawData()) + i * M * N, o.ldAddend = N;
    halfGemm(rows, M, N, K, bp, ldb, bt, bf16, o);
  }
}

template <typename F>
void matmulTyped(const Array& a0, const Array& b0, const Array* c, float alphaf, float betaf, Array& out) {
  int nd = out.ndim();
  int64_t M = out.shape()[nd - 2], N = out.shape()[nd - 1], K = a0.shape()[a0.ndim() - 1];
  // A 16-bit B (16-bit weights) stays as it is and is converted a block at a time inside the
  // kernels, never as a whole.
  bool halfB = false;
  if constexpr (std::is_same_v<F, float>) {
    bool t0;
    int64_t l0;
    halfB = (b0.dtype() == Dtype::float16 || b0.dtype() == Dtype::bfloat16) && matrixLayout(b0, t0, l0);
  }
  const int64_t outBatches = out.size() / std::max<int64_t>(M * N, 1);
  // Products with a side no longer than a low-rank adapter's rank, and batches of small products
  // (a training step's attention), go to our own loops on our pool too: OpenBLAS would wake its
  // threads for each such call, and they wait for the next by yielding, which on a busy machine
  // costs more than the product itself.
  const bool smallPath = M * N * K <= smallMatmulWork || M <= 4 || inParallelRegion() ||
                         (!halfB && (std::min({M, N, K}) <= narrowMatmulSide ||
                                     (outBatches > 1 && M * N * K <= smallBatchedMatmulWork)));
  if constexpr (std::is_same_v<F, float>) {
    if (halfB && !smallPath && K > 0 && out.size() > 0) return halfWeightGemm(a0, b0, c, alphaf, betaf, out, M, N, K);
  }
  Array a = prepare<F>(a0), b = halfB ? b0 : prepare<F>(b0);
  Shape batchShape(out.shape().begin(), out.shape().end() - 2);
  int64_t batches = shapeSize(batchShape);
  // The output in F: out itself for float32/float64, a scratch buffer for 16-bit floats.
  bool direct = out.dtype() == dtypeOf<F>;
  Array acc = out;
  allocateOutput(out);
  if (!direct) {
    acc = Array(std::make_shared<ArrayNode>(out.shape(), dtypeOf<F>));
    allocateOutput(acc);
  }
  F* o = static_cast<F*>(acc.mutableRawData());
  F beta = F(0);
  if (c) {
    copyInto(*c, acc); // c broadcast over out: c arrives as a broadcast view of out's shape
    beta = F(betaf);
  }
  if (out.size() == 0) return;
  if (K == 0) {
    if (!c) std::memset(o, 0, size_t(out.size()) * sizeof(F));
    else for (int64_t i = 0; i < out.size(); ++i) o[i] *= beta;
    if (!direct) copyInto(acc, out);
    return;
  }
  bool at, bt;
  int64_t lda, ldb;
  matrixLayout(a, at, lda);
  matrixLayout(b, bt, ldb);
  const F* pa = reinterpret_cast<const F*>(a.node()->bytes());
  const F* pb = halfB ? nullptr : reinterpret_cast<const F*>(b.node()->bytes());
  F alpha = F(alphaf);
  auto one = [&](int64_t i) {
    Operand<F> A{pa + batchOffset(a, batchShape, i), at, lda};
    Operand<F> B{halfB ? nullptr : pb + batchOffset(b, batchShape, i), bt, ldb};
    return std::make_pair(A, B);
  };
  if (smallPath) {
    // Small products and matrix-vector shapes (memory bound): our own loops, split over
    // batches, rows and blocks of 256 columns.
    const bool simd = useAvx2();
    // A 16-bit transposed B on AVX2 (a decode step's weights) is read directly by dot products,
    // in blocks of 32 of its rows so that every thread gets a share of even the narrow products.
    int64_t bl0;
    bool bt0 = false;
    const bool halfDot = halfB && simd && matrixLayout(b0, bt0, bl0) && bt0;
    const int64_t block = halfDot ? 32 : 256;
    const int64_t nb = (N + block - 1) / block;
    const int64_t tasks = batches * M * nb;
    const int64_t grain = std::max<int64_t>(1, (int64_t(1) << 16) / std::max<int64_t>(std::min<int64_t>(N, block) * K, 1));
    parallelFor(tasks, grain, [&](int64_t s, int64_t e) {
      std::vector<F> rowBuf, blockBuf;
      for (int64_t t = s; t < e; ++t) {
        int64_t bi = t / (M * nb), m = (t / nb) % M, n0 = (t % nb) * block;
        int64_t len = std::min<int64_t>(block, N - n0);
        auto [A, B] = one(bi);
        Operand<F> Arow = A;
        Arow.p = A.trans ? A.p + m : A.p + m * A.ld;
        Operand<F> Bcols = B;
        Bcols.p = B.trans ? B.p + n0 * B.ld : B.p + n0;
        F* dst = o + bi * M * N + m * N + n0;
        if constexpr (std::is_same_v<F, float>) {
          if (halfB) {
            const float* arow = A.trans ? nullptr : A.p + m * A.ld;
            if (A.trans) {
              rowBuf.resize(size_t(K));
              for (int64_t k = 0; k < K; ++k) rowBuf[size_t(k)] = A.p[m + k * A.ld];
              arow = rowBuf.data();
            }
            const char* bb = b.node()->bytes() + batchOffset(b, batchShape, bi) * 2;
            if (halfDot) {
              avx2::gemvHalfT(arow, reinterpret_cast<const uint16_t*>(bb) + n0 * ldb, ldb, b.dtype() == Dtype::bfloat16,
                              len, K, alpha, beta, dst);
              continue;
            }
            blockBuf.resize(size_t(64 * 256));
            float* tmp = blockBuf.data();
            for (int64_t k0 = 0; k0 < K; k0 += 64) {
              int64_t kl = std::min<int64_t>(64, K - k0);
              int64_t ldt;
              if (!bt) {
                for (int64_t kk = 0; kk < kl; ++kk) sixteenBitToFloatN(b.dtype(), bb + ((k0 + kk) * ldb + n0) * 2, tmp + kk * len, len);
                ldt = len;
              } else {
                for (int64_t j = 0; j < len; ++j) sixteenBitToFloatN(b.dtype(), bb + ((n0 + j) * ldb + k0) * 2, tmp + j * kl, kl);
                ldt = kl;
              }
              float bk = k0 == 0 ? beta : 1.0f;
              if (simd) {
                avx2::gemmRow(arow + k0, tmp, ldt, bt, len, kl, alpha, bk, dst);
              } else {
                Operand<float> Ar{arow + k0, false, K}, Br{tmp, bt, ldt};
                smallGemm<float>(1, len, kl, Ar, Br, alpha, bk, dst);
              }
            }
            continue;
          }
          if (simd) {
            const float* arow = Arow.p;
            if (A.trans) { // gather the strided row once
              rowBuf.resize(size_t(K));
              for (int64_t k = 0; k < K; ++k) rowBuf[size_t(k)] = Arow.p[k * A.ld];
              arow = rowBuf.data();
            }
            avx2::gemmRow(arow, Bcols.p, Bcols.ld, Bcols.trans, len, K, alpha, beta, dst);
            continue;
          }
        }
        smallGemm<F>(1, len, K, Arow, Bcols, alpha, beta, dst);
      }
    });
  } else {
    configureBlas();
    for (int64_t i = 0; i < batches; ++i) {
      auto [A, B] = one(i);
      blasGemm<F>(M, N, K, A, B, alpha, beta, o + i * M * N);
    }
  }
  if (!direct) copyInto(acc, out);
}

} // namespace

void matmul(const Array& a, const Array& b, const Array* c, float alpha, float beta, Array& out) {
  if (bf16WeightProduct(a, b, c, alpha, beta, out)) return;  // bfloat16 rows over bfloat16 weights
  if (halfWeightProduct(a, b, c, alpha, beta, out)) return; // few rows over 16-bit weights
  if (out.dtype() == Dtype::float64) matmulTyped<double>(a, b, c, alpha, beta, out);
  else matmulTyped<float>(a, b, c, alpha, beta, out);
}

} // namespace tensor::kernels

#pragma once
// Shared pieces of the kernel bodies: half/bfloat16 conversion, the engine's int4/int8 affine
// matrices (the packed layout of the tensor library's quantized kernels: codes little-endian
// along each row, groups of 64 with bfloat16 scales and biases, as the packs store them) and vector math.
#include "Compute/Dispatch.h"
#include "Tensor/Dtype.h"
#include "Tensor/kernels/quantized/QuantKernels.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace skerrow::kern {

constexpr int64_t kGroupSize = 64;

inline float h2f(uint16_t h) { return tensor::halfToFloat(h); }
inline uint16_t f2h(float f) { return tensor::floatToHalf(f); }
inline float bf2f(uint16_t b) { return tensor::bfloat16ToFloat(b); }

/// Whether the kernels take their AVX2 loops (AVX2 or AVX-512 CPUs, unless TENSOR_ISA lowers it;
/// never off x86-64).
bool avx2Kernels();

inline float silu(float x) { return x / (1.0f + std::exp(-x)); }
inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

/// Σ a[i]·b[i] over n floats in 16 running sums (element i in sum i mod 16), added pairwise at the
/// end: a fixed order whoever calls it, so a prompt's router and a decode step's give the same
/// bits, and one the compiler keeps in vector registers (a single running sum waits on each add).
inline float dotFloat(const float* a, const float* b, int64_t n) {
  using F4 = float __attribute__((vector_size(16)));  // sums 4k … 4k + 3 in vector k
  auto load = [](const float* p) {
    F4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  F4 v0 = {}, v1 = {}, v2 = {}, v3 = {};
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    v0 += load(a + i) * load(b + i);
    v1 += load(a + i + 4) * load(b + i + 4);
    v2 += load(a + i + 8) * load(b + i + 8);
    v3 += load(a + i + 12) * load(b + i + 12);
  }
  float acc[16];
  std::memcpy(acc, &v0, 16), std::memcpy(acc + 4, &v1, 16), std::memcpy(acc + 8, &v2, 16), std::memcpy(acc + 12, &v3, 16);
  for (int j = 0; i < n; ++i, ++j) acc[j] += a[i] * b[i];
  for (int w = 8; w > 0; w /= 2)
    for (int j = 0; j < w; ++j) acc[j] += acc[j + w];
  return acc[0];
}
inline float geluTanh(float x) {
  return 0.5f * x * (1.0f + std::tanh(0.7978845608028654f * (x + 0.044715f * x * x * x)));
}
inline float softplus(float x) { return x > 20.0f ? x : std::log1p(std::exp(x)); }

/// An affine quantized matrix of `rows` × `cols` (cols a multiple of 64) over three pointers.
tensor::qk::QMatrix affineMatrix(const void* weights, const void* scales, const void* biases, int64_t rows,
                                 int64_t cols, int bits);
/// The same over three bound buffers, each checked to hold the matrix.
tensor::qk::QMatrix affineMatrix(const Dispatch& d, int weightsIndex, int scalesIndex, int biasesIndex, int64_t rows,
                                 int64_t cols, int bits);
/// The width of a router's codes, bound at `index` (4 when the caller binds none): 4 or 8 bits, as
/// the pack declares its router.
inline int routerWeightBits(const Dispatch& d, int index) {
  const uint32_t bits = d.valueOr<uint32_t>(index, 4);
  if (bits != 4 && bits != 8) d.fail("router weights of " + std::to_string(bits) + " bits");
  return int(bits);
}
/// Byte sizes of the parts of an affine matrix.
inline uint64_t packedBytes(int64_t rows, int64_t cols, int bits) { return uint64_t(rows) * uint64_t(cols) * bits / 8; }
inline uint64_t groupBytes(int64_t rows, int64_t cols) { return uint64_t(rows) * uint64_t(cols / kGroupSize) * 2; }

/// A copy of q's rows in the tensor library's row blocks (see tensor::qk::RowBlocks: the layout its
/// integer kernels stream four rows at a time from one stream, where the stored layout is a stream
/// of codes a row and two of scales), in huge-page memory of its own: for the one-row products of
/// matrices read at every decode step. Null where this CPU's kernels read no row blocks of q, or
/// the memory is not there.
BufferPtr rowBlockCopy(const tensor::qk::QMatrix& q);
/// The bytes of that copy.
uint64_t rowBlockBytes(const tensor::qk::QMatrix& q);
/// Points q at the row blocks bound at `index` of the dispatch, if they are (checked to hold them):
/// a copy, or the matrix's own memory where its stored arrays were converted in place (the blocks
/// then start at q's codes). Blocks in place are read as they are where this CPU's products of
/// rounded input read them; a product that keeps its input in float reads the stored arrays, which
/// are unpacked for it into the storage returned (null otherwise) and q pointed at them.
std::unique_ptr<uint8_t[]> readBoundRowBlocks(const Dispatch& d, int index, tensor::qk::QMatrix& q);
/// The bytes of q in the stored layout (codes, then scales, then biases).
uint64_t storedBytes(const tensor::qk::QMatrix& q);
/// The rows of q (row blocks at q.packed) written into the stored layout at `out` (storedBytes(q)
/// of it), and the matrix over them.
tensor::qk::QMatrix unpackRowBlocks(const tensor::qk::QMatrix& q, uint8_t* out);

/// Half vector to floats, and floats to halves (nearest, ties to even).
void toFloat(const uint16_t* in, int64_t n, float* out);
std::vector<float> toFloat(const uint16_t* in, int64_t n);
void toHalf(const float* in, int64_t n, uint16_t* out);
/// a[i] = half(a[i] + b[i]) over n halves (the sum in float, as one value at a time would be).
void addHalf(uint16_t* a, const uint16_t* b, int64_t n);

/// The products below take 16-bit activations (halves): their input is rounded to 8 bits per block
/// of 32 and multiplied as integers (the tensor library's `roundInput`, which takes the same paths
/// as the in-memory engine's products of 16-bit input, in decode and prompt alike). An input that
/// carries more precision than a half (a router's input scaled in float) asks for `exact`.
enum class ProductInput { rounded, exact };

/// Whether `rounded` products round their input (on unless turned off). Off, every product keeps
/// its input in float: a runner's logits then differ from a float reference pass by summation
/// order and half-precision storage alone, where the rounding moves them by far more than it
/// moves one product (a sharp softmax or a near tie in the routing amplifies it).
bool roundsProductInput();
void setRoundsProductInput(bool on);

/// The input x (float, q.cols wide, one row) prepared once for several products over q's format.
std::unique_ptr<tensor::qk::PreparedT> prepareInput(const float* x, const tensor::qk::QMatrix& q,
                                                    ProductInput input = ProductInput::rounded);

/// Matrix-vector product of several matrices sharing one input x (float, q.cols wide): rows are
/// numbered through the matrices in order and split over the thread pool; output r of matrix i
/// goes to outs[i][r] as half.
struct GemvTarget {
  const tensor::qk::QMatrix* matrix;
  uint16_t* out;
};
void gemvHalf(const GemvTarget* targets, int count, const float* x);
inline void gemvHalf(const tensor::qk::QMatrix& q, const float* x, uint16_t* out) {
  GemvTarget t{&q, out};
  gemvHalf(&t, 1, x);
}
/// Single matrix into floats (single-threaded range [r0, r1)).
/// `prepared`, when given, comes from prepareInput(x, q's format, the same `input`).
void gemvRangeFloat(const tensor::qk::QMatrix& q, const float* x, float* y, int64_t r0, int64_t r1,
                    const tensor::qk::PreparedT* prepared = nullptr, ProductInput input = ProductInput::rounded);

/// y[m, rows] = X[m, cols] · Wᵀ with half input and output rows (strides in elements).
void qmmHalf(const tensor::qk::QMatrix& q, const uint16_t* x, int64_t ldx, int64_t m, uint16_t* y, int64_t ldy);

/// RMS normalisation of n values: out = x / rms(x) · weight (bfloat16 weight, or none).
void rmsNormRow(const uint16_t* x, int64_t n, const uint16_t* weightBf16, float eps, uint16_t* out);
/// rmsNormRow over `rows` consecutive rows of n (the same values).
void rmsNormRows(const uint16_t* x, int64_t rows, int64_t n, const uint16_t* weightBf16, float eps, uint16_t* out);
void rmsNormRowFloat(const float* x, int64_t n, const uint16_t* weightBf16, float eps, float* out);

/// NeoX rotation in place of the pairs (i, i + half) for i < pairs, frequency
/// theta^(-2i / dimsForFrequency), at `position`.
void ropeNeox(uint16_t* head, int64_t half, int64_t pairs, int64_t dimsForFrequency, float position, float theta);
/// ropeNeox in two steps, for rows whose heads share a position: each pair's cosine and sine
/// (cosSin[2i], cosSin[2i + 1]), then the rotation of one head by them.
void ropeAngles(int64_t pairs, int64_t dimsForFrequency, float position, float theta, float* cosSin);
void ropeApply(uint16_t* head, int64_t half, int64_t pairs, const float* cosSin);

// ---- attention inner loops (instruction-set dispatch) -----------------------------------------

/// dot(q, k) with q float and k half.
using DotHalfFn = float (*)(const float* q, const uint16_t* k, int64_t n);
/// o += a · v with v half.
using AxpyHalfFn = void (*)(float a, const uint16_t* v, float* o, int64_t n);
DotHalfFn dotHalf();
AxpyHalfFn axpyHalf();

float dotHalfPortable(const float* q, const uint16_t* k, int64_t n);
void axpyHalfPortable(float a, const uint16_t* v, float* o, int64_t n);
/// out[i] = silu(g[i]) · u[i] rounded to half, from float or half inputs: eight at a time where the
/// CPU has AVX2 (the same values whatever n, and for every i, whichever of the two takes it).
void siluProduct(const float* g, const float* u, int64_t n, uint16_t* out);
void siluProduct(const uint16_t* g, const uint16_t* u, int64_t n, uint16_t* out);
#if defined(__x86_64__)
void siluProductAvx2(const float* g, const float* u, int64_t n, uint16_t* out);
void siluProductAvx2(const uint16_t* g, const uint16_t* u, int64_t n, uint16_t* out);
float dotHalfAvx2(const float* q, const uint16_t* k, int64_t n);
/// softmax(scale · q·kᵀ) · v over n keys and values (rows `stride` halves apart) into out (dim
/// floats); dim a multiple of 8, `scores` room for n floats.
void attendHalfAvx2(const float* q, const uint16_t* k, const uint16_t* v, uint64_t stride, uint64_t n, uint32_t dim,
                    float scale, float* scores, float* out);
/// The same over keys and values widened to floats (rows `stride` floats apart): the same values.
void attendFloatAvx2(const float* q, const float* k, const float* v, uint64_t stride, uint64_t n, uint32_t dim,
                     float scale, float* scores, float* out);
/// sums[r] = Σ v[r · n + i]² over i in order, a product rounded before each add, for rows ≤ 8 rows of
/// n (a multiple of 8): the sums of rmsNormRow.
void sumSquaresRowsAvx2(const float* v, int64_t rows, int64_t n, float* sums);
/// out[t · ldo + e] = dotFloat(w + e · n, x + t · n, n) for wRows weight rows and xRows input rows,
/// n a multiple of 16: the same bits.
void dotFloatRowsAvx2(const float* w, uint32_t wRows, const float* x, uint32_t xRows, uint32_t n, float* out,
                      uint64_t ldo);
void axpyHalfAvx2(float a, const uint16_t* v, float* o, int64_t n);
void addHalfAvx2(uint16_t* a, const uint16_t* b, int64_t n);
/// One token of the gated short convolution for channels [c0, c1): `row` the token's B, C and x
/// (d halves each), `taps` the channels' K weights as floats, tap-major (taps[j · (c1 − c0) + i]
/// for channel c0 + i), `state` the K − 1 kept inputs (rows of d). The values, state and output of
/// the one-channel loop, eight channels at a time.
void shortConvTokenAvx2(const uint16_t* row, const float* taps, uint16_t* state, uint32_t d, uint32_t K, uint32_t c0,
                        uint32_t c1, uint16_t* out);
#endif

/// Parallel loop over [0, n) on the tensor thread pool.
template <typename F> void forEach(int64_t n, int64_t grain, F&& f);

} // namespace skerrow::kern

#include "Tensor/ThreadPool.h"

namespace skerrow::kern {
template <typename F> void forEach(int64_t n, int64_t grain, F&& f) {
  if (n <= 0) return;
  tensor::parallelFor(n, grain < 1 ? 1 : grain, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) f(i);
  });
}
} // namespace skerrow::kern

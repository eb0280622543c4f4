/*
 * Holds the CPU arithmetic that kernel bodies share: quantised matrix products, row-block packing,
 * half/float conversion, RMS norms and rotary embedding. Half inputs are widened to float, worked
 * on and rounded back to half at the end. Where an AVX2 variant exists it is chosen at run time,
 * with a portable loop behind it. One process-wide flag decides whether product inputs are
 * rounded, and it also affects how bound row blocks are read.
 */
#include "Compute/Kernels/KernelSupport.h"

#include "Tensor/CpuFeatures.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/WeightMemory.h"
#include "Tensor/kernels/quantized/QuantDecode.h"
#include "Tensor/kernels/Convert.h"
#include "Tensor/kernels/FloatStaging.h"

#include <algorithm>
#include <atomic>

namespace skerrow::kern {

namespace qk = tensor::qk;

// The result only points at the three arrays, so they must outlive it. Scales and biases are read
// as bfloat16.
qk::QMatrix affineMatrix(const void* weights, const void* scales, const void* biases, int64_t rows, int64_t cols,
                         int bits) {
  qk::QMatrix q;
  q.w = static_cast<const uint32_t*>(weights);
  q.scales = scales;
  q.biases = biases;
  q.scaleType = qk::ScaleType::bf16;
  q.mode = qk::Mode::affine;
  q.bits = bits;
  q.groupSize = int(kGroupSize);
  q.rows = rows;
  q.cols = cols;
  return q;
}

// Checks the width before sizing the buffers, then requests each one with the byte count its shape
// needs.
qk::QMatrix affineMatrix(const Dispatch& d, int wi, int si, int bi, int64_t rows, int64_t cols, int bits) {
  if (cols <= 0 || cols % kGroupSize != 0) d.fail("input width " + std::to_string(cols) + " is not a multiple of 64");
  return affineMatrix(d.buffer<uint8_t>(wi, packedBytes(rows, cols, bits)), d.buffer<uint8_t>(si, groupBytes(rows, cols)),
                      d.buffer<uint8_t>(bi, groupBytes(rows, cols)), rows, cols, bits);
}

uint64_t rowBlockBytes(const qk::QMatrix& q) { return uint64_t(qk::RowBlocks(q).totalBytes()); }

// Returns null when this CPU's kernels do not use row blocks, when there are no rows or when
// memory cannot be had.
BufferPtr rowBlockCopy(const qk::QMatrix& q) {
  if (!qk::packsRows(q) || q.rows <= 0) return nullptr;
  auto memory = std::make_shared<tensor::HugePageMemory>(size_t(rowBlockBytes(q)));
  uint8_t* out = memory->data();
  if (!out) return nullptr;
  // Rounds up so that a partly filled last block is packed too.
  const int64_t blocks = (q.rows + qk::RowBlocks::kRows - 1) / qk::RowBlocks::kRows;
  tensor::parallelFor(blocks, 16, [&](int64_t b, int64_t e) { qk::packRowBlocks(q, out, b, e); });
  // The deleter holds a reference to the memory, which keeps it alive until the wrapped buffer
  // lets go of it.
  return Buffer::wrap(out, size_t(rowBlockBytes(q)), [memory](void*, size_t) mutable { memory.reset(); });
}

// Size that unpackRowBlocks needs for its output: the codes plus equally large scales and biases.
// Four rows of 32 code bytes with one two-byte scale each take 128 + 16 = 144 bytes.
uint64_t storedBytes(const qk::QMatrix& q) {
  return uint64_t(q.rows * q.rowBytes() + 2 * q.rows * q.groups() * q.scaleBytes());
}

// Writes all codes, then all scales, then all biases into out. The returned matrix points into
// out, which must stay alive as long as it is used.
qk::QMatrix unpackRowBlocks(const qk::QMatrix& q, uint8_t* out) {
  const qk::RowBlocks layout(q);
  const int64_t rowBytes = q.rowBytes(), scaleRow = q.groups() * q.scaleBytes();
  uint8_t* codes = out;
  uint8_t* scales = codes + q.rows * rowBytes;
  uint8_t* biases = scales + q.rows * scaleRow;
  for (int64_t r = 0; r < q.rows; ++r) {
    const qk::RowView v = layout.row(q.packed, r);
    std::memcpy(scales + r * scaleRow, v.scales, size_t(scaleRow));
    std::memcpy(biases + r * scaleRow, v.biases, size_t(scaleRow));
    for (int64_t u = 0; u < layout.units; ++u) {
      // The last unit of a row may be short, so the copy stops at rowBytes and does not spill into
      // the next row.
      const int64_t n = std::min(qk::RowBlocks::kUnit, rowBytes - u * qk::RowBlocks::kUnit);
      std::memcpy(codes + r * rowBytes + u * qk::RowBlocks::kUnit, v.codes + u * v.unitStride, size_t(n));
    }
  }
  qk::QMatrix stored = q;
  stored.w = reinterpret_cast<const uint32_t*>(codes);
  stored.scales = scales;
  stored.biases = biases;
  // Cleared so that the result is read through its stored-order pointers and not as row blocks.
  stored.packed = nullptr;
  return stored;
}

// Attaches row blocks to q if the slot is bound. A non-null result owns the storage that q now
// points to, so the caller must keep it until q is no longer used; null means that nothing was
// unpacked.
std::unique_ptr<uint8_t[]> readBoundRowBlocks(const Dispatch& d, int index, qk::QMatrix& q) {
  if (!d.bound(index)) return nullptr;
  if (!qk::packsRows(q)) d.fail("row blocks bound for a matrix this CPU's kernels read as stored");
  q.packed = d.buffer<uint8_t>(index, rowBlockBytes(q));
  // Equal pointers mean that the weights slot itself holds row blocks, so no stored-order copy is
  // at hand. With input rounding on, q stays packed; with it off, the stored order is rebuilt.
  if (q.packed != reinterpret_cast<const uint8_t*>(q.w) || roundsProductInput()) return nullptr;
  std::unique_ptr<uint8_t[]> stored(new uint8_t[size_t(storedBytes(q))]);
  q = unpackRowBlocks(q, stored.get());
  return stored;
}

void toFloat(const uint16_t* in, int64_t n, float* out) {
  tensor::kernels::halfToFloatN(reinterpret_cast<const tensor::Half*>(in), out, n);
}

void toHalf(const float* in, int64_t n, uint16_t* out) {
  tensor::kernels::floatToHalfN(in, reinterpret_cast<tensor::Half*>(out), n);
}

bool avx2Kernels() {
#if defined(__x86_64__)
  // The upper bound also turns away instruction sets ordered after avx512 in the enum.
  return tensor::kernelIsa() >= tensor::Isa::avx2 && tensor::kernelIsa() <= tensor::Isa::avx512;
#else
  return false;
#endif
}

void siluProduct(const float* g, const float* u, int64_t n, uint16_t* out) {
#if defined(__x86_64__)
  if (avx2Kernels())
    return siluProductAvx2(g, u, n, out);
#endif
  for (int64_t i = 0; i < n; ++i) out[i] = f2h(silu(g[i]) * u[i]);
}

void siluProduct(const uint16_t* g, const uint16_t* u, int64_t n, uint16_t* out) {
#if defined(__x86_64__)
  if (avx2Kernels())
    return siluProductAvx2(g, u, n, out);
#endif
  for (int64_t i = 0; i < n; ++i) out[i] = f2h(silu(h2f(g[i])) * h2f(u[i]));
}

void addHalf(uint16_t* a, const uint16_t* b, int64_t n) {
#if defined(__x86_64__)
  if (avx2Kernels()) return addHalfAvx2(a, b, n);
#endif
  for (int64_t i = 0; i < n; ++i) a[i] = f2h(h2f(a[i]) + h2f(b[i]));
}

std::vector<float> toFloat(const uint16_t* in, int64_t n) {
  std::vector<float> out(size_t(std::max<int64_t>(n, 0)));
  toFloat(in, n, out.data());
  return out;
}

namespace {
std::atomic<bool> roundedInput{true};
// Rounding needs both the caller's request and the global flag. Relaxed order is enough because
// the flag guards no other data.
bool rounds(ProductInput input) { return input == ProductInput::rounded && roundedInput.load(std::memory_order_relaxed); }
} // namespace

bool roundsProductInput() { return roundedInput.load(std::memory_order_relaxed); }
void setRoundsProductInput(bool on) { roundedInput.store(on, std::memory_order_relaxed); }

std::unique_ptr<qk::PreparedT> prepareInput(const float* x, const qk::QMatrix& q, ProductInput input) {
  return qk::prepareT(x, q.cols, 1, q, rounds(input));
}

void gemvRangeFloat(const qk::QMatrix& q, const float* x, float* y, int64_t r0, int64_t r1, const qk::PreparedT* prepared,
                    ProductInput input) {
  // The tensor library's kernel writes y[r] for r in [r0, r1) of a full-height output.
  qk::qmmTRange(x, q.cols, 1, q, y, q.rows, r0, r1, prepared, rounds(input));
}

// Multiplies one input by several matrices and writes each result as halves. The rows of all
// targets form one range that is split into tasks, so small matrices do not each need a parallel
// run of their own.
void gemvHalf(const GemvTarget* targets, int count, const float* x) {
  int64_t total = 0;
  for (int i = 0; i < count; ++i) total += targets[i].matrix->rows;
  if (total == 0) return;
  const auto& first = *targets[0].matrix;
  // Read once, so that preparation and every task agree even if the flag changes during the call.
  const bool rounded = rounds(ProductInput::rounded);
  if (count == 1) {
    // One matrix: the one-row product the in-memory engine takes (its split of the rows across
    // the pool), each band rounded to half on the thread that computed it.
    thread_local std::vector<float> yOne;
    if (yOne.size() < size_t(total)) yOne.resize(size_t(total));
    // The lambda may run on pool threads, where naming the thread_local would reach that thread's
    // own vector; the raw pointer keeps all of them on this one.
    float* const y = yOne.data();
    uint16_t* const out = targets[0].out;
    auto band = [&](int64_t r0, int64_t r1) { toHalf(y + r0, r1 - r0, out + r0); };
    const tensor::RangeFn bandFn(band);
    qk::qmmT(x, first.cols, 1, first, y, first.rows, rounded, &bandFn);
    return;
  }
  std::unique_ptr<qk::PreparedT> prepared = qk::prepareT(x, first.cols, 1, first, rounded);
  // The float outputs in storage the thread keeps (a head's are half a megabyte a step), every
  // value written before it is read.
  thread_local std::vector<float> yStore;
  if (yStore.size() < size_t(total)) yStore.resize(size_t(total));
  float* const y = yStore.data();
  std::vector<int64_t> starts(size_t(count) + 1, 0);
  // Prefix sums of the row counts: targets of 100, 60 and 4 rows start at 0, 100 and 160, with 164
  // as the end.
  for (int i = 0; i < count; ++i) starts[size_t(i) + 1] = starts[size_t(i)] + targets[i].matrix->rows;
  // Enough rows per task that a task streams tens of kilobytes of weights.
  int64_t grain = std::max<int64_t>(8, (int64_t(1) << 16) / std::max<int64_t>(first.rowBytes(), 1));
  // A task may cross targets: with those starts, rows 90 to 120 are rows 90 to 99 of the first and
  // 0 to 19 of the second. For a rowBytes of 1408 the grain is 46 rows.
  tensor::parallelFor(total, grain, [&](int64_t b, int64_t e) {
    for (int i = 0; i < count && b < e; ++i) {
      int64_t s = starts[size_t(i)], t = starts[size_t(i) + 1];
      int64_t lo = std::max(b, s), hi = std::min(e, t);
      if (lo >= hi) continue;
      const qk::QMatrix& q = *targets[i].matrix;
      float* yi = y + s;
      // The prepared input was made for the first matrix, so it is reused only at the same width
      // and bit count.
      const qk::PreparedT* p = q.cols == first.cols && q.bits == first.bits ? prepared.get() : nullptr;
      qk::qmmTRange(x, q.cols, 1, q, yi, q.rows, lo - s, hi - s, p, rounded);
      toHalf(yi + (lo - s), hi - lo, targets[i].out + (lo - s));
    }
  });
}

// Multiplies m rows at once. ldx and ldy are strides in elements, so rows may have gaps between
// them, while the float copies are packed tightly.
void qmmHalf(const qk::QMatrix& q, const uint16_t* x, int64_t ldx, int64_t m, uint16_t* y, int64_t ldy) {
  if (m <= 0 || q.rows <= 0) return;
  // A prompt's rows are converted on the pool: on this thread alone they kept the others waiting.
  const int64_t grain = m < 8 ? m : 4;
  // Every value of both is written before it is read: storage that is not cleared first.
  tensor::kernels::FloatScratch xf(m * q.cols), yf(m * q.rows);
  forEach(m, grain, [&](int64_t t) { toFloat(x + t * ldx, q.cols, xf.data() + t * q.cols); });
  qk::qmmTRowwise(xf.data(), q.cols, m, q, yf.data(), q.rows, rounds(ProductInput::rounded));
  forEach(m, grain, [&](int64_t t) { toHalf(yf.data() + t * q.rows, q.rows, y + t * ldy); });
}

// Sums in double, unlike rmsNormRow, so the two can differ in the last bits. Without weights the
// scale is 1: {3, 4} with eps = 0 has a mean square of 12.5 and becomes about {0.85, 1.13}.
void rmsNormRowFloat(const float* x, int64_t n, const uint16_t* w, float eps, float* out) {
  double ss = 0;
  for (int64_t i = 0; i < n; ++i) ss += double(x[i]) * x[i];
  float inv = 1.0f / std::sqrt(float(ss / double(std::max<int64_t>(n, 1))) + eps);
  for (int64_t i = 0; i < n; ++i) out[i] = x[i] * inv * (w ? bf2f(w[i]) : 1.0f);
}

namespace {
// The rest of rmsNormRow once the squares of the widened row v are summed.
void finishRmsNormRow(float* v, float ss, int64_t n, const uint16_t* w, float eps, uint16_t* out) {
  // eps goes inside the root, so a zero row stays zero if eps is positive; the clamp avoids
  // dividing by zero for n = 0.
  float inv = 1.0f / std::sqrt(ss / float(std::max<int64_t>(n, 1)) + eps);
  if (w)
    for (int64_t i = 0; i < n; ++i) v[size_t(i)] = v[size_t(i)] * inv * bf2f(w[i]);
  else
    for (int64_t i = 0; i < n; ++i) v[size_t(i)] *= inv;
  toHalf(v, n, out);
}
} // namespace

// The whole row is widened before anything is written, so out may be the same array as x.
void rmsNormRow(const uint16_t* x, int64_t n, const uint16_t* w, float eps, uint16_t* out) {
  // The row widened once; the squares summed in order, one at a time.
  thread_local std::vector<float> v;
  v.resize(size_t(std::max<int64_t>(n, 0)));
  toFloat(x, n, v.data());
  float ss = 0;
  for (int64_t i = 0; i < n; ++i) ss += v[size_t(i)] * v[size_t(i)];
  finishRmsNormRow(v.data(), ss, n, w, eps, out);
}

void rmsNormRows(const uint16_t* x, int64_t rows, int64_t n, const uint16_t* w, float eps, uint16_t* out) {
#if defined(__x86_64__)
  // Eight rows' sums side by side, a row a lane: each still adds its squares in order.
  if (avx2Kernels() && n % 8 == 0 && n > 0) {
    thread_local std::vector<float> v;
    v.resize(size_t(8 * n));
    for (int64_t r0 = 0; r0 < rows; r0 += 8) {
      // The last batch may be short: 20 rows run as 8, 8 and 4, and only the first count entries
      // of ss are used.
      const int64_t count = std::min<int64_t>(8, rows - r0);
      toFloat(x + r0 * n, count * n, v.data());
      float ss[8];
      sumSquaresRowsAvx2(v.data(), count, n, ss);
      for (int64_t r = 0; r < count; ++r) finishRmsNormRow(v.data() + r * n, ss[r], n, w, eps, out + (r0 + r) * n);
    }
    return;
  }
#endif
  for (int64_t r = 0; r < rows; ++r) rmsNormRow(x + r * n, n, w, eps, out + r * n);
}

// Writes cos and sin alternately, two floats per pair. The frequency falls with i: for theta =
// 10000 and dims = 128, pair 0 turns by 1 radian per position and pair 32 by 0.01.
void ropeAngles(int64_t pairs, int64_t dims, float position, float theta, float* cosSin) {
  for (int64_t i = 0; i < pairs; ++i) {
    float freq = std::pow(theta, -2.0f * float(i) / float(dims));
    float angle = position * freq;
    cosSin[2 * i] = std::cos(angle);
    cosSin[2 * i + 1] = std::sin(angle);
  }
}

// Rotates channel i together with channel i + half; channels outside the pairs stay unchanged.
// pairs must not exceed half, or the two ranges would overlap.
void ropeApply(uint16_t* head, int64_t half, int64_t pairs, const float* cosSin) {
  for (int64_t i = 0; i < pairs; ++i) {
    const float c = cosSin[2 * i], s = cosSin[2 * i + 1];
    // Both values are read before either is written, since each result needs both. A quarter turn
    // takes (1, 0) to (0, 1).
    float a = h2f(head[i]), b = h2f(head[i + half]);
    head[i] = f2h(a * c - b * s);
    head[i + half] = f2h(b * c + a * s);
  }
}

// Computes the angles anew on every call; for many heads at one position, ropeAngles once and
// ropeApply per head saves that work.
void ropeNeox(uint16_t* head, int64_t half, int64_t pairs, int64_t dims, float position, float theta) {
  thread_local std::vector<float> angles;
  angles.resize(2 * size_t(std::max<int64_t>(pairs, 0)));
  ropeAngles(pairs, dims, position, theta, angles.data());
  ropeApply(head, half, pairs, angles.data());
}

float dotHalfPortable(const float* q, const uint16_t* k, int64_t n) {
  float s = 0;
  for (int64_t i = 0; i < n; ++i) s += q[i] * h2f(k[i]);
  return s;
}

void axpyHalfPortable(float a, const uint16_t* v, float* o, int64_t n) {
  for (int64_t i = 0; i < n; ++i) o[i] += a * h2f(v[i]);
}

// Returns a function pointer, so a caller can choose once and leave the CPU test out of its inner
// loop.
DotHalfFn dotHalf() {
#if defined(__x86_64__)
  if (avx2Kernels()) return dotHalfAvx2;
#endif
  return dotHalfPortable;
}

AxpyHalfFn axpyHalf() {
#if defined(__x86_64__)
  if (avx2Kernels()) return axpyHalfAvx2;
#endif
  return axpyHalfPortable;
}

} // namespace skerrow::kern

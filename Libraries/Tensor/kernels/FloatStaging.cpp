#include "Tensor/kernels/FloatStaging.h"

#include "Tensor/Allocator.h"
#include "Tensor/ArrayNode.h"
#include "Tensor/Primitive.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/Convert.h"
#include "Tensor/kernels/Strided.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tensor::kernels {

Array denseFloat32(const Array& in) {
  Array x = contiguousInput(in);
  if (x.dtype() == Dtype::float32) return x;
  Array f(std::make_shared<ArrayNode>(x.shape(), Dtype::float32));
  allocateOutput(f);
  copyInto(x, f);
  f.node()->ready.store(true);
  return f;
}

namespace {
// Float scratch of this thread: a fixed block handed out front to back and taken back when every
// part is returned (all within one operation), so its address never changes while in use.
constexpr int64_t kBlockFloats = int64_t(1) << 18;
// From this many values a 16-bit input is widened on the pool's threads.
constexpr int64_t kSplitFloats = int64_t(1) << 14;
struct ScratchBlock {
  float* block = nullptr;
  int64_t used = 0;
  int live = 0;
  ~ScratchBlock() { std::free(block); }
};
thread_local ScratchBlock scratchBlock;
} // namespace

FloatScratch::FloatScratch(int64_t n) {
  if (n <= 0) return;
  ScratchBlock& s = scratchBlock;
  if (n <= kBlockFloats - s.used) {
    if (!s.block) {
      s.block = static_cast<float*>(std::aligned_alloc(64, size_t(kBlockFloats) * sizeof(float)));
      if (!s.block) throw Error("allocator", "Out of memory for float scratch");
    }
    data_ = s.block + s.used;
    // Parts start on a cache line, so two never share one.
    s.used += (n + 15) & ~int64_t(15);
    ++s.live;
    taken_ = true;
    return;
  }
  data_ = static_cast<float*>(allocator::allocate(size_t(n) * sizeof(float), capacity_));
}

FloatScratch::~FloatScratch() {
  if (taken_ && --scratchBlock.live == 0) scratchBlock.used = 0;
  if (capacity_) allocator::release(data_, capacity_);
}

FloatInput::FloatInput(const Array& in) {
  const Dtype t = in.dtype();
  if ((t == Dtype::bfloat16 || t == Dtype::float16) && in.size() <= kBlockFloats) {
    Array holder;
    const Array& x = contiguousRef(in, holder);
    float* f = scratch_.emplace(x.size()).data();
    const auto* from = static_cast<const uint16_t*>(x.rawData());
    const int64_t n = x.size();
    // A prompt's product input is widened here before the product hands out its work: a large
    // one on every thread, which would otherwise wait for this one.
    if (n < kSplitFloats) sixteenBitToFloatN(t, from, f, n);
    else parallelFor(n, 8192, [&](int64_t b, int64_t e) { sixteenBitToFloatN(t, from + b, f + b, e - b); });
    data_ = f;
    return;
  }
  array_ = denseFloat32(in);
  data_ = array_.data<float>();
}

FloatOutput::FloatOutput(Array& out)
    : out_(&out), scratch_((allocateOutput(out), out.dtype() == Dtype::float32 ? 0 : out.size())) {
  data_ = out.dtype() == Dtype::float32 ? out.mutableData<float>() : scratch_.data();
}

void FloatOutput::finish() {
  if (out_->dtype() == Dtype::float32 || out_->size() == 0) return;
  const Axes shape(1, out_->size()), dense(1, 1);
  copyGeneral(data_, Dtype::float32, dense, out_->mutableRawData(), out_->dtype(), dense, shape);
}

void weightedRowSumColumns(Dtype t, int64_t o0, int64_t o1, int64_t k, int64_t width, const void* weights,
                           const RowFill& fill, const void* residual, void* out, int64_t c0, int64_t c1) {
  const int64_t es = int64_t(dtypeSize(t));
  const char* wp = static_cast<const char*>(weights);
  const char* rp = static_cast<const char*>(residual);
  char* op = static_cast<char*>(out);
  auto widen = [&](const char* src, float* dst, int64_t n) {
    if (t == Dtype::float32) std::memcpy(dst, src, size_t(n) * sizeof(float));
    else sixteenBitToFloatN(t, src, dst, n);
  };
  auto narrow = [&](const float* src, void* dst, int64_t n) {
    if (t == Dtype::float32) std::memcpy(dst, src, size_t(n) * sizeof(float));
    else if (t == Dtype::bfloat16) floatToBfloat16N(src, static_cast<BFloat16*>(dst), n);
    else floatToHalfN(src, static_cast<Half*>(dst), n);
  };
  constexpr int64_t kSpan = 256;
  alignas(64) float acc[kSpan], row[kSpan];
  alignas(64) uint16_t rounded[kSpan];
  for (int64_t o = o0; o < o1; ++o)
    for (int64_t s = c0; s < c1; s += kSpan) {
      const int64_t n = std::min(kSpan, c1 - s);
      std::fill_n(acc, n, 0.f);
      for (int64_t j = 0; j < k; ++j) {
        float weight = 0.f;
        widen(wp + (o * k + j) * es, &weight, 1);
        fill(o, j, s, n, row);
        for (int64_t i = 0; i < n; ++i) row[i] *= weight;
        if (t != Dtype::float32) {
          narrow(row, rounded, n);
          sixteenBitToFloatN(t, rounded, row, n);
        }
        for (int64_t i = 0; i < n; ++i) acc[i] += row[i];
      }
      if (rp) {
        if (t != Dtype::float32) {
          narrow(acc, rounded, n);
          sixteenBitToFloatN(t, rounded, acc, n);
        }
        widen(rp + (o * width + s) * es, row, n);
        for (int64_t i = 0; i < n; ++i) acc[i] += row[i];
      }
      narrow(acc, op + (o * width + s) * es, n);
    }
}

void weightedRowSum(Dtype t, int64_t outer, int64_t k, int64_t width, const void* weights, const RowFill& fill,
                    const void* residual, void* out) {
  constexpr int64_t kSpan = 256;
  const int64_t spans = (width + kSpan - 1) / kSpan;
  // A span of eight terms takes a few microseconds (each term rounded twice), about what a hand-off
  // to the pool costs: a decode step's sum of its experts' rows (one row of eight spans of 2,048)
  // in chunks of a whole row ran on one thread, some 30 microseconds a layer.
  parallelFor(outer * spans, std::max<int64_t>(1, 2048 / std::max<int64_t>(k * kSpan, 1)), [&](int64_t b, int64_t e) {
    for (int64_t it = b; it < e; ++it) {
      const int64_t o = it / spans, c0 = it % spans * kSpan;
      weightedRowSumColumns(t, o, o + 1, k, width, weights, fill, residual, out, c0, std::min(width, c0 + kSpan));
    }
  });
}

} // namespace tensor::kernels

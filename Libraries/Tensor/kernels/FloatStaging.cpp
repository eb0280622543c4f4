#include "Tensor/kernels/FloatStaging.h"

#include "Tensor/Allocator.h"
#include "Tensor/ArrayNode.h"
#include "Tensor/Primitive.h"
#include "Tensor/kernels/Convert.h"
#include "Tensor/kernels/Strided.h"

#include <cstdlib>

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
    sixteenBitToFloatN(t, x.rawData(), f, x.size());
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

} // namespace tensor::kernels

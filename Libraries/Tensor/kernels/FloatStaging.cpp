#include "Tensor/kernels/FloatStaging.h"

#include "Tensor/ArrayNode.h"
#include "Tensor/Primitive.h"
#include "Tensor/kernels/Convert.h"

#include <vector>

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
constexpr int64_t kMaxScratch = int64_t(1) << 18;
thread_local std::vector<float> scratchFloats;
thread_local bool scratchInUse = false;
} // namespace

FloatInput::FloatInput(const Array& in) {
  const Dtype t = in.dtype();
  if ((t == Dtype::bfloat16 || t == Dtype::float16) && in.size() <= kMaxScratch && !scratchInUse) {
    Array holder;
    const Array& x = contiguousRef(in, holder);
    if (scratchFloats.size() < size_t(x.size())) scratchFloats.resize(size_t(x.size()));
    if (t == Dtype::bfloat16) bfloat16ToFloatN(x.data<BFloat16>(), scratchFloats.data(), x.size());
    else halfToFloatN(x.data<Half>(), scratchFloats.data(), x.size());
    data_ = scratchFloats.data();
    scratch_ = scratchInUse = true;
    return;
  }
  array_ = denseFloat32(in);
  data_ = array_.data<float>();
}

FloatInput::~FloatInput() {
  if (scratch_) scratchInUse = false;
}

Array float32Staging(Array& out) {
  allocateOutput(out);
  if (out.dtype() == Dtype::float32) return out;
  Array acc(std::make_shared<ArrayNode>(out.shape(), Dtype::float32));
  allocateOutput(acc);
  return acc;
}

void finishFloat32(const Array& staged, Array& out) {
  if (out.dtype() != Dtype::float32) copyInto(staged, out);
}

} // namespace tensor::kernels

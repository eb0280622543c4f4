#include "Tensor/kernels/FloatStaging.h"

#include "Tensor/ArrayNode.h"
#include "Tensor/Primitive.h"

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

#pragma once
// For kernels that compute in float32 but take and give 16-bit arrays themselves (so that a
// 16-bit model's step is one operation, not a conversion on either side of one). Inside evalCpu.
#include "Tensor/Array.h"

namespace tensor::kernels {

/// Whether an operation computing in float32 takes arrays of type t as they are.
inline bool stagedFloatType(Dtype t) { return t == Dtype::float32 || t == Dtype::float16 || t == Dtype::bfloat16; }

/// `in` as a dense float32 array: itself when it already is one, else a converted copy.
Array denseFloat32(const Array& in);

/// `in` as dense float32 values for the length of one evalCpu. A small 16-bit input (a decode
/// step's activations) is widened into storage this thread keeps from operation to operation;
/// anything else goes through denseFloat32. A new array would take the block the allocator last
/// freed, most often another operation's output that the pool's threads wrote, and widening into
/// it waited on those cores line by line, longer than the widening itself.
class FloatInput {
public:
  explicit FloatInput(const Array& in);
  ~FloatInput();
  FloatInput(const FloatInput&) = delete;
  FloatInput& operator=(const FloatInput&) = delete;
  const float* data() const { return data_; }

private:
  Array array_;
  const float* data_ = nullptr;
  bool scratch_ = false;
};

/// Where a kernel writes out's values as float32: out itself (given a buffer) when it is float32,
/// else a scratch array that finishFloat32 converts into out.
Array float32Staging(Array& out);
void finishFloat32(const Array& staged, Array& out);

} // namespace tensor::kernels

#pragma once
// For kernels that compute in float32 but take and give 16-bit arrays themselves (so that a
// 16-bit model's step is one operation, not a conversion on either side of one). Inside evalCpu.
#include "Tensor/Array.h"

namespace tensor::kernels {

/// Whether an operation computing in float32 takes arrays of type t as they are.
inline bool stagedFloatType(Dtype t) { return t == Dtype::float32 || t == Dtype::float16 || t == Dtype::bfloat16; }

/// `in` as a dense float32 array: itself when it already is one, else a converted copy.
Array denseFloat32(const Array& in);

/// Where a kernel writes out's values as float32: out itself (given a buffer) when it is float32,
/// else a scratch array that finishFloat32 converts into out.
Array float32Staging(Array& out);
void finishFloat32(const Array& staged, Array& out);

} // namespace tensor::kernels

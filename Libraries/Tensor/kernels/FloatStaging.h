#pragma once
// For kernels that compute in float32 but take and give 16-bit arrays themselves (so that a
// 16-bit model's step is one operation, not a conversion on either side of one). Inside evalCpu.
#include "Tensor/Array.h"
#include "Tensor/ThreadPool.h"

#include <memory>
#include <optional>

namespace tensor::kernels {

/// Whether an operation computing in float32 takes arrays of type t as they are.
inline bool stagedFloatType(Dtype t) { return t == Dtype::float32 || t == Dtype::float16 || t == Dtype::bfloat16; }

/// `in` as a dense float32 array: itself when it already is one, else a converted copy.
Array denseFloat32(const Array& in);

/// `n` floats of working storage for the length of one evalCpu: room in a block this thread keeps
/// from operation to operation, or from the caching allocator when that is full. Not zeroed.
class FloatScratch {
public:
  explicit FloatScratch(int64_t n);
  ~FloatScratch();
  FloatScratch(const FloatScratch&) = delete;
  FloatScratch& operator=(const FloatScratch&) = delete;
  float* data() const { return data_; }

private:
  float* data_ = nullptr;
  size_t capacity_ = 0; // bytes from the allocator, 0 for room in the block
  bool taken_ = false;
};

/// `in` as dense float32 values for the length of one evalCpu. A small 16-bit input (a decode
/// step's activations) is widened into this thread's FloatScratch; anything else goes through
/// denseFloat32. A new array would take the block the allocator last freed, most often another
/// operation's output that the pool's threads wrote, and widening into it waited on those cores
/// line by line, longer than the widening itself.
class FloatInput {
public:
  explicit FloatInput(const Array& in);
  FloatInput(const FloatInput&) = delete;
  FloatInput& operator=(const FloatInput&) = delete;
  const float* data() const { return data_; }

private:
  Array array_;
  std::optional<FloatScratch> scratch_;
  const float* data_ = nullptr;
};

/// Where a kernel writes out's values as float32: out's own buffer (allocated here) when out is
/// float32, else float scratch that finish() rounds into out. A product's 16-bit outputs then
/// need no float32 array of their own per step.
class FloatOutput {
public:
  explicit FloatOutput(Array& out);
  float* data() const { return data_; }
  /// Rounds the float32 values into out when they were staged.
  void finish();

private:
  Array* out_;
  FloatScratch scratch_;
  float* data_;
};

/// The FloatOutputs of a kernel with several outputs, in place for up to four of them.
class FloatOutputs {
public:
  explicit FloatOutputs(size_t n) : slots_(n <= 4 ? inline_ : (more_.reset(new std::optional<FloatOutput>[n]), more_.get())) {}
  FloatOutput& emplace(size_t i, Array& out) { return slots_[i].emplace(out); }
  FloatOutput& operator[](size_t i) { return *slots_[i]; }

private:
  std::optional<FloatOutput> inline_[4];
  std::unique_ptr<std::optional<FloatOutput>[]> more_;
  std::optional<FloatOutput>* slots_;
};

/// out[o, :] = Σⱼ w[o, j]·row(o, j) for o < outer, j < k, rows of `width` values of type t
/// (float32, float16 or bfloat16; `weights` and `out` in t, `weights` [outer, k]): each weighted
/// term rounded to t (as the multiply it stands for rounds it), the sum kept in float32 and added
/// to in the order of j (as a sum over that axis adds), then rounded once. With `residual` (in
/// t, [outer, width]) the sum is rounded to t and the residual added, as an add of the two would.
/// `fill(o, j, c0, len, row)` writes columns [c0, c0 + len) of row (o, j) as floats that hold
/// values of t. On the pool.
using RowFill = FunctionRef<void(int64_t o, int64_t j, int64_t c0, int64_t len, float* row)>;
void weightedRowSum(Dtype t, int64_t outer, int64_t k, int64_t width, const void* weights, const RowFill& fill,
                    const void* residual, void* out);
/// The same for columns [c0, c1) of rows [o0, o1), on this thread (each value is the same however
/// the rows and columns are split).
void weightedRowSumColumns(Dtype t, int64_t o0, int64_t o1, int64_t k, int64_t width, const void* weights,
                           const RowFill& fill, const void* residual, void* out, int64_t c0, int64_t c1);

} // namespace tensor::kernels

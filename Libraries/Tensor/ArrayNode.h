#pragma once
// Internals of the lazy graph, shared by the evaluator, the primitives and the kernels. Not part
// of the public interface: operations go through Primitive.h.
#include "Tensor/Array.h"

#include <atomic>
#include <mutex>

namespace tensor {

/// Memory holding array data: from the caching allocator, or external memory kept alive by
/// `owner` (never written, never donated).
struct Buffer {
  void* ptr = nullptr;
  size_t bytes = 0;       // capacity
  bool fromAllocator = false;
  /// Every byte was zero when the buffer was handed out (fresh pages from the system): an
  /// operation that fills it with zeros first may leave it as it is.
  bool zeroed = false;
  /// External memory mapped read-only from a file: its pages may be dropped from memory, and
  /// come back from the file when touched again.
  bool mappedFile = false;
  std::shared_ptr<void> owner;
  /// Quantized weight rows repacked for the integer kernels, kept for the buffer's lifetime (see
  /// Quantized.cpp, which sets and reads it under its own lock).
  std::shared_ptr<void> repacked;
  /// The entry of `repacked` last looked up, read without the lock by the next product over
  /// the same weight (entries live as long as the buffer).
  std::atomic<const void*> repackedLast{nullptr};
  /// `repacked` once it indexes the buffer's stacked matrices by position (read without the lock).
  std::atomic<const void*> repackedIndex{nullptr};
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();
  /// A buffer of at least `bytes` from the caching allocator.
  static std::shared_ptr<Buffer> allocate(size_t bytes);
};

/// The pending computation producing one or more arrays. Its mutex is held by the thread that
/// computes it, so each operation runs once even when several threads evaluate shared graphs.
struct OpNode {
  std::mutex mutex;
  bool done = false;
  std::shared_ptr<Primitive> primitive;
  std::vector<Array> inputs;
  // The arrays it computes: the first one here (most operations have only it), any others in
  // `moreOutputs`, so a one-output operation needs no list of its own.
  std::weak_ptr<ArrayNode> firstOutput;
  std::vector<std::weak_ptr<ArrayNode>> moreOutputs;
  // For multi-output operations: each output's shape and dtype, so an output the caller dropped
  // still gets a place for the kernel to write.
  std::vector<std::pair<Shape, Dtype>> outputTypes;

  size_t outputCount() const { return 1 + moreOutputs.size(); }
  const std::weak_ptr<ArrayNode>& output(size_t i) const { return i == 0 ? firstOutput : moreOutputs[i - 1]; }

  OpNode() = default;
  OpNode(const OpNode&) = delete;
  OpNode& operator=(const OpNode&) = delete;
  /// Releases the inputs without recursing down a long unevaluated chain.
  ~OpNode();
};

struct ArrayNode {
  Shape shape;
  Strides strides;
  int64_t offset = 0;   // in elements, into buffer
  int64_t size = 0;
  Dtype dtype = Dtype::float32;
  bool weakScalar = false;
  bool rowContiguous = true;
  std::atomic<bool> ready{false};
  std::shared_ptr<Buffer> buffer;
  /// Set at creation for computed arrays, never reset. A one-output operation lives in the same
  /// allocation as its array (see makeArray): then this pointer does not own it, and is valid
  /// exactly as long as the array.
  std::shared_ptr<OpNode> op;

  ArrayNode(Shape s, Dtype t);
  const char* bytes() const {
    return static_cast<const char*>(buffer->ptr) + offset * int64_t(dtypeSize(dtype));
  }
};

/// True when strides describe dense row-major data of this shape (size-1 axes ignored).
bool stridesAreRowContiguous(const Shape& shape, const Strides& strides);

} // namespace tensor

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
  /// External memory mapped read-only from a file: its pages may be dropped from memory, and
  /// come back from the file when touched again.
  bool mappedFile = false;
  std::shared_ptr<void> owner;
  /// Quantized weight rows repacked for the integer kernels, kept for the buffer's lifetime (see
  /// Quantized.cpp, which sets and reads it under its own lock).
  std::shared_ptr<void> repacked;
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
  std::vector<std::weak_ptr<ArrayNode>> outputs;
  // For multi-output operations: each output's shape and dtype, so an output the caller dropped
  // still gets a place for the kernel to write.
  std::vector<std::pair<Shape, Dtype>> outputTypes;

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
  std::shared_ptr<OpNode> op; // set at creation for computed arrays, never reset

  ArrayNode(Shape s, Dtype t);
  const char* bytes() const {
    return static_cast<const char*>(buffer->ptr) + offset * int64_t(dtypeSize(dtype));
  }
};

/// True when strides describe dense row-major data of this shape (size-1 axes ignored).
bool stridesAreRowContiguous(const Shape& shape, const Strides& strides);

} // namespace tensor

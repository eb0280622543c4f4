/*
 * Turns host values, copied data or borrowed memory into array nodes, and reads results back out
 * of them. The factories build a node, attach a buffer, fill it and only then set the ready flag,
 * so their arrays count as evaluated from the start. Other nodes may still be pending, and the
 * host read paths go through eval() before they touch a buffer. Handles share their node, and
 * accessors that need one throw on an empty handle.
 */
#include "Tensor/Array.h"

#include "Tensor/Allocator.h"
#include "Tensor/ArrayNode.h"
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"
#include "Tensor/kernels/Strided.h"
#include "Tensor/kernels/Types.h"

#include <cstring>
#include <limits>
#include <sstream>

namespace tensor {

// Only blocks from the caching allocator go back to it; external memory is left to its owner
// handle.
Buffer::~Buffer() {
  if (fromAllocator && ptr) allocator::release(ptr, bytes);
}

std::shared_ptr<Buffer> Buffer::allocate(size_t bytes) {
  auto b = std::make_shared<Buffer>();
  // The buffer's bytes receives the rounded capacity, not the request: 100 bytes give 128. The
  // destructor must pass that same capacity back, since release() picks the size class from it.
  b->ptr = allocator::allocate(bytes, b->bytes, &b->zeroed);
  b->fromAllocator = true;
  return b;
}

// An empty shape gives 1 (a scalar) and a zero dimension gives 0.
int64_t shapeSize(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0) throw Error("shape", "Negative dimension in shape " + shapeToString(shape));
    if (__builtin_mul_overflow(n, d, &n))
      throw Error("shape", "Shape " + shapeToString(shape) + " has too many elements");
  }
  return n;
}

// Strides count elements, not bytes: shape (2,3,4) gives (12,4,1).
Strides rowMajorStrides(const Shape& shape) {
  Strides s(shape.size());
  int64_t acc = 1;
  for (int i = int(shape.size()) - 1; i >= 0; --i) {
    s[i] = acc;
    // A zero dimension counts as 1 here, so the axes before it keep nonzero strides.
    acc *= std::max<int64_t>(shape[i], 1);
  }
  return s;
}

std::string shapeToString(const Shape& shape) {
  std::string s = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(shape[i]);
  }
  return s + ")";
}

bool stridesAreRowContiguous(const Shape& shape, const Strides& strides) {
  int64_t acc = 1;
  for (int i = int(shape.size()) - 1; i >= 0; --i) {
    // The index along an axis of length 1 is always 0, so its stride never matters: shape (2,1,3)
    // with strides (3,99,1) is still contiguous.
    if (shape[i] == 1) continue;
    if (strides[i] != acc) return false;
    acc *= shape[i];
  }
  return true;
}

ArrayNode::ArrayNode(Shape s, Dtype t) : shape(std::move(s)), dtype(t) {
  // Runs first because it rejects negative or overflowing shapes before strides are derived from
  // them.
  size = shapeSize(shape);
  strides = rowMajorStrides(shape);
}

namespace {
void requireValid(const std::shared_ptr<ArrayNode>& n) {
  if (!n) throw Error("array", "Use of an empty array handle");
}
} // namespace

Array Array::scalarInit(double value, Dtype dtype, bool weak) {
  auto node = std::make_shared<ArrayNode>(Shape{}, dtype);
  node->buffer = Buffer::allocate(dtypeSize(dtype));
  kernels::dispatchAll(dtype, [&](auto v) {
    using T = decltype(v);
    *static_cast<T*>(node->buffer->ptr) = kernels::convert<T>(value);
  });
  node->weakScalar = weak;
  // Stored last, with release order: a thread whose acquire load sees the flag also sees the
  // buffer and the value written above.
  node->ready.store(true, std::memory_order_release);
  return Array(std::move(node));
}

Array::Array(Complex64 value) {
  auto node = std::make_shared<ArrayNode>(Shape{}, Dtype::complex64);
  node->buffer = Buffer::allocate(sizeof(Complex64));
  *static_cast<Complex64*>(node->buffer->ptr) = value;
  node->ready.store(true, std::memory_order_release);
  node_ = std::move(node);
}

Array Array::fromHost(const void* data, Dtype srcDtype, Shape shape, Dtype dtype, size_t count) {
  auto node = std::make_shared<ArrayNode>(std::move(shape), dtype);
  // Checked before the copy, which reads count elements and writes into a buffer sized from the
  // shape.
  if (size_t(node->size) != count)
    throw Error("array", "Data of " + std::to_string(count) + " elements does not fill shape " +
                             shapeToString(node->shape));
  node->buffer = Buffer::allocate(size_t(node->size) * dtypeSize(dtype));
  if (srcDtype == dtype) {
    // An empty array may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (count) std::memcpy(node->buffer->ptr, data, count * dtypeSize(dtype));
  } else if (count) {
    // Host data is dense, so one flat axis is enough to convert it, whatever the shape.
    Shape flat{int64_t(count)};
    kernels::copyStrided(data, srcDtype, flat, Strides{1}, node->buffer->ptr, dtype);
  }
  node->ready.store(true, std::memory_order_release);
  return Array(std::move(node));
}

// Wraps the caller's memory without copying; the buffer holds owner for as long as it lives. Empty
// strides mean row-major.
Array Array::fromExternal(const void* data, Shape shape, Dtype dtype, std::shared_ptr<void> owner,
                          Strides strides) {
  auto node = std::make_shared<ArrayNode>(std::move(shape), dtype);
  if (!strides.empty()) {
    if (strides.size() != node->shape.size())
      throw Error("fromExternal", "Strides do not match the shape's dimensions");
    node->strides = std::move(strides);
    node->rowContiguous = stridesAreRowContiguous(node->shape, node->strides);
  }
  auto b = std::make_shared<Buffer>();
  b->ptr = const_cast<void*>(data);
  b->bytes = size_t(node->size) * dtypeSize(dtype);
  b->owner = std::move(owner);
  node->buffer = std::move(b);
  node->ready.store(true, std::memory_order_release);
  return Array(std::move(node));
}

Dtype Array::dtype() const { requireValid(node_); return node_->dtype; }
const Shape& Array::shape() const { requireValid(node_); return node_->shape; }
int64_t Array::shape(int axis) const {
  requireValid(node_);
  int nd = int(node_->shape.size());
  // Negative axes count from the end: with 3 dimensions, -1 becomes 2 and -4 is refused.
  int a = axis < 0 ? axis + nd : axis;
  if (a < 0 || a >= nd)
    throw Error("shape", "Axis " + std::to_string(axis) + " is out of range for " +
                             std::to_string(nd) + " dimensions");
  return node_->shape[a];
}
int Array::ndim() const { requireValid(node_); return int(node_->shape.size()); }
int64_t Array::size() const { requireValid(node_); return node_->size; }
const Strides& Array::strides() const { requireValid(node_); return node_->strides; }
int64_t Array::offset() const { requireValid(node_); return node_->offset; }
bool Array::isRowContiguous() const { requireValid(node_); return node_->rowContiguous; }
// Like isEvaluated(), answers false for an empty handle instead of throwing.
bool Array::isWeakScalar() const { return node_ && node_->weakScalar; }

void Array::eval() const {
  requireValid(node_);
  // The qualified name is needed, as the member eval() hides the free function.
  if (!node_->ready.load(std::memory_order_acquire)) tensor::eval({*this});
}
bool Array::isEvaluated() const { return node_ && node_->ready.load(std::memory_order_acquire); }

const void* Array::rawData() const {
  eval();
  if (!node_->buffer) throw Error("array", "Array has no data");
  return node_->bytes();
}

// Does not evaluate, unlike rawData(): it serves code that fills an output whose buffer is already
// attached.
void* Array::mutableRawData() {
  requireValid(node_);
  if (!node_->buffer) throw Error("array", "Array has no data yet (allocate the output first)");
  return const_cast<char*>(node_->bytes());
}

void Array::checkDataType(Dtype requested) const {
  requireValid(node_);
  // Only element sizes are compared, so a float32 array may be read as int32 but not as a 64-bit
  // type.
  if (dtypeSize(requested) != dtypeSize(node_->dtype))
    throw Error("data", std::string("Requested ") + dtypeName(requested) + " data of a " +
                            dtypeName(node_->dtype) + " array");
}

double Array::itemAsDouble() const {
  if (size() != 1) throw Error("item", "The array must hold exactly one element, it holds " +
                                           std::to_string(size()));
  double v = 0;
  const void* p = rawData();
  kernels::dispatchAll(dtype(), [&](auto x) {
    using T = decltype(x);
    // A 64-bit integer beyond 2^53 may be rounded here.
    v = kernels::convert<double>(*static_cast<const T*>(p));
  });
  return v;
}

void Array::copyConverted(void* dst, Dtype dstType) const {
  // Comes before the empty check, so even an array without elements is evaluated.
  const void* p = rawData();
  if (size() == 0) return;
  kernels::copyStrided(p, dtype(), shape(), strides(), dst, dstType);
}

Array Array::asType(Dtype t) const { return tensor::asType(*this, t); }

} // namespace tensor

#pragma once
// The array handle. An Array is a cheap, shared reference to a node of the lazy graph: its dtype
// and shape are known at once, its data is computed on demand (by eval, or implicitly by reading
// it). Evaluated data is a strided view (strides and offset in elements) over a shared buffer.
#include "Tensor/Dtype.h"
#include "Tensor/Error.h"

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace tensor {

using Shape = std::vector<int64_t>;
using Strides = std::vector<int64_t>;

struct ArrayNode;
struct Buffer;
class Primitive;

class Array {
public:
  /// An empty handle; operations reject it.
  Array() = default;

  /// A scalar from a C++ value. Such a scalar is "weak": combined with an array it takes the
  /// array's dtype (a float scalar with an integer array gives float32).
  template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
  Array(T value) // NOLINT: implicit by design, so `add(x, 2.0f)` reads naturally
      : Array(scalarInit(static_cast<double>(value), weakDtypeOf<T>(), true)) {}
  /// A scalar of the given dtype (not weak).
  template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
  Array(T value, Dtype dtype) : Array(scalarInit(static_cast<double>(value), dtype, false)) {}
  Array(Complex64 value); // NOLINT

  /// An array with a copy of host data (row-major), converted to `dtype` when it differs.
  template <typename T>
  Array(const std::vector<T>& values, Shape shape, Dtype dtype = dtypeOf<T>)
      : Array(fromHost(values.data(), dtypeOf<T>, std::move(shape), dtype, values.size())) {}
  template <typename T>
  Array(std::initializer_list<T> values, Shape shape, Dtype dtype = dtypeOf<T>)
      : Array(fromHost(values.begin(), dtypeOf<T>, std::move(shape), dtype, values.size())) {}
  /// A one-dimensional array with a copy of `values`.
  template <typename T>
  explicit Array(const std::vector<T>& values)
      : Array(fromHost(values.data(), dtypeOf<T>, Shape{int64_t(values.size())}, dtypeOf<T>,
                       values.size())) {}

  /// Copies `count` elements of type `srcDtype` at `data` into a new array of `shape`, converted
  /// to `dtype`. `count` must equal the shape's size.
  static Array fromHost(const void* data, Dtype srcDtype, Shape shape, Dtype dtype, size_t count);
  /// A zero-copy leaf over memory the array does not own (a weight file mapping, a caller's
  /// buffer). `owner` is kept alive as long as any array uses the memory. Empty `strides` means
  /// row-major. The memory is never written (such arrays are not donated).
  static Array fromExternal(const void* data, Shape shape, Dtype dtype, std::shared_ptr<void> owner,
                            Strides strides = {});

  bool valid() const { return node_ != nullptr; }
  Dtype dtype() const;
  const Shape& shape() const;
  /// The size of one axis; negative axes count from the end.
  int64_t shape(int axis) const;
  int ndim() const;
  int64_t size() const;
  size_t itemsize() const { return dtypeSize(dtype()); }
  size_t nbytes() const { return size_t(size()) * itemsize(); }
  /// Element strides and offset of the evaluated data (row-major until evaluated).
  const Strides& strides() const;
  int64_t offset() const;
  /// True when the evaluated data is dense row-major.
  bool isRowContiguous() const;

  /// Computes this array (and what it needs) if not done yet.
  void eval() const;
  bool isEvaluated() const;

  /// The single element converted to T; evaluates. Throws when size() != 1.
  template <typename T> T item() const;
  /// Pointer to the first element; evaluates. Elements follow strides(), not necessarily dense.
  template <typename T> const T* data() const {
    checkDataType(dtypeOf<T>);
    return static_cast<const T*>(rawData());
  }
  /// Writable pointer, for kernels filling an output they allocated (never evaluates).
  template <typename T> T* mutableData() {
    checkDataType(dtypeOf<T>);
    return static_cast<T*>(mutableRawData());
  }
  const void* rawData() const;
  void* mutableRawData();
  /// A dense row-major host copy converted to T; evaluates.
  template <typename T> std::vector<T> toVector() const;

  /// This array in another dtype (lazy).
  Array asType(Dtype dtype) const;

  /// The graph node; for the library's own use.
  const std::shared_ptr<ArrayNode>& node() const { return node_; }
  explicit Array(std::shared_ptr<ArrayNode> node) : node_(std::move(node)) {}
  /// True when this handle is a weak C++ scalar (see the scalar constructor).
  bool isWeakScalar() const;
  /// An identity for the node (equal for handles to the same array).
  const void* id() const { return node_.get(); }

private:
  template <typename T> static constexpr Dtype weakDtypeOf() {
    if constexpr (std::is_same_v<T, bool>) return Dtype::bool_;
    else if constexpr (std::is_floating_point_v<T>) return Dtype::float32;
    else if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) return Dtype::uint64;
    else if constexpr (sizeof(T) == 8) return Dtype::int64;
    else return Dtype::int32;
  }
  static Array scalarInit(double value, Dtype dtype, bool weak);
  void checkDataType(Dtype requested) const;
  double itemAsDouble() const;
  void copyConverted(void* dst, Dtype dstType) const;

  std::shared_ptr<ArrayNode> node_;
};

template <typename T> T Array::item() const {
  if constexpr (std::is_same_v<T, Complex64>) {
    Complex64 v;
    if (size() != 1) throw Error("item", "The array must hold exactly one element");
    Array c = asType(Dtype::complex64);
    v = *c.data<Complex64>();
    return v;
  } else if constexpr (std::is_same_v<T, Half> || std::is_same_v<T, BFloat16>) {
    return *asType(dtypeOf<T>).template data<T>();
  } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
    return asType(dtypeOf<T>).template toVector<T>().at(0);
  } else {
    return static_cast<T>(itemAsDouble());
  }
}

template <typename T> std::vector<T> Array::toVector() const {
  if constexpr (std::is_same_v<T, bool>) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size()));
    copyConverted(bytes.data(), Dtype::bool_);
    return std::vector<bool>(bytes.begin(), bytes.end());
  } else {
    std::vector<T> out(static_cast<size_t>(size()));
    copyConverted(out.data(), dtypeOf<T>);
    return out;
  }
}

/// Empty-handle and shape helpers used across the library.
/// The number of elements of a shape (throws on negative dimensions or overflow).
int64_t shapeSize(const Shape& shape);
/// Row-major strides of a shape.
Strides rowMajorStrides(const Shape& shape);
/// "(2,3,4)".
std::string shapeToString(const Shape& shape);

} // namespace tensor

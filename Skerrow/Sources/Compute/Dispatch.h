#pragma once
// What a kernel receives when it runs: its pipeline (name and specialisation), the bound buffers
// and values, and the dispatch geometry. Kernels read their arguments through the checked
// accessors, so a binding that is missing or too short fails the command buffer with a clear
// message instead of reading past a buffer.
#include "Compute/Buffer.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace skerrow {

class ComputePipelineState;

struct Size3 {
  uint32_t x = 1, y = 1, z = 1;
  uint64_t count() const { return uint64_t(x) * y * z; }
  friend bool operator==(const Size3&, const Size3&) = default;
};

/// A failure found while a kernel runs (bad binding, out-of-range argument); it fails the
/// command buffer that holds the dispatch.
class DispatchError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

constexpr int kMaxBindings = 32;

struct BufferBinding {
  BufferPtr buffer;
  uint64_t offset = 0;
};

/// The argument table of an encoder at the moment of a dispatch.
struct Bindings {
  std::array<BufferBinding, kMaxBindings> buffers;
  std::array<int32_t, kMaxBindings> byteStart{};
  std::array<int32_t, kMaxBindings> byteLength{};  // -1: no bytes bound at that index
  std::vector<uint8_t> bytes;
  Bindings() { byteLength.fill(-1); }
};

class Dispatch {
public:
  Dispatch(const ComputePipelineState& pipeline, const Bindings& bindings, Size3 groups, Size3 groupSize, Size3 threads)
      : pipeline(pipeline), groups(groups), groupSize(groupSize), threads(threads), bindings_(bindings) {}

  const ComputePipelineState& pipeline;
  Size3 groups;     // threadgroups of the grid
  Size3 groupSize;  // threads per threadgroup
  Size3 threads;    // threads of the grid (exact for dispatchThreads)

  /// `count` elements of T at buffer `index` (from its bound offset); throws DispatchError when
  /// nothing is bound or the buffer is too short.
  template <typename T> T* buffer(int index, uint64_t count) const {
    return static_cast<T*>(range(index, count, sizeof(T)));
  }
  /// Like buffer() for an element count that may be zero or a buffer that is optional.
  bool bound(int index) const { return index >= 0 && index < kMaxBindings && bindings_.buffers[size_t(index)].buffer; }
  const BufferBinding& binding(int index) const;
  /// The value bound with setBytes at `index`; throws DispatchError when absent or too short.
  template <typename T> T value(int index) const {
    T v;
    std::memcpy(&v, bytes(index, sizeof(T)), sizeof(T));
    return v;
  }
  const void* bytes(int index, size_t size) const;
  /// Whether bytes are bound at `index` (for values a kernel takes as optional).
  bool hasBytes(int index) const {
    return index >= 0 && index < kMaxBindings && bindings_.byteLength[size_t(index)] >= 0;
  }
  /// The value at `index`, or `fallback` when none is bound there.
  template <typename T> T valueOr(int index, T fallback) const { return hasBytes(index) ? value<T>(index) : fallback; }

  [[noreturn]] void fail(const std::string& message) const;

private:
  void* range(int index, uint64_t count, size_t elementSize) const;
  const Bindings& bindings_;
};

/// The function a kernel name stands for.
using KernelFn = void (*)(const Dispatch&);

} // namespace skerrow

#pragma once
// Device memory of the streaming engine. On this platform a "GPU buffer" is host memory, 64-byte
// aligned, that the kernels read and write in place; buffers made around existing memory (the
// resident weights' mapping, expert slots) are wrapped without copying.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace skerrow {

/// Where a buffer lives. Both are host memory here; the mode is kept so callers read alike.
enum class StorageMode { shared, privateStorage };

class Buffer {
public:
  using Deallocator = std::function<void(void*, size_t)>;

  /// A new zero-filled buffer of `length` bytes, 64-byte aligned; null when memory is short.
  static std::shared_ptr<Buffer> allocate(size_t length);
  /// Wraps `length` bytes at `pointer` without copying; `deallocator` (may be empty) runs when
  /// the last reference goes.
  static std::shared_ptr<Buffer> wrap(void* pointer, size_t length, Deallocator deallocator = {});

  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void* contents() const { return data_; }
  size_t length() const { return length_; }
  const std::string& label() const { return label_; }
  void setLabel(std::string label) { label_ = std::move(label); }

  /// Typed view at a byte offset (unchecked; kernels use Dispatch's checked accessors).
  template <typename T> T* at(size_t byteOffset) const {
    return reinterpret_cast<T*>(static_cast<uint8_t*>(data_) + byteOffset);
  }

private:
  Buffer(void* data, size_t length, Deallocator deallocator);
  void* data_;
  size_t length_;
  Deallocator deallocator_;
  std::string label_;
};

using BufferPtr = std::shared_ptr<Buffer>;

/// The compute device: the source of buffers. One per process (`systemDefault`); a subclass
/// can refuse allocations (tests simulate a device that is out of memory that way).
class Device {
public:
  virtual ~Device() = default;
  static std::shared_ptr<Device> systemDefault();

  /// Identity written into private-library cache keys.
  uint64_t identity() const { return identity_; }
  const std::string& name() const { return name_; }

  /// A zero-filled buffer; null when it cannot be allocated.
  virtual BufferPtr makeBuffer(size_t length, StorageMode mode = StorageMode::shared) const;
  /// A buffer holding a copy of `length` bytes at `bytes`; null when it cannot be allocated.
  BufferPtr makeBuffer(const void* bytes, size_t length, StorageMode mode = StorageMode::shared) const;
  /// Wraps memory without copying.
  /// Wraps memory without copying; null when the device cannot (the deallocator is then not
  /// called and the memory stays the caller's).
  virtual BufferPtr makeBufferNoCopy(void* pointer, size_t length, Buffer::Deallocator deallocator = {}) const;

  explicit Device(std::string name = "CPU");

private:
  uint64_t identity_;
  std::string name_;
};

using DevicePtr = std::shared_ptr<Device>;

} // namespace skerrow

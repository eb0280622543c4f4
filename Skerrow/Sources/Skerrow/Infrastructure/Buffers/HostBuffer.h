#pragma once
// The engine's device buffers. On this platform every buffer the kernels bind is host memory:
// a HostBuffer wraps memory it does not allocate ("no copy") and runs its deallocator when the
// last reference goes. BufferDevice is the small seam through which buffers are made, so a
// device that refuses (or a test that simulates one) can be passed in.
#include <cstdint>
#include <functional>
#include <memory>

namespace skerrow {

class HostBuffer {
 public:
  using Deallocator = std::function<void(void* pointer, uint64_t length)>;
  HostBuffer(void* pointer, uint64_t length, Deallocator deallocator)
      : pointer_(pointer), length_(length), deallocator_(std::move(deallocator)) {}
  ~HostBuffer() {
    if (deallocator_) deallocator_(pointer_, length_);
  }
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;

  void* contents() const { return pointer_; }
  uint64_t length() const { return length_; }

 private:
  void* pointer_;
  uint64_t length_;
  Deallocator deallocator_;
};

using BufferRef = std::shared_ptr<HostBuffer>;

class BufferDevice {
 public:
  virtual ~BufferDevice() = default;
  /// A buffer over `pointer` without copying; nullptr when the device cannot make one (the
  /// deallocator is then not called and the memory stays the caller's).
  virtual BufferRef makeBufferNoCopy(void* pointer, uint64_t length, HostBuffer::Deallocator deallocator) {
    return std::make_shared<HostBuffer>(pointer, length, std::move(deallocator));
  }
  /// The process's host device.
  static std::shared_ptr<BufferDevice> host() {
    static std::shared_ptr<BufferDevice> device = std::make_shared<BufferDevice>();
    return device;
  }
};

using DeviceRef = std::shared_ptr<BufferDevice>;

}  // namespace skerrow

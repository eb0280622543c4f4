#include "Compute/Buffer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace skerrow {

namespace {
constexpr size_t kAlignment = 64;
// Refuse sizes no machine of ours can hold rather than letting the allocator thrash.
constexpr size_t kMaximumLength = size_t(1) << 46;
} // namespace

Buffer::Buffer(void* data, size_t length, Deallocator deallocator)
    : data_(data), length_(length), deallocator_(std::move(deallocator)) {}

Buffer::~Buffer() {
  if (deallocator_) deallocator_(data_, length_);
}

std::shared_ptr<Buffer> Buffer::allocate(size_t length) {
  if (length > kMaximumLength) return nullptr;
  size_t rounded = (length + kAlignment - 1) / kAlignment * kAlignment;
  if (rounded == 0) rounded = kAlignment;
  void* p = nullptr;
  if (posix_memalign(&p, kAlignment, rounded) != 0 || !p) return nullptr;
  std::memset(p, 0, rounded);
  try {
    return std::shared_ptr<Buffer>(new Buffer(p, length, [](void* q, size_t) { std::free(q); }));
  } catch (const std::bad_alloc&) {
    std::free(p);
    return nullptr;
  }
}

std::shared_ptr<Buffer> Buffer::wrap(void* pointer, size_t length, Deallocator deallocator) {
  if (!pointer && length > 0) return nullptr;
  return std::shared_ptr<Buffer>(new Buffer(pointer, length, std::move(deallocator)));
}

Device::Device(std::string name) : name_(std::move(name)) {
  static std::atomic<uint64_t> next{1};
  identity_ = next.fetch_add(1);
}

std::shared_ptr<Device> Device::systemDefault() {
  static const std::shared_ptr<Device> device = std::make_shared<Device>("CPU");
  return device;
}

BufferPtr Device::makeBuffer(size_t length, StorageMode) const { return Buffer::allocate(length); }

BufferPtr Device::makeBuffer(const void* bytes, size_t length, StorageMode mode) const {
  BufferPtr b = makeBuffer(length, mode);
  if (b && length > 0) std::memcpy(b->contents(), bytes, length);
  return b;
}

BufferPtr Device::makeBufferNoCopy(void* pointer, size_t length, Buffer::Deallocator deallocator) const {
  return Buffer::wrap(pointer, length, std::move(deallocator));
}

} // namespace skerrow

#include "Compute/Buffer.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace skerrow {

namespace {
constexpr size_t kAlignment = 64;
// Refuse sizes no machine of ours can hold rather than letting the allocator thrash.
constexpr size_t kMaximumLength = size_t(1) << 46;
// Blocks from here on are mappings of their own (see allocate).
constexpr size_t kMappedMin = size_t(1) << 20;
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
  if (rounded >= kMappedMin) {
    // A large block is a mapping of its own: its fresh pages read as zero and take memory only as
    // they are written (a buffer sized for a whole context, a key/value cache, grows as it fills),
    // and freeing it gives the memory back to the system at once. From malloc, a prompt's buffers
    // stayed with the allocator for seconds after the prompt, beside an expert cache sized for the
    // memory there is.
    const size_t bytes = rounded;  // the kernel rounds both calls to whole pages
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    try {
      return std::shared_ptr<Buffer>(new Buffer(p, length, [bytes](void* q, size_t) { ::munmap(q, bytes); }));
    } catch (const std::bad_alloc&) {
      ::munmap(p, bytes);
      return nullptr;
    }
  }
  // calloc rather than an aligned allocation and a clear; the block is over-allocated to align it.
  void* raw = std::calloc(1, rounded + kAlignment);
  if (!raw) return nullptr;
  void* p = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(raw) + kAlignment - 1) & ~uintptr_t(kAlignment - 1));
  try {
    return std::shared_ptr<Buffer>(new Buffer(p, length, [raw](void*, size_t) { std::free(raw); }));
  } catch (const std::bad_alloc&) {
    std::free(raw);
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

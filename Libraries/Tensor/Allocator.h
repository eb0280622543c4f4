#pragma once
// The caching allocator behind every array buffer: freed blocks are kept by size and handed out
// again, so a decode step that allocates the same shapes each token does not go to the system.
#include <cstddef>

namespace tensor::allocator {

/// A block of at least `bytes` (64-byte aligned); `capacity` receives its real size. `zeroed`,
/// when given, is set when every byte of the block is known to be zero (pages freshly mapped
/// from the system, which no one has written yet).
void* allocate(size_t bytes, size_t& capacity, bool* zeroed = nullptr);
/// Returns a block from allocate() to the cache.
void release(void* ptr, size_t capacity);

} // namespace tensor::allocator

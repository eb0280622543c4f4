#include "Tensor/Allocator.h"

#include "Tensor/Error.h"
#include "Tensor/Memory.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <unistd.h>

namespace tensor {
namespace {

size_t physicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return size_t(8) << 30;
  return size_t(pages) * size_t(page);
}

// Size classes: small blocks round up to 64 bytes, medium ones to 4 KiB, large ones to 64 KiB,
// so a freed block fits the next request of about the same size.
size_t roundSize(size_t n) {
  if (n == 0) n = 1;
  if (n <= 4096) return (n + 63) & ~size_t(63);
  if (n <= (size_t(1) << 20)) return (n + 4095) & ~size_t(4095);
  return (n + 65535) & ~size_t(65535);
}

struct State {
  std::mutex mutex;
  std::multimap<size_t, void*> cache;
  size_t active = 0, peak = 0, cached = 0;
  size_t limit = physicalMemory() / 4;
  size_t memLimit = physicalMemory();

  void trim(size_t target) { // with mutex held
    while (cached > target && !cache.empty()) {
      auto it = std::prev(cache.end()); // largest first: frees the most for the fewest calls
      cached -= it->first;
      std::free(it->second);
      cache.erase(it);
    }
  }
};
State& state() {
  static State* s = new State(); // never destroyed: buffers may outlive static destruction
  return *s;
}

} // namespace

namespace allocator {

void* allocate(size_t bytes, size_t& capacity) {
  size_t size = roundSize(bytes);
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    auto it = s.cache.lower_bound(size);
    // Reuse a cached block when it wastes at most an eighth (or one small class).
    if (it != s.cache.end() && it->first <= size + size / 8 + 64) {
      void* p = it->second;
      capacity = it->first;
      s.cached -= it->first;
      s.cache.erase(it);
      s.active += capacity;
      if (s.active > s.peak) s.peak = s.active;
      return p;
    }
    if (s.active + size > s.memLimit) s.trim(0);
  }
  void* p = std::aligned_alloc(64, size);
  if (!p) {
    {
      std::lock_guard lock(s.mutex);
      s.trim(0);
    }
    p = std::aligned_alloc(64, size);
    if (!p) throw Error("allocator", "Out of memory allocating " + std::to_string(bytes) + " bytes");
  }
  capacity = size;
  std::lock_guard lock(s.mutex);
  s.active += size;
  if (s.active > s.peak) s.peak = s.active;
  return p;
}

void release(void* ptr, size_t capacity) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.active -= capacity;
  if (capacity > s.limit) {
    std::free(ptr);
    return;
  }
  s.cache.emplace(capacity, ptr);
  s.cached += capacity;
  s.trim(s.limit);
}

} // namespace allocator

size_t activeMemory() { std::lock_guard l(state().mutex); return state().active; }
size_t peakMemory() { std::lock_guard l(state().mutex); return state().peak; }
void resetPeakMemory() { std::lock_guard l(state().mutex); state().peak = state().active; }
size_t cacheMemory() { std::lock_guard l(state().mutex); return state().cached; }
size_t setCacheLimit(size_t bytes) {
  std::lock_guard l(state().mutex);
  size_t old = state().limit;
  state().limit = bytes;
  state().trim(bytes);
  return old;
}
size_t cacheLimit() { std::lock_guard l(state().mutex); return state().limit; }
void clearCache() { std::lock_guard l(state().mutex); state().trim(0); }
size_t setMemoryLimit(size_t bytes) {
  std::lock_guard l(state().mutex);
  size_t old = state().memLimit;
  state().memLimit = bytes;
  return old;
}
size_t memoryLimit() { std::lock_guard l(state().mutex); return state().memLimit; }
size_t recommendedWorkingSetSize() { return physicalMemory() / 4 * 3; }

} // namespace tensor

#include "Tensor/Allocator.h"

#include "Tensor/Error.h"
#include "Tensor/Memory.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <vector>
#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>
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

// Blocks up to this size are cached per exact size class in plain stacks (no allocation per
// release); larger ones in an ordered map, so a slightly larger free block can serve a request.
constexpr size_t kSmallMax = size_t(1) << 20;

// The stack of a small size class (a roundSize result up to kSmallMax): 64 classes of 64 bytes,
// then one per 4 KiB. An array indexed by class, so a decoding step's few hundred allocations
// each find their stack without hashing.
constexpr size_t kSmallClasses = 4096 / 64 + (kSmallMax - 4096) / 4096;
size_t smallClass(size_t size) { return size <= 4096 ? size / 64 - 1 : 4096 / 64 + size / 4096 - 2; }
size_t smallClassSize(size_t index) { return index < 4096 / 64 ? (index + 1) * 64 : (index - 4096 / 64 + 2) * 4096; }

// Blocks of at least this size are mapped from the system directly and unmapped when the cache
// lets them go, instead of coming from malloc. The program's malloc (mimalloc) keeps freed memory
// for seconds, in the heap of the thread that allocated it, and array buffers are allocated on
// one pool thread and freed on another: a prompt's buffers, and the key-value caches that it
// replaced, stayed resident beside the next prompt's (a 0.6B 8-bit model with a 512-token prompt
// peaked at 0.85 GiB, 0.80 with this). The cache here already keeps freed blocks for reuse, so
// the system is asked again only after the cache is cleared (after a prompt's chunks, every few
// hundred decoded tokens).
constexpr size_t kDirectMin = size_t(256) << 10;

// Blocks of at least this size ask for huge pages. A prompt's products write their outputs into
// fresh blocks from every core at once, and each 4 KiB page's first write faulted and took the
// lock of its page table: about 7 % of a 2,048-token prompt on fifteen cores went to those
// faults. With 2 MiB pages a block faults once for each 2 MiB (a 512-token prompt of the 0.6B
// 4-bit model on fifteen Zen 3 cores: 841-913 against 798-842 tokens/s; decode the same).
// Where the system keeps huge pages for regions that ask (its default), nothing else gets them.
constexpr size_t kHugeMin = size_t(2) << 20;

void* systemAllocate(size_t size) {
  if (size < kDirectMin) return std::aligned_alloc(64, size);
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  if (size >= kHugeMin) ::madvise(p, size, MADV_HUGEPAGE);
#endif
  return p;
}

void systemFree(void* p, size_t size) {
  if (size < kDirectMin) std::free(p);
  else ::munmap(p, size);
}

struct State {
  std::mutex mutex;
  std::multimap<size_t, void*> cache;
  std::vector<void*> small[kSmallClasses];
  size_t active = 0, peak = 0, cached = 0;
  size_t limit = physicalMemory() / 4;
  size_t memLimit = physicalMemory();

  void trim(size_t target) { // with mutex held
    while (cached > target && !cache.empty()) {
      auto it = std::prev(cache.end()); // largest first: frees the most for the fewest calls
      cached -= it->first;
      systemFree(it->second, it->first);
      cache.erase(it);
    }
    for (size_t c = 0; cached > target && c < kSmallClasses; ++c) {
      const size_t size = smallClassSize(c);
      while (cached > target && !small[c].empty()) {
        systemFree(small[c].back(), size);
        small[c].pop_back();
        cached -= size;
      }
    }
  }
};
State& state() {
  static State* s = new State(); // never destroyed: buffers may outlive static destruction
  return *s;
}

} // namespace

namespace allocator {

void* allocate(size_t bytes, size_t& capacity, bool* zeroed) {
  if (zeroed) *zeroed = false;
  size_t size = roundSize(bytes);
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (size <= kSmallMax) {
      std::vector<void*>& stack = s.small[smallClass(size)];
      if (!stack.empty()) {
        void* p = stack.back();
        stack.pop_back();
        capacity = size;
        s.cached -= size;
        s.active += size;
        if (s.active > s.peak) s.peak = s.active;
        return p;
      }
    }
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
  void* p = systemAllocate(size);
  if (!p) {
    {
      std::lock_guard lock(s.mutex);
      s.trim(0);
    }
    p = systemAllocate(size);
    if (!p) throw Error("allocator", "Out of memory allocating " + std::to_string(bytes) + " bytes");
  }
  capacity = size;
  // A fresh mapping reads as zeros (smaller blocks come from malloc, which promises nothing).
  if (zeroed) *zeroed = size >= kDirectMin;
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
    systemFree(ptr, capacity);
    return;
  }
  if (capacity <= kSmallMax) s.small[smallClass(capacity)].push_back(ptr);
  else s.cache.emplace(capacity, ptr);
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

void releaseFreeHeapMemory() {
  // mimalloc, when the program runs on it (see brindle_use_mimalloc), is found by name: the
  // library does not link it. A forced collection also takes over the heaps of ended threads and
  // returns their free pages.
  using Collect = void (*)(bool);
  static const Collect collect = reinterpret_cast<Collect>(::dlsym(RTLD_DEFAULT, "mi_collect"));
  if (collect) collect(true);
  else ::malloc_trim(0);
}

} // namespace tensor

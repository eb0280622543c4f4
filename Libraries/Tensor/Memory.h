#pragma once
// Memory of the array library: the caching allocator's counters and limits, and the wired-memory
// scope (a no-op on this platform, kept so callers read the same everywhere).
#include <cstddef>
#include <functional>

namespace tensor {

/// Bytes held by live arrays.
size_t activeMemory();
/// The highest activeMemory() since start or the last resetPeakMemory().
size_t peakMemory();
void resetPeakMemory();
/// Bytes of freed buffers kept for reuse.
size_t cacheMemory();
/// Limits the buffer cache; returns the previous limit. Buffers beyond it are freed at once.
size_t setCacheLimit(size_t bytes);
size_t cacheLimit();
/// Frees every cached buffer.
void clearCache();
/// A soft limit on activeMemory() (advisory: evaluation clears the cache when it is exceeded);
/// returns the previous one.
size_t setMemoryLimit(size_t bytes);
size_t memoryLimit();
/// The memory a model's working set should stay within: most of the machine's RAM.
size_t recommendedWorkingSetSize();
/// Hands the program's malloc heap memory that is free but still held back to the system: that
/// of threads that have ended among it (mimalloc keeps the heap of an ended thread, and freed
/// memory for seconds; the C library's allocator trims its arenas). For after a load, whose
/// transients (a tokenizer file's parse on a thread of its own) would stay resident otherwise.
void releaseFreeHeapMemory();

/// A reservation of memory kept resident for a piece of work. On this platform memory is not
/// wired, so a ticket only records its size.
class WiredMemoryTicket {
public:
  explicit WiredMemoryTicket(size_t bytes = 0) : bytes_(bytes) {}
  size_t bytes() const { return bytes_; }
  /// Runs `body` inside the ticket's scope (started before, ended after, also on failure).
  template <typename F> static decltype(auto) withWiredLimit(const WiredMemoryTicket*, F&& body) {
    return std::forward<F>(body)();
  }

private:
  size_t bytes_;
};

} // namespace tensor

#include "Tensor/WeightMemory.h"

#include "Tensor/Array.h"
#include "Tensor/ArrayNode.h"
#include "Tensor/Memory.h"
#include "Tensor/ThreadPool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace tensor {

struct HugePageMemory::Chunk {
  uint8_t* base;
  size_t size, used = 0;
  int live = 0;
};

namespace {

// Page faults taken one 4 KiB page at a time were most of the time a copy took, and a stream over
// huge pages crosses few of them. Copies smaller than a chunk share chunks of 32 MiB, one after
// another, each from a 4 KiB boundary: a huge page of its own for each small matrix (a model's key
// and value projections, its experts) would hold up to twice the weights in memory. A chunk is
// returned to the system when its last copy is freed.
class Arena {
public:
  using Chunk = HugePageMemory::Chunk;

  static Arena& instance() {
    static Arena* arena = new Arena;  // outlives every buffer freed at exit
    return *arena;
  }

  // Room for `bytes`, and the chunk to give it back to; null when the system has none.
  std::pair<uint8_t*, Chunk*> take(size_t bytes) {
    const size_t size = roundUp(bytes, kPage);
    std::lock_guard<std::mutex> lock(mutex_);
    Chunk* chunk;
    if (size > kChunk / 2) {
      chunk = map(roundUp(size, kHuge));
    } else {
      // A full chunk stays mapped until its copies are freed.
      if (!current_ || current_->size - current_->used < size) current_ = map(kChunk);
      chunk = current_;
    }
    if (!chunk) return {nullptr, nullptr};
    uint8_t* p = chunk->base + chunk->used;
    chunk->used += size;
    ++chunk->live;
    ::madvise(p, size, MADV_POPULATE_WRITE);
    return {p, chunk};
  }

  void give(Chunk* chunk) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--chunk->live > 0) return;
    if (chunk == current_) current_ = nullptr;
    unmap(chunk);
  }

private:
  static constexpr size_t kPage = 4096, kHuge = size_t(2) << 20, kChunk = size_t(32) << 20;
  static size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

  // A mapping of `size` bytes (a multiple of 2 MiB) starting on a 2 MiB boundary, so that all of
  // it can be huge pages.
  static Chunk* map(size_t size) {
    void* p = ::mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(p), aligned = roundUp(start, kHuge);
    if (aligned > start) ::munmap(p, aligned - start);
    if (const size_t tail = start + kHuge - aligned) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
    ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return new Chunk{reinterpret_cast<uint8_t*>(aligned), size};
  }
  static void unmap(Chunk* chunk) {
    ::munmap(chunk->base, chunk->size);
    delete chunk;
  }

  std::mutex mutex_;
  Chunk* current_ = nullptr;  // where small copies go next
};

} // namespace

HugePageMemory::HugePageMemory(size_t bytes) { std::tie(data_, chunk_) = Arena::instance().take(bytes); }

HugePageMemory::~HugePageMemory() {
  if (chunk_) Arena::instance().give(chunk_);
}

void dropMappedPages(const void* p, size_t bytes) {
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t b = (uintptr_t(p) + page - 1) / page * page, e = (uintptr_t(p) + bytes) / page * page;
  if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_DONTNEED);
}

namespace {

// The memory the system could give now without swapping (MemAvailable), or 0 when it does not say.
size_t availableMemory() {
  std::FILE* f = std::fopen("/proc/meminfo", "r");
  if (!f) return 0;
  char line[128];
  unsigned long long kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) break;
  std::fclose(f);
  return size_t(kb) * 1024;
}

bool mappedFloatWeight(const Array& a) {
  constexpr size_t kMin = size_t(1) << 20;
  if (!a.valid() || !a.isEvaluated() || !a.isRowContiguous() || a.nbytes() < kMin) return false;
  if (a.dtype() != float32 && a.dtype() != float16 && a.dtype() != bfloat16) return false;
  const Buffer* buffer = a.node()->buffer.get();
  return buffer && buffer->mappedFile;
}

Array copyOut(const Array& a) {
  auto memory = std::make_shared<HugePageMemory>(a.nbytes());
  if (!memory->data()) return a;
  // Slices of 4 MiB copied on the pool, each dropped from the mapping once copied, so the copy and
  // the mapped pages are never both whole in memory.
  const auto* src = static_cast<const uint8_t*>(a.rawData());
  uint8_t* dst = memory->data();
  constexpr size_t kSlice = size_t(4) << 20, kPiece = size_t(256) << 10;
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  for (size_t s0 = 0; s0 < a.nbytes(); s0 += kSlice) {
    const size_t s1 = std::min(a.nbytes(), s0 + kSlice);
    const int64_t pieces = int64_t((s1 - s0 + kPiece - 1) / kPiece);
    auto copy = [&](int64_t p0, int64_t p1) {
      const size_t b = s0 + size_t(p0) * kPiece, e = std::min(s1, s0 + size_t(p1) * kPiece);
      std::memcpy(dst + b, src + b, e - b);
    };
    parallelFor(pieces, 1, copy);  // on this thread alone when called from the pool's work
    // From a page back, so the page that straddles two slices is dropped with the second.
    const size_t from = s0 < page ? 0 : s0 - page;
    dropMappedPages(src + from, s1 - from);
  }
  return Array::fromExternal(dst, a.shape(), a.dtype(), std::move(memory));
}

} // namespace

std::vector<Array> residentWeights(const std::vector<Array>& weights,
                                   const std::function<void(size_t copied, size_t total)>& progress) {
  std::unordered_map<const ArrayNode*, Array> copies;
  size_t total = 0;
  for (const Array& a : weights)
    if (mappedFloatWeight(a) && copies.emplace(a.node().get(), Array()).second) total += a.nbytes();
  size_t room = recommendedWorkingSetSize();
  if (const size_t available = availableMemory()) room = std::min(room, available);
  if (total > room / 2) {
    if (progress) progress(0, 0);
    return weights;
  }
  if (progress) progress(0, total);
  size_t copied = 0;
  std::vector<Array> out;
  out.reserve(weights.size());
  for (const Array& a : weights) {
    auto it = a.valid() ? copies.find(a.node().get()) : copies.end();
    if (it == copies.end()) {
      out.push_back(a);
      continue;
    }
    if (!it->second.valid()) {
      it->second = copyOut(a);
      copied += a.nbytes();
      if (progress) progress(copied, total);
    }
    out.push_back(it->second);
  }
  return out;
}

} // namespace tensor

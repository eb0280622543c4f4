#pragma once
// Memory for weights kept apart from their file mapping: the quantized rows repacked for the
// integer kernels, and the float weights of a model copied out of the file at load.
#include <cstddef>
#include <functional>
#include <cstdint>
#include <vector>

namespace tensor {

class Array;

/// Memory asked of the system directly, in transparent huge pages where it allows, and populated
/// at once. data() is null when the system has none to give.
class HugePageMemory {
public:
  explicit HugePageMemory(size_t bytes);
  HugePageMemory(const HugePageMemory&) = delete;
  HugePageMemory& operator=(const HugePageMemory&) = delete;
  ~HugePageMemory();
  uint8_t* data() const { return data_; }

  struct Chunk;

private:
  uint8_t* data_ = nullptr;
  Chunk* chunk_ = nullptr;
};

/// Drops the whole pages of [p, p + bytes) of a read-only file mapping from memory; they come
/// back from the file if touched again.
void dropMappedPages(const void* p, size_t bytes);

/// The float weights (float32, float16 or bfloat16, at least 1 MiB each, row-contiguous) among
/// `weights` that are mapped from a file, copied into huge-page memory of their own with their
/// mapped pages dropped as they go, so the copies take the mapping's place in memory; every other
/// array is returned as it is, and an array given twice is copied once. Nothing is copied when the
/// copies would take more than half the memory a model should stay within, or half of what the
/// system has available now: a mapping can be dropped and paged back in from the file under
/// pressure, a copy cannot.
///
/// The products of a decode step stream every weight once: on one core a stream over the page
/// cache's 4 KiB pages read about a sixth slower than over huge pages, whose lines the hardware
/// prefetchers follow without stopping at each page's end.
///
/// `progress`, when given, is told the bytes to copy first (0 when nothing is copied), then the
/// bytes copied after each copy.
std::vector<Array> residentWeights(const std::vector<Array>& weights,
                                   const std::function<void(size_t copied, size_t total)>& progress = {});

} // namespace tensor

/*
 * Lists the 4-bit matrices a decode step multiplies one row at a time, checks each against its
 * index entry, and repacks those that fit inside the resident buffer. The shape list feeds
 * convertToRowBlocks, which selects every job before it touches a byte and then stages and packs
 * them in turn. A matrix that fails a test is passed over silently and keeps its stored layout.
 * The returned map is therefore what tells the two layouts apart, and a reader of those offsets
 * has to go by it.
 */
#include "Skerrow/Runtime/Inference/ResidentRowBlocks.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>

#include "Compute/Kernels/KernelSupport.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/quantized/QuantDecode.h"

namespace skerrow {

namespace qk = tensor::qk;

namespace {

std::string layerName(int64_t layer, const char* suffix) { return "model.layers." + std::to_string(layer) + suffix; }

qk::QMatrix matrixAt(const uint8_t* at, const ResidentMatrix& m) {
  const uint64_t codes = kern::packedBytes(m.rows, m.cols, 4), groups = kern::groupBytes(m.rows, m.cols);
  return kern::affineMatrix(at, at + codes, at + codes + groups, m.rows, m.cols, 4);
}

// Bytes [first, end) of the file.
struct Range {
  uint64_t first, end;
  // Ends are exclusive, so [0, 10) and [10, 20) do not meet. The first two tests keep an empty
  // range from meeting one that surrounds it, as [5, 5) inside [0, 10) otherwise would.
  bool meets(const Range& o) const { return first < end && o.first < o.end && first < o.end && o.first < end; }
};
Range bytesAt(uint64_t offset, uint64_t size) {
  uint64_t end;
  // A size that runs past 64 bits is taken to reach the top of the address range; a wrapped end
  // would look small and hide an overlap.
  return {offset, __builtin_add_overflow(offset, size, &end) ? UINT64_MAX : end};
}

} // namespace

// Shapes are output rows by input columns and must agree with those in lfm2 of
// ResidentTensorSizes.cpp. A name absent from the index is simply not converted.
std::vector<ResidentMatrix> lfm2OneRowMatrices(const ArchConfig& c) {
  const int64_t h = c.hiddenSize, qd = c.numHeads * c.headDim, kvd = c.numKVHeads * c.headDim, I = c.intermediateSize;
  std::vector<ResidentMatrix> out;
  auto add = [&](int64_t l, const char* suffix, int64_t rows, int64_t cols) { out.push_back({layerName(l, suffix), rows, cols}); };
  for (int64_t l = 0; l < c.numLayers && l < int64_t(c.fullAttentionLayerMask.size()); ++l) {
    if (c.fullAttentionLayerMask[size_t(l)] == shortConvLayer) {
      add(l, ".conv.in_proj.weight", 3 * h, h);
      add(l, ".conv.out_proj.weight", h, h);
    } else {
      add(l, ".self_attn.q_proj.weight", qd, h);
      add(l, ".self_attn.k_proj.weight", kvd, h);
      add(l, ".self_attn.v_proj.weight", kvd, h);
      add(l, ".self_attn.out_proj.weight", h, qd);
    }
    if (l < c.numDenseLayers) {
      add(l, ".feed_forward.gate_proj.weight", I, h);
      add(l, ".feed_forward.up_proj.weight", I, h);
      add(l, ".feed_forward.down_proj.weight", h, I);
    }
  }
  return out;
}

bool convertsInPlace(const ResidentIndexEntry& e, const ResidentMatrix& m) {
  if (m.rows <= 0 || m.cols <= 0 || m.cols % kern::kGroupSize || m.rows > (int64_t(1) << 32) || m.cols > (int64_t(1) << 32))
    return false;
  const uint64_t codes = kern::packedBytes(m.rows, m.cols, 4), groups = kern::groupBytes(m.rows, m.cols);
  if (e.sizeBytes != codes || e.scaleSize != groups || e.biasSize != groups) return false;
  if (e.scaleOffset != e.fileOffset + codes || e.biasOffset != e.scaleOffset + groups) return false;
  // There is no tensor data at hand here, so one static value stands behind all three pointers;
  // the queries below must answer without reading through them.
  static const uint16_t anything = 0;
  qk::QMatrix q = kern::affineMatrix(&anything, &anything, &anything, m.rows, m.cols, 4);
  // Equal sizes mean the blocks neither spill into the next tensor nor leave stale bytes behind.
  return qk::packsRows(q) && kern::rowBlockBytes(q) == codes + 2 * groups;
}

std::map<uint64_t, uint64_t> convertToRowBlocks(ResidentBuffer& resident, const ResidentIndex& index,
                                                const std::vector<ResidentMatrix>& matrices) {
  const ResidentIndexHeader& h = index.header;
  struct Job {
    uint64_t offset, bytes;
    ResidentMatrix matrix;
  };
  std::vector<Job> jobs;
  std::vector<Range> taken;
  uint64_t largest = 0;
  for (const ResidentMatrix& m : matrices) {
    auto it = index.entries.find(m.name);
    if (it == index.entries.end() || !convertsInPlace(it->second, m)) continue;
    const ResidentIndexEntry& e = it->second;
    const uint64_t bytes = e.sizeBytes + e.scaleSize + e.biasSize;
    uint64_t end;
    // The first test also keeps end - h.indexSize from wrapping. With an indexSize of 4096 and a
    // residentSize of 10000, an end of 14096 just fits.
    if (e.fileOffset < h.indexSize || __builtin_add_overflow(e.fileOffset, bytes, &end) || end - h.indexSize > h.residentSize)
      continue;
    // No other tensor's bytes may lie inside what the blocks overwrite (an index may alias them).
    const Range mine{e.fileOffset, end};
    // A matrix listed twice meets its own earlier range here, so its finished blocks are never
    // packed again as if they were codes.
    bool shared = std::any_of(taken.begin(), taken.end(), [&](const Range& r) { return r.meets(mine); });
    for (const auto& [name, other] : index.entries) {
      if (shared) break;
      if (name == m.name) continue;
      for (const Range& r : {bytesAt(other.fileOffset, other.sizeBytes), bytesAt(other.scaleOffset, other.scaleSize),
                             bytesAt(other.biasOffset, other.biasSize)})
        if (r.meets(mine)) shared = true;
    }
    if (shared) continue;
    taken.push_back(mine);
    jobs.push_back({e.fileOffset - h.indexSize, bytes, m});
    largest = std::max(largest, bytes);
  }
  std::map<uint64_t, uint64_t> converted;
  if (jobs.empty()) return converted;
  // One matrix staged at a time: the conversion holds no more than the largest matrix besides, in
  // a mapping of its own, returned when it is done (the allocator would keep it a while, and the
  // expert cache is sized from the memory left just after).
  void* staging = ::mmap(nullptr, size_t(largest), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Nothing has been written yet, so an empty map truthfully reports the stored layout throughout.
  if (staging == MAP_FAILED) return converted;
  struct Unmap {
    void* at;
    size_t bytes;
    ~Unmap() { ::munmap(at, bytes); }
  } unmap{staging, size_t(largest)};
  resident.rewrite([&](uint8_t* payload) {
    for (const Job& j : jobs) {
      uint8_t* at = payload + j.offset;
      // Packing reads codes, scales and biases from the copy while it writes over the originals;
      // without the copy, early blocks would destroy input that later ones need.
      std::memcpy(staging, at, size_t(j.bytes));
      const qk::QMatrix q = matrixAt(static_cast<const uint8_t*>(staging), j.matrix);
      // Rounds up: with four rows a block, 10 rows give (10 + 3) / 4 = 3 blocks.
      const int64_t blocks = (q.rows + qk::RowBlocks::kRows - 1) / qk::RowBlocks::kRows;
      // Tasks take separate block ranges of one matrix. The next job refills the staging area, so
      // all blocks must be done when this returns.
      tensor::parallelFor(blocks, 16, [&](int64_t b, int64_t e) { qk::packRowBlocks(q, at, b, e); });
      converted[j.offset] = j.bytes;
    }
  });
  return converted;
}

} // namespace skerrow

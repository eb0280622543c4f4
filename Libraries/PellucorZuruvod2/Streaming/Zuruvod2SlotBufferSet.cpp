/*
 * Gives the experts of one layer fixed places in memory. Construction makes one block of memory
 * per tensor with the slots end to end, so slot i begins at pointer + i * slotBytes. To fill a
 * slot, a caller takes the tasks from appendReadTasks, runs them, then calls checkScaleBytes and
 * updateGlobalScale; copyExpert takes the place of the reads when another set already holds the
 * expert. The arrays from makeTensors view this same memory and nothing here locks, so callers
 * must keep writes to a slot apart from its use.
 */
#include "PellucorZuruvod2/Streaming/Zuruvod2SlotBufferSet.h"

#include "PellucorZuruvod2/Zuruvod2StreamingError.h"
#include "Tensor/Dtype.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pellucor {

namespace {
using Error = Zuruvod2StreamingError;

// Refuses results above INT64_MAX as well as 64-bit wraparound, so a product can later be cast to
// int64_t without turning negative. A negative dimension cast to uint64_t lies above that limit
// and is refused too, unless the other factor is 0.
uint64_t checkedMul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r) || r > uint64_t(INT64_MAX))
    throw Error::invalidConfiguration("Expert slot storage size overflows");
  return r;
}

// Zeroed, page-aligned storage owned by the arrays that view it.
Zuruvod2SlotBufferSet::Storage allocate(int64_t slots, uint64_t slotBytes, tensor::Shape shape,
                                        tensor::Dtype dtype) {
  uint64_t bytes = checkedMul(uint64_t(slots), slotBytes);
  // The size is worked out twice, from the block size in the file and from shape and element type,
  // and both must agree, or slot addresses and array rows would drift apart. For 3 slots of 512
  // bytes and shape {3, 8, 16} of uint32, both give 1536.
  if (bytes != checkedMul(uint64_t(tensor::dtypeSize(dtype)),
                          [&] {
                            uint64_t n = 1;
                            for (auto d : shape) n = checkedMul(n, uint64_t(d));
                            return n;
                          }()))
    throw Error::invalidConfiguration("Expert slot shape does not match its block size");
  void* memory = nullptr;
  // An empty tensor still asks for one byte, because posix_memalign may give null for size 0,
  // which the next line would take for a failure.
  int rc = ::posix_memalign(&memory, 16384, std::max<size_t>(size_t(bytes), 1));
  // posix_memalign returns its error code instead of setting errno, so rc is what gets reported.
  if (rc != 0 || !memory) throw Error::ioError("posix_memalign", rc ? rc : ENOMEM);
  std::memset(memory, 0, std::max<size_t>(size_t(bytes), 1));
  // Memory from posix_memalign must go back through free. The raw pointer kept in Storage owns
  // nothing and is valid only while this owner lives.
  std::shared_ptr<void> owner(memory, [](void* p) { std::free(p); });
  Zuruvod2SlotBufferSet::Storage s;
  s.array = tensor::Array::fromExternal(memory, std::move(shape), dtype, owner);
  s.pointer = static_cast<unsigned char*>(memory);
  s.slotBytes = slotBytes;
  return s;
}
} // namespace

Zuruvod2SlotBufferSet::Zuruvod2SlotBufferSet(int64_t slotCount, const Zuruvod2LayerFileMeta& meta)
    : slotCount_(slotCount) {
  // Checked before the first allocation, because a negative count would become a huge unsigned
  // size.
  if (slotCount < 1) throw Error::invalidConfiguration("Expert slot count must be at least 1");
  gateUp_ = buildProjection(meta.gateUp);
  down_ = buildProjection(meta.down);
}

Zuruvod2SlotBufferSet::Projection Zuruvod2SlotBufferSet::buildProjection(
    const Zuruvod2ProjectionFileMeta& m) {
  const int64_t S = slotCount_;
  const bool affine = m.format.mode == tensor::QuantizationMode::affine;
  Projection p;
  // packedCols counts 32-bit words, not weights: one expert takes outputDims * packedCols * 4
  // bytes.
  p.weight = allocate(S, m.weight.perExpertBytes, {S, m.outputDims, m.packedCols}, tensor::uint32);
  p.scales = allocate(S, m.scales.perExpertBytes, {S, m.outputDims, m.groupCols},
                      affine ? tensor::bfloat16 : tensor::uint8);
  // Outside affine mode a biases entry in the metadata gets no storage; the methods below
  // therefore test both the metadata and the storage before touching biases.
  if (affine && m.biases)
    p.biases = allocate(S, m.biases->perExpertBytes, {S, m.outputDims, m.groupCols},
                        tensor::bfloat16);
  if (m.fullGlobalScale) {
    // One float32 per slot. The values come from the list in the metadata and not from a read
    // task, so loading an expert does not set them.
    p.globalScale = allocate(S, 4, {S}, tensor::float32);
    float first = m.fullGlobalScale->empty() ? 1.0f : m.fullGlobalScale->front();
    auto* values = reinterpret_cast<float*>(p.globalScale->pointer);
    for (int64_t i = 0; i < S; ++i) values[i] = first;
  }
  return p;
}

void Zuruvod2SlotBufferSet::checkSlot(int64_t slot) const {
  if (slot < 0 || slot >= slotCount_)
    throw Error::invalidConfiguration("Slot " + std::to_string(slot) + " outside 0..<" +
                                      std::to_string(slotCount_));
}

void Zuruvod2SlotBufferSet::appendReadTasks(
    int64_t expert, int64_t slot, const Zuruvod2LayerFileMeta& meta,
    std::vector<Zuruvod2AlignedShardReader::ReadTask>& tasks) const {
  // Both ids are checked before the first task is added, so a bad id leaves the list as it was.
  checkSlot(slot);
  if (expert < 0) throw Error::invalidConfiguration("Negative expert id");
  auto add = [&](const Zuruvod2TensorSliceMeta& slice, const Storage& storage) {
    uint64_t step = checkedMul(uint64_t(expert), slice.perExpertBytes);
    uint64_t offset;
    if (__builtin_add_overflow(slice.baseFileOffset, step, &offset))
      throw Error::invalidConfiguration("Expert file offset overflows");
    // With a base offset of 1000 and 512-byte blocks, expert 3 is read at 1000 + 3 * 512 = 2536,
    // and slot 2 receives it at pointer + 1024. The task holds a raw address, so the storage must
    // outlive the read.
    tasks.push_back({slice.shardIndex, offset, int64_t(slice.perExpertBytes),
                     storage.pointer + uint64_t(slot) * storage.slotBytes});
  };
  add(meta.gateUp.weight, gateUp_.weight);
  add(meta.gateUp.scales, gateUp_.scales);
  if (meta.gateUp.biases && gateUp_.biases) add(*meta.gateUp.biases, *gateUp_.biases);
  add(meta.down.weight, down_.weight);
  add(meta.down.scales, down_.scales);
  if (meta.down.biases && down_.biases) add(*meta.down.biases, *down_.biases);
}

void Zuruvod2SlotBufferSet::copyExpert(const Zuruvod2SlotBufferSet& source, int64_t sourceSlot,
                                       int64_t destinationSlot, const Zuruvod2LayerFileMeta&) {
  source.checkSlot(sourceSlot);
  checkSlot(destinationSlot);
  // The destination's block size sets the length for both sides, so the two sets must share one
  // layout. The ranges must not overlap, as memcpy requires: a slot is not to be copied onto
  // itself.
  auto copy = [&](const Storage& from, const Storage& to) {
    std::memcpy(to.pointer + uint64_t(destinationSlot) * to.slotBytes,
                from.pointer + uint64_t(sourceSlot) * from.slotBytes, size_t(to.slotBytes));
  };
  copy(source.gateUp_.weight, gateUp_.weight);
  copy(source.gateUp_.scales, gateUp_.scales);
  if (source.gateUp_.biases && gateUp_.biases) copy(*source.gateUp_.biases, *gateUp_.biases);
  copy(source.down_.weight, down_.weight);
  copy(source.down_.scales, down_.scales);
  if (source.down_.biases && down_.biases) copy(*source.down_.biases, *down_.biases);
}

void Zuruvod2SlotBufferSet::checkScaleBytes(int64_t slot, int64_t expert, const Zuruvod2LayerFileMeta& meta) const {
  checkSlot(slot);
  auto check = [&](const Zuruvod2ProjectionFileMeta& m, const Storage& storage, const char* name) {
    // Only these two modes are scanned; in the others the byte 255 is ordinary data. The slot's
    // reads must have finished, since the scan looks at memory and not at the file.
    if (m.format.mode != tensor::QuantizationMode::mxfp4 && m.format.mode != tensor::QuantizationMode::mxfp8) return;
    const unsigned char* scales = storage.pointer + uint64_t(slot) * storage.slotBytes;
    if (std::memchr(scales, 255, size_t(m.scales.perExpertBytes)))
      throw Error::invalidConfiguration("the " + std::string(name) + " scales of expert " + std::to_string(expert) +
                                        " hold the byte 255, which is no number in their E8M0 format: the "
                                        "checkpoint is damaged");
  };
  check(meta.gateUp, gateUp_.scales, "gate and up");
  check(meta.down, down_.scales, "down");
}

void Zuruvod2SlotBufferSet::updateGlobalScale(int64_t slot, int64_t expert,
                                              const Zuruvod2LayerFileMeta& meta) {
  checkSlot(slot);
  if (expert < 0) expert = 0;
  auto update = [&](const Zuruvod2ProjectionFileMeta& m, Projection& p) {
    // A projection without global scales is skipped, so callers can make this call for every
    // format.
    if (!m.fullGlobalScale || !p.globalScale) return;
    if (size_t(expert) >= m.fullGlobalScale->size())
      throw Error::invalidConfiguration("Expert " + std::to_string(expert) + " has no global scale");
    // Written in place, so arrays already handed out by makeTensors see the new value.
    reinterpret_cast<float*>(p.globalScale->pointer)[slot] = (*m.fullGlobalScale)[size_t(expert)];
  };
  update(meta.gateUp, gateUp_);
  update(meta.down, down_);
}

void Zuruvod2SlotBufferSet::updateGlobalScales(const std::vector<int64_t>& experts,
                                               const Zuruvod2LayerFileMeta& meta) {
  if (int64_t(experts.size()) > slotCount_)
    throw Error::invalidConfiguration("More experts than slots");
  // Slots past the end of the list keep their scales: {7, 2} gives slot 0 the scale of expert 7
  // and slot 1 that of expert 2, and slot 2 is untouched.
  for (size_t i = 0; i < experts.size(); ++i) updateGlobalScale(int64_t(i), experts[i], meta);
}

std::pair<Zuruvod2ExpertTensors, Zuruvod2ExpertTensors> Zuruvod2SlotBufferSet::makeTensors(
    const Zuruvod2LayerFileMeta& meta) const {
  auto tensors = [](const Projection& p, const Zuruvod2ProjectionFileMeta& m) {
    // The format comes from the metadata passed in and not from the set, so it must be that of the
    // layer the set was built for.
    Zuruvod2ExpertTensors t{p.weight.array, p.scales.array, std::nullopt, std::nullopt, m.format};
    if (p.biases) t.biases = p.biases->array;
    if (p.globalScale) t.globalScale = p.globalScale->array;
    return t;
  };
  return {tensors(gateUp_, meta.gateUp), tensors(down_, meta.down)};
}

} // namespace pellucor

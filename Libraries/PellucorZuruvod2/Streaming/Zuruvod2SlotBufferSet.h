#pragma once
// Room for a fixed number of experts (slots) of one decoder layer: the packed weights, scales,
// biases (affine) and per-slot global scales of both projections, as arrays whose first axis is
// the slot. The storage is allocated once, owned by the set, and written in place: the shard
// reader reads expert blocks straight into a slot, and experts are copied between sets with
// plain memory copies. Arrays handed out by makeTensors see those writes without a copy.

#include "PellucorZuruvod2/Streaming/Zuruvod2AlignedShardReader.h"
#include "PellucorZuruvod2/Zuruvod2ExpertFormat.h"
#include "PellucorZuruvod2/Streaming/Zuruvod2SafetensorsExpertIndex.h"

#include <memory>
#include <utility>
#include <vector>

namespace pellucor {

class Zuruvod2SlotBufferSet {
public:
  /// Zero-filled storage for `slotCount` slots shaped from `meta`; every global scale starts as
  /// expert 0's (1 when the list is empty). Throws Zuruvod2StreamingError when the storage
  /// cannot be allocated (ioError "posix_memalign") or its size overflows.
  Zuruvod2SlotBufferSet(int64_t slotCount, const Zuruvod2LayerFileMeta& meta);

  int64_t slotCount() const { return slotCount_; }

  /// Appends the reads that load expert `expert` into slot `slot` (four, or six when affine).
  void appendReadTasks(int64_t expert, int64_t slot, const Zuruvod2LayerFileMeta& meta,
                       std::vector<Zuruvod2AlignedShardReader::ReadTask>& tasks) const;
  /// Copies weight, scales and biases of `source`'s slot into this set's slot (global scales
  /// are not copied: follow with updateGlobalScale).
  void copyExpert(const Zuruvod2SlotBufferSet& source, int64_t sourceSlot, int64_t destinationSlot,
                  const Zuruvod2LayerFileMeta& meta);
  /// Refuses an MXFP4 or MXFP8 expert just read into `slot` whose scales hold the byte 255, which
  /// is no number in their E8M0 format (the products would take it as 2^128 = +inf and give NaN
  /// or infinities): throws before the slot is handed out, so it stays free and is read again.
  void checkScaleBytes(int64_t slot, int64_t expert, const Zuruvod2LayerFileMeta& meta) const;
  /// Sets the slot's global scales to the expert's (a negative expert counts as expert 0).
  void updateGlobalScale(int64_t slot, int64_t expert, const Zuruvod2LayerFileMeta& meta);
  /// Slot i takes the global scales of experts[i].
  void updateGlobalScales(const std::vector<int64_t>& experts, const Zuruvod2LayerFileMeta& meta);
  /// (gate-up, down) stacked tensors over the slots.
  std::pair<Zuruvod2ExpertTensors, Zuruvod2ExpertTensors> makeTensors(
      const Zuruvod2LayerFileMeta& meta) const;

  /// Raw storage of one projection's tensor (for the aliasing check and tests).
  struct Storage {
    tensor::Array array;
    unsigned char* pointer = nullptr;
    uint64_t slotBytes = 0;
  };
  struct Projection {
    Storage weight, scales;
    std::optional<Storage> biases, globalScale;
  };
  const Projection& gateUp() const { return gateUp_; }
  const Projection& down() const { return down_; }

private:
  Projection buildProjection(const Zuruvod2ProjectionFileMeta& meta);
  void checkSlot(int64_t slot) const;

  int64_t slotCount_;
  Projection gateUp_;
  Projection down_;
};

} // namespace pellucor

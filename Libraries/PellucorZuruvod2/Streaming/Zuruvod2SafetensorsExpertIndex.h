#pragma once
// Where every routed-expert tensor of every decoder layer lies in the safetensors shards of a
// model directory: shard, file offset of expert 0's block and the size of one block, with the
// quantization format derived from the tensors. Headers are untrusted: sizes, offsets, overlaps
// and dtypes are checked before anything is derived from them.

#include "PellucorZuruvod2/Zuruvod2ExpertFormat.h"
#include "PellucorZuruvod2/Zuruvod2Configuration.h"
#include "PellucorZuruvod2/Streaming/Zuruvod2ShardIdentity.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace pellucor {

struct Zuruvod2TensorSliceMeta {
  int64_t shardIndex = 0;
  uint64_t baseFileOffset = 0;
  uint64_t perExpertBytes = 0;
  bool operator==(const Zuruvod2TensorSliceMeta&) const = default;
};

struct Zuruvod2ProjectionFileMeta {
  Zuruvod2ExpertFormat format;
  int64_t outputDims = 0;
  int64_t packedCols = 0;
  int64_t groupCols = 0;
  Zuruvod2TensorSliceMeta weight;
  Zuruvod2TensorSliceMeta scales;
  std::optional<Zuruvod2TensorSliceMeta> biases;
  std::optional<std::vector<float>> fullGlobalScale;

  /// Bytes of one expert's weight, scales and biases.
  uint64_t perExpertBytes() const {
    return weight.perExpertBytes + scales.perExpertBytes + (biases ? biases->perExpertBytes : 0);
  }
};

struct Zuruvod2LayerFileMeta {
  Zuruvod2ProjectionFileMeta gateUp;
  Zuruvod2ProjectionFileMeta down;
  uint64_t perExpertBytes() const { return gateUp.perExpertBytes() + down.perExpertBytes(); }
};

struct Zuruvod2SafetensorsExpertIndex {
  std::vector<std::filesystem::path> shardURLs;
  /// The file each shard's header was read from (same order as shardURLs); the reader refuses a
  /// shard whose name now leads elsewhere.
  std::vector<Zuruvod2ShardIdentity> shardIdentities;
  std::vector<Zuruvod2LayerFileMeta> layers;
  int64_t maxAlignedSliceBytes = 16384;

  /// Reads the headers of the model directory's shards (those named by
  /// "model.safetensors.index.json", else every ".safetensors" file) and locates the expert
  /// tensors of every layer; throws Zuruvod2StreamingError (or the platform's error).
  static Zuruvod2SafetensorsExpertIndex parse(const std::filesystem::path& modelDirectory,
                                              const Zuruvod2TextConfiguration& textConfig);
};

} // namespace pellucor

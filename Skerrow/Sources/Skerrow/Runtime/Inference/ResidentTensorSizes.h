#pragma once
// The bytes each family's runner reads of its resident tensors, from the model's configuration.
// The kernels take a tensor's offset and the shape the configuration gives, not the length the
// index records: a tensor stored shorter than that would have its neighbour's bytes read as its
// own, so the load compares the two first.
#include <cstdint>
#include <string>
#include <vector>

#include "Skerrow/Infrastructure/ModelIO/ArchConfig.h"
#include "Skerrow/Infrastructure/ModelIO/ResidentIndex.h"

namespace skerrow {

struct ResidentTensorNeed {
  std::string name;
  /// Bytes of the tensor's codes (a quantized matrix) or values.
  uint64_t bytes = 0;
  /// Bytes of its scales and of its biases, each; 0 for a tensor stored as plain values.
  uint64_t groupBytes = 0;
};

/// The resident tensors the runner of `config`'s family reads and how much of each; the shared
/// experts of the Gemma and Qwen families have `sharedExpertBits` bits a weight, their routers
/// `routerBits`.
std::vector<ResidentTensorNeed> residentTensorNeeds(const ArchConfig& config, int64_t sharedExpertBits,
                                                    int64_t routerBits);

/// Refuses (ModelError::indexCorrupt, naming the tensor) an index whose entry for one of `needs`
/// holds fewer bytes of weights, scales or biases than the runner reads. A tensor the index
/// lacks is left to the runner, which names it when it looks it up.
void checkResidentTensorSizes(const ResidentIndex& index, const std::vector<ResidentTensorNeed>& needs);

}  // namespace skerrow

#pragma once
// The gated delta-net kernels of the linear-attention layers and their configuration.
#include "Compute/MetalContext.h"

#include <optional>

namespace skerrow {

/// The linear-attention dimensions the kernels need (from the model's linear-attention config).
struct GDNConfig {
  int64_t numKHeads = 0, numVHeads = 0, keyHeadDim = 0, valueHeadDim = 0, convKernelSize = 4;
  int64_t qkDim() const { return 2 * numKHeads * keyHeadDim; }
  int64_t valueDim() const { return numVHeads * valueHeadDim; }
  int64_t convDim() const { return qkDim() + valueDim(); }
};

class GDN {
public:
  GDN(MetalContext& context, const GDNConfig& config, std::optional<int64_t> specializedHiddenSize = std::nullopt);

  PipelinePtr convDecodePSO, convPrefillPSO, convTailUpdatePSO, qkNormPSO, deltaDecodePSO, deltaPrefillPSO, gatedNormPSO,
      inProjPSO, inProjSpecializedPSO;
  GDNConfig config;

  /// Binds Hk, Hv, Dk, Dv as four u32 values at index..index+3.
  void setHeadDims(ComputeCommandEncoder& encoder, int startingAt) const;

  /// The state buffers of one layer.
  size_t convTailBytes() const;
  size_t stateBytes() const;
};

} // namespace skerrow

#pragma once
// The gated delta-net kernels of the linear-attention layers and their configuration.
#include "Compute/MetalContext.h"
#include "Compute/Kernels/GDN/GDNConfig.h"

#include <optional>

namespace skerrow {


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

#pragma once
// The image tower's encoder graph on the compute device: patch normalisation and projection,
// position embedding, the encoder layers (pre-norm attention with per-head Q/K/V norms and 2-D
// rotary embedding, post-norm residuals, GeGLU feed-forward), 3 × 3 pooling with
// standardisation and the INT4 projector to the text model's width. Weights are mapped group by
// group from the companion store.
//
// The working memory of an encode is made for that image and let go when it returns. Mapped
// weight regions are kept between encodes only by encodes that ask to retain them (the
// keep-ready policy); any other encode empties the kept regions first.
//
// Two submission modes: pipelined (one command buffer per layer, committed without waiting, at
// most two left unfinished behind the one being encoded) and, with
// "SKERROW_VISION_STAGE_PROFILE" = "1", one command buffer per stage (and per attention pass),
// each waited for and its time charged to a stage class (lastStageProfile()).
//
// When the attention takes the fused padded layout, the Q, K and V projections store straight
// into its padded head buffers, and the Q/K/V norm and the attention read them there.
#include "Compute/Kernels/TensorCore/MPPPrefillInt4QMM.h"
#include "Compute/MetalContext.h"
#include "Skerrow/Vision/VisionAttention.h"
#include "Skerrow/Vision/VisionConfig.h"
#include "Skerrow/Vision/VisionFeatures.h"
#include "Skerrow/Vision/VisionKernelSwitches.h"
#include "Skerrow/Vision/VisionLinearBF16.h"
#include "Skerrow/Vision/VisionScratch.h"
#include "Skerrow/Vision/VisionWeightStore.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace skerrow {

class VisionEncoder {
public:
  /// Builds the kernels' pipelines from the kernel environment (resolved here, so the usual
  /// defaults apply unless "SKERROW_VISION_BASELINE_KERNELS" is "1"); throws MetalError or
  /// VisionRuntimeError::unsupportedKernel.
  VisionEncoder(std::shared_ptr<MetalContext> context, VisionConfig config, const VisionWeightStore& store,
                const VisionEnvironment& environment = {});
  ~VisionEncoder();

  /// Encodes one image's patches (rows × patchDimension bfloat16 in 0…1, positions as (column,
  /// row) pairs). Throws VisionRuntimeError (bad input, failed command buffer, unusable
  /// projector), VisionPackError (weights) or MetalError (allocation); `checkCancellation` runs
  /// before the patch stage, each layer and the projector.
  /// With `retainWeightRegions` the regions it maps stay cached for later encodes.
  VisionFeatures encodePatches(const BufferPtr& patchesBF16, const BufferPtr& positionsInt32x2, int64_t patchGridWidth,
                               int64_t patchGridHeight, std::optional<VisionPreprocessingReport> preprocessing = {},
                               const std::function<void()>& checkCancellation = {},
                               bool retainWeightRegions = false) const;

  /// Decodes a planned image with `preprocessor` and encodes its patches; the features carry the
  /// preprocessing report. Errors as for the preprocessor and encodePatches.
  VisionFeatures encodeImage(const VisionImagePlan& plan, const Gemma4ImagePreprocessor& preprocessor,
                             const std::function<void()>& checkCancellation = {},
                             bool retainWeightRegions = false) const;

  const VisionConfig& config() const { return config_; }
  const VisionKernelSwitches& switches() const { return switches_; }
  const VisionAttention& attention() const { return *attention_; }
  const VisionLinearBF16& linear() const { return *linear_; }

  /// Maps every layer group, then the patch-embedder and projector groups, that is not cached
  /// yet; returns retainedWeightBytes(). A mapping error is thrown at once (earlier groups stay).
  int64_t prewarmWeightRegions();
  /// Bytes of the resident buffers of the cached regions.
  int64_t retainedWeightBytes() const;
  /// Empties the region cache (a mapping goes once no command buffer in flight uses it).
  void releaseCachedWeightRegions() { cachedRegions_.clear(); }
  /// The stage profile of the last encode in stage-profile mode; none after a pipelined or
  /// failed encode.
  const std::optional<VisionStageProfile>& lastStageProfile() const { return lastStageProfile_; }

private:
  struct Encode;
  /// The names of the patch-embedder and projector groups, and of layer L's group.
  static std::vector<std::string> embedderGroup();
  static std::vector<std::string> projectorGroup();
  std::vector<std::string> layerGroup(int64_t layer) const;
  std::shared_ptr<MetalContext> context_;
  VisionConfig config_;
  const VisionWeightStore& store_;
  VisionKernelSwitches switches_;
  PipelinePtr normalize_, addPosition_, rmsnorm_, postnormResidual_, qkv_, qkvPadded_, geglu_, pool_, bfloatToHalf_;
  std::unique_ptr<VisionLinearBF16> linear_;
  std::unique_ptr<VisionAttention> attention_;
  std::unique_ptr<MPPPrefillInt4QMM> projector_;
  mutable std::optional<VisionStageProfile> lastStageProfile_;
  // Mapped weight regions kept between retaining encodes, by the first tensor name of each group.
  mutable std::map<std::string, VisionMappedWeightRegion> cachedRegions_;
};

} // namespace skerrow

#pragma once
// The image tower beside a loaded Gemma 4 text pack: opened from the pack's vision companion, it
// holds the companion's shared use lease and weight store, the encoder and the image resize, and
// turns image files into projected soft-token features.
//
// The tower shares the device queue and the machine's memory with the text model. Before an
// image is decoded and encoded, the on-demand policy waits for the text model's queued work and
// hands the memory of its routed-expert cache over (the model reads the experts it needs from the
// SSD again when it next runs); the keep-ready policy leaves the cache alone and keeps the
// encoder's mapped weights between images.
#include "Compute/MetalContext.h"
#include "Skerrow/Infrastructure/ModelIO/ArchConfig.h"
#include "Skerrow/Runtime/Inference/Model.h"
#include "Skerrow/Vision/Gemma4ImagePreprocessor.h"
#include "Skerrow/Vision/VisionEncoder.h"
#include "Skerrow/Vision/VisionPackUseLease.h"
#include "Skerrow/Vision/VisionResize.h"
#include "Skerrow/Vision/VisionWeightStore.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace skerrow {

class VisionRuntime {
public:
  /// Opens the tower of the text pack at `textModelURL` (its companion beside it unless
  /// `visionPackURL` names one). `config` and `expecting` are the tower's fixed configuration and
  /// the Gemma 4 text architecture; tests give smaller ones. Throws the manifest reader's
  /// ModelError, VisionRuntimeError, VisionPackError or MetalError; a failure after the lease
  /// was taken releases it.
  static std::unique_ptr<VisionRuntime> open(const std::string& textModelURL, std::shared_ptr<MetalContext> context,
                                             const std::optional<std::string>& visionPackURL,
                                             const std::map<std::string, std::string>& environment,
                                             const VisionConfig& config = VisionConfig(),
                                             const ArchConfig& expecting = ArchConfig::gemma4_26B_A4B());

  /// The environment with the default kernel switches added (see VisionKernelSwitches.h).
  static VisionEnvironment resolvedKernelEnvironment(const VisionEnvironment& environment) {
    return visionResolvedKernelEnvironment(environment);
  }

  const VisionConfig& config() const { return config_; }
  /// The kernels and submission mode chosen from the environment at open.
  const VisionKernelSwitches& kernelSwitches() const { return encoder_->switches(); }
  /// GPU time by stage of the last encode in stage-profile mode ("SKERROW_VISION_STAGE_PROFILE").
  const std::optional<VisionStageProfile>& lastStageProfile() const { return encoder_->lastStageProfile(); }
  const VisionPackUseLease& useLease() const { return *useLease_; }
  const VisionWeightStore& store() const { return *store_; }
  /// False when "SKERROW_VISION_CPU_RESIZE" is "1" or the device resize could not be built.
  bool usesDeviceResize() const { return imageResize_ != nullptr; }

  /// A fresh preprocessor with the standard image limits and the runtime's resize.
  Gemma4ImagePreprocessor makePreprocessor() const;

  /// Checks one image file (its header against the limits, before anything else), then — with a
  /// text model — drains the queue under `onDemand` and hands the expert cache over, decodes and
  /// encodes. The features record the hand-over; `checkCancellation` runs between the steps and
  /// in the encoder. A released expert cache stays released when a later step fails.
  VisionFeatures encodeImage(const std::string& fileURL, const Model* languageModel = nullptr,
                             VisionResidencyPolicy policy = defaultVisionResidencyPolicy,
                             const std::function<void()>& checkCancellation = {});
  /// The same from a plan made by a preprocessor with this runtime's settings.
  VisionFeatures encodeImage(const VisionImagePlan& plan, const Model* languageModel = nullptr,
                             VisionResidencyPolicy policy = defaultVisionResidencyPolicy,
                             const std::function<void()>& checkCancellation = {});
  /// The same from patches the caller made: the grid must be positive, multiples of the pooling
  /// kernel and at most the patch limit, the positions inside the table, the buffers large
  /// enough (VisionRuntimeError::invalidInput before anything is drained). Every buffer of this
  /// device is CPU-visible, so the positions can always be checked.
  VisionFeatures encodePatches(const BufferPtr& patchesBF16, const BufferPtr& positionsInt32x2, int64_t patchGridWidth,
                               int64_t patchGridHeight, const Model* languageModel = nullptr,
                               VisionResidencyPolicy policy = defaultVisionResidencyPolicy,
                               const std::function<void()>& checkCancellation = {});
  /// Decoding, resizing and patchifying only: no drain, no hand-over, no encoder.
  VisionPixelBuffer preprocessImage(const std::string& fileURL) const;

  /// The encoder's weight-region cache (kept only across keep-ready encodes).
  int64_t prewarmWeightRegions() { return encoder_->prewarmWeightRegions(); }
  int64_t retainedWeightBytes() const { return encoder_->retainedWeightBytes(); }
  void releaseCachedWeightRegions() { encoder_->releaseCachedWeightRegions(); }

private:
  /// Waits until every command buffer committed to the shared queue before now has completed;
  /// the nanoseconds waited.
  uint64_t drainGPU() const;
  /// The drain and the expert-cache hand-over of one encode (none without a text model).
  std::optional<VisionExpertResidencyTransition> handOverExpertCache(const Model* languageModel,
                                                                     VisionResidencyPolicy policy,
                                                                     const std::function<void()>& checkCancellation) const;

  VisionRuntime() = default;
  VisionConfig config_;
  std::shared_ptr<MetalContext> context_;
  std::shared_ptr<VisionPackUseLease> useLease_;
  std::unique_ptr<VisionWeightStore> store_;
  std::unique_ptr<VisionEncoder> encoder_;
  std::shared_ptr<const VisionResize> imageResize_;
};

} // namespace skerrow

#pragma once
// The image tower beside a loaded Gemma 4 text pack: opened from the pack's vision companion, it
// holds the companion's shared use lease and weight store, the encoder and the image resize, and
// turns image files into projected soft-token features.
#include "Compute/MetalContext.h"
#include "Skerrow/Infrastructure/ModelIO/ArchConfig.h"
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
  /// Checks, decodes and encodes one image file.
  VisionFeatures encodeImage(const std::string& fileURL, const std::function<void()>& checkCancellation = {}) const;

private:
  VisionRuntime() = default;
  VisionConfig config_;
  std::shared_ptr<MetalContext> context_;
  std::shared_ptr<VisionPackUseLease> useLease_;
  std::unique_ptr<VisionWeightStore> store_;
  std::unique_ptr<VisionEncoder> encoder_;
  std::shared_ptr<const VisionResize> imageResize_;
};

} // namespace skerrow

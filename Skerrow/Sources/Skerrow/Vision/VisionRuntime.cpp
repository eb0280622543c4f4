#include "Skerrow/Vision/VisionRuntime.h"

#include "Skerrow/Infrastructure/ModelIO/ManifestReader.h"
#include "Skerrow/Infrastructure/ModelIO/Sha256Verifier.h"
#include "Skerrow/Vision/VisionPackError.h"
#include "Skerrow/Vision/VisionRuntimeError.h"
#include "SkerrowFormat/TarnelVision.h"

#include <filesystem>

namespace skerrow {

std::unique_ptr<VisionRuntime> VisionRuntime::open(const std::string& textModelURL, std::shared_ptr<MetalContext> context,
                                                   const std::optional<std::string>& visionPackURL,
                                                   const std::map<std::string, std::string>& environment,
                                                   const VisionConfig& config, const ArchConfig& expecting) {
  const Manifest manifest = ManifestReader::load(textModelURL, expecting, 4194304);
  if (!manifest.sourceSnapshotHash) throw VisionRuntimeError::invalidInput("text model has no source identity");
  const std::string textManifestSha =
      Sha256Verifier::hashFile(tarnelStandardizePath(textModelURL) + "/manifest.json", 1048576);
  const std::string companion =
      visionPackURL ? tarnelStandardizePath(*visionPackURL) : VisionPackLocation::companionURL(textModelURL);
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(companion, ec)))
    throw VisionPackError::packNotFound(companion);
  if (!std::filesystem::exists(std::filesystem::symlink_status(companion + "/" + TarnelVisionFormatV1::manifestFile, ec)))
    throw VisionPackError::invalidMetadata(std::string("no ") + TarnelVisionFormatV1::manifestFile + " in " + companion);
  auto lease = VisionPackUseLease::acquireShared(companion, VisionPackUseLease::acquisitionTimeout);
  // From here on a failure drops the lease with the objects made so far.
  std::unique_ptr<VisionRuntime> runtime(new VisionRuntime());
  runtime->config_ = config;
  runtime->context_ = std::move(context);
  runtime->useLease_ = std::move(lease);
  runtime->store_ = VisionWeightStore::open(companion, *manifest.sourceSnapshotHash, textManifestSha);
  runtime->encoder_ = std::make_unique<VisionEncoder>(runtime->context_, config, *runtime->store_,
                                                      resolvedKernelEnvironment(environment));
  if (!visionSwitchOn(environment, "SKERROW_VISION_CPU_RESIZE")) {
    try {
      runtime->imageResize_ = std::make_shared<const VisionResize>(runtime->context_);
    } catch (const std::exception&) {
      // Without a device resize the images are resized on the CPU, to the same bytes.
    }
  }
  return runtime;
}

Gemma4ImagePreprocessor VisionRuntime::makePreprocessor() const {
  return Gemma4ImagePreprocessor(context_->device(), config_, VisionImageLimits::standard(), imageResize_);
}

VisionFeatures VisionRuntime::encodeImage(const std::string& fileURL, const std::function<void()>& checkCancellation) const {
  Gemma4ImagePreprocessor preprocessor = makePreprocessor();
  VisionImagePlan plan = preprocessor.plan(fileURL);
  return encoder_->encodeImage(plan, preprocessor, checkCancellation);
}

} // namespace skerrow

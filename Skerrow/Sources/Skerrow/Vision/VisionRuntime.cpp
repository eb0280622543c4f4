/*
 * Opens the image tower and runs each encode in a fixed order: validate the input, hand over the
 * expert cache, then run the encoder. Opening ties the companion to the text model by two hashes
 * and takes the use lease before the weight store reads anything. Both encode routes share
 * handOverExpertCache and attach its record to the features. Cancellation works by exception, as
 * the callback returns nothing.
 */
#include "Skerrow/Vision/VisionRuntime.h"

#include "Skerrow/Infrastructure/ModelIO/ManifestReader.h"
#include "Skerrow/Infrastructure/ModelIO/Sha256Verifier.h"
#include "Skerrow/Vision/VisionPackError.h"
#include "Skerrow/Vision/VisionRuntimeError.h"
#include "SkerrowFormat/TarnelVision.h"

#include "Compute/MetalError.h"

#include <chrono>
#include <filesystem>

namespace skerrow {

std::unique_ptr<VisionRuntime> VisionRuntime::open(const std::string& textModelURL, std::shared_ptr<MetalContext> context,
                                                   const std::optional<std::string>& visionPackURL,
                                                   const std::map<std::string, std::string>& environment,
                                                   const VisionConfig& config, const ArchConfig& expecting) {
  const Manifest manifest = ManifestReader::load(textModelURL, expecting, 4194304);
  // Checked early because the store is opened against this hash further down.
  if (!manifest.sourceSnapshotHash) throw VisionRuntimeError::invalidInput("text model has no source identity");
  const std::string textManifestSha =
      Sha256Verifier::hashFile(tarnelStandardizePath(textModelURL) + "/manifest.json", 1048576);
  const std::string companion =
      visionPackURL ? tarnelStandardizePath(*visionPackURL) : VisionPackLocation::companionURL(textModelURL);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present here, and the
  // error_code overload reports trouble without throwing. These checks precede the lease because
  // acquiring it may create a lock file, which should not appear beside a pack that does not
  // exist.
  if (!std::filesystem::exists(std::filesystem::symlink_status(companion, ec)))
    throw VisionPackError::packNotFound(companion);
  if (!std::filesystem::exists(std::filesystem::symlink_status(companion + "/" + TarnelVisionFormatV1::manifestFile, ec)))
    throw VisionPackError::invalidMetadata(std::string("no ") + TarnelVisionFormatV1::manifestFile + " in " + companion);
  auto lease = VisionPackUseLease::acquireShared(companion, VisionPackUseLease::acquisitionTimeout);
  // From here on a failure drops the lease with the objects made so far.
  std::unique_ptr<VisionRuntime> runtime(new VisionRuntime());
  // Members are destroyed in reverse order of declaration, so the encoder and store go before the
  // lease. Keep useLease_ declared ahead of them, or the lock could be released while the weights
  // are still in use.
  runtime->config_ = config;
  runtime->context_ = std::move(context);
  runtime->useLease_ = std::move(lease);
  // Both identities of the text model go in: the source snapshot hash from its manifest and the
  // hash of the manifest file itself.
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

// A null imageResize_ is passed on as it is and stands for the CPU path.
Gemma4ImagePreprocessor VisionRuntime::makePreprocessor() const {
  return Gemma4ImagePreprocessor(context_->device(), config_, VisionImageLimits::standard(), imageResize_);
}

namespace {

// Uses the steady clock, so a change of the system time cannot make an interval negative.
uint64_t monotonicNanoseconds() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// An empty function means the caller does not want cancellation; calling it unchecked would throw
// std::bad_function_call.
void check(const std::function<void()>& checkCancellation) {
  if (checkCancellation) checkCancellation();
}

} // namespace

// The returned time covers creating the marker as well as the wait. A failure of the marker itself
// throws, so a normal return means the marker completed.
uint64_t VisionRuntime::drainGPU() const {
  const uint64_t start = monotonicNanoseconds();
  CommandBufferPtr marker = context_->queue().makeCommandBuffer();
  if (!marker) throw MetalError::noQueue();
  marker->setLabel("vision drain");
  // The queue completes its buffers in commit order: this empty one finishes after all earlier work.
  marker->commit();
  marker->waitUntilCompleted();
  if (auto detail = metalCommandBufferFailureDetail(marker->label(), marker->status(), marker->error()))
    throw VisionRuntimeError::commandFailed(*detail);
  return monotonicNanoseconds() - start;
}

std::optional<VisionExpertResidencyTransition> VisionRuntime::handOverExpertCache(
    const Model* languageModel, VisionResidencyPolicy policy, const std::function<void()>& checkCancellation) const {
  // Only the on-demand policy with a text model pays for a drain; otherwise the recorded drain
  // time is 0. The drain comes first so that queued text work is finished before the model is
  // asked to give up its cache.
  const uint64_t drain = languageModel && policy == VisionResidencyPolicy::onDemand ? drainGPU() : 0;
  check(checkCancellation);
  if (!languageModel) return std::nullopt;
  // The clock starts after the drain, so wallNanoseconds holds only the hand-over and the drain
  // time is reported separately.
  const uint64_t start = monotonicNanoseconds();
  VisionExpertResidencyTransition transition = languageModel->prepareExpertResidencyForVision(policy, drain);
  transition.wallNanoseconds = monotonicNanoseconds() - start;
  return transition;
}

VisionFeatures VisionRuntime::encodeImage(const std::string& fileURL, const Model* languageModel,
                                          VisionResidencyPolicy policy, const std::function<void()>& checkCancellation) {
  // The header is read and checked against the limits before anything is drained or released.
  const VisionImagePlan plan = makePreprocessor().plan(fileURL);
  return encodeImage(plan, languageModel, policy, checkCancellation);
}

VisionFeatures VisionRuntime::encodeImage(const VisionImagePlan& plan, const Model* languageModel,
                                          VisionResidencyPolicy policy, const std::function<void()>& checkCancellation) {
  check(checkCancellation);
  const Gemma4ImagePreprocessor preprocessor = makePreprocessor();
  check(checkCancellation);
  // The expert cache goes before the pixels are decoded, so decoding and encoding run with its
  // memory free.
  auto transition = handOverExpertCache(languageModel, policy, checkCancellation);
  check(checkCancellation);
  // The last argument is true only under keep-ready and lets the encoder hold its weights for the
  // next image.
  VisionFeatures features =
      encoder_->encodeImage(plan, preprocessor, checkCancellation, policy == VisionResidencyPolicy::keepReady);
  // Set only once encoding has succeeded; it is empty when no text model was given.
  features.expertResidencyTransition = transition;
  return features;
}

VisionFeatures VisionRuntime::encodePatches(const BufferPtr& patches, const BufferPtr& positions, int64_t width,
                                            int64_t height, const Model* languageModel, VisionResidencyPolicy policy,
                                            const std::function<void()>& checkCancellation) {
  check(checkCancellation);
  const VisionConfig& c = config_;
  int64_t n = 0;
  // The sign tests come first, so the remainders and the product see positive sizes. The overflow
  // test must run before n is compared, as n is a usable count only when the product fits.
  if (width <= 0 || height <= 0 || width % c.poolingKernel != 0 || height % c.poolingKernel != 0 ||
      __builtin_mul_overflow(width, height, &n) || n > c.maximumPatches)
    throw VisionRuntimeError::invalidInput("patch grid must be positive, " + std::to_string(c.poolingKernel) +
                                           "-aligned, and no larger than " + std::to_string(c.maximumPatches));
  // Each patch has two int32 coordinates, 8 bytes: a 6 by 4 grid has n = 24, so 192 bytes and 48
  // values. The length is tested before reading, so a null or short buffer skips the loop and is
  // rejected by the size check below.
  if (positions && positions->length() >= size_t(n) * 8) {
    const int32_t* values = positions->at<int32_t>(0);
    for (int64_t i = 0; i < 2 * n; ++i)
      if (values[i] < 0 || values[i] >= c.positionEmbeddingSize)
        throw VisionRuntimeError::invalidInput("patch position " + std::to_string(values[i]) + " outside 0..<" +
                                               std::to_string(c.positionEmbeddingSize));
  }
  // Patch values take 2 bytes each, hence n * patchDimension * 2 as the smallest accepted length.
  // Larger buffers pass.
  if (!patches || !positions || patches->length() < size_t(n) * size_t(c.patchDimension) * 2 ||
      positions->length() < size_t(n) * 8)
    throw VisionRuntimeError::invalidInput("patch or position buffer is too small");
  // Placed after all input checks, so a rejected call leaves the expert cache untouched.
  auto transition = handOverExpertCache(languageModel, policy, checkCancellation);
  check(checkCancellation);
  VisionFeatures features = encoder_->encodePatches(patches, positions, width, height, std::nullopt, checkCancellation,
                                                    policy == VisionResidencyPolicy::keepReady);
  features.expertResidencyTransition = transition;
  return features;
}

VisionPixelBuffer VisionRuntime::preprocessImage(const std::string& fileURL) const {
  return makePreprocessor().preprocess(fileURL);
}

} // namespace skerrow

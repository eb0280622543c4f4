#pragma once
// Records of the vision runtime's encodes: the wall-clock split of one encode, the stage profile
// of the measuring mode (GPU time by kind of work), the attention variant the runtime runs, and
// what an encode did to the text model's routed-expert cache. Durations are nanoseconds of the
// monotonic clock.
#include <cstdint>
#include <optional>
#include <string>

namespace skerrow {

/// Where the calling thread's time went during one encode.
struct VisionWallBreakdown {
  uint64_t scratchAllocationNanoseconds = 0;  ///< creating the scratch buffers
  uint64_t weightMapNanoseconds = 0;          ///< weight-region lookups and mappings, cache hits included
  uint64_t gpuWaitNanoseconds = 0;            ///< blocked waiting for command buffers
  uint64_t totalNanoseconds = 0;              ///< from the encode's start to its assembled result

  /// total − min(scratch + weight map + GPU wait, total); never below 0. The sum is checked for
  /// overflow (a fatal stop).
  uint64_t encodeNanoseconds() const;
  static constexpr VisionWallBreakdown unmeasured() { return {}; }
  friend bool operator==(const VisionWallBreakdown&, const VisionWallBreakdown&) = default;
};

/// The classes of stage-profile command buffers, each feeding the profile field of its name.
enum class VisionStageClass { patchPosition, attention, linear, elementwise, poolProjector };

/// GPU time of one encode in stage-profile mode, split by class.
struct VisionStageProfile {
  uint64_t patchPositionNanoseconds = 0;
  uint64_t attentionNanoseconds = 0;
  uint64_t attentionPadNanoseconds = 0;    ///< of the attention time, the pad phases
  uint64_t attentionCoreNanoseconds = 0;   ///< … the core phases
  uint64_t attentionUnpadNanoseconds = 0;  ///< … the unpad phases
  uint64_t linearNanoseconds = 0;
  uint64_t elementwiseNanoseconds = 0;
  uint64_t poolProjectorNanoseconds = 0;
  int64_t commandBufferCount = 0;
  int64_t layerCount = 0;

  /// patch position + attention + linear + element-wise + pool/projector (the phase fields are a
  /// split of the attention time and are not added again); checked for overflow (a fatal stop).
  uint64_t totalNanoseconds() const;
  friend bool operator==(const VisionStageProfile&, const VisionStageProfile&) = default;
};

/// What an image encode does to the text model's expert cache and to the encoder's mapped weights:
/// `onDemand` ("on-demand") waits for earlier device work, releases every open layer of the
/// expert cache and maps the encoder's weights afresh for each image; `keepReady` ("keep-ready")
/// leaves the expert cache alone and keeps the mapped weights between images.
enum class VisionResidencyPolicy { onDemand, keepReady };
inline constexpr VisionResidencyPolicy defaultVisionResidencyPolicy = VisionResidencyPolicy::onDemand;
/// "on-demand" or "keep-ready".
std::string visionResidencyPolicyName(VisionResidencyPolicy policy);
/// The policy of a raw value, or none.
std::optional<VisionResidencyPolicy> visionResidencyPolicyNamed(const std::string& name);

/// What one encode did to the expert cache.
struct VisionExpertResidencyTransition {
  VisionResidencyPolicy policy = VisionResidencyPolicy::keepReady;
  uint64_t gpuDrainNanoseconds = 0;       ///< waiting for earlier device work (0: no wait)
  int64_t releasedLayerCount = 0;         ///< layers whose expert streamer was released
  uint64_t releasedSlotScratchBytes = 0;  ///< their slot buffers
  int64_t remainingOpenLayerCount = 0;    ///< layers still open afterwards
  uint64_t remainingSlotScratchBytes = 0; ///< their slot buffers
  uint64_t wallNanoseconds = 0;           ///< the hand-over, the wait for the streamers included
  friend bool operator==(const VisionExpertResidencyTransition&, const VisionExpertResidencyTransition&) = default;
};

/// The attention kernel variant chosen from the kernel environment when the runtime opens.
enum class VisionAttentionVariant { native72, native72Q16, mppTensorOps72, mlxPadded80, mlxSteel80 };
/// The variant's name ("native72", …, "mlxSteel80").
std::string visionAttentionVariantName(VisionAttentionVariant variant);
/// The variant of a name, or none.
std::optional<VisionAttentionVariant> visionAttentionVariantNamed(const std::string& name);

} // namespace skerrow

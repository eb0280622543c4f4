#pragma once
// The vision tower's kernel switches, read from the environment given when the runtime opens: a
// switch is on only when its value is exactly "1". The resolution adds the usual defaults (the
// tiled attention and the packed register products) unless the baseline kernels are asked for
// or a member of the family is already present.
#include "Skerrow/Vision/VisionRuntimeRecords.h"

#include <cstdint>
#include <map>
#include <string>

namespace skerrow {

using VisionEnvironment = std::map<std::string, std::string>;

/// Whether `name` maps to exactly "1".
bool visionSwitchOn(const VisionEnvironment& environment, const char* name);

/// The environment with the default switches added: "SKERROW_VISION_ATTENTION_MPP" = "1" when no
/// attention switch is present, "SKERROW_VISION_REGISTER_GEMM" = "1" when no product switch is
/// present; unchanged when "SKERROW_VISION_BASELINE_KERNELS" is "1". Idempotent; never removes
/// a key.
VisionEnvironment visionResolvedKernelEnvironment(const VisionEnvironment& environment);

/// Which products may take the packed register kernels.
enum class VisionLinearPathMode { disabled, all, attention, mlp };

/// The attention variant of the switches, first match winning: "SKERROW_VISION_ATTENTION_PAD80",
/// "…_MPP", "…_Q8", else the native kernel with 16 queries per tile. (A kernel library file
/// switch, which would come first, is the caller's to handle.)
VisionAttentionVariant visionAttentionVariantOf(const VisionEnvironment& environment);
/// "SKERROW_VISION_REGISTER_GEMM" gives all; "…_REGISTER_ATTENTION" all with "…_REGISTER_MLP",
/// else attention; "…_REGISTER_MLP" alone mlp; else disabled.
VisionLinearPathMode visionLinearPathModeOf(const VisionEnvironment& environment);
/// Whether a product of n outputs over k inputs takes the register kernels in `mode`: never,
/// always, attention-shaped (n = hidden width, k ≤ hidden width) or feed-forward (n or k the
/// intermediate width).
bool visionLinearPathAdmits(VisionLinearPathMode mode, int64_t n, int64_t k, int64_t hiddenSize = 1152,
                            int64_t intermediateSize = 4304);
/// Throws MetalError::libraryCompileFailed: a kernel library file named by `switchName` cannot be
/// loaded, since every kernel here is built in.
[[noreturn]] void visionRefuseKernelLibraryFile(const char* switchName, const std::string& path);

/// What the encoder runs, decided once from a resolved environment.
struct VisionKernelSwitches {
  VisionAttentionVariant attentionVariant = VisionAttentionVariant::native72Q16;
  VisionLinearPathMode registerMode = VisionLinearPathMode::disabled;
  bool splitsStagesForProfile = false;  ///< "SKERROW_VISION_STAGE_PROFILE"
  bool fusesGeGLU = true;               ///< not "SKERROW_VISION_SPLIT_GEGLU"

  /// Reads the switches. A switch naming a kernel library file ("SKERROW_VISION_MLX_METALLIB",
  /// "SKERROW_VISION_MLX_GEMM_METALLIB") is ignored with a line on the standard error: no such
  /// file can be loaded here.
  static VisionKernelSwitches from(const VisionEnvironment& environment);

  /// Whether a product of n outputs over k inputs takes the register kernels: never, always,
  /// attention-shaped products (n = hidden width, k ≤ hidden width) or feed-forward ones (n or k
  /// the intermediate width).
  bool registerAdmits(int64_t n, int64_t k, int64_t hiddenSize = 1152, int64_t intermediateSize = 4304) const;
};

} // namespace skerrow

/*
 * Turns an environment map into the choices of attention kernel, register path and encoder stages.
 * Resolution drops the library switches and fills in defaults; the readers then look only at the
 * map they are given. Reading a map that was not resolved therefore gives different kernels: an
 * empty one yields native72Q16 with the register path disabled, while its resolved form yields
 * mppTensorOps72 and all.
 */
#include "Skerrow/Vision/VisionKernelSwitches.h"

#include "Compute/MetalError.h"

#include <cstdio>

namespace skerrow {

namespace {

// Switches that name a prebuilt GPU kernel library file. No such file can be loaded here, so a
// switch of this kind is set aside with a line on the standard error and the tower is opened
// with the kernels it would have had without it.
constexpr const char* kernelLibrarySwitches[] = {"SKERROW_VISION_MLX_METALLIB", "SKERROW_VISION_MLX_GEMM_METALLIB"};

// Edits a copy and leaves the caller's map alone. Since the keys are gone from the result, passing
// that result through again prints nothing.
VisionEnvironment withoutKernelLibraries(const VisionEnvironment& environment) {
  VisionEnvironment out = environment;
  for (const char* name : kernelLibrarySwitches)
    if (out.erase(name))
      std::fprintf(stderr, "Skerrow vision: %s names a kernel library file, which cannot be loaded here; ignored\n", name);
  return out;
}

} // namespace

bool visionSwitchOn(const VisionEnvironment& environment, const char* name) {
  auto it = environment.find(name);
  return it != environment.end() && it->second == "1";
}

VisionEnvironment visionResolvedKernelEnvironment(const VisionEnvironment& given) {
  const VisionEnvironment environment = withoutKernelLibraries(given);
  // Returns before any default is added, but after the library switches have been dropped.
  if (visionSwitchOn(environment, "SKERROW_VISION_BASELINE_KERNELS")) return environment;
  VisionEnvironment out = environment;
  // Tests presence, not value, so "SKERROW_VISION_ATTENTION_MPP" = "0" holds back the default, and
  // the variant then falls through to native72Q16.
  auto anyPresent = [&](std::initializer_list<const char*> names) {
    for (const char* n : names)
      if (environment.count(n)) return true;
    return false;
  };
  if (!anyPresent({"SKERROW_VISION_ATTENTION_Q8", "SKERROW_VISION_ATTENTION_Q16", "SKERROW_VISION_ATTENTION_MPP",
                   "SKERROW_VISION_ATTENTION_PAD80"}))
    out.emplace("SKERROW_VISION_ATTENTION_MPP", "1");
  if (!anyPresent({"SKERROW_VISION_REGISTER_GEMM", "SKERROW_VISION_REGISTER_ATTENTION", "SKERROW_VISION_REGISTER_MLP"}))
    out.emplace("SKERROW_VISION_REGISTER_GEMM", "1");
  return out;
}

VisionAttentionVariant visionAttentionVariantOf(const VisionEnvironment& env) {
  if (visionSwitchOn(env, "SKERROW_VISION_ATTENTION_PAD80")) return VisionAttentionVariant::mlxPadded80;
  if (visionSwitchOn(env, "SKERROW_VISION_ATTENTION_MPP")) return VisionAttentionVariant::mppTensorOps72;
  if (visionSwitchOn(env, "SKERROW_VISION_ATTENTION_Q8")) return VisionAttentionVariant::native72;
  // The Q16 switch is not read here: its presence matters only in the resolution, where it holds
  // back the MPP default that would otherwise win.
  return VisionAttentionVariant::native72Q16;
}

VisionLinearPathMode visionLinearPathModeOf(const VisionEnvironment& env) {
  const bool gemm = visionSwitchOn(env, "SKERROW_VISION_REGISTER_GEMM"),
             attention = visionSwitchOn(env, "SKERROW_VISION_REGISTER_ATTENTION"),
             mlp = visionSwitchOn(env, "SKERROW_VISION_REGISTER_MLP");
  // Comes first, so the attention and mlp switches cannot narrow the path while this one is on.
  if (gemm) return VisionLinearPathMode::all;
  if (attention) return mlp ? VisionLinearPathMode::all : VisionLinearPathMode::attention;
  if (mlp) return VisionLinearPathMode::mlp;
  return VisionLinearPathMode::disabled;
}

bool visionLinearPathAdmits(VisionLinearPathMode mode, int64_t n, int64_t k, int64_t hiddenSize,
                            int64_t intermediateSize) {
  switch (mode) {
  case VisionLinearPathMode::disabled: return false;
  case VisionLinearPathMode::all: return true;
  // With widths 1152 and 4304, n = 1152 over k = 1152 passes, but n = 1152 over k = 4304 does not:
  // the bound on k keeps out the feed-forward product back to the hidden width.
  case VisionLinearPathMode::attention: return n == hiddenSize && k <= hiddenSize;
  case VisionLinearPathMode::mlp: return n == intermediateSize || k == intermediateSize;
  }
  // Reached only by a value outside the four enumerators.
  return false;
}

void visionRefuseKernelLibraryFile(const char* switchName, const std::string& path) {
  throw MetalError::libraryCompileFailed(std::string(switchName) + " names the kernel library file \"" + path +
                                         "\", which cannot be loaded: this engine's kernels are built in");
}

VisionKernelSwitches VisionKernelSwitches::from(const VisionEnvironment& given) {
  // Adds no defaults; a caller wanting them passes a map from visionResolvedKernelEnvironment.
  const VisionEnvironment env = withoutKernelLibraries(given);
  VisionKernelSwitches s;
  s.attentionVariant = visionAttentionVariantOf(env);
  s.registerMode = visionLinearPathModeOf(env);
  s.splitsStagesForProfile = visionSwitchOn(env, "SKERROW_VISION_STAGE_PROFILE");
  // Inverted, so fusion stays on unless the switch is exactly "1".
  s.fusesGeGLU = !visionSwitchOn(env, "SKERROW_VISION_SPLIT_GEGLU");
  return s;
}

bool VisionKernelSwitches::registerAdmits(int64_t n, int64_t k, int64_t hiddenSize, int64_t intermediateSize) const {
  return visionLinearPathAdmits(registerMode, n, k, hiddenSize, intermediateSize);
}

} // namespace skerrow

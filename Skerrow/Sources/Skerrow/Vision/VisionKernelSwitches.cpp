#include "Skerrow/Vision/VisionKernelSwitches.h"

#include <cstdio>

namespace skerrow {

namespace {

// Switches that name a prebuilt GPU kernel library file. No such file can be loaded here, so a
// switch of this kind is set aside with a line on the standard error and the tower is opened
// with the kernels it would have had without it.
constexpr const char* kernelLibrarySwitches[] = {"SKERROW_VISION_MLX_METALLIB", "SKERROW_VISION_MLX_GEMM_METALLIB"};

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
  if (visionSwitchOn(environment, "SKERROW_VISION_BASELINE_KERNELS")) return environment;
  VisionEnvironment out = environment;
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

VisionKernelSwitches VisionKernelSwitches::from(const VisionEnvironment& given) {
  const VisionEnvironment env = withoutKernelLibraries(given);
  VisionKernelSwitches s;
  if (visionSwitchOn(env, "SKERROW_VISION_ATTENTION_PAD80"))
    s.attentionVariant = VisionAttentionVariant::mlxPadded80;
  else if (visionSwitchOn(env, "SKERROW_VISION_ATTENTION_MPP"))
    s.attentionVariant = VisionAttentionVariant::mppTensorOps72;
  else if (visionSwitchOn(env, "SKERROW_VISION_ATTENTION_Q8"))
    s.attentionVariant = VisionAttentionVariant::native72;
  else
    s.attentionVariant = VisionAttentionVariant::native72Q16;
  const bool gemm = visionSwitchOn(env, "SKERROW_VISION_REGISTER_GEMM"),
             attention = visionSwitchOn(env, "SKERROW_VISION_REGISTER_ATTENTION"),
             mlp = visionSwitchOn(env, "SKERROW_VISION_REGISTER_MLP");
  if (gemm)
    s.registerMode = VisionLinearPathMode::all;
  else if (attention)
    s.registerMode = mlp ? VisionLinearPathMode::all : VisionLinearPathMode::attention;
  else if (mlp)
    s.registerMode = VisionLinearPathMode::mlp;
  s.splitsStagesForProfile = visionSwitchOn(env, "SKERROW_VISION_STAGE_PROFILE");
  s.fusesGeGLU = !visionSwitchOn(env, "SKERROW_VISION_SPLIT_GEGLU");
  return s;
}

bool VisionKernelSwitches::registerAdmits(int64_t n, int64_t k, int64_t hiddenSize, int64_t intermediateSize) const {
  switch (registerMode) {
  case VisionLinearPathMode::disabled: return false;
  case VisionLinearPathMode::all: return true;
  case VisionLinearPathMode::attention: return n == hiddenSize && k <= hiddenSize;
  case VisionLinearPathMode::mlp: return n == intermediateSize || k == intermediateSize;
  }
  return false;
}

} // namespace skerrow

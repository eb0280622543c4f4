// The engine's built-in kernel modules, registered once per process.
#include "Compute/KernelRegistry.h"

namespace skerrow {
namespace kern {
// Gathers the register functions of the kernel modules behind one call. They are declared here by
// hand rather than through headers, so a new module needs both a declaration and a call below, and
// a changed parameter type shows up only at link time.
void registerPrimitiveKernels(KernelRegistry&);
void registerAttentionKernels(KernelRegistry&);
void registerFusedKernels(KernelRegistry&);
void registerGdnKernels(KernelRegistry&);
void registerMoeKernels(KernelRegistry&);
void registerSamplingKernels(KernelRegistry&);
void registerPrefillKernels(KernelRegistry&);
void registerFlintKernels(KernelRegistry&);
void registerLFM2Kernels(KernelRegistry&);
void registerVisionResizeKernels(KernelRegistry&);
void registerVisionKernels(KernelRegistry&);
} // namespace kern

void registerBuiltinKernels(KernelRegistry& registry) {
  kern::registerPrimitiveKernels(registry);
  kern::registerAttentionKernels(registry);
  kern::registerFusedKernels(registry);
  kern::registerGdnKernels(registry);
  kern::registerMoeKernels(registry);
  kern::registerSamplingKernels(registry);
  kern::registerPrefillKernels(registry);
  // The module named flint is filled by this call and by registerAttentionKernels, which adds its
  // decode attention pair.
  kern::registerFlintKernels(registry);
  kern::registerLFM2Kernels(registry);
  kern::registerVisionResizeKernels(registry);
  kern::registerVisionKernels(registry);
}

} // namespace skerrow

/*
 * Both registration functions are empty, so calling them leaves the registry unchanged.
 */
#include "Compute/KernelRegistry.h"
namespace skerrow::kern {
void registerSamplingKernels(KernelRegistry&) {}
void registerPrefillKernels(KernelRegistry&) {}
}

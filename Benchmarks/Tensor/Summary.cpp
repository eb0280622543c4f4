// A quick look at what this machine offers the array library (instruction sets, threads, memory
// bandwidth) and the headline rates of its hot operations against those limits.
#include "Headlines.h"

#include "Tensor/CpuFeatures.h"
#include "Tensor/MemoryBandwidth.h"
#include "Tensor/ThreadPool.h"

#include <cstdio>

int main() {
  using namespace tensor;
  const MemoryBandwidth& bw = memoryBandwidth();
  std::printf("kernel instruction set: %s\n", isaName(kernelIsa()));
  std::printf("threads:                %d\n", threadCount());
  std::printf("memory read bandwidth:  %.1f GB/s (all cores), %.1f GB/s (one core)\n",
              bw.allCoresGBs, bw.oneCoreGBs);
  std::printf("\nheadline rates:\n");
  for (const auto& r : tensorbench::headlineRates()) {
    if (r.limit > 0)
      std::printf("  %-28s %8.2f %-8s (%s: %.2f %s, %.0f%%)\n", r.name.c_str(), r.value, r.unit.c_str(),
                  r.limitName.c_str(), r.limit, r.unit.c_str(), 100.0 * r.value / r.limit);
    else
      std::printf("  %-28s %8.2f %s\n", r.name.c_str(), r.value, r.unit.c_str());
  }
  return 0;
}

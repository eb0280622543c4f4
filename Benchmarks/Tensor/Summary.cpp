// A quick look at what this machine offers the array library: its instruction sets, thread
// count and memory bandwidth. The per-operation benchmarks print their rates against these.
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
  return 0;
}

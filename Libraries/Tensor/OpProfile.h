#pragma once
// Kernel time per kind of operation, for finding where a model's steps spend their time.
#include <cstdint>
#include <string>
#include <vector>

namespace tensor {

/// Time spent in the kernels of one kind of operation while profiling was on.
struct OpProfileEntry {
  std::string name;      // the primitive's name ("quantizedMatmul", "rmsNorm", ...)
  int64_t count = 0;     // operations run
  double seconds = 0;    // wall time inside their kernels
  double poolSeconds = 0; // of which in work handed to the thread pool (while setPoolTiming is on)
  double poolIdleSeconds = 0; // the pool's threads' time in that work outside its parts, summed over them
};

/// Starts (clearing what was collected) or stops collecting kernel times per operation kind.
/// Profiling costs two clock reads per operation; off, it costs one relaxed load.
void setOpProfiling(bool on);

/// What was collected since profiling was last switched on, the largest time first.
std::vector<OpProfileEntry> opProfile();

} // namespace tensor

#pragma once
// Headline measurements of the array library shared by the summary and the benchmark suite:
// each returns the achieved rate of one hot operation.
#include <functional>
#include <string>
#include <vector>

namespace tensorbench {

struct Rate {
  std::string name;
  double value = 0;     // achieved
  std::string unit;     // "GB/s", "GFLOP/s", "us/op"
  double limit = 0;     // what it runs against (bandwidth, OpenBLAS), 0 when none
  std::string limitName;
};

/// Seconds per call of fn, best of a few timed batches (fn is called at least `minCalls` times).
double secondsPerCall(const std::function<void()>& fn, int minCalls = 3);

/// The headline rates: element-wise add, sum, softmax, float32 matmul (ours vs OpenBLAS),
/// and the per-operation overhead of a small graph.
std::vector<Rate> headlineRates();

} // namespace tensorbench

/*
 * Times a few array operations and turns seconds per call into rates, each paired with the limit
 * it is judged against. Inputs are evaluated before timing starts, so the timed lambdas cover the
 * operation alone. The large arrays are shared by the first three measurements, and the OpenBLAS
 * product runs on the same shape as the library's.
 */
#include "Headlines.h"

#include "Tensor/MemoryBandwidth.h"
#include "Tensor/Tensor.h"

#include <cblas.h>

#include <chrono>
#include <vector>

namespace tensorbench {

using namespace tensor;

// Each of the three batches runs until it has both minCalls calls and 50 ms elapsed: a 10 ms fn
// gets about 5 calls, a 1 s fn exactly 3. The lowest batch mean wins, which discards batches
// slowed by other load.
double secondsPerCall(const std::function<void()>& fn, int minCalls) {
  using clock = std::chrono::steady_clock;
  fn(); // warm up (allocator cache, pool)
  double best = 1e30;
  for (int rep = 0; rep < 3; ++rep) {
    int calls = 0;
    auto start = clock::now();
    double elapsed = 0;
    do {
      fn();
      ++calls;
      elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (calls < minCalls || elapsed < 0.05);
    best = std::min(best, elapsed / calls);
  }
  return best;
}

std::vector<Rate> headlineRates() {
  const double bw = memoryBandwidth().allCoresGBs;
  std::vector<Rate> rates;
  const int64_t n = int64_t(1) << 24; // 64 MiB of float32 per operand
  Array a = ones({n}), b = ones({n});
  eval(a, b);
  double t = secondsPerCall([&] { eval(add(a, b)); });
  // Two operands read and one result written, 4 bytes an element: 201 MB a call, so 10 ms gives
  // about 20 GB/s.
  rates.push_back({"add float32 16M", 3.0 * 4 * double(n) / t / 1e9, "GB/s", bw, "memory bandwidth"});
  t = secondsPerCall([&] { eval(sum(a)); });
  rates.push_back({"sum float32 16M", 4.0 * double(n) / t / 1e9, "GB/s", bw, "memory bandwidth"});
  Array rows = reshape(a, {4096, 4096});
  t = secondsPerCall([&] { eval(softmax(rows, -1)); });
  rates.push_back({"softmax float32 4096x4096", 2.0 * 4 * double(n) / t / 1e9, "GB/s", bw, "memory bandwidth"});

  const int64_t m = 1024;
  Array x = ones({m, m}), y = ones({m, m});
  eval(x, y);
  double flops = 2.0 * double(m) * double(m) * double(m);
  t = secondsPerCall([&] { eval(matmul(x, y)); });
  std::vector<float> A(size_t(m * m), 1.0f), B(A), C(A);
  double tb = secondsPerCall([&] {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(m), int(m), int(m), 1.0f, A.data(), int(m),
                B.data(), int(m), 0.0f, C.data(), int(m));
  });
  rates.push_back({"matmul float32 1024^3", flops / t / 1e9, "GFLOP/s", flops / tb / 1e9, "OpenBLAS sgemm"});

  // Per-operation overhead: a chain of small element-wise ops, as in the decode of a small model.
  Array s = ones({64});
  eval(s);
  const int ops = 64;
  t = secondsPerCall([&] {
    Array r = s;
    for (int i = 0; i < ops; ++i) r = add(multiply(r, 0.5f), 1.0f);
    eval(r);
  });
  // Each of the 64 rounds is a multiply and an add, hence 128 operations; the time includes
  // building the graph. A limit of 0 makes the summary print no percentage.
  rates.push_back({"small-op overhead", t / (2 * ops) * 1e6, "us/op", 0, ""});
  return rates;
}

} // namespace tensorbench

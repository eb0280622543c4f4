#include "Tensor/MemoryBandwidth.h"

#include "Tensor/ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <memory>
#include <vector>

namespace tensor {
namespace {

// Sums 64-bit words in four independent lanes so the loop is bound by loads, not by the adds.
uint64_t readRange(const uint64_t* p, int64_t n) {
  uint64_t a = 0, b = 0, c = 0, d = 0;
  int64_t i = 0;
  const int64_t whole = n > 0 ? (n / 4) * 4 : 0;
  for (; i < whole; i += 4) {
    a += p[i];
    b += p[i + 1];
    c += p[i + 2];
    d += p[i + 3];
  }
  for (; i < n; ++i) a += p[i];
  return a + b + c + d;
}

double measure(const uint64_t* data, int64_t words, bool parallel) {
  using clock = std::chrono::steady_clock;
  double bestSeconds = 1e30;
  volatile uint64_t sink = 0;
  for (int rep = 0; rep < 4; ++rep) {
    auto t0 = clock::now();
    if (parallel) {
      std::atomic<uint64_t> total{0};
      parallelFor(words, 1 << 16, [&](int64_t b, int64_t e) {
        total.fetch_add(readRange(data + b, e - b), std::memory_order_relaxed);
      });
      sink = sink + total.load();
    } else {
      sink = sink + readRange(data, words);
    }
    double s = std::chrono::duration<double>(clock::now() - t0).count();
    bestSeconds = std::min(bestSeconds, s);
  }
  (void)sink;
  return static_cast<double>(words) * 8.0 / bestSeconds / 1e9;
}

MemoryBandwidth probe() {
  // Large enough to defeat the last-level cache of any desktop CPU.
  const int64_t bytes = int64_t(256) << 20;
  const int64_t words = bytes / 8;
  std::unique_ptr<uint64_t[]> data(new uint64_t[words]);
  parallelFor(words, 1 << 16, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) data[i] = static_cast<uint64_t>(i);
  });
  MemoryBandwidth m;
  m.allCoresGBs = measure(data.get(), words, true);
  m.oneCoreGBs = measure(data.get(), words, false);
  return m;
}

} // namespace

const MemoryBandwidth& memoryBandwidth() {
  static const MemoryBandwidth m = probe();
  return m;
}

} // namespace tensor

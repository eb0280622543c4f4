#include "Tensor/MemoryBandwidth.h"

#include "Tensor/CpuFeatures.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/WeightMemory.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)
// The same with 256-bit loads, as the decode kernels read their weights: a core streams faster
// so than with the 128-bit or scalar loads of the plain loop (16.7 against 13.7 GB/s on one Zen 3
// core), and a bound below what the kernels reach printed decode speeds above 100 % of it.
// `runs` > 1 reads the range as that many runs side by side, as the 16-bit decode kernels read a
// thread's rows on a few threads: one Zen 3 core read 20-23 GB/s as one run and 24-26 GB/s as four.
// `p` is 32-byte aligned; n is a multiple of 16 words.
__attribute__((target("avx2"))) uint64_t readRangeAvx2(const uint64_t* p, int64_t n, int runs) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  if (runs == 1) {
    for (int64_t i = 0; i < n; i += 16) {
      a = _mm256_add_epi64(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
      b = _mm256_add_epi64(b, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 4)));
      c = _mm256_add_epi64(c, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 8)));
      d = _mm256_add_epi64(d, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 12)));
    }
  } else {
    const int64_t run = n / 64 * 16;
    const uint64_t *p1 = p + run, *p2 = p1 + run, *p3 = p2 + run;
    for (int64_t i = 0; i < run; i += 4) {
      a = _mm256_add_epi64(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
      b = _mm256_add_epi64(b, _mm256_load_si256(reinterpret_cast<const __m256i*>(p1 + i)));
      c = _mm256_add_epi64(c, _mm256_load_si256(reinterpret_cast<const __m256i*>(p2 + i)));
      d = _mm256_add_epi64(d, _mm256_load_si256(reinterpret_cast<const __m256i*>(p3 + i)));
    }
    for (int64_t i = 4 * run; i < n; i += 4)
      a = _mm256_add_epi64(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d)));
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}
#endif

// Words [b, e) of data, b and e multiples of 16 (aligned loads); `runs` 1 or 4, as above (the
// plain loop reads one).
uint64_t readWords(const uint64_t* data, int64_t b, int64_t e, int runs) {
#if defined(__x86_64__)
  static const bool wide = kernelIsa() == Isa::avx2 || kernelIsa() == Isa::avx512;
  if (wide) return readRangeAvx2(data + b, e - b, runs);
#endif
  (void)runs;
  return readRange(data + b, e - b);
}

double measure(const uint64_t* data, int64_t words, bool parallel, int runs) {
  using clock = std::chrono::steady_clock;
  double bestSeconds = 1e30;
  volatile uint64_t sink = 0;
  // Ranges of whole 512-byte pieces: the wide loads stay aligned, and a share job's range (at
  // most about a million indices) covers the buffer.
  constexpr int64_t kAlign = 64;
  const int64_t units = words / kAlign;
  // The first pass wakes the pool's workers and warms the pages; the best of the rest counts.
  for (int rep = 0; rep < 6; ++rep) {
    auto t0 = clock::now();
    if (parallel) {
      std::atomic<uint64_t> total{0};
      // One contiguous share a thread, as a decode step's products split their weights, each
      // pass a thread's neighbour's share of the last: a server CPU's last-level caches together
      // hold more than a share (on a 15-core EPYC guest, read the same way each pass, 256 MiB
      // streamed at 106-113 GB/s where 1-4 GiB did at 84-90), and a cache keeps only what its
      // own cores read.
      const int64_t shift = units * (rep % threadCount()) / threadCount();
      parallelShares(units, units / (int64_t(threadCount()) * 64) + 1, [&](int64_t b, int64_t e) {
        const int64_t from = (b + shift) % units, to = from + (e - b);
        uint64_t sum = readWords(data, from * kAlign, std::min(to, units) * kAlign, runs);
        if (to > units) sum += readWords(data, 0, (to - units) * kAlign, runs);
        total.fetch_add(sum, std::memory_order_relaxed);
      });
      sink = sink + total.load();
    } else {
      sink = sink + readWords(data, 0, units * kAlign, runs);
    }
    double s = std::chrono::duration<double>(clock::now() - t0).count();
    if (rep > 0) bestSeconds = std::min(bestSeconds, s);
  }
  (void)sink;
  return static_cast<double>(units * kAlign) * 8.0 / bestSeconds / 1e9;
}

MemoryBandwidth probe() {
  // Large enough to defeat the last-level cache of any desktop CPU; in huge pages where the
  // system gives them, as the weights the kernels stream are kept.
  const int64_t bytes = int64_t(256) << 20;
  const int64_t words = bytes / 8;
  HugePageMemory pages{size_t(bytes)};
  std::unique_ptr<uint64_t[]> fallback;
  uint64_t* data = reinterpret_cast<uint64_t*>(pages.data());
  if (!data) data = (fallback = std::make_unique<uint64_t[]>(size_t(words + 4))).get();
  // 32-byte aligned (huge-page memory starts on a page; new[] on 16 bytes at least).
  if (reinterpret_cast<uintptr_t>(data) % 32) data += (32 - reinterpret_cast<uintptr_t>(data) % 32) / 8;
  parallelFor(words, 1 << 16, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) data[i] = static_cast<uint64_t>(i);
  });
  MemoryBandwidth m;
  // The better of one run and four a thread: on a Zen 3 guest four read more on one core, less
  // on 2-8 of the pool's threads over this buffer (31-57 against 37-76 GB/s).
  m.allCoresGBs = std::max(measure(data, words, true, 1), measure(data, words, true, 4));
  m.oneCoreGBs = std::max(measure(data, words, false, 1), measure(data, words, false, 4));
  return m;
}

} // namespace

const MemoryBandwidth& memoryBandwidth() {
  static const MemoryBandwidth m = probe();
  return m;
}

} // namespace tensor

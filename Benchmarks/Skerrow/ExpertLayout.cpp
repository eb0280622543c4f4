// A decode step's routed-expert products at LFM2.5-24B-A2B's shapes (64 experts of 1536 × 2048,
// 4 routed), over the rows as a pack stores them (codes, scales and biases each an array of their
// own) and over the same rows in blocks of four (the tensor library's packed rows, which the
// in-memory engine reads), in 4 KiB pages or huge pages. Each iteration routes to 4 experts drawn
// at random, so the weights come from memory, not the cache; the split is the tensor library's
// (qmmTShortRuns), the input rounded to bytes as a decode step's is. Then the time one thread
// takes to convert an expert as a pack stores it into row blocks (as a streamed expert is when it
// is read into its slot), the expert in memory and out of the caches.
//
//   bench-skerrow-expert-layout [ITERATIONS]     TENSOR_NUM_THREADS sets the threads
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "Compute/Kernels/MoE/ExpertMatrices.h"
#include "Tensor/kernels/quantized/QuantDecode.h"
#include "Tensor/kernels/quantized/QuantKernels.h"

namespace qk = tensor::qk;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

uint8_t* allocate(size_t n, bool huge) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  ::madvise(p, n, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  std::memset(p, 0, n);
  return static_cast<uint8_t*>(p);
}

// A 4-bit affine matrix of random codes with centred biases, packed into row blocks when asked.
qk::QMatrix matrix(int64_t rows, int64_t cols, bool huge, bool packed, std::mt19937& rng) {
  const size_t codes = size_t(rows * cols / 2), groups = size_t(rows * (cols / 64));
  uint8_t* m = allocate(codes + 4 * groups, huge);
  for (size_t i = 0; i < codes; ++i) m[i] = uint8_t(rng());
  auto* s = reinterpret_cast<uint16_t*>(m + codes);
  for (size_t i = 0; i < groups; ++i) s[i] = 0x3b00, s[groups + i] = 0xbc70;  // 2^-9 and -7.5 · 2^-9 (bfloat16)
  qk::QMatrix q;
  q.w = reinterpret_cast<const uint32_t*>(m);
  q.scales = m + codes;
  q.biases = m + codes + 2 * groups;
  q.scaleType = qk::ScaleType::bf16;
  q.mode = qk::Mode::affine;
  q.bits = 4;
  q.groupSize = 64;
  q.rows = rows;
  q.cols = cols;
  if (packed) {
    uint8_t* p = allocate(size_t(qk::RowBlocks(q).totalBytes()), huge);
    qk::packRowBlocks(q, p, 0, (rows + qk::RowBlocks::kRows - 1) / qk::RowBlocks::kRows);
    q.packed = p;
  }
  return q;
}

void run(bool huge, bool packed, int iterations) {
  constexpr int E = 64, K = 4;
  constexpr int64_t h = 2048, F = 1536;
  std::mt19937 rng(1);
  std::vector<qk::QMatrix> gate, up, down;
  for (int e = 0; e < E; ++e) {
    gate.push_back(matrix(F, h, huge, packed, rng));
    up.push_back(matrix(F, h, huge, packed, rng));
    down.push_back(matrix(h, F, huge, packed, rng));
  }
  std::vector<float> x(h), a(F), g(K * F), u(K * F), y(K * h);
  for (auto& v : x) v = float(rng() % 1000) / 1000.f - 0.5f;
  for (auto& v : a) v = float(rng() % 1000) / 1000.f - 0.5f;
  double gateUp = 0, downTime = 0;
  const int warm = iterations / 6;
  for (int it = 0; it < iterations; ++it) {
    qk::Run r[2 * K], d[K];
    for (int j = 0; j < K; ++j) {
      const int e = int(rng() % E);
      r[j] = {x.data(), h, 1, &gate[size_t(e)], g.data() + j * F, F, true};
      r[K + j] = {x.data(), h, 1, &up[size_t(e)], u.data() + j * F, F, true};
      d[j] = {a.data(), F, 1, &down[size_t(e)], y.data() + j * h, h, true};
    }
    const double t0 = now();
    qk::qmmTShortRuns(r, 2 * K, 2);
    const double t1 = now();
    qk::qmmTShortRuns(d, K, 1);
    const double t2 = now();
    if (it >= warm) gateUp += t1 - t0, downTime += t2 - t1;
  }
  const int n = iterations - warm;
  const double gateUpBytes = 2.0 * K * F * (h / 2 + h / 64 * 4), downBytes = double(K) * h * (F / 2 + F / 64 * 4);
  std::printf("%-8s %-10s gate+up %.3f ms (%.1f GB/s)  down %.3f ms (%.1f GB/s)\n", packed ? "blocks" : "stored",
              huge ? "huge-pages" : "4k-pages", gateUp / n * 1e3, gateUpBytes / (gateUp / n) / 1e9, downTime / n * 1e3,
              downBytes / (downTime / n) / 1e9);
}

// An expert's conversion into row blocks: from one of 64 stored experts in turn into one of 64
// slots, so neither side is in a cache.
void conversion(int iterations) {
  constexpr int E = 64;
  const skerrow::kern::RowBlockExpert shape{2048, 1536};
  const uint64_t gate = 1536ull * 2048 / 2, gateGroups = 1536ull * 32 * 2, down = gate, downGroups = 2048ull * 24 * 2;
  const uint64_t stored = 2 * (gate + 2 * gateGroups) + down + 2 * downGroups;
  const skerrow::MoEExpertOffsets o{0,
                                    uint32_t(gate),
                                    uint32_t(gate + gateGroups),
                                    uint32_t(gate + 2 * gateGroups),
                                    uint32_t(2 * gate + 2 * gateGroups),
                                    uint32_t(2 * gate + 3 * gateGroups),
                                    uint32_t(2 * gate + 4 * gateGroups),
                                    uint32_t(3 * gate + 4 * gateGroups),
                                    uint32_t(3 * gate + 4 * gateGroups + downGroups)};
  uint8_t* in = allocate(E * stored, false);
  uint8_t* out = allocate(E * shape.bytes(), false);
  for (uint64_t i = 0; i < E * stored; i += 4096) in[i] = uint8_t(i >> 12);
  double total = 0;
  const int warm = iterations / 6;
  for (int it = 0; it < iterations; ++it) {
    const double t0 = now();
    shape.pack(in + uint64_t(it % E) * stored, o, out + uint64_t((it * 7) % E) * shape.bytes());
    if (it >= warm) total += now() - t0;
  }
  const double each = total / (iterations - warm);
  std::printf("conversion into row blocks, one thread: %.3f ms an expert of %.2f MB (%.1f GB/s)\n", each * 1e3,
              double(stored) / 1e6, double(stored) / each / 1e9);
}

} // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(12, std::atoi(argv[1])) : 600;
  for (bool huge : {true, false})
    for (bool packed : {false, true}) run(huge, packed, iterations);
  conversion(std::min(iterations, 240));
  return 0;
}

// Decode-path kernels of the streaming engine: the int4 projections (single and fused q/k/v)
// and the routed experts' two phases. Each reports the weight bytes it streams per second
// beside the machine's measured memory bandwidth. Weights rotate over copies larger than the
// caches, so the figures are memory-bound as in real decoding.
#include "Compute/Kernels/Attention/Attention.h"
#include "Compute/Kernels/Fusions/Fusions.h"
#include "Compute/Kernels/MoE/MoE.h"
#include "Compute/Kernels/Primitives/Primitives.h"
#include "Compute/MetalContext.h"
#include "Tensor/MemoryBandwidth.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

using namespace skerrow;

namespace {

// The context is built on first use and shared by the benchmarks of this program, so its setup is
// paid once, outside the timed loops.
MetalContext& ctx() {
  static MetalContext c;
  return c;
}

// Random packed int4/int8 bytes with modest half scales and biases: the kernels' cost does not
// depend on the values.
struct Matrix {
  BufferPtr buffer;
  // Byte offsets into the same buffer, which holds the packed weights first, then the scales, then
  // the biases.
  int64_t scalesOffset, biasesOffset;
  size_t bytes;
};

// One scale and one bias of 16 bits cover 64 columns of a row, so cols should be a multiple of 64.
// For 4096 × 2816 at 4 bits, w is 5,767,168 bytes and g is 4096 × 44 × 2 = 360,448, which makes
// 6,488,064 bytes in all.
Matrix makeMatrix(uint32_t rows, uint32_t cols, int bits = 4) {
  size_t w = size_t(rows) * cols * bits / 8, g = size_t(rows) * (cols / 64) * 2;
  Matrix m{Buffer::allocate(w + 2 * g), int64_t(w), int64_t(w + g), w + 2 * g};
  // The xorshift state must start nonzero, since zero would only ever produce zeros. Each call
  // restarts from this seed, so copies of one shape hold equal bytes in separate allocations.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto* p = m.buffer->at<uint8_t>(0);
  for (size_t i = 0; i + 8 <= w; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(p + i, &state, 8);
  }
  auto* s = m.buffer->at<uint16_t>(w);
  // The g elements written here are 2g bytes, which covers the scales and the biases behind them
  // in one pass.
  for (size_t i = 0; i < 2 * g / 2; ++i) s[i] = 0x2000;  // ~0.0078
  return m;
}

constexpr size_t kRotationBytes = size_t(256) << 20;

// Adds copies until their total reaches 256 MiB, so there is at least one. At 6,488,064 bytes a
// copy, 41 fall just short and the loop stops at 42.
std::vector<Matrix> rotation(uint32_t rows, uint32_t cols, int bits = 4) {
  std::vector<Matrix> ms;
  size_t total = 0;
  while (total < kRotationBytes) {
    ms.push_back(makeMatrix(rows, cols, bits));
    total += ms.back().bytes;
  }
  return ms;
}

// Callers pass the bytes one iteration reads, not a running total. The rate counter divides by
// elapsed time, which is wall time here because the benchmarks register with UseRealTime.
void report(benchmark::State& state, double bytesPerIteration) {
  state.SetBytesProcessed(int64_t(bytesPerIteration * double(state.iterations())));
  state.counters["weights_GBs"] = benchmark::Counter(bytesPerIteration * 1e-9 * double(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.counters["machine_GBs"] = tensor::memoryBandwidth().allCoresGBs;
}

// The bit patterns 0x3000 to 0x30FF are half floats from 0.125 to about 0.156, so the inputs are
// finite and never zero or subnormal. The length n counts elements, not bytes.
BufferPtr halfVector(size_t n) {
  auto b = Buffer::allocate(n * 2);
  auto* p = b->at<uint16_t>(0);
  for (size_t i = 0; i < n; ++i) p[i] = 0x3000 + uint16_t(i % 256);
  return b;
}

void BM_Int4Gemv(benchmark::State& state) {
  uint32_t m = uint32_t(state.range(0)), n = uint32_t(state.range(1));
  DequantInt4GEMV gemv(ctx());
  auto ms = rotation(m, n);
  auto x = halfVector(n), y = Buffer::allocate(m * 2);
  size_t i = 0;
  for (auto _ : state) {
    // Round-robin order brings a copy back only after all the others have been read, by which time
    // the caches should have lost it.
    const Matrix& w = ms[i++ % ms.size()];
    auto cb = ctx().queue().makeCommandBuffer();
    gemv.encode(*cb, w.buffer, 0, w.buffer, w.scalesOffset, w.buffer, w.biasesOffset, x, 0, y, 0, m, n);
    cb->commit();
    // Waiting inside the loop makes the measured time cover the finished kernel, not just its
    // submission, and keeps one command buffer in flight.
    cb->waitUntilCompleted();
  }
  report(state, double(ms[0].bytes));
}
BENCHMARK(BM_Int4Gemv)->Args({4096, 2816})->Args({2816, 4096})->Args({2816, 8192})->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Int8Gemv(benchmark::State& state) {
  uint32_t m = uint32_t(state.range(0)), n = uint32_t(state.range(1));
  DequantInt8GEMV gemv(ctx());
  // At 8 bits a weight takes a full byte: 2112 × 2816 gives 5,947,392 bytes, plus 371,712 for
  // scales and biases.
  auto ms = rotation(m, n, 8);
  auto x = halfVector(n), y = Buffer::allocate(m * 2);
  size_t i = 0;
  for (auto _ : state) {
    const Matrix& w = ms[i++ % ms.size()];
    auto cb = ctx().queue().makeCommandBuffer();
    gemv.encode(*cb, w.buffer, 0, w.buffer, w.scalesOffset, w.buffer, w.biasesOffset, x, 0, y, 0, m, n);
    cb->commit();
    cb->waitUntilCompleted();
  }
  report(state, double(ms[0].bytes));
}
BENCHMARK(BM_Int8Gemv)->Args({2112, 2816})->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FusedQKV(benchmark::State& state) {
  uint32_t qRows = 4096, kvRows = 2048, n = 2816;
  FusedQKVGEMV qkv(ctx());
  std::vector<std::array<Matrix, 3>> sets;
  size_t total = 0;
  while (total < kRotationBytes) {
    sets.push_back({makeMatrix(qRows, n), makeMatrix(kvRows, n), makeMatrix(kvRows, n)});
    // The second and third matrices have the same shape, so the size of one counts twice. A set is
    // 12,976,128 bytes, and 21 sets pass the 256 MiB mark.
    total += sets.back()[0].bytes + 2 * sets.back()[1].bytes;
  }
  auto x = halfVector(n), q = Buffer::allocate(qRows * 2), k = Buffer::allocate(kvRows * 2), v = Buffer::allocate(kvRows * 2);
  size_t i = 0;
  for (auto _ : state) {
    const auto& s = sets[i++ % sets.size()];
    auto cb = ctx().queue().makeCommandBuffer();
    qkv.encode(*cb, s[0].buffer, 0, s[0].buffer, s[0].scalesOffset, s[0].buffer, s[0].biasesOffset, s[1].buffer, 0,
               s[1].buffer, s[1].scalesOffset, s[1].buffer, s[1].biasesOffset, s[2].buffer, 0, s[2].buffer,
               s[2].scalesOffset, s[2].buffer, s[2].biasesOffset, x, q, 0, k, 0, v, 0, qRows, kvRows, n);
    cb->commit();
    cb->waitUntilCompleted();
  }
  report(state, double(sets[0][0].bytes + 2 * sets[0][1].bytes));
}
BENCHMARK(BM_FusedQKV)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Eight routed experts of hidden size d and intermediate size F: phase 1 then phase 2.
void BM_RoutedExperts(benchmark::State& state) {
  uint32_t d = uint32_t(state.range(0)), f = uint32_t(state.range(1));
  MoE moe(ctx(), true, d, f, 128);
  // Sizes of a 4-bit f × d matrix and of a 4-bit d × f one, each with its scales and biases. For d
  // = 2816 and f = 704 both come to 1,115,136 bytes, so an expert takes 3,345,408.
  size_t gu = size_t(f) * d / 2 + 2 * size_t(f) * (d / 64) * 2, dn = size_t(d) * f / 2 + 2 * size_t(d) * (f / 64) * 2;
  size_t expertBytes = 2 * gu + dn;
  // Three matrices lie back to back in a blob, each as weights, scales, biases. These offsets must
  // agree with gu and dn above: for 2816 and 704 the last one is 3,283,456, and its 61,952 bytes
  // of biases end exactly at expertBytes.
  MoEExpertOffsets o{0, uint32_t(f * d / 2), uint32_t(f * d / 2 + f * (d / 64) * 2), uint32_t(gu),
                     uint32_t(gu + f * d / 2), uint32_t(gu + f * d / 2 + f * (d / 64) * 2), uint32_t(2 * gu),
                     uint32_t(2 * gu + d * f / 2), uint32_t(2 * gu + d * f / 2 + d * (f / 64) * 2)};
  std::vector<std::vector<BufferPtr>> tokens;
  size_t total = 0;
  while (total < kRotationBytes) {
    std::vector<BufferPtr> blobs;
    for (int j = 0; j < 8; ++j) {
      // A single row of twice expertBytes 4-bit columns packs into expertBytes random bytes, so
      // the scales and biases inside the blob are random too. The constant tail that makeMatrix
      // appends lies past the last offset and is not counted.
      Matrix m = makeMatrix(1, uint32_t(expertBytes * 2 / 1), 4);  // raw random bytes of the blob's size
      blobs.push_back(m.buffer);
    }
    tokens.push_back(blobs);
    total += 8 * expertBytes;
  }
  // The activations hold f half floats for each of the eight experts; they are passed to both
  // phases and carry the result of the first into the second.
  auto x = halfVector(d), acts = Buffer::allocate(8 * f * 2), w = halfVector(8), residual = halfVector(d),
       y = Buffer::allocate(d * 2);
  size_t i = 0;
  for (auto _ : state) {
    const auto& blobs = tokens[i++ % tokens.size()];
    auto cb = ctx().queue().makeCommandBuffer();
    // The same argument buffer is refilled for every token. That is sound because the previous
    // iteration waited for its command buffer, so no running kernel still reads the old entries.
    moe.encodeRoutedArgumentBuffer(moe.reusableRoutedArgBuffer, blobs);
    moe.encodePhase1(*cb, moe.reusableRoutedArgBuffer, blobs, o, x, acts, d, f);
    moe.encodeRoutedPersistentPhase2Reduce(*cb, moe.reusableRoutedArgBuffer, blobs, o, acts, w, residual, y, d, f, 8);
    cb->commit();
    cb->waitUntilCompleted();
  }
  report(state, double(8 * expertBytes));
}
BENCHMARK(BM_RoutedExperts)->Args({2816, 704})->Args({2048, 512})->Unit(benchmark::kMicrosecond)->UseRealTime();

// Decode attention of one token over a key-value cache of `seqLen` positions (keys and values
// read once per key-value head).
void BM_DecodeAttention(benchmark::State& state) {
  uint32_t seqLen = uint32_t(state.range(0)), dim = 256, qh = 16, kvh = 8;
  Attention att(ctx());
  size_t cacheBytes = size_t(seqLen) * kvh * dim * 2;
  std::vector<std::pair<BufferPtr, BufferPtr>> caches;
  // Here the rotation stops at 128 MiB. A 1,024-position cache takes 4 MiB for keys and 4 MiB for
  // values, giving 16 pairs; at 8,192 positions two pairs are enough.
  for (size_t total = 0; total < kRotationBytes / 2; total += 2 * cacheBytes)
    caches.emplace_back(halfVector(cacheBytes / 2), halfVector(cacheBytes / 2));
  auto q = halfVector(qh * dim), out = Buffer::allocate(qh * dim * 2);
  size_t i = 0;
  for (auto _ : state) {
    const auto& kv = caches[i++ % caches.size()];
    auto cb = ctx().queue().makeCommandBuffer();
    att.encodeFull(*cb, q, 0, kv.first, 0, kv.second, 0, out, 0, dim, qh, kvh, seqLen, std::nullopt, true);
    cb->commit();
    cb->waitUntilCompleted();
  }
  // For this benchmark the weights_GBs counter measures keys and values read from the cache, as no
  // weights are involved.
  report(state, double(2 * cacheBytes));
}
BENCHMARK(BM_DecodeAttention)->Arg(1024)->Arg(8192)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
  // Initialize takes the benchmark library's own flags out of argv and must run before the
  // benchmarks do.
  benchmark::Initialize(&argc, argv);
  const auto& bw = tensor::memoryBandwidth();
  std::printf("machine memory bandwidth: %.1f GB/s (all cores), %.1f GB/s (one core)\n", bw.allCoresGBs, bw.oneCoreGBs);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

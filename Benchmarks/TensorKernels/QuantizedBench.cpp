// Quantized matrix products at the shapes of real models. Decoding a token streams every weight
// once, so the figure that matters is the weight bytes read per second, printed as GB/s and as
// a percentage of the machine's measured read bandwidth ("bw%"). Prefill (512 rows) is compared
// with OpenBLAS float32 sgemm on the same shape, and with the streaming kernel of few rows; the
// same shapes with bfloat16 weights.
#include "Tensor/CpuFeatures.h"
#include "Tensor/MemoryBandwidth.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/Quantized.h"
#include "Tensor/Random.h"
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"
#include "Tensor/WeightMemory.h"
#include "Tensor/kernels/quantized/QuantDecode.h"
#include "Tensor/kernels/quantized/QuantKernels.h"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <vector>

using namespace tensor;
using namespace tensor::qk;

namespace {

struct Weights {
  std::vector<uint32_t> w;
  std::vector<uint16_t> scales, biases;  // bf16 for affine; u8 bytes packed in for fp modes
  QMatrix q;
  int64_t bytes = 0;
};

Weights makeWeights(int64_t out, int64_t in, Mode mode, int bits, int gs) {
  Weights r;
  std::mt19937 rng(1);
  std::normal_distribution<float> d(0.f, 0.02f);
  std::vector<float> x(size_t(out * in));
  for (auto& v : x) v = d(rng);
  int64_t groups = in / gs;
  r.w.resize(size_t(out * in * bits / 32));
  r.scales.resize(size_t(out * groups));
  r.biases.resize(size_t(out * groups));
  ScaleType st = mode == Mode::affine ? ScaleType::bf16 : ScaleType::u8;
  quantize(x.data(), out, in, mode, bits, gs, st, 0.f, r.w.data(), r.scales.data(), r.biases.data());
  r.q = QMatrix{r.w.data(), r.scales.data(), mode == Mode::affine ? r.biases.data() : nullptr, st, mode,
                bits, gs, out, in, 1.f};
  int64_t scaleBytes = out * groups * (mode == Mode::affine ? 4 : 1);
  r.bytes = out * in * bits / 8 + scaleBytes;
  return r;
}

// q's rows repacked as weights mapped from a file are, into panel blocks or row blocks in memory
// of huge pages (as a model's), kept in `to`.
void packAs(QMatrix& q, std::vector<std::unique_ptr<HugePageMemory>>& to, bool panels) {
  to.push_back(std::make_unique<HugePageMemory>(size_t(panels ? PanelBlocks(q).totalBytes() : RowBlocks(q).totalBytes())));
  uint8_t* at = to.back()->data();
  if (panels) packPanelBlocks(q, at, 0, (q.rows + PanelBlocks::kRows - 1) / PanelBlocks::kRows);
  else packRowBlocks(q, at, 0, (q.rows + RowBlocks::kRows - 1) / RowBlocks::kRows);
  q.packed = at;
  q.layout = panels ? PackedLayout::panelBlocks : PackedLayout::rowBlocks;
}

void report(benchmark::State& state, double bytesPerIter) {
  double bw = memoryBandwidth().allCoresGBs * 1e9;
  state.counters["GB/s"] = benchmark::Counter(bytesPerIter / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bw%"] = benchmark::Counter(bytesPerIter / bw * 100, benchmark::Counter::kIsIterationInvariantRate);
}

// Args: in, out, mode (0 affine4 g64, 1 affine8 g64, 2 mxfp4; 3 and 4 affine4 and affine8 with
// the input rounded to bytes, the path of 16-bit activations), rows, threads (0 = all)
void BM_QuantizedMatmulDecode(benchmark::State& state) {
  int64_t in = state.range(0), out = state.range(1), rows = state.range(3);
  const int kind = int(state.range(2)), bits = kind == 1 || kind == 4 ? 8 : 4;
  const bool round = kind >= 3;
  Weights w = kind == 2 ? makeWeights(out, in, Mode::mxfp4, 4, 32) : makeWeights(out, in, Mode::affine, bits, 64);
  setThreadCount(int(state.range(4)));
  std::vector<float> x(size_t(rows * in), 0.01f), y(size_t(rows * out));
  for (auto _ : state) {
    qmmT(x.data(), in, rows, w.q, y.data(), out, round);
    benchmark::DoNotOptimize(y.data());
  }
  report(state, double(w.bytes));
  state.SetLabel(std::string(kind == 2 ? "mxfp4" : bits == 4 ? "affine4" : "affine8") + (round ? " bytes" : "") +
                 " threads=" + std::to_string(threadCount()));
  setThreadCount(0);
}

// The products of one decode token, each layer's weights its own (so they come from memory as in
// a model, not from the cache as a repeated single product does; affine 4-bit g64, input rounded
// to bytes). Shapes: 0 the 0.6B model (28 layers of fused q/k/v 1024→4096, output 2048→1024, fused
// gate/up 1024→6144, down 3072→1024; 330 MB), 1 the 1B model (16 layers of q/k/v 2048→3072, output
// 2048→2048, gate/up 2048→16384, down 8192→2048, then the 2048→128256 vocabulary product; 690 MB),
// 2 the 0.6B model's layers as one 1024→430080 product (the same bytes: how much of shape 0's time
// goes to starting and ending its 112 products, their bands and hand-offs). Args: threads (0 =
// all), rows as stored (0) or repacked as weights mapped from a file are, into blocks of four (1)
// or into panel blocks (2), shape. What a decode step's products would cost with nothing around them.
void BM_QuantizedDecodeSweep(benchmark::State& state) {
  struct Shape { int64_t in, out; };
  const bool large = state.range(2) == 1;
  const std::vector<Shape> layer = large ? std::vector<Shape>{{2048, 3072}, {2048, 2048}, {2048, 16384}, {8192, 2048}}
                                         : std::vector<Shape>{{1024, 4096}, {2048, 1024}, {1024, 6144}, {3072, 1024}};
  std::vector<Shape> shapes;
  if (state.range(2) == 2) shapes.push_back({1024, 28 * 15 * 1024});
  else
    for (int l = 0; l < (large ? 16 : 28); ++l) shapes.insert(shapes.end(), layer.begin(), layer.end());
  if (large) shapes.push_back({2048, 128256});
  std::vector<Weights> layers;
  std::vector<std::unique_ptr<HugePageMemory>> packed;
  double bytes = 0;
  int64_t widest = 0, longest = 0;
  for (const Shape& sh : shapes) {
    layers.push_back(makeWeights(sh.out, sh.in, Mode::affine, 4, 64));
    bytes += double(layers.back().bytes);
    widest = std::max(widest, sh.in);
    longest = std::max(longest, sh.out);
    if (state.range(1) >= 1) packAs(layers.back().q, packed, state.range(1) == 2);
  }
  setThreadCount(int(state.range(0)));
  std::vector<float> x(size_t(widest), 0.01f), y(static_cast<size_t>(longest));
  for (auto _ : state) {
    for (const Weights& w : layers) qmmT(x.data(), w.q.cols, 1, w.q, y.data(), w.q.rows, true);
    benchmark::DoNotOptimize(y.data());
  }
  report(state, bytes);
  state.SetLabel(std::string(large ? "1B model" : state.range(2) == 2 ? "0.6B model in one product" : "0.6B model") + ", affine4 bytes" +
                 (state.range(1) == 2 ? ", panel blocks" : state.range(1) ? ", row blocks" : "") + ", threads=" + std::to_string(threadCount()));
  setThreadCount(0);
}

// One decode product over copies of its weight enough to fill 256 MiB, a different one each time,
// so the weight comes from memory as in a model's step. Args: in, out, rows repacked into blocks
// of four (1) or panel blocks (2), threads (0 = all), and optionally 1: one copy only, read from
// the cache when it fits (the kernel's own rate, free of the memory's).
void BM_QuantizedDecodeStreamed(benchmark::State& state) {
  const int64_t in = state.range(0), out = state.range(1);
  const bool panels = state.range(2) == 2;
  std::vector<Weights> copies;
  std::vector<std::unique_ptr<HugePageMemory>> packed;
  copies.push_back(makeWeights(out, in, Mode::affine, 4, 64));
  const bool cached = state.range(4) == 1;
  const int64_t n = cached ? 1 : std::max<int64_t>(2, (int64_t(256) << 20) / copies[0].bytes);
  while (int64_t(copies.size()) < n) copies.push_back(copies[0]);
  for (Weights& w : copies) {
    w.q.w = w.w.data(), w.q.scales = w.scales.data(), w.q.biases = w.biases.data();
    packAs(w.q, packed, panels);
  }
  setThreadCount(int(state.range(3)));
  std::vector<float> x(static_cast<size_t>(in)), y(static_cast<size_t>(out));
  std::mt19937 rng(2);
  std::normal_distribution<float> d(0.f, 1.f);
  for (auto& v : x) v = d(rng);
  size_t next = 0;
  for (auto _ : state) {
    qmmT(x.data(), in, 1, copies[next].q, y.data(), out, true);
    benchmark::DoNotOptimize(y.data());
    next = (next + 1) % copies.size();
  }
  report(state, double(copies[0].bytes));
  state.SetLabel(std::string("affine4 bytes, ") + (cached ? "one copy, " : "from memory, ") + (panels ? "panel blocks" : "row blocks") +
                 ", threads=" + std::to_string(threadCount()));
  setThreadCount(0);
}

// The products of a short prompt (a chat's later turn) over the 0.6B model's layers (shape 0 of
// BM_QuantizedDecodeSweep, each layer's weights its own, input rounded to bytes as 16-bit
// activations take it): what the prompt's products cost, each weight read from memory once.
// Args: threads (0 = all), rows repacked into blocks of four (1) or into panel blocks (2), as
// weights mapped from a file are, prompt rows.
void BM_QuantizedPromptSweep(benchmark::State& state) {
  struct Shape { int64_t in, out; };
  const std::vector<Shape> layer{{1024, 4096}, {2048, 1024}, {1024, 6144}, {3072, 1024}};
  const bool panels = state.range(1) == 2;
  const int64_t rows = state.range(2);
  std::vector<Weights> layers;
  std::vector<std::unique_ptr<HugePageMemory>> packed;
  double bytes = 0;
  for (int l = 0; l < 28; ++l)
    for (const Shape& sh : layer) {
      layers.push_back(makeWeights(sh.out, sh.in, Mode::affine, 4, 64));
      bytes += double(layers.back().bytes);
      packAs(layers.back().q, packed, panels);
    }
  setThreadCount(int(state.range(0)));
  std::vector<float> x(size_t(rows * 3072)), y(size_t(rows * 6144));
  std::mt19937 rng(3);
  std::normal_distribution<float> d(0.f, 1.f);
  for (auto& v : x) v = d(rng);
  for (auto _ : state) {
    for (const Weights& w : layers) qmmT(x.data(), w.q.cols, rows, w.q, y.data(), w.q.rows, true);
    benchmark::DoNotOptimize(y.data());
  }
  report(state, bytes);
  state.SetLabel(std::string("0.6B model, affine4 bytes, ") + std::to_string(rows) + " rows, " +
                 (panels ? "panel blocks" : "row blocks") + ", threads=" + std::to_string(threadCount()));
  setThreadCount(0);
}

void decodeArgs(benchmark::internal::Benchmark* b) {
  const int64_t shapes[][2] = {{1024, 3072}, {3072, 1024}, {1024, 151936}, {4096, 14336}};
  for (auto& s : shapes)
    for (int kind : {0, 1, 2, 3, 4})
      for (int rows : {1, 4}) b->Args({s[0], s[1], kind, rows, 0});
  // Scaling with cores, on the largest shape.
  for (int t : {1, 2, 4}) b->Args({4096, 14336, 0, 1, t});
  // Weights that stay in cache (128 KiB of 4-bit codes) on one thread: the kernel's own rate,
  // free of the memory's.
  for (int kind : {0, 1, 3, 4})
    for (int rows : {1, 4}) b->Args({1024, 256, kind, rows, 1});
  for (int64_t in : {768, 2048}) b->Args({in, 256, 3, 1, 1});
  // Rows of 4,096 in the second-level cache, 16 and 64 of them: the difference is the kernel's rate
  // without the call's fixed costs.
  for (int kind : {3, 4})
    for (int rows : {16, 64}) b->Args({4096, rows, kind, 1, 1});
  // The same one thread over weights larger than the last-level cache.
  for (int kind : {3, 4}) b->Args({4096, 14336, kind, 1, 1})->Args({1024, 65536, kind, 1, 1});
}

// `rows` rows against affine g64 weights: Args in, out, bits (4 or 8), threads (0 = all); `path` 0
// the tiles qmmT takes, 1 the streaming kernel of few rows run over all of them, as these
// products ran before the tiles, 2 the input rounded to bytes, as 16-bit activations take it, 3
// the same on two bytes an element (a down projection's, QMatrix::twoBytePromptInput).
void quantizedRows(benchmark::State& state, int64_t rows, int64_t path) {
  const int64_t in = state.range(0), out = state.range(1);
  const int bits = int(state.range(2));
  const bool stream = path == 1, round = path >= 2;
  Weights w = makeWeights(out, in, Mode::affine, bits, 64);
  w.q.twoBytePromptInput = path == 3;
  setThreadCount(int(state.range(3)));
  std::vector<float> x(size_t(rows * in)), y(size_t(rows * out));
  std::mt19937 rng(2);
  std::normal_distribution<float> d(0.f, 1.f);
  for (auto& v : x) v = d(rng);
  for (auto _ : state) {
    if (stream) {
      const auto prepared = prepareT(x.data(), in, rows, w.q);
      parallelFor(out, 64, [&](int64_t b, int64_t e) { qmmTRange(x.data(), in, rows, w.q, y.data(), out, b, e, prepared.get()); });
    } else {
      qmmT(x.data(), in, rows, w.q, y.data(), out, round);
    }
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * rows * in * out / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel("affine" + std::to_string(bits) + " g64, " + std::to_string(rows) + " rows, " +
                 (stream ? "streaming" : path == 3 ? "two bytes" : round ? "bytes" : "tiles") + ", threads=" + std::to_string(threadCount()));
  setThreadCount(0);
}

// A prompt of 512 rows; Args: in, out, bits, threads, path (see quantizedRows).
void BM_QuantizedMatmulPrefill(benchmark::State& state) { quantizedRows(state, 512, state.range(4)); }

// A short prompt's product (a chat's later turn reads only its new tokens) on the path 16-bit
// activations take; Args: in, out, bits, threads, rows.
void BM_QuantizedMatmulShortPrompt(benchmark::State& state) { quantizedRows(state, state.range(4), 2); }

// bfloat16 weights [out, in] (kept 16-bit) against 512 rows; Args: in, out, threads (0 = all).
void BM_HalfWeightPrefill(benchmark::State& state) {
  int64_t in = state.range(0), out = state.range(1), rows = 512;
  setThreadCount(int(state.range(2)));
  Array x = asType(random::normal({rows, in}, float32), tensor::bfloat16);
  Array w = asType(random::normal({out, in}, float32, 0.f, 0.02f), tensor::bfloat16);
  eval({x, w});
  for (auto _ : state) {
    Array y = matmul(x, transpose(w));
    eval({y});
  }
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * rows * in * out / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel("bfloat16, 512 rows, threads=" + std::to_string(threadCount()));
  setThreadCount(0);
}

// One bfloat16 row times bfloat16 weights [out, in] (a decode product of a 16-bit model, read
// as stored); Args: in, out, threads (0 = all).
void BM_HalfWeightDecode(benchmark::State& state) {
  const int64_t in = state.range(0), out = state.range(1);
  setThreadCount(int(state.range(2)));
  Array x = asType(random::normal({1, in}, float32), tensor::bfloat16);
  Array w = asType(random::normal({out, in}, float32, 0.f, 0.02f), tensor::bfloat16);
  eval({x, w});
  for (auto _ : state) {
    Array y = matmul(x, transpose(w));
    eval({y});
  }
  report(state, double(2 * in * out));
  state.SetLabel("bfloat16, threads=" + std::to_string(threadCount()));
  setThreadCount(0);
}

// The same decode product over copies of the weight enough to fill 512 MiB, a different one each
// time: the weights come from memory as in a model's step, not from the cache they fit when one
// small matrix is read over and over. Args: in, out, threads (0 = all).
void BM_HalfWeightDecodeStreamed(benchmark::State& state) {
  const int64_t in = state.range(0), out = state.range(1);
  setThreadCount(int(state.range(2)));
  Array x = asType(random::normal({1, in}, float32), tensor::bfloat16);
  const int64_t bytes = 2 * in * out, copies = std::max<int64_t>(2, (int64_t(512) << 20) / bytes);
  std::vector<Array> ws;
  for (int64_t i = 0; i < copies; ++i) {
    ws.push_back(asType(random::normal({out, in}, float32, 0.f, 0.02f), tensor::bfloat16));
    eval({ws.back()});
  }
  eval({x});
  size_t next = 0;
  for (auto _ : state) {
    Array y = matmul(x, transpose(ws[next]));
    eval({y});
    next = (next + 1) % ws.size();
  }
  report(state, double(bytes));
  state.SetLabel("bfloat16, from memory, threads=" + std::to_string(threadCount()));
  setThreadCount(0);
}

void BM_SgemmPrefill(benchmark::State& state) {
  int64_t in = state.range(0), out = state.range(1), rows = 512;
  std::vector<float> x(size_t(rows * in), 0.01f), w(size_t(out * in), 0.02f), y(size_t(rows * out));
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(rows), int(out), int(in), 1.f, x.data(),
                int(in), w.data(), int(in), 0.f, y.data(), int(out));
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * rows * in * out / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel("OpenBLAS float32, 512 rows");
}

void prefillArgs(benchmark::internal::Benchmark* b) {
  b->Args({1024, 3072})->Args({3072, 1024})->Args({4096, 14336});
}

void quantizedPrefillArgs(benchmark::internal::Benchmark* b) {
  for (int bits : {4, 8})
    for (int threads : {1, 0})
      for (int path : {0, 1, 2}) b->Args({1024, 3072, bits, threads, path})->Args({3072, 1024, bits, threads, path});
  // Llama 3.2 1B's projections (keys and values, the feed-forward pair, its way back) on the
  // path 16-bit activations take.
  for (int threads : {1, 0})
    for (auto [in, out] : {std::pair{2048, 512}, {2048, 8192}, {8192, 2048}}) b->Args({in, out, 4, threads, 2});
  // Its down projection on two bytes, at both widths.
  for (int bits : {4, 8})
    for (int threads : {1, 0}) b->Args({8192, 2048, bits, threads, 3});
}

void halfPrefillArgs(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 0}) b->Args({1024, 3072, threads})->Args({3072, 1024, threads});
}

// The same decode product through the Array API (graph building, allocation and evaluation
// included), to show the per-operation cost on top of the kernel.
void BM_QuantizedMatmulArray(benchmark::State& state) {
  const int64_t in = state.range(0), out = state.range(1);
  std::vector<float> wv(size_t(in * out), 0.01f);
  Array w(wv, {out, in}, Dtype::bfloat16);
  QuantizedWeight q = quantize(w, 64, 4);
  q.weight.eval(), q.scales.eval(), q.biases->eval();
  Array x(std::vector<float>(size_t(in), 0.01f), {1, in}, Dtype::bfloat16);
  x.eval();
  for (auto _ : state) {
    Array y = quantizedMatmul(x, q.weight, q.scales, q.biases, true, 64, 4);
    y.eval();
  }
  report(state, double(out * in / 2 + out * in / 64 * 4));
  state.SetLabel("affine4, bfloat16 activations, Array API");
}

// One decode token of a mixture-of-experts projection: 8 of 128 experts [2048 → 768], affine
// 4-bit, through gatherQuantizedMM. The bytes counted are those of the 8 experts read.
// A prompt chunk through a mixture's gated experts (Qwen3-30B-A3B's layer: 128 experts of 768,
// width 2048, 8 routed a token, drawn at random): the gate and up products of every expert over
// the rows routed to it, with the activation. Args: tokens, bits (affine g64), threads (0 = all).
void BM_GatherQuantizedMoEPrompt(benchmark::State& state) {
  const int64_t E = 128, in = 2048, out = 768, k = 8, tokens = state.range(0);
  const int bits = int(state.range(1));
  setThreadCount(int(state.range(2)));
  // The weights of each width are made once for all the runs (a repetition calls this again).
  static std::map<int, std::pair<QuantizedWeight, QuantizedWeight>> made;
  auto weight = [&](uint64_t seed) {
    QuantizedWeight q = quantize(random::normal({E, out, in}, Dtype::bfloat16, 0.f, 0.02f, random::key(seed)), 64, bits);
    q.weight.eval(), q.scales.eval(), q.biases->eval();
    return q;
  };
  if (!made.count(bits)) made.emplace(bits, std::make_pair(weight(1), weight(2)));
  const QuantizedWeight &gate = made.at(bits).first, &up = made.at(bits).second;
  Array x = random::normal({tokens, 1, 1, 1, in}, Dtype::bfloat16, 0.f, 1.f, random::key(3));
  std::mt19937 rng(4);
  std::vector<int32_t> idx;
  for (int64_t t = 0; t < tokens; ++t) {
    std::vector<int32_t> experts(E);
    for (int32_t e = 0; e < int32_t(E); ++e) experts[size_t(e)] = e;
    std::shuffle(experts.begin(), experts.end(), rng);
    idx.insert(idx.end(), experts.begin(), experts.begin() + k);
  }
  Array rhs(idx, {tokens, 1, k});
  x.eval(), rhs.eval();
  for (auto _ : state) {
    Array y = gatherQuantizedGatedSilu(x, gate, up, rhs, 64, bits);
    y.eval();
  }
  state.counters["GFLOP/s"] = benchmark::Counter(double(tokens * k * 2 * out * in * 2) / 1e9,
                                                 benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(std::to_string(tokens) + " tokens, 8 of 128 experts, gate and up, affine" + std::to_string(bits));
  setThreadCount(0);
}

void BM_GatherQuantizedMoE(benchmark::State& state) {
  const int64_t E = 128, in = 2048, out = 768, k = 8;
  Array w(std::vector<float>(size_t(E * out * in), 0.01f), {E, out, in}, Dtype::bfloat16);
  QuantizedWeight q = quantize(w, 64, 4);
  q.weight.eval(), q.scales.eval(), q.biases->eval();
  Array x(std::vector<float>(size_t(in), 0.01f), {1, 1, 1, 1, in}, Dtype::bfloat16);
  std::vector<int32_t> idx(k);
  for (int i = 0; i < k; ++i) idx[size_t(i)] = (i * 37) % int(E);
  Array rhs(idx, {1, 1, k});
  x.eval(), rhs.eval();
  for (auto _ : state) {
    Array y = gatherQuantizedMM(x, q.weight, q.scales, q.biases, std::nullopt, rhs, true, 64, 4);
    y.eval();
  }
  report(state, double(k * (out * in / 2 + out * in / 64 * 4)));
  state.SetLabel("8 of 128 experts, affine4, Array API");
}

} // namespace

BENCHMARK(BM_GatherQuantizedMoE)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GatherQuantizedMoEPrompt)->ArgsProduct({{256, 512}, {4, 8}, {1, 3}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuantizedMatmulArray)->Args({1024, 3072})->Args({4096, 14336})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_QuantizedDecodeSweep)->ArgsProduct({{1, 0}, {0, 1, 2}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();
// The 1B model's shapes: keys and values, queries and output, the gate and up projections, down,
// and the vocabulary.
BENCHMARK(BM_QuantizedDecodeStreamed)
    ->ArgsProduct({{2048}, {512, 2048, 8192, 128256}, {1, 2}, {1}, {0}})
    ->ArgsProduct({{8192}, {2048}, {1, 2}, {1}, {0}})
    ->ArgsProduct({{2048, 8192}, {256}, {1, 2}, {1}, {1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_QuantizedPromptSweep)->ArgsProduct({{1, 4, 8}, {1, 2}, {16, 32, 64, 128}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuantizedMatmulDecode)->Apply(decodeArgs)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_QuantizedMatmulPrefill)->Apply(quantizedPrefillArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuantizedMatmulShortPrompt)
    ->ArgsProduct({{1024}, {3072}, {4, 8}, {1, 4, 0}, {8, 12, 15, 16, 24, 64}})
    ->Args({3072, 1024, 4, 1, 16})
    ->Args({3072, 1024, 4, 0, 16})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_SgemmPrefill)->Apply(prefillArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HalfWeightDecode)->Args({1024, 3072, 1})->Args({3072, 1024, 1})->Args({1024, 151936, 1})->Args({1024, 3072, 0})->Args({1024, 151936, 0})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HalfWeightDecodeStreamed)->ArgsProduct({{1024}, {1024, 2048, 3072, 151936}, {1, 0}})->Args({2048, 1024, 1})->Args({2048, 1024, 0})->Args({3072, 1024, 1})->Args({3072, 1024, 0})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HalfWeightPrefill)->Apply(halfPrefillArgs)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  const MemoryBandwidth& bw = memoryBandwidth();
  std::printf("kernel instruction set %s, %d threads; memory read bandwidth %.1f GB/s (all cores), %.1f GB/s (one core)\n",
              isaName(kernelIsa()), threadCount(), bw.allCoresGBs, bw.oneCoreGBs);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The vision tower's image path: the fixed-point bicubic resize of a 4000 × 3000 photo to the
// tower's 912 × 672 on the CPU path and through the compute-device kernels, the encoder's two
// heaviest kernels at the full patch budget, and whole images through the encoder at the real
// tower shape (random weights in a companion written to a temporary directory).
//
//   BRINDLE_VISION_BENCH_DIR  where the companion is written (default: the system temp folder)
#include <benchmark/benchmark.h>

#include "Compute/Kernels/Vision/VisionHeadLayout.h"
#include "Compute/MetalContext.h"
#include "Skerrow/Infrastructure/ModelIO/Sha256Verifier.h"
#include "Skerrow/Vision/TorchBicubicResize.h"
#include "Skerrow/Vision/VisionEncoder.h"
#include "Skerrow/Vision/VisionResize.h"
#include "Skerrow/Vision/VisionWeightStore.h"
#include "SkerrowFormat/TarnelVision.h"
#include "Tensor/Dtype.h"
#include "Tensor/kernels/quantized/QuantKernels.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <unistd.h>

namespace {

std::vector<uint8_t> photo(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
  std::mt19937 rng(7);
  for (auto& b : px) b = uint8_t(rng());
  return px;
}

void BM_ResizeCPU(benchmark::State& state) {
  const int sw = 4000, sh = 3000, dw = 912, dh = 672;
  auto src = photo(sw, sh);
  std::vector<uint8_t> dst(size_t(dw) * dh * 4);
  for (auto _ : state) {
    skerrow::TorchBicubicResize::resize(src.data(), sw, sh, sw * 4, dst.data(), dw, dh, dw * 4);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_ResizeCPU)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResizeDevice(benchmark::State& state) {
  const int sw = 4000, sh = 3000, dw = 912, dh = 672;
  auto context = std::make_shared<skerrow::MetalContext>();
  skerrow::VisionResize resize(context);
  auto src = photo(sw, sh);
  auto buffer = context->device()->makeBuffer(src.data(), src.size());
  std::vector<uint8_t> dst(size_t(dw) * dh * 4);
  for (auto _ : state) {
    resize.resize(buffer, sw, sh, sw * 4, dst.data(), dw, dh, dw * 4);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_ResizeDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

// One dispatch of a vision kernel with its buffers and 32-bit values (and the tiled attention's
// record at 6 when given), run to completion.
void runKernel(skerrow::MetalContext& c, const char* name, std::vector<skerrow::BufferPtr> buffers,
               std::vector<std::pair<int, uint32_t>> values, const char* module = "vision",
               std::optional<skerrow::kern::vision::AttentionRecord> record = std::nullopt) {
  auto pipeline = c.pipeline(name, skerrow::PrivateModule{module});
  auto cb = c.queue().makeCommandBuffer();
  auto* e = cb->makeComputeCommandEncoder();
  e->setComputePipelineState(pipeline);
  for (size_t i = 0; i < buffers.size(); ++i) e->setBuffer(buffers[i], 0, int(i));
  for (auto [i, v] : values) e->setValue(v, i);
  if (record) e->setValue(*record, 6);
  e->dispatchThreads({1, 1, 1}, {1, 1, 1});
  e->endEncoding();
  cb->commit();
  cb->waitUntilCompleted();
  skerrow::checkCommandBufferError(*cb);
}

// The feed-forward gate projection of one encoder layer at the full patch budget: argument 0 the
// baseline (OpenBLAS) kernel, 1 the packed kernel.
void BM_VisionLinearBF16(benchmark::State& state) {
  skerrow::MetalContext c;
  const uint32_t m = 2560, n = 4304, k = 1152;
  auto x = c.device()->makeBuffer(size_t(m) * k * 2), w = c.device()->makeBuffer(size_t(n) * k * 2),
       y = c.device()->makeBuffer(size_t(m) * n * 2);
  for (auto _ : state) {
    if (state.range(0))
      runKernel(c, "skw_vision_register_gemm", {x, w, y}, {{3, m}, {4, n}, {5, k}}, "vision_register_gemm");
    else
      runKernel(c, "vision_linear_bf16", {x, w, y}, {{3, m}, {4, n}, {5, k}});
  }
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * m * n * k * double(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VisionLinearBF16)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The Q projection of one encoder layer at the full patch budget on the packed kernel: argument 0
// stores rows, 1 the attention's padded heads (2,560-row capacity, 80-wide heads).
void BM_VisionQProjection(benchmark::State& state) {
  skerrow::MetalContext c;
  const uint32_t m = 2560, n = 1152, k = 1152;
  auto x = c.device()->makeBuffer(size_t(m) * k * 2), w = c.device()->makeBuffer(size_t(n) * k * 2),
       y = c.device()->makeBuffer(size_t(16) * m * 80 * 2);
  const skerrow::kern::vision::PaddedStoreRecord store =
      state.range(0) ? skerrow::kern::vision::PaddedStoreRecord{m, 72, 80} : skerrow::kern::vision::PaddedStoreRecord{};
  for (auto _ : state) {
    auto cb = c.queue().makeCommandBuffer();
    auto* e = cb->makeComputeCommandEncoder();
    e->setComputePipelineState(c.pipeline("skw_vision_register_gemm", skerrow::PrivateModule{"vision_register_gemm"}));
    for (int i = 0; i < 3; ++i) e->setBuffer(i == 0 ? x : i == 1 ? w : y, 0, i);
    e->setValue(m, 3), e->setValue(n, 4), e->setValue(k, 5), e->setValue(store, 6);
    e->dispatchThreadgroups({(n + 127) / 128, m / 64, 1}, {256, 1, 1});
    e->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    skerrow::checkCommandBufferError(*cb);
  }
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * m * n * k * double(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VisionQProjection)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The Q/K/V norm with rotary embedding of one encoder layer over 2,520 patches, 16 heads of 72:
// argument 0 over rows, 1 over padded heads (2,560-row capacity).
void BM_VisionQKVNormRope(benchmark::State& state) {
  skerrow::MetalContext c;
  const uint32_t S = 2520, H = 16, D = 72, R = 2560;
  auto make = [&] { return c.device()->makeBuffer(size_t(R) * H * 80 * 2); };
  auto q = make(), k = make(), v = make(), w = c.device()->makeBuffer(D * 2), pos = c.device()->makeBuffer(S * 8);
  for (auto _ : state) {
    auto cb = c.queue().makeCommandBuffer();
    auto* e = cb->makeComputeCommandEncoder();
    e->setComputePipelineState(c.pipeline(state.range(0) ? "vision_qkv_norm_rope_padded" : "vision_qkv_norm_rope",
                                          skerrow::PrivateModule{"vision"}));
    for (int i = 0; i < 6; ++i) e->setBuffer(i < 3 ? (i == 0 ? q : i == 1 ? k : v) : i < 5 ? w : pos, 0, i);
    e->setValue(S, 6), e->setValue(H, 7), e->setValue(D, 9), e->setValue(100.0f, 10);
    if (state.range(0)) e->setValue(R, 8);
    e->dispatchThreads({S * H, 1, 1}, {256, 1, 1});
    e->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    skerrow::checkCommandBufferError(*cb);
  }
}
BENCHMARK(BM_VisionQKVNormRope)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Attention of one encoder layer over 2,520 patches, 16 heads of 72: argument 0 the baseline
// kernel on rows, 1 the tiled one over padded heads (2,560-row capacity, as the projections store
// them), 2 its whole-row value form.
void BM_VisionAttention(benchmark::State& state) {
  skerrow::MetalContext c;
  const uint32_t S = 2520, H = 16, D = 72, R = 2560, PD = 80;
  auto make = [&](uint32_t rows, uint32_t width) { return c.device()->makeBuffer(size_t(rows) * H * width * 2); };
  auto q = make(R, PD), k = make(R, PD), v = make(R, PD), o = make(S, D);
  const skerrow::kern::vision::AttentionRecord record{R, D, 2};
  for (auto _ : state) {
    if (state.range(0))
      runKernel(c, state.range(0) == 2 ? "mpp_vision_attention_bf16_pv80" : "mpp_vision_attention_bf16", {q, k, v, o},
                {{4, S}, {5, H}}, "tensorops", record);
    else
      runKernel(c, "vision_attention", {q, k, v, o}, {{4, S}, {5, H}, {6, D}});
  }
  state.counters["GFLOP/s"] =
      benchmark::Counter(4.0 * S * S * H * D * double(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VisionAttention)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- whole images through the encoder ----------------------------------------------------------

struct BenchTensor {
  std::string name;
  std::vector<uint64_t> shape;
  std::string bytes;
  bool quantized = false;
};

std::string bf16Random(uint64_t n, float scale, float offset, uint64_t seed) {
  std::string s(n * 2, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint64_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const float u = float(int64_t(x >> 40) - (int64_t(1) << 23)) / float(int64_t(1) << 23);  // -1 … 1
    const uint16_t b = tensor::floatToBfloat16(offset + scale * u);
    std::memcpy(&s[i * 2], &b, 2);
  }
  return s;
}

void writeFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// A companion with the tower's tensors at the configuration's shapes, random weights scaled like
// a trained tower's (1/√fan-in), unit-centred norm weights and a random INT4 projector.
void writeBenchCompanion(const std::string& dir, const skerrow::VisionConfig& c) {
  std::vector<BenchTensor> tensors;
  uint64_t seed = 1;
  auto bf16 = [&](const std::string& name, std::vector<uint64_t> shape, float scale, float offset = 0.0f) {
    uint64_t n = 1;
    for (auto d : shape) n *= d;
    tensors.push_back({name, shape, bf16Random(n, scale, offset, seed++)});
  };
  const uint64_t D = uint64_t(c.hiddenSize), F = uint64_t(c.intermediateSize), PD = uint64_t(c.patchDimension),
                 hd = uint64_t(c.headDimension), T = uint64_t(c.positionEmbeddingSize);
  const float sD = 1.7f / std::sqrt(float(D)), sF = 1.7f / std::sqrt(float(F));
  bf16("vision_tower.patch_embedder.input_proj.weight", {D, PD}, 1.7f / std::sqrt(float(PD)));
  bf16("vision_tower.patch_embedder.position_embedding_table", {2, T, D}, 0.5f);
  for (int64_t L = 0; L < c.numLayers; ++L) {
    const std::string p = "vision_tower.encoder.layers." + std::to_string(L) + ".";
    bf16(p + "input_layernorm.weight", {D}, 0.1f, 1.0f);
    bf16(p + "self_attn.q_proj.linear.weight", {D, D}, sD);
    bf16(p + "self_attn.k_proj.linear.weight", {D, D}, sD);
    bf16(p + "self_attn.v_proj.linear.weight", {D, D}, sD);
    bf16(p + "self_attn.q_norm.weight", {hd}, 0.1f, 1.0f);
    bf16(p + "self_attn.k_norm.weight", {hd}, 0.1f, 1.0f);
    bf16(p + "self_attn.o_proj.linear.weight", {D, D}, sD);
    bf16(p + "post_attention_layernorm.weight", {D}, 0.1f, 1.0f);
    bf16(p + "pre_feedforward_layernorm.weight", {D}, 0.1f, 1.0f);
    bf16(p + "mlp.gate_proj.linear.weight", {F, D}, sD);
    bf16(p + "mlp.up_proj.linear.weight", {F, D}, sD);
    bf16(p + "mlp.down_proj.linear.weight", {D, F}, sF);
    bf16(p + "post_feedforward_layernorm.weight", {D}, 0.1f, 1.0f);
  }
  bf16("vision_tower.std_bias", {D}, 0.1f);
  bf16("vision_tower.std_scale", {D}, 0.1f, 1.0f);
  const int64_t N = c.textHiddenSize;
  std::vector<float> dense(size_t(N) * D);
  std::mt19937 g(9);
  std::normal_distribution<float> nd(0.0f, 0.03f);
  for (auto& v : dense) v = nd(g);
  std::vector<uint32_t> w(size_t(N) * D / 8);
  std::vector<uint16_t> scales(size_t(N) * D / 64), biases(scales.size());
  tensor::qk::quantize(dense.data(), N, int64_t(D), tensor::qk::Mode::affine, 4, 64, tensor::qk::ScaleType::bf16, 0,
                       w.data(), scales.data(), biases.data());
  auto raw = [](const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); };
  const std::string proj = "embed_vision.embedding_projection.";
  tensors.push_back({proj + "weight", {uint64_t(N), D / 8}, raw(w.data(), w.size() * 4), true});
  tensors.push_back({proj + "scales", {uint64_t(N), D / 64}, raw(scales.data(), scales.size() * 2)});
  tensors.push_back({proj + "biases", {uint64_t(N), D / 64}, raw(biases.data(), biases.size() * 2)});

  std::filesystem::create_directories(dir);
  skerrow::TarnelVisionManifestV1 m;
  std::string blob;
  for (size_t i = 0; i < tensors.size(); ++i) {
    const auto& t = tensors[i];
    blob.resize((blob.size() + 16383) / 16384 * 16384, '\0');
    skerrow::TarnelVisionTensorRegionV1 r;
    r.name = t.name;
    r.executionPosition = int64_t(i);
    r.offset = blob.size();
    r.size = t.bytes.size();
    r.shape = t.shape;
    if (t.quantized) {
      r.dtype = skerrow::TarnelVisionDTypeV1::u32;
      r.quantization = skerrow::TarnelVisionQuantizationV1{};
    }
    blob += t.bytes;
    m.tensors.push_back(r);
  }
  const std::string processor = "{}";
  m.modelID = "bench";
  m.sourceRevision = "r";
  m.sourceIndexSha256 = std::string(64, 'c');
  m.processorConfigSha256 = skerrow::Sha256Verifier::hashData(processor);
  m.compatibleTextSourceSnapshotHash = "snap";
  m.compatibleTextManifestSha256 = std::string(64, 'd');
  m.files["vision_weights.bin"] = {blob.size(), skerrow::Sha256Verifier::hashData(blob)};
  m.files["processor_config.json"] = {processor.size(), m.processorConfigSha256};
  const std::string manifest = skerrow::TarnelVisionManifestCodec::encode(m);
  skerrow::TarnelVisionReceiptV1 rc;
  rc.manifestSha256 = skerrow::Sha256Verifier::hashData(manifest);
  rc.companionDirectoryPath = dir;
  rc.compatibleTextManifestSha256 = m.compatibleTextManifestSha256;
  rc.sourceRepoID = m.modelID;
  rc.sourceRevision = m.sourceRevision;
  rc.verificationTimestamp = "t";
  rc.toolVersion = "bench";
  rc.files = m.files;
  rc.files["manifest.json"] = {manifest.size(), rc.manifestSha256};
  writeFileBytes(dir + "/manifest.json", manifest);
  writeFileBytes(dir + "/verified-install.json", skerrow::TarnelVisionReceiptCodec::encode(rc));
  writeFileBytes(dir + "/vision_weights.bin", blob);
  writeFileBytes(dir + "/processor_config.json", processor);
}

// The companion of the full tower, written once per process and removed at exit.
struct BenchCompanion {
  std::string dir;
  std::unique_ptr<skerrow::VisionWeightStore> store;
  BenchCompanion() {
    const char* base = std::getenv("BRINDLE_VISION_BENCH_DIR");
    dir = (std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) /
           ("bench-" + std::to_string(::getpid()) + ".vision.tarnel"))
              .string();
    writeBenchCompanion(dir, skerrow::VisionConfig());
    store = skerrow::VisionWeightStore::open(dir, "snap", std::string(64, 'd'));
  }
  ~BenchCompanion() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static BenchCompanion& shared() {
    static BenchCompanion c;
    return c;
  }
};

// Patches and positions of a W × H grid, pixel values spread over 0 … 1.
std::pair<skerrow::BufferPtr, skerrow::BufferPtr> benchPatches(int64_t W, int64_t H, int64_t patchDimension) {
  const int64_t rows = W * H;
  auto patches = skerrow::Buffer::allocate(size_t(rows * patchDimension * 2));
  auto* p = patches->at<uint16_t>(0);
  std::mt19937 g(11);
  for (int64_t i = 0; i < rows * patchDimension; ++i) p[i] = tensor::floatToBfloat16(float(g() % 256) / 255.0f);
  auto positions = skerrow::Buffer::allocate(size_t(rows * 8));
  auto* q = positions->at<int32_t>(0);
  for (int64_t r = 0; r < rows; ++r) q[2 * r] = int32_t(r % W), q[2 * r + 1] = int32_t(r / W);
  return {patches, positions};
}

// One image of a W × H patch grid through the whole encoder (all layers, pooling, projector),
// with the default kernels; then one more encode in stage-profile mode for the split of its GPU
// time (in seconds: patch embedding, attention, products with the fused GeGLU, element-wise
// steps, pooling with the projector). Arguments: grid width, grid height.
//   BRINDLE_VISION_BENCH_LAYERS=n    run only the first n layers (profiling)
//   BRINDLE_VISION_BENCH_BASELINE=1  the baseline kernels (OpenBLAS products and attention)
//   BRINDLE_VISION_BENCH_SWITCHES    more kernel switches, "NAME=value,NAME=value"
void BM_VisionEncodeImage(benchmark::State& state) {
  const int64_t W = state.range(0), H = state.range(1);
  auto& companion = BenchCompanion::shared();
  auto context = std::make_shared<skerrow::MetalContext>();
  skerrow::VisionConfig config;
  if (const char* layers = std::getenv("BRINDLE_VISION_BENCH_LAYERS")) config.numLayers = std::atoi(layers);
  skerrow::VisionEnvironment environment;
  if (const char* baseline = std::getenv("BRINDLE_VISION_BENCH_BASELINE"))
    environment["SKERROW_VISION_BASELINE_KERNELS"] = baseline;
  if (const char* switches = std::getenv("BRINDLE_VISION_BENCH_SWITCHES")) {
    std::string list = switches;
    for (size_t start = 0; start < list.size();) {
      const size_t end = std::min(list.find(',', start), list.size()), eq = list.find('=', start);
      if (eq < end) environment[list.substr(start, eq - start)] = list.substr(eq + 1, end - eq - 1);
      start = end + 1;
    }
  }
  skerrow::VisionEncoder encoder(context, config, *companion.store, environment);
  auto [patches, positions] = benchPatches(W, H, config.patchDimension);
  skerrow::VisionWallBreakdown wall;
  for (auto _ : state) {
    auto f = encoder.encodePatches(patches, positions, W, H);
    wall = f.wall;
    benchmark::DoNotOptimize(f.buffer);
  }
  environment["SKERROW_VISION_STAGE_PROFILE"] = "1";
  skerrow::VisionEncoder profiling(context, config, *companion.store, environment);
  profiling.encodePatches(patches, positions, W, H);
  const skerrow::VisionStageProfile& p = *profiling.lastStageProfile();
  auto seconds = [](uint64_t ns) { return double(ns) / 1e9; };
  state.counters["patches"] = double(W * H);
  state.counters["layers"] = double(config.numLayers);
  state.counters["s/image"] = benchmark::Counter(double(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["wait_s"] = seconds(wall.gpuWaitNanoseconds);
  state.counters["map_s"] = seconds(wall.weightMapNanoseconds);
  state.counters["scratch_s"] = seconds(wall.scratchAllocationNanoseconds);
  state.counters["patch_s"] = seconds(p.patchPositionNanoseconds);
  state.counters["attention_s"] = seconds(p.attentionNanoseconds);
  state.counters["linear_s"] = seconds(p.linearNanoseconds);
  state.counters["elementwise_s"] = seconds(p.elementwiseNanoseconds);
  state.counters["pool_proj_s"] = seconds(p.poolProjectorNanoseconds);
}
// The default budget (2,520 patches, 280 soft tokens) and a small one (630 patches, 70 tokens).
BENCHMARK(BM_VisionEncodeImage)->Args({42, 60})->Args({21, 30})->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();

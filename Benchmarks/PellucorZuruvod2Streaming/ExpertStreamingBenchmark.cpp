// Routed-expert reads from a warm shard file: experts per second and MB/s through the aligned
// shard reader into slot memory, and through a layer cache whose requests all miss.
//
// The checkpoint (one layer, 32 nvfp4 experts of hidden 2048 and intermediate 768, about 2.5 MB
// per expert) is written once into the build tree and read from the page cache afterwards.
//
// Then a whole model with streamed experts (the configuration of bench-zuruvod2, its 8 layers'
// nvfp4 experts in a shard of the build tree, 16 slots per layer): one decoding step and a
// 128-token prompt, with the named kernels (kernels:1) and with the array operations they
// replace (kernels:0).

#include "PellucorCommon/Generation/GenerateParameters.h"
#include "PellucorCommon/Loading/ApplyCheckpoint.h"
#include "PellucorCommon/Loading/ModelCheckpoint.h"
#include "PellucorZuruvod2/Streaming/Zuruvod2ExpertStreamer.h"
#include "PellucorZuruvod2/Zuruvod2.h"
#include "../PellucorZuruvod2/Zuruvod2BenchSupport.h"
#include "Tensor/Eval.h"
#include "Tensor/MemoryBandwidth.h"
#include "Tensor/Ops.h"
#include "Tensor/Quantized.h"
#include "Tensor/Random.h"
#include "Tensor/io/Safetensors.h"
#include "Tensor/nn/Quantize.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>

namespace {

using namespace pellucor;
namespace fs = std::filesystem;

// Both widths are multiples of 16, so the divisions in the tensor shapes below come out whole: 8
// four-bit codes to a U32 word and 16 weights to a scale byte.
constexpr int64_t kExperts = 32, kHidden = 2048, kInter = 768;

// Sets just the fields that differ per benchmark and leaves the rest at their defaults. The index
// and the streamer take their shapes from here, so it has to agree with the header that
// checkpoint() writes.
Zuruvod2TextConfiguration text() {
  Zuruvod2TextConfiguration t;
  t.hiddenSize = kHidden;
  t.hiddenLayers = 1;
  t.experts = kExperts;
  t.expertsPerToken = 8;
  t.intermediateSize = kInter;
  return t;
}

// The static initialiser runs once per process. A model.safetensors that already exists is used as
// it stands, so a change to the constants, names or fill here takes effect only after the file is
// deleted.
const fs::path& checkpoint() {
  static fs::path dir = [] {
    fs::path d = fs::path(BENCH_DATA_DIR) / "zuruvod2-streaming";
    fs::create_directories(d);
    fs::path file = d / "model.safetensors";
    if (fs::exists(file)) return d;
    nlohmann::ordered_json h;
    uint64_t offset = 0;
    // Appends one tensor to the header. Offsets count from the end of the header, as safetensors
    // defines them, and each range starts where the previous one ended, so the order of the calls
    // is the order of the data.
    auto add = [&](const std::string& name, const char* dtype, std::vector<int64_t> shape, uint64_t bytes) {
      h["model.language_model.layers.0.mlp.experts." + name] = {
          {"dtype", dtype}, {"shape", shape}, {"data_offsets", {offset, offset + bytes}}};
      offset += bytes;
    };
    // The shape counts U32 words and the last argument counts bytes, and both must describe the
    // same size: 32 × 1536 × 256 words of 4 bytes is 50,331,648, the same as 32 × 1536 × 2048 / 2.
    add("gate_up_proj.weight", "U32", {kExperts, 2 * kInter, kHidden / 8}, uint64_t(kExperts * 2 * kInter * kHidden / 2));
    add("gate_up_proj.scales", "U8", {kExperts, 2 * kInter, kHidden / 16}, uint64_t(kExperts * 2 * kInter * kHidden / 16));
    add("down_proj.weight", "U32", {kExperts, kHidden, kInter / 8}, uint64_t(kExperts * kHidden * kInter / 2));
    add("down_proj.scales", "U8", {kExperts, kHidden, kInter / 16}, uint64_t(kExperts * kHidden * kInter / 16));
    std::string header = h.dump();
    std::ofstream out(file, std::ios::binary);
    // A safetensors file opens with the header's length as 8 little-endian bytes. The integer is
    // written in host order, which relies on a little-endian machine.
    uint64_t n = header.size();
    out.write(reinterpret_cast<const char*>(&n), 8);
    out << header;
    std::mt19937 gen(1);
    std::vector<uint32_t> chunk(1 << 18);
    // Fills the data in 1 MiB pieces and trims the last one to the declared size. The present
    // shapes need 84,934,656 bytes, exactly 81 pieces, so the trim matters only for other shapes.
    for (uint64_t done = 0; done < offset; done += chunk.size() * 4) {
      // The mask clears the top bit of every nibble. The scales are filled from the same stream,
      // so their bytes stay between 0x00 and 0x77.
      for (auto& v : chunk) v = gen() & 0x77777777u; // finite E2M1 codes
      out.write(reinterpret_cast<const char*>(chunk.data()),
                std::streamsize(std::min<uint64_t>(chunk.size() * 4, offset - done)));
    }
    return d;
  }();
  return dir;
}

// Reads batches of experts straight into slot memory.
void BM_ReaderExpertBatch(benchmark::State& state) {
  const bool bypass = state.range(0) != 0;
  const int64_t batch = state.range(1);
  auto index = Zuruvod2SafetensorsExpertIndex::parse(checkpoint(), text());
  Zuruvod2AlignedShardReader reader(index.shardURLs, index.maxAlignedSliceBytes, 8, bypass);
  const auto& meta = index.layers[0];
  // One slot per expert of the batch. Each iteration overwrites the same slots, so memory use does
  // not grow with the iterations.
  Zuruvod2SlotBufferSet slots(batch, meta);
  std::mt19937 gen(2);
  uint64_t bytes = 0;
  for (auto _ : state) {
    std::vector<Zuruvod2AlignedShardReader::ReadTask> tasks;
    // Experts are drawn with replacement, so one may appear twice in a batch. Each draw still has
    // a slot and read tasks of its own, and no cache sits in between to merge them.
    for (int64_t s = 0; s < batch; ++s) slots.appendReadTasks(int64_t(gen() % kExperts), s, meta, tasks);
    bytes += reader.readSlicesConcurrently(std::move(tasks)).first;
  }
  // Experts are counted from the batch size, while the bytes below come from what the reader
  // reports.
  state.SetItemsProcessed(int64_t(state.iterations()) * batch);
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["memGBs"] = tensor::memoryBandwidth().allCoresGBs;
}
// Wall time is used because a read spends time waiting, which CPU time would leave out.
BENCHMARK(BM_ReaderExpertBatch)
    ->ArgNames({"bypass", "experts"})
    ->Args({0, 1})->Args({0, 8})->Args({1, 1})->Args({1, 8})
    ->UseRealTime()->Unit(benchmark::kMicrosecond);

// A decode step of one row routed to 8 experts that all miss an 8-slot cache.
void BM_LayerCacheMisses(benchmark::State& state) {
  Zuruvod2StreamingConfig config(checkpoint(), 8, Zuruvod2EvictionPolicy::sharedLRU, 512, 8, true, false);
  auto streamer = Zuruvod2ExpertStreamer::create(text(), config,
      [](const tensor::Array& g, const tensor::Array& u) { return tensor::multiply(g, u); });
  auto& cache = *streamer->layers()[0];
  uint32_t next = 0;
  for (auto _ : state) {
    std::vector<uint32_t> experts;
    // Walks through the experts in order, eight at a time: 0 to 7, then 8 to 15, and 0 to 7 again
    // on the fifth step. By then 24 others have passed through the 8 slots, so a
    // least-recently-used cache has dropped them. A random choice would bring hits.
    for (int i = 0; i < 8; ++i) experts.push_back(next++ % kExperts);
    benchmark::DoNotOptimize(cache.prepareSlots(experts, 0));
  }
  auto stats = streamer->stats();
  // Items are the misses and not the requests, so the rate stays one of experts loaded even if
  // some requests were to hit.
  state.SetItemsProcessed(stats.cacheMisses);
  state.SetBytesProcessed(int64_t(stats.bytesRead));
  state.counters["hitRate"] = stats.hitRate();
}
BENCHMARK(BM_LayerCacheMisses)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- A model with streamed experts ----------------------------------------------------------

struct StreamedModel {
  std::shared_ptr<Zuruvod2> model;
  StreamedModel() {
    const auto config = Zuruvod2Configuration::decode(bench::zuruvod2BenchConfig());
    const auto& t = config.textConfiguration;
    const fs::path dir = fs::path(BENCH_DATA_DIR) / "zuruvod2-streamed-model";
    tensor::random::seed(1);
    // As with the smaller checkpoint, an existing shard is kept. After a change to the bench
    // configuration the directory has to be deleted, or the stored shapes no longer match the
    // model.
    if (!fs::exists(dir / "model.safetensors")) {
      fs::create_directories(dir);
      std::map<std::string, tensor::Array> experts;
      for (int64_t i = 0; i < t.hiddenLayers; ++i) {
        const std::string base = "model.language_model.layers." + std::to_string(i) + ".mlp.experts";
        // Gate and up projections are stored as one matrix with twice the intermediate size in
        // rows; down maps back to the hidden size.
        for (auto [name, out, in] : {std::tuple{".gate_up_proj", 2 * t.intermediateSize, t.hiddenSize},
                                     std::tuple{".down_proj", t.hiddenSize, t.intermediateSize}}) {
          auto q = tensor::quantize(
              tensor::multiply(tensor::random::normal({t.experts, out, in}), tensor::Array(0.05f)), 16, 4,
              tensor::QuantizationMode::nvfp4, tensor::Array(2688.0f));
          experts[base + name + ".weight"] = q.weight;
          experts[base + name + ".scales"] = q.scales;
          // Must repeat the global scale given to quantize above, once per expert, because the
          // codes and scales were computed against it.
          experts[base + name + ".global_scale"] = tensor::full({t.experts}, tensor::Array(2688.0f));
        }
      }
      tensor::saveSafetensors((dir / "model.safetensors").string(), experts, {{"format", "mlx"}});
      std::ofstream(dir / "config.json") << bench::zuruvod2BenchConfig().dump();
    }
    Zuruvod2StreamingConfig streaming(dir, 16, Zuruvod2EvictionPolicy::sharedLRU, 512, 8, true, false);
    model = std::make_shared<Zuruvod2>(config, Zuruvod2ExpertStreamer::create(t, streaming));
    tensor::nn::ArrayMap weights;
    for (const auto& [path, w] : model->parameters()) {
      tensor::Array value = tensor::multiply(tensor::random::normal(w.shape()), tensor::Array(0.05f));
      // The draws are cast only where the parameter has another type, so each parameter keeps the
      // type the model declared.
      weights[path] = w.dtype() == value.dtype() ? value : tensor::asType(value, w.dtype());
    }
    model->update(weights);
    // The random weights have to be in place before this, since quantizing derives codes and
    // scales from them. Evaluating last keeps that work out of the first timed step.
    tensor::nn::quantize(*model, 64, 4);
    model->prepareInference();
    model->evalParameters();
  }
};

// Built on first use and shared by both benchmarks and both kernel settings, so the costly set-up
// happens once per process.
StreamedModel& streamedModel() {
  static StreamedModel m;
  return m;
}

void BM_StreamedDecode(benchmark::State& state) {
  auto& m = streamedModel();
  bench::KernelRow row(state);
  auto caches = m.model->newCache(GenerateParameters());
  tensor::Array prompt = tensor::random::randInt(0, 32000, {1, 64});
  // Evaluated before the timer starts, so the timed steps continue from a context of 64 tokens.
  // The caches are made once, and the context grows by a token with each iteration.
  tensor::eval({m.model->forward(LMInput::Text{prompt, std::nullopt}, caches).logits});
  tensor::Array token = tensor::Array(std::vector<int32_t>{7}, {1, 1});
  row.start();
  // The logits must be evaluated inside the loop, or the step's work would not be finished within
  // the time measured.
  for (auto _ : state) tensor::eval({m.model->forward(LMInput::Text{token, std::nullopt}, caches).logits});
  state.counters["tok/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  if (auto stats = m.model->streamingStats()) state.counters["hitRate"] = stats->hitRate();
}
BENCHMARK(BM_StreamedDecode)->ArgName("kernels")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StreamedPrefill128(benchmark::State& state) {
  auto& m = streamedModel();
  bench::KernelRow row(state);
  tensor::Array prompt = tensor::random::randInt(0, 32000, {1, 128});
  row.start();
  for (auto _ : state) {
    // New caches for each iteration make every prompt start from an empty context. Making them is
    // part of the measured time.
    auto caches = m.model->newCache(GenerateParameters());
    auto result = m.model->prepare(LMInput(LMInput::Text{prompt, std::nullopt}), caches, PrefillParameters());
    tensor::eval({result.logits->logits});
  }
  // The factor 128 is the prompt length above, and the two must change together.
  state.counters["tok/s"] = benchmark::Counter(double(state.iterations()) * 128, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamedPrefill128)->ArgName("kernels")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

// bench-zuruvod2: one decoding step and a 128-token prefill of a random Zuruvod2 model with a
// looped core (prefix, core run twice, suffix), local and global layers and 4-bit routed experts,
// its dense projections quantized to 4 bits. Prints the achieved weight-read rate next to the
// machine's measured memory bandwidth. Each row runs with the named kernels (kernels:1) and with
// the array operations they replace (kernels:0).
#include "PellucorCommon/Generation/GenerateParameters.h"
#include "PellucorCommon/Loading/ApplyCheckpoint.h"
#include "PellucorCommon/Loading/ModelCheckpoint.h"
#include "PellucorZuruvod2/Zuruvod2.h"
#include "PellucorZuruvod2/Zuruvod2Kernels.h"
#include "Tensor/Eval.h"
#include "Tensor/MemoryBandwidth.h"
#include "Tensor/Ops.h"
#include "Tensor/Quantized.h"
#include "Tensor/Random.h"
#include "Tensor/nn/Quantize.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <nlohmann/json.hpp>

using namespace pellucor;
using tensor::Array;
using nlohmann::json;

namespace {

json benchConfig() {
  json text{{"hidden_size", 1024},         {"num_hidden_layers", 8},       {"vocab_size", 32000},
            {"num_attention_heads", 8},    {"num_key_value_heads", 2},     {"head_dim", 128},
            {"sliding_window_size", 512},  {"local_layer_ids", {1, 3, 5}}, {"d_rel", 32},
            {"rel_extent", 1024},          {"log_scaling_n_floor", 1024},  {"log_scaling_alpha", 0.1},
            {"qk_l2_clip_threshold", 8.0}, {"rel_l2_clip_threshold", 8.0}, {"n_layers_per_attn_res_block", 2},
            {"n_routed_experts", 32},      {"num_experts_per_tok", 4},     {"intermediate_size", 512},
            {"mlp_gate_softcap", 10.0},    {"mlp_up_softcap", 10.0},
            {"loop_config", {{"core_start", 2}, {"core_end", 6}, {"num_passes", 2}, {"gate_rank", 64}}}};
  return json{{"model_type", "zuruvod2"}, {"text_config", text}};
}

struct Fixture {
  std::shared_ptr<Zuruvod2> model;
  int64_t weightBytes = 0;
  Fixture() {
    auto config = Zuruvod2Configuration::decode(benchConfig());
    model = std::make_shared<Zuruvod2>(config);
    tensor::random::seed(1);
    tensor::nn::ArrayMap weights;
    for (const auto& [path, w] : model->parameters()) {
      if (path.find(".mlp.experts.") != std::string::npos) continue;
      Array value = tensor::multiply(tensor::random::normal(w.shape()), Array(0.05f));
      weights[path] = w.dtype() == value.dtype() ? value : tensor::asType(value, w.dtype());
    }
    const auto& t = config.textConfiguration;
    for (int64_t i = 0; i < t.hiddenLayers; ++i) {
      const std::string base = "language_model.layers." + std::to_string(i) + ".mlp.experts";
      for (auto [name, out, in] : {std::tuple{".gate_up_proj", 2 * t.intermediateSize, t.hiddenSize},
                                   std::tuple{".down_proj", t.hiddenSize, t.intermediateSize}}) {
        auto q = tensor::quantize(tensor::multiply(tensor::random::normal({t.experts, out, in}), Array(0.05f)), 16, 4,
                                  tensor::QuantizationMode::nvfp4, Array(2688.0f));
        weights[base + name + ".weight"] = q.weight;
        weights[base + name + ".scales"] = q.scales;
        weights[base + name + ".global_scale"] = tensor::full({t.experts}, Array(2688.0f));
      }
    }
    model->update(weights);
    tensor::nn::quantize(*model, 64, 4);
    model->prepareInference();
    std::vector<Array> arrays;
    for (const auto& [path, w] : model->parameters()) {
      arrays.push_back(w);
      // Per token: every dense weight once, and K of E experts per layer visit.
      const bool expert = path.find(".mlp.experts.") != std::string::npos;
      weightBytes += expert ? int64_t(w.nbytes()) * t.expertsPerToken / t.experts : int64_t(w.nbytes());
    }
    tensor::eval(arrays);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

/// The kernel switch of one row, restored after it.
struct KernelRow {
  explicit KernelRow(benchmark::State& state) : state_(state) { setZuruvod2KernelsEnabled(state.range(0) != 0); }
  /// Starts the CPU clock (after the row's set-up).
  void start() { start_ = processCpuSeconds(); }
  ~KernelRow() {
    setZuruvod2KernelsEnabled(true);
    // CPU time of all threads per iteration: steadier than wall time when other work shares the machine.
    if (state_.iterations() > 0)
      state_.counters["cpu_ms/it"] = 1000 * (processCpuSeconds() - start_) / double(state_.iterations());
  }

private:
  static double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + 1e-6 * double(t.tv_usec); };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }
  benchmark::State& state_;
  double start_ = 0;
};

void BM_Zuruvod2Decode(benchmark::State& state) {
  auto& f = fixture();
  KernelRow row(state);
  auto caches = f.model->newCache(GenerateParameters());
  Array prompt = tensor::random::randInt(0, 32000, {1, 64});
  tensor::eval({f.model->forward(LMInput::Text{prompt, std::nullopt}, caches).logits});
  Array token = Array(std::vector<int32_t>{7}, {1, 1});
  row.start();
  for (auto _ : state) {
    Array logits = f.model->forward(LMInput::Text{token, std::nullopt}, caches).logits;
    tensor::eval({logits});
  }
  state.counters["tok/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["weight_GB/s"] =
      benchmark::Counter(double(state.iterations()) * double(f.weightBytes) / 1e9, benchmark::Counter::kIsRate);
  state.counters["machine_GB/s"] = tensor::memoryBandwidth().allCoresGBs;
}
BENCHMARK(BM_Zuruvod2Decode)->ArgName("kernels")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Zuruvod2Prefill128(benchmark::State& state) {
  auto& f = fixture();
  KernelRow row(state);
  Array prompt = tensor::random::randInt(0, 32000, {1, 128});
  row.start();
  for (auto _ : state) {
    auto caches = f.model->newCache(GenerateParameters());
    auto result = f.model->prepare(LMInput(LMInput::Text{prompt, std::nullopt}), caches, PrefillParameters());
    tensor::eval({result.logits->logits});
  }
  state.counters["tok/s"] = benchmark::Counter(double(state.iterations()) * 128, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Zuruvod2Prefill128)->ArgName("kernels")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

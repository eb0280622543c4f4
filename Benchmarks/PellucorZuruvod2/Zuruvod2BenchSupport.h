#pragma once
// What the Zuruvod2 benchmarks share: the benchmark model's configuration and the switch that
// runs a row with or without the named kernels, reporting the CPU time of all threads.
#include "PellucorZuruvod2/Zuruvod2Kernels.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

namespace pellucor::bench {

/// 8 layers of width 1024 (local layers 1, 3, 5; a core of layers 2–5 run twice), 8 query and
/// 2 key-value heads of 128, 32 routed experts of width 512, four per token.
inline nlohmann::json zuruvod2BenchConfig() {
  nlohmann::json text{{"hidden_size", 1024},         {"num_hidden_layers", 8},       {"vocab_size", 32000},
                      {"num_attention_heads", 8},    {"num_key_value_heads", 2},     {"head_dim", 128},
                      {"sliding_window_size", 512},  {"local_layer_ids", {1, 3, 5}}, {"d_rel", 32},
                      {"rel_extent", 1024},          {"log_scaling_n_floor", 1024},  {"log_scaling_alpha", 0.1},
                      {"qk_l2_clip_threshold", 8.0}, {"rel_l2_clip_threshold", 8.0}, {"n_layers_per_attn_res_block", 2},
                      {"n_routed_experts", 32},      {"num_experts_per_tok", 4},     {"intermediate_size", 512},
                      {"mlp_gate_softcap", 10.0},    {"mlp_up_softcap", 10.0},
                      {"loop_config", {{"core_start", 2}, {"core_end", 6}, {"num_passes", 2}, {"gate_rank", 64}}}};
  return nlohmann::json{{"model_type", "zuruvod2"}, {"text_config", text}};
}

/// The kernel switch of one row (its argument: 1 with the kernels, 0 without), restored after it.
class KernelRow {
public:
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

} // namespace pellucor::bench

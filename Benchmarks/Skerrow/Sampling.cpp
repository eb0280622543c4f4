// Per-token cost of the engine's CPU sampler over a Gemma-sized vocabulary (262,144 entries,
// softcap 30): greedy, top-k 64, full-vocabulary sampling and the repetition penalty.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "Skerrow/Runtime/Generation/Half.h"
#include "Skerrow/Runtime/Generation/Sampler.h"

using namespace skerrow;

namespace {

std::vector<uint16_t> randomLogits(size_t n) {
  std::mt19937 rng(1);
  std::normal_distribution<float> dist(0, 4);
  std::vector<uint16_t> b(n);
  for (auto& h : b) h = floatToHalf(dist(rng));
  return b;
}

// The sampler, its inputs and the `probs` buffer are built once outside the timed loop, so an
// iteration pays for the refill of `work` and one `sample` call. `config` is taken by value, which
// lets the penalty and seed be set here without touching the caller's copy.
void run(benchmark::State& state, GenerationConfig config, bool penalty) {
  const size_t vocab = 262144;
  Sampler sampler(static_cast<int64_t>(vocab), 30);
  auto logits = randomLogits(vocab);
  std::vector<float> probs;
  std::vector<int32_t> history(penalty ? 4096 : 0);
  // 4096 distinct ids spread over the vocabulary: the largest product is 4095 * 61 = 249,795,
  // below 262,144, so the modulus never wraps and no id repeats. Without the penalty the history
  // is empty.
  for (size_t i = 0; i < history.size(); ++i) history[i] = static_cast<int32_t>(i * 61 % vocab);
  if (penalty) config.repetitionPenalty = 1.1f;
  config.seed = 7;
  int64_t position = 0;
  std::vector<uint16_t> work(vocab);
  for (auto _ : state) {
    // Restoring `work` keeps one iteration's changes to the logits from reaching the next. The
    // copy is timed too, 512 KiB per token in all four benchmarks.
    std::copy(logits.begin(), logits.end(), work.begin());  // the producer's fresh logits
    benchmark::DoNotOptimize(sampler.sample(work, probs, history, config, position++));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Greedy(benchmark::State& s) {
  GenerationConfig c;
  c.temperature = 0;
  run(s, c, false);
}
void BM_TopK64(benchmark::State& s) {
  GenerationConfig c;
  c.temperature = 0.8f;
  c.topK = 64;
  c.topP = 0.95f;
  run(s, c, false);
}
void BM_FullVocabulary(benchmark::State& s) {
  GenerationConfig c;
  c.temperature = 0.8f;
  run(s, c, false);
}
void BM_TopK64WithPenalty(benchmark::State& s) {
  GenerationConfig c;
  c.temperature = 0.8f;
  c.topK = 64;
  run(s, c, true);
}

}  // namespace

BENCHMARK(BM_Greedy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TopK64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullVocabulary)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TopK64WithPenalty)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

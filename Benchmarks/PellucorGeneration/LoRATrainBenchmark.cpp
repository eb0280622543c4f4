// LoRA training throughput: loads a model directory (a random one from
// `bench-generate --make-random DIR --shape qwen3-0.6b --bits 4` will do), attaches LoRA
// adapters of the given rank to every block, and runs the training loop on batches of random
// words. Prints training tokens per second and the array library's peak memory.
//
//   bench-lora-train <model dir> [--rank 8] [--layers N (default all)] [--batch 4]
//                    [--words 200] [--steps 10] [--threads N]
#include "PellucorCommon/Adapters/LoRA/LoRAContainer.h"
#include "PellucorCommon/HuggingFaceTokenizerLoader.h"
#include "PellucorLLM/LLMModel.h"
#include "PellucorLLM/LLMModelFactory.h"
#include "PellucorLLM/Training/LoRATrain.h"
#include "Tensor/Memory.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/nn/Optimizers.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace pellucor;

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "%s\nusage: bench-lora-train <model dir> [--rank 8] [--layers N] [--batch 4] [--words 200] "
                       "[--steps 10] [--threads N]\n", why.c_str());
  std::exit(2);
}

std::vector<std::string> randomSamples(int count, int words, uint32_t seed) {
  static const char* vocabulary[] = {"the", "cat", "sat", "on", "a", "mat", "while", "dogs", "ran", "far", "away",
                                     "under", "bright", "blue", "skies", "and", "quiet", "rivers", "flow", "north"};
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string s;
    for (int w = 0; w < words; ++w) s += std::string(w ? " " : "") + vocabulary[rng() % 20];
    out.push_back(s);
  }
  return out;
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::map<std::string, int> options{{"rank", 8}, {"layers", 0}, {"batch", 4}, {"words", 200}, {"steps", 10}, {"threads", 0}};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--")) {
      if (i + 1 >= argc || !options.count(arg.substr(2))) usage("unknown or incomplete option " + arg);
      options[arg.substr(2)] = std::stoi(argv[++i]);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 1) usage("give one model directory");
  if (options["threads"] > 0) tensor::setThreadCount(options["threads"]);
  try {
    ModelContext context = LLMModelFactory::shared().load(ResolvedModelConfiguration::forDirectory(positional[0]),
                                                          HuggingFaceTokenizerLoader());
    auto* model = dynamic_cast<LLMModel*>(context.model.get());
    if (!model) usage("not a text model");
    LoRAConfiguration config;
    config.numLayers = options["layers"] > 0 ? options["layers"] : int64_t(model->loraLayers().size());
    config.loraParameters = LoRAParameters(options["rank"], 20.0f);
    LoRAContainer adapters = LoRAContainer::from(*context.model, config);
    int64_t adapterValues = 0;
    for (const auto& [path, a] : adapters.parameters()) adapterValues += a.size();

    const int steps = options["steps"];
    std::vector<std::string> train = randomSamples(options["batch"] * steps, options["words"], 1);
    std::vector<std::string> validate = randomSamples(1, 8, 2);
    tensor::nn::Adam optimizer(1e-5f);
    LoRATrain::Parameters p;
    p.batchSize = options["batch"];
    p.iterations = steps + 1;  // the first step (warm-up, with a tiny validation pass) is not timed
    p.stepsPerReport = 1;
    p.stepsPerEval = 1 << 30;
    p.validationBatches = 1;
    p.seed = 3;
    std::vector<LoRATrain::Progress> reports;
    LoRATrain::train(*model, train, validate, optimizer, LoRATrain::loss, *context.tokenizer, p,
                     [&](const LoRATrain::Progress& e) {
                       if (e.kind == LoRATrain::Progress::Kind::train && e.iteration > 0) reports.push_back(e);
                       return LoRATrain::ProgressDisposition::more;
                     });
    double tokens = 0, seconds = 0, firstLoss = reports.front().loss;
    size_t peak = 0;
    for (const auto& r : reports) {
      seconds += 1.0 / r.iterationsPerSecond;
      tokens += r.tokensPerSecond / r.iterationsPerSecond;
      peak = std::max(peak, r.peakMemory);
    }
    // Where a step's time goes: the forward pass alone (the loss of the same batches without
    // gradients), the rest being the backward pass and the update.
    std::vector<std::string> forwardBatches(train.begin(), train.begin() + options["batch"] * 2);
    LoRATrain::evaluate(*model, forwardBatches, LoRATrain::loss, *context.tokenizer, options["batch"], 1);
    auto t0 = std::chrono::steady_clock::now();
    LoRATrain::evaluate(*model, forwardBatches, LoRATrain::loss, *context.tokenizer, options["batch"], 2);
    double forward = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 2;
    std::printf("LoRA rank %d on %lld blocks (%.2f M adapter values), batch %d x ~%lld tokens, %d steps\n",
                options["rank"], (long long)config.numLayers, double(adapterValues) / 1e6, options["batch"],
                (long long)(tokens / double(reports.size()) / options["batch"]), int(reports.size()));
    std::printf("training: %.1f tokens/s, %.2f s/step, peak memory %.2f GiB (loss %.3f -> %.3f)\n", tokens / seconds,
                seconds / double(reports.size()), double(peak) / double(1ull << 30), firstLoss, reports.back().loss);
    std::printf("forward pass alone: %.2f s/step (%.0f%% of a step)\n", forward,
                100.0 * forward / (seconds / double(reports.size())));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}

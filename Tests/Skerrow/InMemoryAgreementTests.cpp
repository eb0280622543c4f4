// The streamed LFM2-MoE runner against the in-memory engine on the same weights: a tiny random
// checkpoint in the hub's MLX 4-bit layout (6-bit tied embedding, float32 routers), written by
// the in-memory engine's own modules, repacked through the installer from a loopback hub, then
// decoded greedily by both engines, on every instruction set the machine has. Streaming may
// change nothing but speed: the logits stay within what the engines' activation types move them
// (bfloat16 there, halves here, each rounded to bytes for the products), and a step chooses
// another token only where the in-memory engine's two best stood within that of a tie.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "LoopbackHub.h"
#include "StreamedRunnerFixture.h"
#include "PellucorCommon/HuggingFaceTokenizerLoader.h"
#include "PellucorLLM/GreedyLogits.h"
#include "PellucorLLM/LLMModelFactory.h"
#include "PellucorLLM/Models/LFM2MoE.h"
#include "Skerrow/Runtime/Inference/LFM2MoEForwardRunner.h"
#include "SkerrowRepackCore/Remote/RemoteDownloadSession.h"
#include "SkerrowRepackCore/RepackCommand.h"
#include "Tensor/CpuFeatures.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/io/Safetensors.h"
#include "Tensor/nn/Quantize.h"

namespace skerrow::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace skerrow::test;

// Five layers (conv, attention, conv, attention, conv), the first two dense; 8 experts, top 2.
json agreementConfig() {
  json q = {{"group_size", 64}, {"bits", 4}, {"mode", "affine"}, {"model.embed_tokens", {{"group_size", 64}, {"bits", 6}}}};
  return json{{"model_type", "lfm2_moe"},
              {"architectures", {"Lfm2MoeForCausalLM"}},
              {"vocab_size", 96},
              {"hidden_size", 128},
              {"intermediate_size", 128},
              {"moe_intermediate_size", 64},
              {"num_hidden_layers", 5},
              {"num_experts", 8},
              {"num_experts_per_tok", 2},
              {"norm_topk_prob", true},
              {"num_attention_heads", 4},
              {"num_key_value_heads", 2},
              {"max_position_embeddings", 4096},
              {"use_expert_bias", true},
              {"num_dense_layers", 2},
              {"norm_eps", 1e-5},
              {"conv_bias", false},
              {"conv_L_cache", 3},
              {"rope_theta", 1000000.0},
              {"tie_word_embeddings", true},
              {"routed_scaling_factor", 1.0},
              {"layer_types", {"conv", "full_attention", "conv", "full_attention", "conv"}},
              {"quantization", q},
              {"quantization_config", q}};
}

// The pack's architecture as the installer writes it for agreementConfig().
ArchConfig agreementArch() {
  ArchConfig a = lfmArch();
  a.hiddenSize = 128; a.intermediateSize = 128; a.moeIntermediateSize = 64; a.numExperts = 8; a.topKExperts = 2;
  a.numHeads = 4; a.numKVHeads = 2; a.numFullKVHeads = 2; a.headDim = 32; a.fullHeadDim = 32; a.vocabSize = 96;
  a.numLayers = 5; a.numDenseLayers = 2; a.fullAttentionLayerMask = {3, 1, 3, 1, 3};
  a.attentionScale = 1.0 / std::sqrt(32.0);
  return a;
}

std::string agreementFileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The checkpoint: random weights through the in-memory engine's modules (matrices scaled to their
// width, norms near one), bfloat16 but for the float32 routers and expert biases, then quantized
// as the hub's 4-bit checkpoint is (codes centred, as a trained model's are). Returns the files.
std::map<std::string, LoopbackHub::File> agreementCheckpoint(const fs::path& dir) {
  fs::create_directories(dir);
  const json config = agreementConfig();
  tensor::random::seed(2026);
  pellucor::LFM2MoEModel model(pellucor::LFM2MoEConfiguration::decode(config));
  auto params = model.parameters();
  auto endsWith = [](const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  for (auto& [key, w] : params) {
    const bool router = endsWith(key, "feed_forward.gate.weight"), bias = endsWith(key, "expert_bias");
    tensor::Array v;
    if (bias) v = tensor::random::normal(w.shape());
    else if (w.ndim() == 1) v = tensor::add(tensor::multiply(tensor::random::normal(w.shape()), tensor::Array(0.1f)), tensor::Array(1.0f));
    else {
      const float scale = endsWith(key, "conv.conv.weight") ? 0.3f : 1.0f / std::sqrt(float(w.shape(-1)));
      v = tensor::multiply(tensor::random::normal(w.shape()), tensor::Array(scale));
    }
    w = tensor::asType(v, router || bias ? tensor::float32 : tensor::bfloat16);
  }
  model.update(params);
  tensor::nn::quantize(model, 64, 4, tensor::QuantizationMode::affine,
                       [&](const std::string& path, const tensor::nn::Module&) -> std::optional<tensor::nn::QuantizationSpec> {
                         if (path == "model.embed_tokens") return tensor::nn::QuantizationSpec{64, 6};
                         if (endsWith(path, "feed_forward.gate")) return std::nullopt;
                         return tensor::nn::QuantizationSpec{64, 4};
                       });
  std::map<std::string, tensor::Array> weights;
  for (auto& [key, w] : model.parameters()) weights[key] = w;
  tensor::saveSafetensors((dir / "model-00000.safetensors").string(), weights, {{"format", "mlx"}});
  std::ofstream(dir / "config.json") << config.dump(1);
  std::ofstream(dir / "tokenizer.json") << R"({
    "added_tokens": [{"id": 3, "content": "</s>", "lstrip": false, "rstrip": false, "normalized": false,
                      "special": true, "single_word": false}],
    "pre_tokenizer": {"type": "WhitespaceSplit"},
    "model": {"type": "WordLevel", "vocab": {"<unk>": 0, "user": 1, "hello": 2, "world": 4}, "unk_token": "<unk>"}})";
  std::ofstream(dir / "tokenizer_config.json") << json{{"eos_token", "</s>"}, {"unk_token", "<unk>"}}.dump();
  std::map<std::string, LoopbackHub::File> files;
  for (const char* name : {"config.json", "model-00000.safetensors", "tokenizer.json", "tokenizer_config.json"})
    files[name].bytes = agreementFileText(dir / name);
  return files;
}

std::string agreementRepack(const std::map<std::string, LoopbackHub::File>& files, const fs::path& out) {
  LoopbackHub hub;
  hub.setRepository("LiquidAI/LFM2.5-24B-A2B-MLX-4bit", "0123456789abcdef0123456789abcdef01234567", files);
  RemoteTransportSettings::allowPlainHTTPForTesting() = true;
  const std::string endpoint = hub.baseURL();
  EnvironmentLookup env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "HF_ENDPOINT") return endpoint;
    return std::nullopt;
  };
  std::ostringstream said, errors;
  const int rc = runRepackCommand({"skerrow-repack", "--model", "lfm25", "--output", out.string(), "--overwrite"}, said,
                                  errors, env);
  return rc == 0 ? std::string() : "repack failed (" + std::to_string(rc) + "): " + errors.str() + said.str();
}

// The streamed runner fed the prompt (in chunks, as the application reads one) and then `fed`:
// the logits after each.
std::vector<std::vector<float>> agreementStreamed(const fs::path& pack, const std::vector<int32_t>& prompt,
                                         const std::vector<int32_t>& fed, int64_t slots) {
  const ArchConfig arch = agreementArch();
  Model model = Model::load(pack.string(), Device::systemDefault(), arch, ExpertStreamingMode::pread(slots),
                            ExpertCachePolicy::lfu, ModelIntegrityPolicy::sizeCheckTrustedReceipt);
  LFM2MoEForwardRunner runner(model, context(), int64_t(prompt.size() + fed.size()) + 8);
  runner.setPrefillChunkTokens(8);
  const int64_t V = arch.vocabSize;
  BufferPtr logits = Buffer::allocate(size_t(V) * 2);
  std::vector<std::vector<float>> steps;
  runner.prefillChunked(prompt, 0, PrefillOutputMode::logits, {}, *logits, {});
  steps.push_back(logitsOf(logits, V));
  for (size_t i = 0; i < fed.size(); ++i) {
    runner.produce(fed[i], int64_t(prompt.size() + i), *logits);
    steps.push_back(logitsOf(logits, V));
  }
  return steps;
}

int64_t agreementArgmax(const std::vector<float>& v) { return std::max_element(v.begin(), v.end()) - v.begin(); }

TEST(InMemoryAgreement, StreamedGreedyTokensEqualTheInMemoryEngines) {
  const fs::path root = fs::path(scratchDir()), hubDir = root / "hub", pack = root / "pack";
  const auto files = agreementCheckpoint(hubDir);
  ASSERT_EQ(agreementRepack(files, pack), "");
  const std::vector<int32_t> prompt = promptTokens(13, 96);
  constexpr int steps = 24;
  const tensor::Isa best = tensor::kernelIsa();
  for (tensor::Isa isa : {best, tensor::Isa::portable}) {
    tensor::setKernelIsa(isa);
    SCOPED_TRACE(std::string("instruction set ") + tensor::isaName(tensor::kernelIsa()));
    const std::vector<std::vector<float>> theirs = pellucor::greedyLogits(hubDir.string(), prompt, steps);
    std::vector<int32_t> fed;
    for (int i = 0; i + 1 < steps; ++i) fed.push_back(int32_t(agreementArgmax(theirs[size_t(i)])));
    // Every expert in a slot, and a cache of the top-k alone that streams at every step.
    for (int64_t slots : {int64_t(8), int64_t(2)}) {
      SCOPED_TRACE("slots " + std::to_string(slots));
      const std::vector<std::vector<float>> ours = agreementStreamed(pack, prompt, fed, slots);
      ASSERT_EQ(ours.size(), theirs.size());
      double relative = 0;
      for (int i = 0; i < steps; ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const auto &a = ours[size_t(i)], &b = theirs[size_t(i)];
        float range = 0, diff = 0;
        for (size_t v = 0; v < b.size(); ++v) range = std::max(range, std::fabs(b[v])), diff = std::max(diff, std::fabs(a[v] - b[v]));
        relative += diff / range / steps;
        // A choice may differ only where the in-memory engine itself stood within the engines'
        // difference of a tie.
        std::vector<float> top(b);
        std::partial_sort(top.begin(), top.begin() + 2, top.end(), std::greater<float>());
        if (agreementArgmax(a) != agreementArgmax(b)) {
          EXPECT_LE(top[0] - top[1], 2 * diff) << "the two best logits' gap";
        }
      }
      // 0.06-0.07 here; a runner that routed without the expert bias stood at 0.58.
      EXPECT_LE(relative, 0.1) << "mean largest difference over the largest logit";
    }
  }
  tensor::setKernelIsa(best);
}

} // namespace
} // namespace skerrow::testing

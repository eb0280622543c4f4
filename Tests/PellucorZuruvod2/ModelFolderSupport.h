#pragma once
// A model folder written by a test: a small word-level tokenizer with a chat template, the
// configuration and random weights, loaded back through a model factory.
#include "../PellucorLLM/DecoderTestSupport.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace pellucor::testing {

inline void writeSmallTokenizer(const std::filesystem::path& dir) {
  std::ofstream(dir / "tokenizer.json") << R"({
    "added_tokens": [{"id": 3, "content": "</s>", "lstrip": false, "rstrip": false, "normalized": false,
                      "special": true, "single_word": false}],
    "pre_tokenizer": {"type": "WhitespaceSplit"},
    "model": {"type": "WordLevel", "vocab": {"<unk>": 0, "user": 1, "hello": 2, "world": 4}, "unk_token": "<unk>"}})";
  std::ofstream(dir / "tokenizer_config.json")
      << nlohmann::json{{"eos_token", "</s>"}, {"unk_token", "<unk>"},
                        {"chat_template", "{% for m in messages %}{{ m.role }} {{ m.content }} {% endfor %}"}}
             .dump();
}

/// A fresh folder with the tokenizer, `config` and the given weights.
inline std::filesystem::path writeModelFolder(const std::string& name, const nlohmann::json& config,
                                              const tensor::nn::ArrayMap& weights) {
  auto dir = std::filesystem::path(decoderScratch(name));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  writeSmallTokenizer(dir);
  std::ofstream(dir / "config.json") << config.dump();
  tensor::saveSafetensors((dir / "model.safetensors").string(), weights, {{"format", "mlx"}});
  return dir;
}

/// Random weights (normal, scaled by 0.2) for every parameter of `model`, in its dtypes.
inline tensor::nn::ArrayMap randomWeights(const tensor::nn::Module& model, unsigned seed = 7) {
  tensor::random::seed(seed);
  tensor::nn::ArrayMap weights;
  for (const auto& [path, w] : model.parameters()) {
    tensor::Array value = tensor::multiply(tensor::random::normal(w.shape()), tensor::Array(0.2f));
    weights[path] = w.dtype() == value.dtype() ? value : tensor::asType(value, w.dtype());
  }
  return weights;
}

} // namespace pellucor::testing

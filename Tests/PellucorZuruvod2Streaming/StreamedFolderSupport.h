#pragma once
// A tiny Zuruvod2 model folder whose routed experts lie in safetensors shards with an index, as
// the standard download has them, for streaming them from the SSD.
#include "../PellucorZuruvod2/Zuruvod2TestSupport.h"
#include "Tensor/io/Safetensors.h"

#include <filesystem>
#include <fstream>

namespace pellucor::testing {

namespace fs = std::filesystem;

/// A word-level tokenizer with a word for each of the model's 80 ids ("</s>" is 3), so every
/// generated token shows in the answer.
inline void writeFullVocabularyTokenizer(const fs::path& dir) {
  nlohmann::json vocab = nlohmann::json::object();
  for (int i = 0; i < 80; ++i)
    if (i != 3) vocab[i == 0 ? "<unk>" : i == 1 ? "user" : i == 2 ? "hello" : "w" + std::to_string(i)] = i;
  nlohmann::json tokenizer{
      {"added_tokens",
       {{{"id", 3}, {"content", "</s>"}, {"lstrip", false}, {"rstrip", false}, {"normalized", false},
         {"special", true}, {"single_word", false}}}},
      {"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
      {"model", {{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", "<unk>"}}}};
  std::ofstream(dir / "tokenizer.json") << tokenizer.dump();
  std::ofstream(dir / "tokenizer_config.json")
      << nlohmann::json{{"eos_token", "</s>"}, {"unk_token", "<unk>"},
                        {"chat_template", "{% for m in messages %}{{ m.role }} {{ m.content }} {% endfor %}"}}
             .dump();
}

struct StreamedFolder {
  fs::path dir;
  tensor::nn::ArrayMap weights; // everything, experts included
  tensor::nn::ArrayMap dense;   // without the routed experts
  fs::path expertShard;
};

/// The checkpoint in two shards with an index: the dense weights and layers 0-1's experts in the
/// first, the other layers' experts in the second.
inline StreamedFolder writeStreamedFolder(const std::string& name, tensor::QuantizationMode mode) {
  StreamedFolder f;
  f.weights = zuruvodWeights(*makeZuruvod(), 3, mode);
  f.dir = fs::path(decoderScratch(name));
  fs::remove_all(f.dir);
  fs::create_directories(f.dir);
  writeFullVocabularyTokenizer(f.dir);
  std::ofstream(f.dir / "config.json") << zuruvodConfig().dump();
  tensor::nn::ArrayMap shards[2];
  nlohmann::json map = nlohmann::json::object();
  const char* names[2] = {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"};
  for (const auto& [key, value] : f.weights) {
    const bool expert = key.find(".mlp.experts.") != std::string::npos;
    if (!expert) f.dense[key] = value;
    const bool late = expert && key.rfind("language_model.layers.0.", 0) != 0 &&
                      key.rfind("language_model.layers.1.", 0) != 0;
    shards[late ? 1 : 0][key] = value;
    map[key] = names[late ? 1 : 0];
  }
  for (int i = 0; i < 2; ++i) tensor::saveSafetensors((f.dir / names[i]).string(), shards[i], {{"format", "mlx"}});
  std::ofstream(f.dir / "model.safetensors.index.json") << nlohmann::json{{"weight_map", map}}.dump();
  f.expertShard = f.dir / names[1];
  return f;
}

} // namespace pellucor::testing

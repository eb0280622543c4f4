// The Gemma 2 and Gemma 3n text decoders against transformers' on the same tiny checkpoints
// (fixtures/make_gemma_reference.py): sliding-window layers, soft caps, AltUp streams, key/value
// sharing, sparse feed-forward blocks and per-layer inputs, each case a config.json of its own.
#include "DecoderTestSupport.h"
#include "PellucorLLM/Models/Gemma2.h"
#include "PellucorLLM/Models/Gemma3nText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

/// The model's logits for `ids` on the formula weights; `published` gives the name transformers
/// uses for a parameter (the formula's seed), `scaled` multiplies the tensors whose name contains
/// a key by its factor.
template <class Model>
std::vector<float> formulaLogits(Model& model, const std::vector<std::int32_t>& ids, const json& scaled,
                                 const std::function<std::string(const std::string&)>& published) {
  tensor::nn::ArrayMap weights;
  for (auto& [key, w] : model.parameters()) {
    std::vector<float> values = testing::formulaWeights(published(key), w.size());
    for (const auto& [part, factor] : scaled.items())
      if (key.find(part) != std::string::npos)
        for (float& v : values) v = float(double(v) * factor.template get<double>());
    weights[key] = Array(values, w.shape(), tensor::float32);
  }
  model.update(model.sanitize(weights));
  return model(Array(ids, {1, std::int64_t(ids.size())}, tensor::int32), nullptr).asType(tensor::float32).template toVector<float>();
}

TEST(GemmaReference, LogitsAreThePublishedModels) {
  std::ifstream file(std::filesystem::path(BRINDLE_SOURCE_DIR) / "Tests/PellucorLLM/fixtures/gemma-reference.json");
  ASSERT_TRUE(file) << "missing fixture";
  const json reference = json::parse(file);
  const auto ids = reference["ids"].get<std::vector<std::int32_t>>();
  const auto same = [](const std::string& name) { return name; };
  const auto textScope = [](const std::string& name) {
    return name.starts_with("language_model.") ? "model." + name.substr(15) : name;
  };
  for (const auto& [variant, item] : reference["cases"].items()) {
    SCOPED_TRACE(variant);
    std::vector<float> logits;
    if (item["config"]["model_type"] == "gemma2") {
      Gemma2Model model(Gemma2Configuration::decode(item["config"]));
      logits = formulaLogits(model, ids, item["scaled"], same);
    } else {
      Gemma3nTextModel model(Gemma3nTextConfiguration::decode(item["config"]));
      logits = formulaLogits(model, ids, item["scaled"], textScope);
    }
    const auto& expected = item["logits"];
    const size_t vocabulary = expected[0].size();
    ASSERT_EQ(logits.size(), ids.size() * vocabulary);
    float worst = 0;
    for (size_t p = 0; p < ids.size(); ++p)
      for (size_t c = 0; c < vocabulary; ++c)
        worst = std::max(worst, std::abs(logits[p * vocabulary + c] - expected[p][c].get<float>()));
    EXPECT_LT(worst, 2e-4f);
  }
}

} // namespace
} // namespace pellucor

// The Gemma, Gemma 2, Gemma 3, Gemma 3n and Gemma 4 text decoders against transformers' on the same tiny
// checkpoints (fixtures/make_gemma_reference.py): sliding-window layers, soft caps, AltUp
// streams, key/value sharing, sparse feed-forward blocks, per-layer inputs, values from the key
// projection and experts, each case a config.json of its own.
#include "DecoderTestSupport.h"
#include "PellucorLLM/Models/Gemma.h"
#include "PellucorLLM/Models/Gemma2.h"
#include "PellucorLLM/Models/Gemma3Text.h"
#include "PellucorLLM/Models/Gemma3nText.h"
#include "PellucorLLM/Models/Gemma4Text.h"
#include "PellucorLLM/LLMTypeRegistry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

/// The model's logits for `ids` on the formula weights, given to the tensors the case lists under
/// their published names and shapes, or else to the model's parameters under the names
/// `published` gives them (those transformers saves, which are also the formula's seeds); both go
/// through the model's checkpoint preparation. The case's "scaled" multiplies the tensors whose
/// name contains a key by its factor.
template <class Model>
std::vector<float> formulaLogits(Model& model, const std::vector<std::int32_t>& ids, const json& item,
                                 const std::function<std::string(const std::string&)>& published) {
  auto formula = [&](const std::string& key, const tensor::Shape& shape) {
    std::int64_t count = 1;
    for (auto d : shape) count *= d;
    std::vector<float> values = testing::formulaWeights(published(key), count);
    for (const auto& [part, factor] : item["scaled"].items())
      if (key.find(part) != std::string::npos)
        for (float& v : values) v = float(double(v) * factor.template get<double>());
    return Array(values, shape, tensor::float32);
  };
  tensor::nn::ArrayMap weights;
  if (item.contains("tensors"))
    for (const auto& [key, shape] : item["tensors"].items()) weights[key] = formula(key, shape.template get<tensor::Shape>());
  else
    for (auto& [key, w] : model.parameters()) weights[published(key)] = formula(key, w.shape());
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
    if (item["config"]["model_type"] == "gemma") {
      GemmaModel model(GemmaConfiguration::decode(item["config"]));
      logits = formulaLogits(model, ids, item, same);
    } else if (item["config"]["model_type"] == "gemma3_text" || item["config"]["model_type"] == "gemma3") {
      Gemma3TextModel model(Gemma3TextConfiguration::decode(item["config"]));
      logits = formulaLogits(model, ids, item, same);
    } else if (item["config"]["model_type"] == "gemma2") {
      Gemma2Model model(Gemma2Configuration::decode(item["config"]));
      logits = formulaLogits(model, ids, item, same);
    } else if (item["config"]["model_type"] == "gemma4_text") {
      Gemma4TextModel model(Gemma4TextConfiguration::decode(item["config"]));
      logits = formulaLogits(model, ids, item, same);
    } else {
      // Through the model-type table: "gemma3n_text" is the text-only checkpoint transformers
      // saves, its language model under "model.".
      auto built = LLMTypeRegistry::shared().createModel(item["config"].dump(), item["config"]["model_type"]);
      auto* model = dynamic_cast<Gemma3nTextModel*>(built.get());
      ASSERT_NE(model, nullptr);
      logits = formulaLogits(*model, ids, item, textScope);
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

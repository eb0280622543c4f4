#pragma once
// Random checkpoints for the Gemma decoders. Their norms scale by 1 + weight, so plain random
// norm weights (around zero) would leave every norm near one and the tiny test models far more
// sensitive to rounding than real ones; the norm offsets are drawn around −0.8 instead.
#include "DecoderTestSupport.h"

namespace pellucor::testing {

inline tensor::nn::ArrayMap writeGemmaCheckpoint(const ModelMaker& make, const std::string& file, unsigned seed,
                                                 const tensor::nn::ArrayMap& extra = {}) {
  auto weights = writeRandomCheckpoint(make, file, seed, extra);
  for (auto& [name, value] : weights) {
    const bool norm = name.size() > 11 && name.compare(name.size() - 11, 11, "norm.weight") == 0;
    if (norm && !extra.count(name)) value = tensor::add(tensor::multiply(value, tensor::Array(0.25f)), tensor::Array(-0.8f));
  }
  tensor::saveSafetensors(decoderScratch(file), weights);
  return weights;
}

/// The first two Gemma decoders choose their output head as the published loaders do: the
/// embedding table unless "tie_word_embeddings" is false or the checkpoint's own "lm_head"
/// differs from the embedding (a copy is dropped); an untied model without a head of its own is
/// refused. `make(tie)` builds the model with "tie_word_embeddings" as given (absent when unset).
/// The own head under test is the embedding with its rows reversed, so its logits are the tied
/// logits with the vocabulary reversed. Float checkpoints and 4-bit ones (embedding and head too).
inline void expectOutputHeadAsPublished(const std::function<ModelMaker(std::optional<bool>)>& make,
                                        int64_t vocabulary) {
  const tensor::Array ids = decoderTestTokens(vocabulary);
  std::vector<int32_t> order;
  for (int64_t v = vocabulary - 1; v >= 0; --v) order.push_back(int32_t(v));
  const tensor::Array reversed(order, {vocabulary});
  const std::string embedding = "model.embed_tokens.";
  for (bool quantized : {false, true}) {
    SCOPED_TRACE(quantized ? "4 bits" : "float");
    tensor::random::seed(91);
    auto source = make(std::nullopt)();
    randomizeWeights(*source, quantized);
    const tensor::nn::ArrayMap base = source->parameters();
    std::optional<BaseConfiguration::PerLayerQuantization> plan;
    if (quantized) plan.emplace().quantization = BaseConfiguration::Quantization(32, 4);
    tensor::nn::ArrayMap none, copy, flipped;
    for (const auto& [name, value] : base)
      if (name.starts_with(embedding)) {
        copy["lm_head." + name.substr(embedding.size())] = value;
        flipped["lm_head." + name.substr(embedding.size())] = tensor::take(value, reversed, 0);
      }
    auto load = [&](std::optional<bool> tie, const tensor::nn::ArrayMap& head) {
      auto weights = base;
      weights.insert(head.begin(), head.end());
      auto model = make(tie)();
      applyCheckpoint(model->prepareCheckpoint(ModelCheckpoint(weights, {}, {}, plan)), *model);
      return model;
    };
    const tensor::Array tied = fullLogits(*load(std::nullopt, none), ids);
    const tensor::Array own = tensor::take(tied, reversed, 2);
    struct Case {
      const char* what;
      std::optional<bool> tie;
      const tensor::nn::ArrayMap& head;
      const tensor::Array& expected;
      bool ownHead;
    };
    for (const Case& c : {Case{"tied by default, a copy of the embedding", std::nullopt, copy, tied, false},
                          Case{"tied, a copy of the embedding", true, copy, tied, false},
                          Case{"tied by default, a head of its own", std::nullopt, flipped, own, true},
                          Case{"tied, a head of its own", true, flipped, own, true},
                          Case{"untied", false, flipped, own, true}}) {
      auto model = load(c.tie, c.head);
      EXPECT_EQ(model->parameters().count("lm_head.scales") + model->parameters().count("lm_head.weight"),
                c.ownHead ? (quantized ? 2u : 1u) : 0u)
          << c.what;
      EXPECT_LT(maxAbsDiff(fullLogits(*model, ids), c.expected), 1e-5f) << c.what;
    }
    EXPECT_THROW(load(false, none), tensor::nn::ModuleError);
  }
}

/// The model's weights cast to `dtype` (bfloat16 or float16) give logits close to float, in full
/// forward and in chunked decoding alike. The model is changed.
inline void expectLowPrecisionCloseToFloat(LanguageModel& model, const tensor::Array& ids, tensor::Dtype dtype,
                                           float tolerance = 0.1f) {
  tensor::Array expected = fullLogits(model, ids);
  const float spread = tensor::max(tensor::abs(expected)).item<float>();
  auto parameters = model.parameters();
  for (auto& [name, value] : parameters) value = tensor::asType(value, dtype);
  model.update(parameters);
  tensor::Array low = fullLogits(model, ids);
  EXPECT_TRUE(tensor::all(tensor::isfinite(tensor::asType(low, tensor::float32))).item<bool>());
  EXPECT_LT(maxAbsDiff(low, expected), tolerance * spread);
  EXPECT_LT(maxAbsDiff(incrementalLogits(model, ids), low), tolerance * spread);
}

} // namespace pellucor::testing

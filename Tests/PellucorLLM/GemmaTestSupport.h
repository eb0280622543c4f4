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

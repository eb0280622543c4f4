#include "PellucorCommon/Models/Gemma4AudioEncoder.h"

#include "../PellucorLLM/DecoderTestSupport.h"

#include "PellucorCommon/Loading/DecodingError.h"

#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;
using namespace pellucor::testing;

/// Width 8 in two heads of 4, chunks of 2 seeing 2 frames back, 8 bins reduced to 2.
json tinyAudio() {
  return json{{"hidden_size", 8},          {"num_hidden_layers", 2},       {"num_attention_heads", 2},
              {"output_proj_dims", 6},     {"subsampling_conv_channels", {8, 4}}, {"conv_kernel_size", 3},
              {"attention_chunk_size", 2}, {"attention_context_left", 3}};
}

TEST(Gemma4Audio, ConfigurationLayoutChecks) {
  const auto defaults = Gemma4AudioConfiguration::decode(json::object());
  EXPECT_EQ(defaults.hiddenSize, 1024);
  EXPECT_TRUE(defaults.useClippedLinears);
  EXPECT_EQ(Gemma4AudioConfiguration::decode(defaults.encode()).encode(), defaults.encode());
  for (const json& bad : {json{{"subsampling_conv_channels", {128, 32, 8}}}, json{{"hidden_size", 1023}},
                          json{{"attention_context_right", -1}}, json{{"attention_logit_cap", 0}},
                          json{{"num_attention_heads", 3}}, json{{"subsampling_conv_channels", {6, 32}}}}) {
    try {
      Gemma4AudioConfiguration::decode(bad);
      ADD_FAILURE() << bad.dump();
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), "hidden_size");
      EXPECT_EQ(e.description(), "Unsupported Gemma 4 audio encoder layout.");
    }
  }
  EXPECT_THROW(Gemma4AudioConfiguration::decode(json{{"hidden_size", "wide"}}), DecodingError);
}

TEST(Gemma4Audio, VisibilityOfTheChunkedWindow) {
  const auto c = Gemma4AudioConfiguration::decode(tinyAudio());
  // Length 3, chunks of 2, two frames back: context slots are frames b·2 − 2 + s.
  const auto mask = tensor::asType(Gemma4AudioAttention::visibleKeys(3, c), tensor::int32).toVector<int32_t>();
  EXPECT_EQ(mask, (std::vector<int32_t>{0, 0, 1, 0, /**/ 0, 0, 1, 1, /**/ 0, 1, 1, 0, /**/ 0, 0, 1, 0}));
  const auto table = Gemma4AudioModel::relativePositionalEmbeddings(c).toVector<float>();
  // Rows for positions 2, 1, 0; sines then cosines; timescales exp(−ln 10⁴ · i / 3).
  EXPECT_NEAR(table[0], std::sin(2.0), 1e-6);
  EXPECT_NEAR(table[1], std::sin(2.0 * std::exp(-std::log(10000.0) / 3)), 1e-6);
  EXPECT_NEAR(table[4], std::cos(2.0), 1e-6);
  EXPECT_NEAR(table[2 * 8 + 4], 1.0, 1e-6);
}

TEST(Gemma4Audio, ChunkedAttentionMatchesADirectWindow) {
  const auto c = Gemma4AudioConfiguration::decode(tinyAudio());
  Gemma4AudioAttention attention(c);
  tensor::random::seed(4);
  tensor::nn::ArrayMap weights;
  for (auto& [key, w] : attention.parameters())
    if (key.find("_min") == std::string::npos && key.find("_max") == std::string::npos)
      weights[key] = tensor::multiply(tensor::random::normal(w.shape()), Array(0.5f));
  attention.update(weights, tensor::nn::Verify::none);
  const int64_t t = 5, d = 8, h = 2, hd = 4;
  Array x = tensor::random::normal({1, t, d});
  const Array table = Gemma4AudioModel::relativePositionalEmbeddings(c);
  Array out = attention(x, table, Gemma4AudioAttention::visibleKeys(t, c));
  ASSERT_EQ(out.shape(), (tensor::Shape{1, t, d}));

  // Directly: query i sees keys i−1 and i, with the table row for distance 0 or 1.
  std::vector<float> sp;
  for (float s : attention.perDimScale.toVector<float>()) sp.push_back(std::log1p(std::exp(s)) * attention.queryScale);
  const auto q = (*attention.qProj)(x).toVector<float>(), k = (*attention.kProj)(x).toVector<float>(),
             v = (*attention.vProj)(x).toVector<float>(), r = (*attention.relativeKProj)(table).toVector<float>();
  std::vector<float> mixed(size_t(t * d), 0.0f);
  for (int64_t head = 0; head < h; ++head)
    for (int64_t i = 0; i < t; ++i) {
      std::vector<float> logits;
      std::vector<int64_t> keys;
      for (int64_t j = std::max<int64_t>(0, i - 1); j <= i; ++j) {
        const int64_t row = 2 - (i - j); // table row of position i − j
        float dot = 0;
        for (int64_t e = 0; e < hd; ++e) {
          const float qe = q[size_t(i * d + head * hd + e)] * sp[size_t(e)];
          dot += qe * (k[size_t(j * d + head * hd + e)] * attention.keyScale + r[size_t(row * d + head * hd + e)]);
        }
        logits.push_back(std::tanh(dot / 50.0f) * 50.0f);
        keys.push_back(j);
      }
      float top = *std::max_element(logits.begin(), logits.end()), sum = 0;
      for (auto& l : logits) sum += (l = std::exp(l - top));
      for (size_t s = 0; s < keys.size(); ++s)
        for (int64_t e = 0; e < hd; ++e)
          mixed[size_t(i * d + head * hd + e)] += logits[s] / sum * v[size_t(keys[s] * d + head * hd + e)];
    }
  Array expected = (*attention.post)(Array(mixed, {1, t, d}));
  EXPECT_LT(maxAbsDiff(out, expected), 1e-4f);
}

TEST(Gemma4Audio, NormEpsilonsFollowThePublishedTower) {
  // "rms_norm_eps" reaches the subsampling and light-convolution norms only; the feed-forward
  // and layer norms keep the fixed 1e-6 of the published tower.
  json config = tinyAudio();
  config["rms_norm_eps"] = 0.25;
  Gemma4AudioModel tower(Gemma4AudioConfiguration::decode(config));
  const auto& layer = *tower.layers.front();
  EXPECT_FLOAT_EQ(tower.subsampleConvProjection->layer0->norm->eps, 0.25f);
  EXPECT_FLOAT_EQ(layer.lconv1d->preLayerNorm->eps, 0.25f);
  EXPECT_FLOAT_EQ(layer.lconv1d->convNorm->eps, 0.25f);
  for (const auto* norm : {layer.feedForward1->preLayerNorm.get(), layer.feedForward1->postLayerNorm.get(),
                           layer.feedForward2->preLayerNorm.get(), layer.feedForward2->postLayerNorm.get(),
                           layer.normPreAttn.get(), layer.normPostAttn.get(), layer.normOut.get()})
    EXPECT_FLOAT_EQ(norm->eps, 1e-6f);
}

TEST(Gemma4Audio, TowerShapes) {
  const auto c = Gemma4AudioConfiguration::decode(tinyAudio());
  Gemma4AudioModel tower(c);
  tensor::random::seed(5);
  tensor::nn::ArrayMap weights;
  for (auto& [key, w] : tower.parameters())
    if (key.find("_min") == std::string::npos && key.find("_max") == std::string::npos)
      weights[key] = tensor::multiply(tensor::random::normal(w.shape()), Array(0.3f));
  tower.update(weights, tensor::nn::Verify::none);
  // 20 frames → 10 → 5 positions; a two-axis input gains the batch axis.
  Array frames = tensor::random::normal({20, 8});
  Array out = tower(frames);
  EXPECT_EQ(out.shape(), (tensor::Shape{1, 5, 6}));
  EXPECT_TRUE(std::isfinite(tensor::sum(out).item<float>()));
  EXPECT_THROW(tower(tensor::random::normal({1, 20, 16})), std::invalid_argument); // 16 bins → 4, not 2
}

// transformers' Gemma 4 audio tower with formula weights and rms_norm_eps 0.01
// (fixtures/make_gemma_cores_reference.py): the same features. Its convolution kernels come
// channel-first and are laid out channel-last here.
TEST(Gemma4Audio, FeaturesAreThePublishedTowers) {
  std::ifstream file(std::filesystem::path(BRINDLE_SOURCE_DIR) / "Tests/PellucorVLM/fixtures/gemma-cores-reference.json");
  ASSERT_TRUE(file) << "missing fixture";
  const json fixture = json::parse(file);
  // Infinite clip bounds (the published defaults) and finite ones, written into the fixture.
  for (const char* name : {"gemma4_audio", "gemma4_audio_clipped"}) {
    SCOPED_TRACE(name);
    const json& reference = fixture[name];
    Gemma4AudioModel tower(Gemma4AudioConfiguration::decode(reference["config"]));
    const auto parameters = tower.parameters();
    tensor::nn::ArrayMap weights = formulaCheckpoint(reference["tensors"]);
    for (auto& [key, w] : weights) {
      if (w.ndim() >= 3 && w.shape() != parameters.at(key).shape()) {
        std::vector<int> axes{0};
        for (int i = 2; i < w.ndim(); ++i) axes.push_back(i);
        axes.push_back(1);
        w = tensor::transpose(w, axes);
      }
    }
    for (const auto& [key, bound] : reference["bounds"].items()) weights.emplace(key, Array(bound.get<float>()));
    tower.update(weights, tensor::nn::Verify::none);
    const int64_t frames = reference["frames"], bins = reference["bins"];
    const std::vector<float> got =
        tower(Array(formulaWeights("features", frames * bins), {1, frames, bins}, tensor::float32)).toVector<float>();
    const auto& expected = reference["features"];
    ASSERT_EQ(got.size(), expected.size() * expected[0].size());
    EXPECT_LT(maxAbsDifference(got, expected), 2e-4f);
  }
}

} // namespace
} // namespace pellucor

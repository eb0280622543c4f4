// The Qwen2 decoder on tiny random checkpoints: logits against a scalar reference (biased
// projections, linear position scale), full forward against chunked prefill and decoding,
// quantized checkpoints, sanitize, configuration defaults and refusals.
#include "DecoderTestSupport.h"
#include "DenseDecoderReference.h"
#include "PellucorCommon/KVCache/KVCacheError.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorLLM/Models/Qwen2.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Heads are 64 / 4 = 16 wide, and the linear factor of 4 makes the rotary position scale 1 / 4.
// The tied flag decides whether the model has a head of its own or reuses the embedding, which
// changes both the checkpoint's tensors and what sanitizing drops.
json qwen2TinyConfig(bool tied) {
  return json{{"model_type", "qwen2"},   {"hidden_size", 64},        {"num_hidden_layers", 2},
              {"intermediate_size", 96}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
              {"rms_norm_eps", 1e-6},    {"vocab_size", 80},         {"rope_theta", 10000.0},
              {"rope_scaling", {{"type", "linear"}, {"factor", 4}}}, {"tie_word_embeddings", tied}};
}

testing::ModelMaker qwen2Maker(const json& config) {
  // Capturing by value lets the tests pass a temporary config and call the maker later, for
  // writing as well as loading.
  return [config] { return std::make_shared<Qwen2Model>(Qwen2Configuration::decode(config)); };
}

TEST(Qwen2, LogitsMatchReferenceAndIncrementalDecoding) {
  for (bool tied : {false, true}) {
    auto make = qwen2Maker(qwen2TinyConfig(tied));
    // Separate names keep the two variants' checkpoints apart, as only the untied one has a head
    // to store.
    const std::string file = tied ? "qwen2-tied.safetensors" : "qwen2-untied.safetensors";
    // A stored frequency table, as some checkpoints carry: 8 entries for a 16-wide head. The model
    // has no parameter for it, so loading works only if sanitizing removes it first.
    tensor::nn::ArrayMap extra{{"model.layers.1.self_attn.rotary_emb.inv_freq", tensor::zeros({8})}};
    testing::writeRandomCheckpoint(make, file, 11, extra);
    auto model = testing::loadCheckpoint(make, file);
    // A tied model must have no head module at all, and an untied one must have it.
    EXPECT_EQ(dynamic_cast<Qwen2Model&>(*model).lmHead == nullptr, tied);
    EXPECT_EQ(model->newCache(GenerateParameters()).size(), 2u);

    testing::ReferenceShape shape;
    shape.hidden = 64, shape.layers = 2, shape.heads = 4, shape.kvHeads = 2, shape.headDim = 16, shape.vocab = 80;
    // ropeScale is the inverse of the config's factor, 1 / 4, and has to follow it if the factor
    // changes.
    shape.ropeScale = 0.25f, shape.attentionBias = true, shape.tied = tied;
    Array ids = testing::decoderTestTokens(80);
    auto weights = model->parameters();
    testing::expectMatchesReference(testing::fullLogits(*model, ids), shape, weights, ids);
    testing::expectIncrementalMatchesFull(*model, ids);
    if (!tied) testing::expectQuantizedCloseToFloat(make, *model, ids, "qwen2");
  }
}

TEST(Qwen2, RotaryScaleFromTheScalingMap) {
  // As the published model reads the table: its type comes from "type" or "rope_type", and the
  // rotary factory's variants apply; a type it does not have leaves the plain rotation.
  struct Case {
    json scaling;
    float scale; // of the plain layer; 0 for YaRN
  };
  // A linear factor f becomes the scale 1 / f, so 4 gives 0.25 and a one-element list holding 2.0
  // gives 0.5. A linear map without a factor, a null map and the type "su" all leave the scale at
  // 1, the last even though it carries a factor of 4.
  for (const Case& c : std::vector<Case>{{nullptr, 1.0f},
                                         {{{"type", "linear"}, {"factor", 4}}, 0.25f},
                                         {{{"type", "linear"}, {"factor", {2.0}}}, 0.5f},
                                         {{{"rope_type", "linear"}, {"factor", 4}}, 0.25f},
                                         {{{"type", "linear"}}, 1.0f},
                                         {{{"type", "su"}, {"factor", 4}}, 1.0f},
                                         {{{"type", "yarn"}, {"factor", 4}, {"original_max_position_embeddings", 8192}}, 0}}) {
    json j = qwen2TinyConfig(false);
    j["rope_scaling"] = c.scaling;
    // Equals the YaRN case's original 8192 positions times its factor of 4; the other cases get
    // the same value.
    j["max_position_embeddings"] = 32768;
    Qwen2Model model(Qwen2Configuration::decode(j));
    const auto& rope = *model.model->layers[0]->attention->rope;
    // 0 can serve as the marker for YaRN because a linear factor must be positive and finite, so
    // its inverse is not expected to be 0.
    if (c.scale == 0) {
      auto* yarn = dynamic_cast<const YarnRoPE*>(&rope);
      // An ASSERT leaves the test here, before the null pointer would be read on the next line.
      ASSERT_NE(yarn, nullptr) << c.scaling.dump();
      // YaRN's attention factor for a scaling of 4: 0.1 × ln 4 + 1, about 1.1386.
      EXPECT_NEAR(yarn->mscale, 0.1f * std::log(4.0f) + 1.0f, 1e-5f);
      continue;
    }
    // If a case built another variant, this reference cast would throw and fail the test.
    EXPECT_FLOAT_EQ(dynamic_cast<const StandardRoPE&>(rope).scale, c.scale) << c.scaling.dump();
  }
}

TEST(Qwen2, SanitizeTable) {
  const std::vector<std::string> names{"lm_head.weight", "model.layers.0.self_attn.rotary_emb.inv_freq",
                                       "model.norm.weight"};
  Qwen2Model tied(Qwen2Configuration::decode(qwen2TinyConfig(true)));
  Qwen2Model untied(Qwen2Configuration::decode(qwen2TinyConfig(false)));
  // With tied embeddings there is no head to receive lm_head.weight, so it is dropped; the untied
  // model below keeps it. Both drop the inv_freq entry.
  EXPECT_EQ(testing::sanitizedNames(tied, names, true), (std::vector<std::string>{"model.norm.weight"}));
  EXPECT_EQ(testing::sanitizedNames(untied, names, true),
            (std::vector<std::string>{"lm_head.weight", "model.norm.weight"}));
}

TEST(Qwen2, ConfigurationDefaultsAndErrors) {
  json minimal = qwen2TinyConfig(false);
  // These three keys are optional; the checks below show what decoding puts in their place.
  for (const char* key : {"rope_theta", "rope_scaling", "tie_word_embeddings"}) minimal.erase(key);
  minimal["hidden_size"] = 1024, minimal["num_attention_heads"] = 16, minimal["num_key_value_heads"] = 4;
  auto c = Qwen2Configuration::decode(minimal);
  EXPECT_EQ(c.ropeTheta, 10000.0f); // the published configuration's default
  EXPECT_FALSE(c.ropeTraditional);
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_EQ(c.headDim(), 64);
  EXPECT_EQ(Qwen2Configuration::decode(c.encode()).encode(), c.encode());
  Qwen2Model model(c);
  EXPECT_EQ(model.kvHeads(), (std::vector<int64_t>{4, 4}));
  // Weights are stored as outputs by inputs: 4 key/value heads × 64 give 256 rows over the hidden
  // size of 1024.
  EXPECT_EQ(model.model->layers[0]->attention->wk->weight.shape(), (tensor::Shape{256, 1024}));
  EXPECT_TRUE(model.lmHead);
  EXPECT_FALSE(model.reasoningConfig());
  EXPECT_FALSE(model.toolCallFormat());
  // A "head_dim" key sets the head width, as the published model reads it.
  json wide = qwen2TinyConfig(false);
  // Deliberately not 64 / 4 = 16, so a width still derived from the hidden size would show in the
  // shapes: 4 × 24 = 96 query rows and 2 × 24 = 48 key rows.
  wide["head_dim"] = 24;
  Qwen2Model widened(Qwen2Configuration::decode(wide));
  EXPECT_EQ(widened.model->layers[0]->attention->wq->weight.shape(), (tensor::Shape{96, 64}));
  EXPECT_EQ(widened.model->layers[0]->attention->wk->weight.shape(), (tensor::Shape{48, 64}));
  // The attention scale has to follow the explicit width too: 1 / √24 is about 0.204, where a
  // width of 16 would give 0.25.
  EXPECT_FLOAT_EQ(widened.model->layers[0]->attention->scale, 1.0f / std::sqrt(24.0f));
  // The explicit width must survive encoding, or a configuration written out and read back would
  // return to 16.
  EXPECT_EQ(widened.configuration.encode()["head_dim"], 24);

  // Absent keys: transformers' Qwen2Config defaults.
  const auto bare = Qwen2Configuration::decode(json::object());
  testing::expectPublishedDefaults({{"hidden_size", double(bare.hiddenSize), 4096},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 32},
                                    {"intermediate_size", double(bare.intermediateSize), 22016},
                                    {"num_attention_heads", double(bare.attentionHeads), 32},
                                    {"num_key_value_heads", double(bare.kvHeads), 32},
                                    {"rms_norm_eps", bare.rmsNormEps, 1e-6},
                                    {"vocab_size", double(bare.vocabularySize), 151936}});
  struct Case {
    const char* key;
    json value;
    std::string text;
  };
  // A factor must be a number or a one-element list, so the string "4" and a list of two are both
  // refused. 64 heads divide the hidden size evenly but leave a width of 1, and a rotation works
  // on pairs of features.
  for (const Case& k : std::vector<Case>{
           {"rope_scaling", {{"type", "linear"}, {"factor", "4"}}, "Invalid model configuration: ropeScaling.factor must be a float"},
           {"rope_scaling", {{"type", "linear"}, {"factor", {1, 2}}}, "ropeScaling.factor must be a float"},
           {"rope_scaling", {{"type", "linear"}, {"factor", 0}}, "ropeScaling.factor must be positive and finite"},
           {"vocab_size", 0, "vocab_size: must be at least 1, got 0"},
           {"num_hidden_layers", -2, "num_hidden_layers: must be at least 0, got -2"},
           {"num_attention_heads", 0, "num_attention_heads: must be at least 1, got 0"},
           {"num_attention_heads", 64, "num_attention_heads: gives 1 rotated features"},
       }) {
    json j = qwen2TinyConfig(false);
    // Replaces the whole value, so a rope_scaling case does not inherit entries from the tiny
    // config's map.
    j[k.key] = k.value;
    const std::string what = testing::refusalText([&] { Qwen2Configuration::decode(j); });
    // The text may stand anywhere in the message; only the first row also pins the general prefix.
    EXPECT_NE(what.find(k.text), std::string::npos) << what;
  }
}

TEST(Qwen2, ShortCacheListIsRefused) {
  // No checkpoint is loaded, as this check concerns the number of caches and not the weights.
  Qwen2Model model(Qwen2Configuration::decode(qwen2TinyConfig(false)));
  testing::expectShortCacheListRefused(model);
}

} // namespace
} // namespace pellucor

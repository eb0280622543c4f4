// The OLMo 3 decoder on tiny random checkpoints: full and sliding layers (rotary layer, mask and
// cache per kind), loading through sanitize, prefill and decoding against one full pass, quantized
// checkpoints and configuration decoding.
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/Olmo3.h"
#include "DecoderTestSupport.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Small enough to run in a unit test, yet it has one layer of each kind. Heads are 64 / 4 = 16
// wide, and two key/value heads serve four query heads. The key tie_word_embeddings is left out on
// purpose: the tests below read its absence as an untied head.
json tinyOlmo3() {
  return json{{"hidden_size", 64},          {"num_hidden_layers", 2},   {"intermediate_size", 96},
              {"num_attention_heads", 4},   {"num_key_value_heads", 2}, {"rms_norm_eps", 1e-6},
              {"vocab_size", 80},           {"max_position_embeddings", 4096}, {"sliding_window", 5},
              {"layer_types", {"sliding_attention", "full_attention"}}};
}

std::shared_ptr<Olmo3Model> olmo3Build(const json& config) {
  return std::make_shared<Olmo3Model>(Olmo3Configuration::decode(config));
}

TEST(Olmo3, LoadsCheckpointAndDecodesIncrementallyPastTheWindow) {
  // The second variant switches on what the plain configuration leaves off: a tied head, attention
  // biases and yarn scaling. Both then go through the same load, decode and quantize steps.
  json yarn = tinyOlmo3();
  yarn["tie_word_embeddings"] = true;
  yarn["attention_bias"] = true;
  yarn["rope_scaling"] = {{"rope_type", "yarn"}, {"factor", 4.0}, {"original_max_position_embeddings", 1024}};
  for (const json& config : {tinyOlmo3(), yarn}) {
    // Asks only whether the key is present, not what it holds. That works because tinyOlmo3()
    // never sets it and the yarn variant sets it to true; a variant that stated false would be
    // labelled "tied".
    const bool tied = config.contains("tie_word_embeddings");
    SCOPED_TRACE(tied ? "tied" : "untied");
    // The configuration is captured by value, so each call builds a fresh model from the same
    // settings: one whose weights are written to the file and others that are filled from it.
    testing::ModelMaker make = [config] { return olmo3Build(config); };
    const std::string file = std::string("olmo3-") + (tied ? "tied" : "untied");
    // A rotary table that the model has no parameter for, as some checkpoints carry. Its length is
    // half a head, 64 / 4 / 2 = 8. Loading has to drop it, which is what the sanitize test further
    // down checks by name.
    tensor::nn::ArrayMap extra{{"model.layers.1.self_attn.rotary_emb.inv_freq", tensor::zeros({8})}};
    testing::writeRandomCheckpoint(make, file + ".safetensors", 11, extra);
    auto model = testing::loadCheckpoint(make, file + ".safetensors");
    Array ids = testing::decoderTestTokens(80); // 12 tokens: past the window of 5
    // Because the 12 tokens exceed the window of 5, the sliding layer's cache must let go of its
    // oldest entries during decoding, and the logits still have to agree with a single pass that
    // masks instead.
    testing::expectIncrementalMatchesFull(*model, ids);
    testing::expectQuantizedCloseToFloat(make, *model, ids, file);
  }
}

TEST(Olmo3, LayerKindsChooseRotaryMaskAndCache) {
  json config = tinyOlmo3();
  config["num_hidden_layers"] = 16;
  // Without a list the kinds come from the default pattern, three sliding layers and then a full
  // one. Over 16 layers the full ones are 3, 7, 11 and 15, which is the i % 4 == 3 below.
  config.erase("layer_types");
  config["rope_scaling"] = {{"rope_type", "yarn"}, {"factor", 4.0}, {"original_max_position_embeddings", 1024}};
  auto model = olmo3Build(config);
  auto caches = model->newCache(GenerateParameters());
  ASSERT_EQ(caches.size(), 16u);
  for (size_t i = 0; i < 16; ++i) {
    const bool full = i % 4 == 3;
    const auto& rope = *model->model->layers[i]->attention->rope;
    // Comparing the cast's outcome with the flag checks both directions at once: a full layer must
    // have the yarn rotary and a sliding layer must not.
    EXPECT_EQ(dynamic_cast<const YarnRoPE*>(&rope) != nullptr, full) << i;
    if (!full) {
      auto* plain = dynamic_cast<const StandardRoPE*>(&rope);
      // Fatal rather than an expectation, since the next line dereferences the pointer.
      ASSERT_TRUE(plain) << i;
      // The configuration asks for a factor of 4. A scale of 1 shows that the scaling stays with
      // the full layers and does not reach the sliding ones.
      EXPECT_EQ(plain->scale, 1.0f);
    }
    EXPECT_EQ(dynamic_cast<KVCacheSimple*>(caches[i].get()) != nullptr, full) << i;
    auto* rotating = dynamic_cast<RotatingKVCache*>(caches[i].get());
    EXPECT_EQ(rotating != nullptr, !full) << i;
    if (rotating) {
      // The sliding layer's cache is bounded by the window itself, the 5 from tinyOlmo3(), and not
      // by a generation parameter, which is left at its default here.
      EXPECT_EQ(rotating->maxCacheSize(), 5);
    }
  }
  // Layers 0 to 2 slide and layer 3 is the first full one, so these are the lowest index of each
  // kind.
  EXPECT_EQ(model->model->gaIdx, 3u);
  EXPECT_EQ(model->model->swaIdx, 0u);

  // Any type but "full_attention" is sliding.
  config["num_hidden_layers"] = 2;
  config["layer_types"] = {"chunked_attention", "full_attention"};
  // The yarn scaling is still in the configuration, so a plain rotary on layer 0 can only come
  // from the unknown type being treated as sliding.
  model = olmo3Build(config);
  caches = model->newCache(GenerateParameters());
  ASSERT_EQ(caches.size(), 2u);
  EXPECT_TRUE(dynamic_cast<RotatingKVCache*>(caches[0].get()));
  EXPECT_TRUE(dynamic_cast<const StandardRoPE*>(model->model->layers[0]->attention->rope.get()));
}

TEST(Olmo3, SlidingLayersSeeOnlyTheWindow) {
  // One sliding layer with window 4: the last position's logits over 12 tokens equal those over
  // the last 4 tokens alone (rotary attention depends on relative positions only). A full layer
  // sees the earlier tokens too.
  Array ids = testing::decoderTestTokens(80);
  // The end of the range is exclusive: positions 8, 9, 10 and 11, exactly as many tokens as the
  // window holds.
  Array tail = tensor::slice(ids, 1, 8, 12);
  for (const char* type : {"sliding_attention", "full_attention"}) {
    json config = tinyOlmo3();
    config["num_hidden_layers"] = 1;
    config["sliding_window"] = 4;
    config["layer_types"] = {type};
    // Seeding before each build gives both passes the same random weights, so the layer type is
    // the only thing that differs between them.
    tensor::random::seed(4);
    auto model = olmo3Build(config);
    // The same token is read at position 11 here and at position 3 in the shortened input. Its
    // absolute position differs, so the comparison also relies on the rotary encoding being
    // relative.
    Array whole = tensor::slice((*model)(ids), 1, 11, 12);
    Array windowed = tensor::slice((*model)(tail), 1, 3, 4);
    const float diff = testing::maxAbsDiff(whole, windowed);
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address. The lower bound for the full layer keeps the test meaningful, since it shows
    // that the earlier tokens do change the logits when they can be seen.
    if (type == std::string("sliding_attention")) EXPECT_LT(diff, 1e-4f);
    else EXPECT_GT(diff, 1e-3f);
  }
}

TEST(Olmo3, SanitizeForTiedAndUntiedHeads) {
  std::vector<std::string> names{"lm_head.weight", "model.norm.weight", "model.layers.0.self_attn.rotary_emb.inv_freq"};
  json tied = tinyOlmo3();
  tied["tie_word_embeddings"] = true;
  // The rotary table goes whether or not the head is tied; the head goes only here, in the tied
  // case.
  EXPECT_EQ(testing::sanitizedNames(*olmo3Build(tied), names, true), (std::vector<std::string>{"model.norm.weight"}));
  EXPECT_EQ(testing::sanitizedNames(*olmo3Build(tinyOlmo3()), names, true),
            (std::vector<std::string>{"lm_head.weight", "model.norm.weight"}));
}

TEST(Olmo3, ConfigurationDecoding) {
  json config = tinyOlmo3();
  config.erase("layer_types");
  auto c = Olmo3Configuration::decode(config);
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_EQ(c.ropeTheta, 500000.0f); // the published configuration's default, on both kinds of layer
  // With two layers the default pattern never reaches its first full layer at index 3, so both
  // slide.
  EXPECT_EQ(c.layerTypes, (std::vector<std::string>{"sliding_attention", "sliding_attention"}));
  // Compares the written forms, so a field that encode() left out would go unnoticed here.
  EXPECT_EQ(Olmo3Configuration::decode(c.encode()).encode(), c.encode());
  EXPECT_TRUE(olmo3Build(config)->parameters().count("lm_head.weight"));
  // The sliding layers' own table, scaling included, is written back and read again as it was.
  config["rope_parameters"] = {{"full_attention", {{"rope_type", "default"}, {"rope_theta", 10000.0}}},
                               {"sliding_attention", {{"rope_type", "linear"}, {"factor", 4.0}, {"rope_theta", 50.0}}}};
  const auto perKind = Olmo3Configuration::decode(config);
  ASSERT_TRUE(perKind.slidingRopeScaling);
  EXPECT_EQ(perKind.slidingRopeScaling->at("factor").asFloat(), 4.0f);
  EXPECT_EQ(perKind.slidingTheta(), 50.0f);
  EXPECT_EQ(Olmo3Configuration::decode(perKind.encode()).encode(), perKind.encode());
  // Checks the field itself as well. If encode() dropped the sliding table, both sides of the
  // comparison above would lack it and still be equal.
  EXPECT_EQ(Olmo3Configuration::decode(perKind.encode()).slidingRopeScaling, perKind.slidingRopeScaling);

  struct Case {
    const char* key;
    json value; // null: removed
    const char* path;
  };
  // The lists of one and three entries disagree with the two layers. The counts of -2 and 2^40
  // disagree with the two-entry list as well, yet the error must name num_hidden_layers, so the
  // count has to be checked before it is compared with the list.
  for (const Case& k : std::vector<Case>{{"sliding_window", 0, "sliding_window"},
                                         {"layer_types", {"full_attention"}, "layer_types"},
                                         {"layer_types", {"full_attention", "full_attention", "full_attention"}, "layer_types"},
                                         {"layer_types", {"full_attention", 3}, "layer_types"},
                                         {"vocab_size", 0, "vocab_size"},
                                         {"num_hidden_layers", -2, "num_hidden_layers"},
                                         {"num_hidden_layers", int64_t(1) << 40, "num_hidden_layers"},
                                         {"num_attention_heads", 0, "num_attention_heads"}}) {
    json j = tinyOlmo3();
    if (k.value.is_null()) j.erase(k.key);
    else j[k.key] = k.value;
    EXPECT_EQ(testing::decodingErrorPath([&] { Olmo3Configuration::decode(j); }), k.path) << k.key;
  }
  // Absent keys: transformers' Olmo3Config defaults.
  const auto bare = Olmo3Configuration::decode(json::object());
  testing::expectPublishedDefaults({{"hidden_size", double(bare.hiddenSize), 4096},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 32},
                                    {"intermediate_size", double(bare.intermediateSize), 11008},
                                    {"num_attention_heads", double(bare.attentionHeads), 32},
                                    {"num_key_value_heads", double(bare.kvHeads), 32},
                                    {"rms_norm_eps", bare.rmsNormEps, 1e-5},
                                    {"vocab_size", double(bare.vocabularySize), 50304},
                                    {"max_position_embeddings", double(bare.maxPositionEmbeddings), 2048},
                                    {"sliding_window", double(bare.slidingWindow), 4096}});
  // A window below 1 is harmless when no layer slides.
  json allFull = tinyOlmo3();
  allFull["sliding_window"] = 0;
  allFull["layer_types"] = {"full_attention", "full_attention"};
  // The same window of 0 is refused in the cases above, where layer 0 slides.
  EXPECT_NO_THROW(Olmo3Configuration::decode(allFull));
}

} // namespace
} // namespace pellucor

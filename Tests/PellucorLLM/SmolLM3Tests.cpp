// The SmolLM3 decoder on tiny random checkpoints: logits against a scalar reference with layers
// that skip the rotary embedding, full forward against chunked prefill and decoding, quantized
// checkpoints, the rotary pattern rules, sanitize, configuration defaults and refusals.
#include "DecoderTestSupport.h"
#include "DenseDecoderReference.h"
#include "PellucorCommon/KVCache/KVCacheError.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorLLM/Models/SmolLM3.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Builds small SmolLM3 decoders from JSON and checks their layers, logits and refusals. A map of
// the shared required keys is the base; the tests copy it, override single keys, decode it and
// usually construct a model from the result. The logits test goes further: it writes a checkpoint,
// loads it back and hands the loaded weights both to the scalar reference and to a second, scaled
// model, so that differences can only come from the computation. Which layers rotate is read from
// the built layers and not from the configuration.
json smolLM3RequiredOnly() {
  return json{{"hidden_size", 64},        {"num_hidden_layers", 4}, {"intermediate_size", 96},
              {"num_attention_heads", 4}, {"rms_norm_eps", 1e-6},  {"vocab_size", 80}};
}

// Two key-value heads serve four query heads, so each is shared by two. Without the rope_theta
// override the decoder would use its default of 2000000 and its logits would leave the reference.
json smolLM3TinyConfig(bool tied, bool biases) {
  json j = smolLM3RequiredOnly();
  j["num_key_value_heads"] = 2;
  j["tie_word_embeddings"] = tied;
  j["attention_bias"] = biases;
  j["mlp_bias"] = biases;
  j["rope_theta"] = 10000.0; // the reference's base
  return j;
}

// The lambda holds its own copy of the JSON, because callers pass temporaries. Each call decodes
// again and returns a separate model, so a loaded model shares nothing with the one that wrote the
// checkpoint.
testing::ModelMaker smolLM3Maker(const json& config) {
  return [config] { return std::make_shared<SmolLM3Model>(SmolLM3Configuration::decode(config)); };
}

// One flag per layer, true when it rotates: the cast yields null for every rope object other than
// NoPE.
std::vector<bool> ropeFlags(const SmolLM3Model& model) {
  std::vector<bool> flags;
  for (const auto& layer : model.model->layers)
    flags.push_back(dynamic_cast<const NoPE*>(layer->attention->rope.get()) == nullptr);
  return flags;
}

TEST(SmolLM3, LogitsMatchReferenceAndIncrementalDecoding) {
  struct Case {
    bool tied, biases;
  };
  // Two cases are enough to run both values of each flag; the other two combinations are not
  // covered.
  for (const Case& c : {Case{true, false}, Case{false, true}}) {
    auto make = smolLM3Maker(smolLM3TinyConfig(c.tied, c.biases));
    const std::string file = c.tied ? "smollm3-tied.safetensors" : "smollm3-untied.safetensors";
    // The extra tensor matches no parameter of the model. Loading has to drop it by name, by the
    // rule SanitizeTable checks, or the checkpoint would not fit.
    testing::writeRandomCheckpoint(make, file, 13, {{"model.layers.2.self_attn.rotary_emb.inv_freq", tensor::zeros({8})}});
    auto model = testing::loadCheckpoint(make, file);
    auto& smol = dynamic_cast<SmolLM3Model&>(*model);
    // With the default interval of 4 a layer skips rotation when its index plus one is divisible
    // by 4. Of layers 0 to 3 that is only layer 3.
    EXPECT_EQ(ropeFlags(smol), (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(smol.lmHead == nullptr, c.tied);

    testing::ReferenceShape shape;
    // The reference takes its shape by hand, so these numbers must follow the tiny configuration:
    // head width 16 is hidden 64 over 4 heads.
    shape.hidden = 64, shape.layers = 4, shape.heads = 4, shape.kvHeads = 2, shape.headDim = 16, shape.vocab = 80;
    shape.ropeLayers = {true, true, true, false};
    // The single attention_bias key also governs the output projection, hence the same flag for
    // both.
    shape.attentionBias = shape.outputBias = shape.mlpBias = c.biases;
    shape.tied = c.tied;
    Array ids = testing::decoderTestTokens(80);
    auto weights = model->parameters();
    testing::expectMatchesReference(testing::fullLogits(*model, ids), shape, weights, ids);
    testing::expectIncrementalMatchesFull(*model, ids);
    if (c.tied) testing::expectQuantizedCloseToFloat(make, *model, ids, "smollm3");

    // A scaling map scales the layers that rotate, as the published model reads it.
    json scaled = smolLM3TinyConfig(c.tied, c.biases);
    // Linear scaling by 4 divides positions by 4, so position 8 turns as position 2 did. The
    // reference expresses this as a scale of 1/4 = 0.25, while layer 3 still does not rotate.
    scaled["rope_scaling"] = {{"type", "linear"}, {"factor", 4.0}};
    SmolLM3Model linear(SmolLM3Configuration::decode(scaled));
    // Reusing the loaded weights lets the reference keep its weight map; only the scale changes.
    linear.update(model->parameters());
    shape.ropeScale = 0.25f;
    testing::expectMatchesReference(testing::fullLogits(linear, ids), shape, weights, ids);
  }
}

TEST(SmolLM3, RotaryPattern) {
  struct Case {
    int64_t layers;
    json interval;      // null: absent
    json list;          // null: absent
    std::vector<bool> rotates;
  };
  for (const Case& c : std::vector<Case>{
           {8, nullptr, nullptr, {true, true, true, false, true, true, true, false}},
           {3, 1, nullptr, {false, false, false}},
           {8, -4, nullptr, {true, true, true, false, true, true, true, false}}, // only divisibility counts
           {4, 0, {1, 0, 1, 1}, {true, false, true, true}},      // a list makes the interval irrelevant
           {4, nullptr, {0, 1}, {false, true, true, true}},      // shorter: the rest rotate
           {2, nullptr, {1, 0, 0, 0}, {true, false}},            // longer: extra flags ignored
       }) {
    json j = smolLM3RequiredOnly();
    j["num_hidden_layers"] = c.layers;
    // A null in the table leaves the key out altogether, so the decoder sees an absent key and not
    // a JSON null.
    if (!c.interval.is_null()) j["no_rope_layer_interval"] = c.interval;
    if (!c.list.is_null()) j["no_rope_layers"] = c.list;
    SmolLM3Model model(SmolLM3Configuration::decode(j));
    EXPECT_EQ(ropeFlags(model), c.rotates) << j.dump();
  }
  json deep = smolLM3RequiredOnly();
  deep["num_hidden_layers"] = 36;
  // Decoding has already turned the interval into a full list. Its sense is the reverse of its
  // name: 1 rotates and 0 skips, so 36 layers give zeros at 3, 7 and so on up to 35.
  auto flags = *SmolLM3Configuration::decode(deep).noRopeLayers;
  ASSERT_EQ(flags.size(), 36u);
  for (size_t i = 0; i < flags.size(); ++i) EXPECT_EQ(flags[i], (i + 1) % 4 == 0 ? 0 : 1) << i;
}

TEST(SmolLM3, SanitizeTable) {
  const std::vector<std::string> names{"lm_head.weight", "model.layers.0.self_attn.rotary_emb.inv_freq",
                                       "model.norm.weight"};
  SmolLM3Model tied(SmolLM3Configuration::decode(smolLM3TinyConfig(true, false)));
  SmolLM3Model untied(SmolLM3Configuration::decode(smolLM3TinyConfig(false, false)));
  // The rotary frequencies go in both models, but the head weight only when the embedding serves
  // as the output head.
  EXPECT_EQ(testing::sanitizedNames(tied, names, true), (std::vector<std::string>{"model.norm.weight"}));
  EXPECT_EQ(testing::sanitizedNames(untied, names, true),
            (std::vector<std::string>{"lm_head.weight", "model.norm.weight"}));
}

TEST(SmolLM3, ConfigurationDefaultsAndErrors) {
  auto c = SmolLM3Configuration::decode(smolLM3RequiredOnly());
  EXPECT_EQ(c.modelType, "smollm3");
  // Four attention heads cannot tell a fixed default from one that follows the head count. The
  // empty configuration below settles it, with 16 heads and still 4 key-value heads.
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_EQ(c.ropeTheta, 2000000.0f); // the published configuration's default
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_FALSE(c.attentionBias || c.mlpBias);
  EXPECT_EQ(c.noRopeLayerInterval, 4);
  EXPECT_EQ(SmolLM3Configuration::decode(c.encode()).encode(), c.encode());
  // The derived flags are written out although the input had no such key, whereas an unset
  // head_dim stays absent.
  EXPECT_TRUE(c.encode().contains("no_rope_layers"));
  EXPECT_FALSE(c.encode().contains("head_dim"));
  // Absent keys: transformers' SmolLM3Config defaults (four key-value heads, whatever the heads).
  const auto bare = SmolLM3Configuration::decode(json::object());
  testing::expectPublishedDefaults({{"hidden_size", double(bare.hiddenSize), 2048},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 36},
                                    {"intermediate_size", double(bare.intermediateSize), 11008},
                                    {"num_attention_heads", double(bare.attentionHeads), 16},
                                    {"num_key_value_heads", double(bare.kvHeads), 4},
                                    {"rms_norm_eps", bare.rmsNormEps, 1e-6},
                                    {"vocab_size", double(bare.vocabularySize), 128256}});

  json wide = smolLM3RequiredOnly();
  // An explicit head width replaces 64 / 4 = 16. The query projection then has 4 * 32 = 128 rows,
  // and the attention scale follows 32 too.
  wide["head_dim"] = 32;
  SmolLM3Model model(SmolLM3Configuration::decode(wide));
  EXPECT_EQ(model.model->layers[0]->attention->wq->weight.shape(), (tensor::Shape{128, 64}));
  EXPECT_FLOAT_EQ(model.model->layers[0]->attention->scale, 1.0f / std::sqrt(32.0f));
  // One entry per layer, each holding the key-value head count; both happen to be 4 here.
  EXPECT_EQ(model.kvHeads(), (std::vector<int64_t>(4, 4)));
  EXPECT_FALSE(model.lmHead);

  json mistyped = smolLM3RequiredOnly();
  // One element of the wrong type is enough to refuse the whole list.
  mistyped["no_rope_layers"] = {1, "x"};
  EXPECT_THROW(SmolLM3Configuration::decode(mistyped), DecodingError);
  struct Case {
    const char* key;
    json value;
    std::string text;
  };
  for (const Case& k : std::vector<Case>{
           {"no_rope_layer_interval", 0, "no_rope_layer_interval: must not be 0"},
           {"num_attention_heads", 0, "num_attention_heads: must be at least 1"},
           {"vocab_size", 0, "vocab_size: must be at least 1"},
           {"num_hidden_layers", -1, "num_hidden_layers: must be at least 0"},
           {"head_dim", 0, "head_dim: head width must be at least 1"},
       }) {
    json j = smolLM3RequiredOnly();
    j[k.key] = k.value;
    // The text is searched and not compared whole, so the refusal may carry more around the key
    // and reason.
    const std::string what = testing::refusalText([&] { SmolLM3Configuration::decode(j); });
    EXPECT_NE(what.find(k.text), std::string::npos) << what;
  }
  // The scaled rotation reads the position limit, so a scaling table needs a positive one.
  json scaled = smolLM3RequiredOnly();
  scaled["rope_scaling"] = {{"type", "yarn"}, {"factor", 4.0}, {"original_max_position_embeddings", 8}};
  scaled["max_position_embeddings"] = 0;
  EXPECT_NE(testing::refusalText([&] { SmolLM3Configuration::decode(scaled); }).find("max_position_embeddings: must be at least 1"),
            std::string::npos);
  // No layers: a zero interval derives nothing and is fine.
  json empty = smolLM3RequiredOnly();
  // The table above refuses the same zero interval when there are four layers to derive flags for.
  empty["num_hidden_layers"] = 0, empty["no_rope_layer_interval"] = 0;
  EXPECT_NO_THROW(SmolLM3Configuration::decode(empty));
}

TEST(SmolLM3, ShortCacheListIsRefused) {
  SmolLM3Model model(SmolLM3Configuration::decode(smolLM3TinyConfig(true, false)));
  testing::expectShortCacheListRefused(model);
}

} // namespace
} // namespace pellucor

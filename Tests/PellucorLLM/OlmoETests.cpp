// The OlmoE decoder on tiny random checkpoints: full-width query/key norms, biases, full forward
// against chunked prefill and decoding, quantized checkpoints, the per-expert layout, defaults.
#include "ExpertDecoderTestSupport.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/OlmoE.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Heads are 64 / 4 = 16 wide, so queries take 64 values and the two key/value heads 32. Each token
// goes to 2 of the 6 experts, which leaves the router a real choice.
json olmoETinyConfig() {
  return json{{"model_type", "olmoe"},      {"hidden_size", 64},        {"num_hidden_layers", 2},
              {"intermediate_size", 32},    {"num_attention_heads", 4}, {"num_key_value_heads", 2},
              {"rms_norm_eps", 1e-5},       {"vocab_size", 80},         {"num_experts", 6},
              {"num_experts_per_tok", 2},   {"norm_topk_prob", false},  {"attention_bias", true},
              {"tie_word_embeddings", true}};
}

testing::ModelMaker olmoEMaker(const json& config) {
  // The configuration is copied into the closure, so the maker stays usable after the caller's
  // json is gone, and every call returns a new model.
  return [config] { return std::make_shared<OlmoEModel>(OlmoEConfiguration::decode(config)); };
}

TEST(OlmoE, IncrementalDecodingQuantizationAndPerExpertLayout) {
  auto make = olmoEMaker(olmoETinyConfig());
  auto stacked = testing::writeRandomCheckpoint(make, "olmoe.safetensors", 4);
  // A head that copies the embedding is dropped (one of its own would be used).
  stacked["lm_head.weight"] = stacked.at("model.embed_tokens.weight");
  // Saves over the file just written, so that the load below meets a checkpoint with a head in it.
  tensor::saveSafetensors(testing::decoderScratch("olmoe.safetensors"), stacked);
  auto model = testing::loadCheckpoint(make, "olmoe.safetensors");
  // A cast to a reference throws on a wrong type, so the test stops here instead of going on with
  // a null pointer.
  auto& olmoe = dynamic_cast<OlmoEModel&>(*model);
  EXPECT_EQ(olmoe.lmHead, nullptr); // tied by default
  auto& attention = dynamic_cast<GroupedAttention&>(*olmoe.model->layers[0]->attention);
  EXPECT_EQ(attention.qNorm->weight.shape(), (tensor::Shape{64})); // over the full width
  // Two key heads of 16 give 32. The norm spans all heads together and therefore has to run before
  // the split into heads; a norm per head would have 16 weights.
  EXPECT_EQ(attention.kNorm->weight.shape(), (tensor::Shape{32}));
  EXPECT_TRUE(attention.qProj->bias.valid());
  Array ids = testing::decoderTestTokens(80);
  testing::expectIncrementalMatchesFull(*model, ids);
  testing::expectQuantizedCloseToFloat(make, *model, ids, "olmoe");

  // The copied head is taken out again, so the second file holds only what a tied model needs.
  stacked.erase("lm_head.weight");
  // Turns the stacked expert weights into one set of tensors per expert, with the projection names
  // unchanged. Loading must stack them again in expert order: a swapped pair would send tokens to
  // the wrong weights and move the logits compared below.
  auto published = testing::perExpertLayout(
      stacked, "mlp", {{"gate_proj", "gate_proj"}, {"up_proj", "up_proj"}, {"down_proj", "down_proj"}});
  tensor::saveSafetensors(testing::decoderScratch("olmoe-published.safetensors"), published);
  auto loaded = testing::loadCheckpoint(make, "olmoe-published.safetensors");
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*loaded, ids), testing::fullLogits(*model, ids)), 1e-5f);

  // The seed fixes the input, 40 tokens of width 64. The block, with the weights loaded above, is
  // compared with a plain loop over tokens, which catches errors in the batched routing that a
  // comparison of two runs of the same block would miss.
  tensor::random::seed(6);
  testing::expectBlockMatchesPerTokenLoop(*olmoe.model->layers[1]->sparse, tensor::random::normal({1, 40, 64}));
}

TEST(OlmoE, DefaultsAndRefusals) {
  json j = olmoETinyConfig();
  j.erase("num_key_value_heads");
  j.erase("attention_bias");
  j.erase("tie_word_embeddings");
  auto c = OlmoEConfiguration::decode(j);
  // With the key absent, there are as many key/value heads as query heads, 4, instead of the 2 in
  // the tiny configuration.
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_FALSE(c.tieWordEmbeddings) << "untied unless the configuration ties, as the published model";
  // An optional: absent means no bound at all, not a bound of zero.
  EXPECT_FALSE(c.clipQKV);
  EXPECT_EQ(c.ropeTheta, 10000.0f);
  // Derived as 64 / 4, since the configuration does not state it.
  EXPECT_EQ(c.headDim(), 16);
  EXPECT_EQ(OlmoEConfiguration::decode(c.encode()).encode(), c.encode());
  // Absent keys: transformers' OlmoeConfig defaults; mistyped ones are refused by name.
  const auto bare = OlmoEConfiguration::decode(json::object());
  testing::expectPublishedDefaults({{"hidden_size", double(bare.hiddenSize), 2048},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 16},
                                    {"intermediate_size", double(bare.intermediateSize), 2048},
                                    {"num_attention_heads", double(bare.attentionHeads), 16},
                                    {"rms_norm_eps", bare.rmsNormEps, 1e-5},
                                    {"vocab_size", double(bare.vocabularySize), 50304},
                                    {"num_experts", double(bare.numExperts), 64},
                                    {"num_experts_per_tok", double(bare.numExpertsPerToken), 8}});
  for (const char* key : {"rms_norm_eps", "num_experts", "num_experts_per_tok"}) {
    json mistyped = olmoETinyConfig();
    mistyped[key] = "some";
    EXPECT_EQ(testing::decodingErrorPath([&] { OlmoEConfiguration::decode(mistyped); }), key);
  }
  json bad = olmoETinyConfig();
  // One more than the 6 experts there are, so a token could not be given that many. The number is
  // well typed, so it is the relation between the two keys that has to be refused, with the key
  // named in the message.
  bad["num_experts_per_tok"] = 7;
  EXPECT_NE(testing::refusalText([&] { OlmoEConfiguration::decode(bad); }).find("num_experts_per_tok"),
            std::string::npos);
  // Goes through the model-type table with the configuration as text, and the cast confirms which
  // class the name leads to.
  EXPECT_NE(dynamic_cast<OlmoEModel*>(LLMTypeRegistry::shared().createModel(olmoETinyConfig().dump(), "olmoe").get()),
            nullptr);
}

TEST(OlmoE, ClipQKVBoundsQueriesKeysAndValues) {
  // "clip_qkv" keeps the normed queries and keys and the values in ±clip_qkv before attention: a
  // bound above every value changes nothing, a tight one changes the logits; null is no bound.
  json config = olmoETinyConfig();
  config["clip_qkv"] = nullptr;
  auto make = olmoEMaker(config);
  // Written once and loaded by every model in this test, so the weights are identical and a
  // difference in the logits can come only from the bound.
  testing::writeRandomCheckpoint(make, "olmoe-clip.safetensors", 5);
  auto plain = testing::loadCheckpoint(make, "olmoe-clip.safetensors");
  Array ids = testing::decoderTestTokens(80);
  const Array reference = testing::fullLogits(*plain, ids);
  // Returns the largest change in any logit against the model without a bound.
  auto clipped = [&](double bound) {
    json c = config;
    c["clip_qkv"] = bound;
    auto model = testing::loadCheckpoint(olmoEMaker(c), "olmoe-clip.safetensors");
    // The bound is kept as a float. 0.05 has no exact binary form, so float(0.05) differs from the
    // double 0.05, and comparing with the unconverted value would fail.
    EXPECT_EQ(OlmoEConfiguration::decode(c).encode().at("clip_qkv"), float(bound));
    return testing::maxAbsDiff(testing::fullLogits(*model, ids), reference);
  };
  // Exact equality is right here: clamping a value already inside the bound returns it unchanged,
  // so not even rounding may differ.
  EXPECT_EQ(clipped(1e6), 0.0f);
  EXPECT_GT(clipped(0.05), 1e-3f);
}

} // namespace
} // namespace pellucor

// The Granite decoder on tiny random checkpoints: tied and untied heads, full forward against
// chunked prefill and decoding, quantized checkpoints, the four multipliers (checked against the
// Llama decoder with the same weights) and configuration decoding.
#include "DecoderTestSupport.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorLLM/Models/Granite.h"
#include "PellucorLLM/Models/Llama.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Heads are 64 / 4 = 16 wide, and the two key-value heads each serve two query heads. All four
// multipliers differ from 1, and the attention multiplier of 0.2 differs from the usual 1 / √16 =
// 0.25, so none of them is a no-op. The rotary keys are left out and take their defaults.
json graniteConfig(bool tied) {
  return json{{"hidden_size", 64},         {"num_hidden_layers", 2},      {"intermediate_size", 96},
              {"num_attention_heads", 4},   {"num_key_value_heads", 2},    {"rms_norm_eps", 1e-5},
              {"vocab_size", 80},           {"logits_scaling", 4.0},       {"attention_multiplier", 0.2},
              {"embedding_multiplier", 6.0}, {"residual_multiplier", 0.3}, {"max_position_embeddings", 2048},
              {"attention_bias", false},    {"mlp_bias", false},           {"tie_word_embeddings", tied}};
}

testing::ModelMaker graniteMaker(const json& config) {
  return [config] { return std::make_shared<GraniteModel>(GraniteConfiguration::decode(config)); };
}

TEST(Granite, TiedAndUntiedCheckpointsDecodeIncrementally) {
  for (bool tied : {true, false}) {
    auto make = graniteMaker(graniteConfig(tied));
    const std::string file = tied ? "granite-tied.safetensors" : "granite-untied.safetensors";
    // These tensors go into the file on top of the model's own parameters. The table has 8
    // entries, half the head width of 16, as rotary embeddings hold one frequency per pair of
    // dimensions.
    tensor::nn::ArrayMap extra;
    // Exporters that save the rotary tables leave them beside the weights; they must not stop the load.
    extra["model.layers.1.self_attn.rotary_emb.inv_freq"] = tensor::zeros({8});
    testing::writeRandomCheckpoint(make, file, 41, extra);
    auto model = testing::loadCheckpoint(make, file);
    // The cast is to a reference, so a model of another type throws and fails the test instead of
    // yielding a null pointer.
    EXPECT_EQ(dynamic_cast<GraniteModel&>(*model).lmHead == nullptr, tied);
    Array ids = testing::decoderTestTokens(80);
    testing::expectIncrementalMatchesFull(*model, ids);
    if (!tied) testing::expectQuantizedCloseToFloat(make, *model, ids, "granite");
  }
}

// Granite is the Llama decoder plus four scalars, so with neutral scalars Llama serves as an
// independent reference for everything else in the forward pass.
TEST(Granite, UnitMultipliersGiveTheLlamaDecoder) {
  json granite = graniteConfig(true);
  granite["logits_scaling"] = 1.0;
  granite["embedding_multiplier"] = 1.0;
  granite["residual_multiplier"] = 1.0;
  // Neutral for attention is not 1: this value replaces Llama's factor 1 / √(head width), which is
  // 1 / √16 = 0.25 here.
  granite["attention_multiplier"] = std::pow(16.0, -0.5);
  granite["rope_traditional"] = true; // not read
  // This JSON still carries Granite's multipliers, among them logits_scaling 4.0. The comparison
  // below can hold only if the Llama side takes no notice of them.
  json llama = graniteConfig(true);
  llama["rope_theta"] = 10000.0;
  llama["rope_traditional"] = false;
  auto make = graniteMaker(granite);
  // One file feeds every model in this test, so any difference in logits comes from the
  // configuration. It also requires both decoders to use the same parameter names.
  testing::writeRandomCheckpoint(make, "granite-as-llama.safetensors", 42);
  auto model = testing::loadCheckpoint(make, "granite-as-llama.safetensors");
  auto reference = testing::loadCheckpoint(
      [llama] { return std::make_shared<LlamaModel>(LlamaConfiguration::decode(llama)); },
      "granite-as-llama.safetensors");
  Array ids = testing::decoderTestTokens(80);
  Array base = testing::fullLogits(*reference, ids);
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*model, ids), base), 1e-5f);

  // Each multiplier on its own: the logits divisor is exact, the others change the output.
  json divided = granite;
  // The divisor is applied last, so its effect is known exactly: a reference logit of 4.0 has to
  // come out as 0.5.
  divided["logits_scaling"] = 8.0;
  auto scaled = testing::loadCheckpoint(graniteMaker(divided), "granite-as-llama.safetensors");
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*scaled, ids), tensor::divide(base, Array(8.0f))), 1e-5f);
  // These three act inside the network, where normalisation and softmax leave no simple ratio to
  // test, so it is enough that the output moves.
  for (const char* key : {"embedding_multiplier", "residual_multiplier", "attention_multiplier"}) {
    json changed = granite;
    // A new copy of the neutral settings each time means that one multiplier changes at once. For
    // attention, 0.5 is twice the neutral 0.25.
    changed[key] = 0.5;
    auto other = testing::loadCheckpoint(graniteMaker(changed), "granite-as-llama.safetensors");
    // The bound is a hundred times the 1e-5 used for agreement above, so rounding cannot pass for
    // an effect.
    EXPECT_GT(testing::maxAbsDiff(testing::fullLogits(*other, ids), base), 1e-3f) << key;
  }
}

TEST(Granite, SanitizeDropsRotaryFrequenciesAndTheHeadOnlyWhenTied) {
  const std::vector<std::string> keys{"lm_head.weight", "model.layers.0.self_attn.rotary_emb.inv_freq",
                                      "model.norm.weight"};
  GraniteModel tied(GraniteConfiguration::decode(graniteConfig(true)));
  // A tied model has no module for lm_head.weight, and rotary frequencies are computed rather than
  // loaded, so neither name may survive.
  EXPECT_EQ(testing::sanitizedNames(tied, keys, true), (std::vector<std::string>{"model.norm.weight"}));
  GraniteModel untied(GraniteConfiguration::decode(graniteConfig(false)));
  EXPECT_EQ(testing::sanitizedNames(untied, keys, true),
            (std::vector<std::string>{"lm_head.weight", "model.norm.weight"}));
}

TEST(Granite, ConfigurationDecoding) {
  auto c = GraniteConfiguration::decode(graniteConfig(false));
  EXPECT_EQ(c.ropeTheta, 10000.0f); // the published configuration's default
  EXPECT_FALSE(c.ropeTraditional);
  // graniteConfig supplies 15 keys, so a count of 16 shows that a defaulted value is written out
  // too. An absent rope_scaling adds nothing; the 17 further down is the same set with that map
  // present.
  EXPECT_EQ(c.encode().size(), 16u);
  EXPECT_EQ(GraniteConfiguration::decode(c.encode()).encode(), c.encode());
  // Absent keys: transformers' GraniteConfig defaults (its key-value heads default to the heads).
  const auto bare = GraniteConfiguration::decode(json::object());
  testing::expectPublishedDefaults({{"hidden_size", double(bare.hiddenSize), 4096},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 32},
                                    {"intermediate_size", double(bare.intermediateSize), 11008},
                                    {"num_attention_heads", double(bare.attentionHeads), 32},
                                    {"num_key_value_heads", double(bare.kvHeads), 32},
                                    {"rms_norm_eps", bare.rmsNormEps, 1e-6},
                                    {"vocab_size", double(bare.vocabularySize), 32000},
                                    {"logits_scaling", bare.logitsScaling, 1.0},
                                    {"attention_multiplier", bare.attentionMultiplier, 1.0},
                                    {"embedding_multiplier", bare.embeddingMultiplier, 1.0},
                                    {"residual_multiplier", bare.residualMultiplier, 1.0},
                                    {"max_position_embeddings", double(bare.maxPositionEmbeddings), 2048},
                                    {"attention_bias", double(bare.attentionBias), 0},
                                    {"mlp_bias", double(bare.mlpBias), 0},
                                    {"tie_word_embeddings", double(bare.tieWordEmbeddings), 0}});
  // In the bare configuration both head counts are 32, which cannot tell a fixed default from one
  // that follows the heads. With 4 attention heads it can: the result must be 4.
  json heads = graniteConfig(false);
  heads.erase("num_key_value_heads");
  EXPECT_EQ(GraniteConfiguration::decode(heads).kvHeads, heads["num_attention_heads"].get<int64_t>());
  // An unsupported scaling map decodes; the rotary factory refuses it when the model is built.
  json scaled = graniteConfig(false);
  scaled["rope_scaling"] = {{"type", "unknown"}, {"factor", 2.0}};
  auto withScaling = GraniteConfiguration::decode(scaled);
  EXPECT_EQ(withScaling.encode().size(), 17u);
  // The braces matter: GraniteModel(withScaling) as a statement would declare a new variable
  // called withScaling instead of building a model from the existing one.
  EXPECT_THROW(GraniteModel{withScaling}, ModelFactoryError);
  // A zero logits_scaling would divide the logits by zero, and a zero head count would break the
  // head width, so both are refused along with bad sizes.
  for (auto [key, value] : std::vector<std::pair<const char*, json>>{
           {"logits_scaling", 0.0}, {"vocab_size", 0}, {"num_attention_heads", 0}, {"num_hidden_layers", -1}}) {
    json bad = graniteConfig(false);
    bad[key] = value;
    // No model is built in this lambda, so the range checks have to happen during decoding. The
    // message must carry the type and the key, as in "GraniteConfiguration.vocab_size".
    const std::string what = testing::refusalText([&] { GraniteConfiguration::decode(bad); });
    EXPECT_NE(what.find(std::string("GraniteConfiguration.") + key), std::string::npos) << what;
  }
}

TEST(Granite, ShortCacheListIsRefused) {
  // No checkpoint is needed: the model is built straight from the configuration, and the check
  // concerns the number of caches, not the weights.
  auto model = graniteMaker(graniteConfig(false))();
  testing::expectShortCacheListRefused(*model);
}

} // namespace
} // namespace pellucor

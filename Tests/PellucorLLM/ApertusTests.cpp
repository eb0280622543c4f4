// The Apertus decoder: xIELU against its formula, the decoder on a tiny random checkpoint (full
// forward against chunked prefill and decoding, quantized checkpoints), the checkpoint cleaning,
// the rope-scaling checks and defaults, and the system-message probe of the chat template.
#include "DecoderTestSupport.h"
#include "PellucorCommon/Chat/NoSystemMessageGenerator.h"
#include "PellucorCommon/Tokenizer.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/Apertus.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Tests the decoder from the inside out: the activation alone against computed numbers, then whole
// models read from checkpoint files, then configuration decoding and the choice of message
// generator. This builder and the maker below feed the model tests, and the tied flag decides
// whether a separate output head exists. A checkpoint must be written before it is loaded under
// the same name. The last test uses a stub tokenizer whose template call either succeeds or throws
// on a system message, which is what steers the model's choice.
json apertusTinyConfig(bool tied) {
  return json{{"hidden_size", 64},  {"intermediate_size", 96}, {"num_hidden_layers", 2}, {"num_attention_heads", 4},
              {"num_key_value_heads", 2}, {"rms_norm_eps", 1e-5}, {"vocab_size", 80}, {"rope_theta", 10000.0},
              {"tie_word_embeddings", tied}};
}

// Callers pass temporaries, so the lambda must own its copy of the JSON; a captured reference
// would dangle by the time a model is made.
testing::ModelMaker apertusMaker(const json& config) {
  return [config] { return std::make_shared<ApertusModel>(ApertusConfiguration::decode(config)); };
}

TEST(Apertus, XIELUFollowsItsFormula) {
  XIELU act;
  // The stored parameters are raw values that pass through softplus. Zero gives ln 2 = 0.6931 for
  // the positive side, and the negative side adds 0.5 to make 1.1931. For x = 2 that is 0.6931 × 4
  // + 0.5 × 2 = 3.7726.
  act.alphaPParam = Array(std::vector<float>{0.0f}, {1});
  act.alphaNParam = Array(std::vector<float>{0.0f}, {1});
  Array y = act(Array(std::vector<float>{2.0f, -1.0f, -3.0f, 0.0f}, {4}));
  // data reads the buffer directly, so the result is evaluated first; the pointer is good only
  // while y lives.
  y.eval();
  const float* v = y.data<float>();
  EXPECT_NEAR(v[0], 3.772589f, 1e-5f);
  // For x = -1: 1.1931 × (e^-1 - 1) + 1.1931 - 0.5 = -0.0611.
  EXPECT_NEAR(v[1], -0.061066f, 1e-5f);
  EXPECT_NEAR(v[2], 0.945698f, 1e-5f);
  // The exponent is capped at -1e-6, so zero yields 1.1931 × (e^-1e-6 - 1), about -1.19e-6, and
  // not exactly 0. The tolerance is tightened to 1e-8 to tell the two apart.
  EXPECT_NEAR(v[3], -1.19e-6f, 1e-8f); // zero takes the negative branch

  // With the initial parameters, against a direct evaluation of both branches.
  XIELU initial;
  // Softplus of 0.55 is about 1.0055, so the negative side has 1.5055. An input of 0.7 then gives
  // 1.0055 × 0.49 + 0.35 = 0.8427.
  const double ap = std::log1p(std::exp(0.55)), an = 0.5 + std::log1p(std::exp(0.55));
  std::vector<float> xs{-4.0f, -0.5f, 1e-3f, 0.7f, 5.0f};
  Array got = initial(Array(xs, {5}));
  got.eval();
  for (size_t i = 0; i < xs.size(); ++i) {
    const double x = xs[i];
    const double expected =
        x > 0 ? ap * x * x + 0.5 * x : an * (std::exp(std::min(x, -1e-6)) - 1) - an * x + 0.5 * x;
    EXPECT_NEAR(got.data<float>()[i], expected, 1e-5) << x;
  }
}

TEST(Apertus, FullForwardEqualsChunkedPrefillAndDecode) {
  for (bool tied : {true, false}) {
    const std::string file = tied ? "tied.safetensors" : "untied.safetensors";
    // Stored in the file next to the real weights, so loading has to cope with a rotary table. Its
    // 8 values are half of the head size 64 / 4 = 16.
    tensor::nn::ArrayMap leftovers{{"model.layers.0.self_attn.rotary_emb.inv_freq", tensor::zeros({8})}};
    testing::writeRandomCheckpoint(apertusMaker(apertusTinyConfig(tied)), file, 2, leftovers);
    auto model = testing::loadCheckpoint(apertusMaker(apertusTinyConfig(tied)), file);
    // A tied model has no head object, so the pointer is null exactly when tied is true.
    EXPECT_EQ(static_cast<ApertusModel&>(*model).lmHead == nullptr, tied);
    Array ids = testing::decoderTestTokens(80);
    testing::expectIncrementalMatchesFull(*model, ids);
    if (!tied) testing::expectQuantizedCloseToFloat(apertusMaker(apertusTinyConfig(tied)), *model, ids, "apertus");
  }
}

TEST(Apertus, ConfigurationAndCheckpointKeys) {
  ApertusModel model(ApertusConfiguration::decode(apertusTinyConfig(false)));
  auto params = model.parameters();
  for (const char* key : {"model.layers.0.mlp.act_fn.alpha_p", "model.layers.0.mlp.act_fn.eps",
                          "model.layers.1.self_attn.q_norm.weight", "model.layers.1.attention_layernorm.weight",
                          "model.layers.1.feedforward_layernorm.weight", "lm_head.weight"})
    EXPECT_TRUE(params.count(key)) << key;
  // The feed-forward part has no gate projection; its activation carries learned parameters
  // instead, as the act_fn keys above show.
  EXPECT_FALSE(params.count("model.layers.0.mlp.gate_proj.weight"));
  // Cleaning drops the rotary table but keeps the output head, which this untied model needs.
  EXPECT_EQ(testing::sanitizedNames(model, {"lm_head.weight", "model.layers.1.self_attn.rotary_emb.inv_freq"}),
            std::vector<std::string>{"lm_head.weight"});

  json minimal = apertusTinyConfig(true);
  minimal.erase("tie_word_embeddings");
  // Without this key the count falls back to num_attention_heads, which is 4 here.
  minimal.erase("num_key_value_heads");
  minimal.erase("rope_theta");
  auto c = ApertusConfiguration::decode(minimal);
  EXPECT_FALSE(c.tieWordEmbeddings) << "untied unless the configuration ties, as the published model";
  EXPECT_EQ(c.numKeyValueHeads, 4);
  EXPECT_EQ(c.ropeTheta, 12000000.0f); // the published configuration's default
  EXPECT_EQ(testing::sanitizedNames(ApertusModel(c), {"lm_head.weight"}), std::vector<std::string>{"lm_head.weight"});

  // Returns the text of the refusal, or an empty string when decoding succeeds, so comparing with
  // "" means the scaling was accepted. The key path is checked inside for every refusal.
  auto ropeError = [](const json& scaling) -> std::string {
    json config = apertusTinyConfig(true);
    config["rope_scaling"] = scaling;
    try {
      ApertusConfiguration::decode(config);
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), "rope_scaling");
      return e.what();
    }
    return "";
  };
  EXPECT_NE(ropeError({{"factor", 2}, {"type", "yarn"}}).find("currently only supports"), std::string::npos);
  EXPECT_NE(ropeError({{"type", "linear"}}).find("must contain 'factor'"), std::string::npos);
  EXPECT_NE(ropeError({{"factor", 2}}).find("either 'type' or 'rope_type'"), std::string::npos);
  // "rope_type" serves in place of "type", and a "type" that is not a string does not stop
  // decoding either.
  EXPECT_EQ(ropeError({{"factor", 2}, {"rope_type", "linear"}}), "");
  EXPECT_EQ(ropeError({{"factor", 2}, {"type", 3}}), "");

  // Absent keys: transformers' ApertusConfig defaults.
  const auto bare = ApertusConfiguration::decode(json::object());
  testing::expectPublishedDefaults({{"hidden_size", double(bare.hiddenSize), 4096},
                                    {"intermediate_size", double(bare.intermediateSize), 14336},
                                    {"num_hidden_layers", double(bare.numHiddenLayers), 32},
                                    {"num_attention_heads", double(bare.numAttentionHeads), 32},
                                    {"rms_norm_eps", bare.rmsNormEps, 1e-5},
                                    {"vocab_size", double(bare.vocabSize), 131072}});
  // Nor any rotary key: llama3 scaling by 8 of 8192 positions (the published default), which the
  // logits of a short prompt barely show.
  ASSERT_TRUE(bare.ropeScaling);
  // std::get throws when the variant holds another type, so these lines also fix how each value is
  // stored: text, a float for the factor and a 64-bit integer for the positions.
  EXPECT_EQ(std::get<std::string>(bare.ropeScaling->at("rope_type").value()), "llama3");
  EXPECT_FLOAT_EQ(std::get<float>(bare.ropeScaling->at("factor").value()), 8.0f);
  EXPECT_EQ(std::get<int64_t>(bare.ropeScaling->at("original_max_position_embeddings").value()), 8192);
  json mistyped = apertusTinyConfig(true);
  // A string where a number belongs; the error has to carry the key, so that a user can find the
  // bad entry.
  mistyped["rms_norm_eps"] = "small";
  EXPECT_EQ(testing::decodingErrorPath([&] { ApertusConfiguration::decode(mistyped); }), "rms_norm_eps");
  json odd = apertusTinyConfig(true);
  odd["head_dim"] = 5; // rotary positions turn pairs
  EXPECT_EQ(testing::decodingErrorPath([&] { ApertusConfiguration::decode(odd); }), "head_dim");
  EXPECT_NE(dynamic_cast<ApertusModel*>(LLMTypeRegistry::shared().createModel(apertusTinyConfig(true).dump(), "apertus").get()),
            nullptr);
}

/// A tokenizer whose chat template accepts or refuses the system role.
class ProbeTokenizer final : public Tokenizer {
public:
  explicit ProbeTokenizer(bool acceptsSystem) : acceptsSystem(acceptsSystem) {}
  // This and the following overrides only satisfy the interface with empty results; the template
  // call is the one that matters.
  std::vector<TokenId> encode(std::string_view, bool) const override { return {}; }
  std::string decode(std::span<const TokenId>, bool) const override { return {}; }
  std::optional<TokenId> convertTokenToId(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> convertIdToToken(TokenId) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<TokenId> applyChatTemplate(const json& messages, const json*, const json*) const override {
    // With acceptsSystem false, a single system message anywhere in the list makes the call throw.
    // Other roles pass in both modes.
    for (const auto& m : messages)
      if (!acceptsSystem && m.at("role") == "system") throw std::runtime_error("System role not supported");
    // One token is enough, since a normal return already signals acceptance.
    return {1};
  }
  bool acceptsSystem;
};

TEST(Apertus, SystemMessagesDroppedWhenTheTemplateRefusesThem) {
  ApertusModel model(ApertusConfiguration::decode(apertusTinyConfig(true)));
  // The cast gives null for any other generator type, so an accepting template must not get the
  // one that drops system messages, and a refusing template must.
  EXPECT_EQ(dynamic_cast<const NoSystemMessageGenerator*>(model.messageGenerator(ProbeTokenizer(true)).get()), nullptr);
  EXPECT_NE(dynamic_cast<const NoSystemMessageGenerator*>(model.messageGenerator(ProbeTokenizer(false)).get()), nullptr);
}

} // namespace
} // namespace pellucor

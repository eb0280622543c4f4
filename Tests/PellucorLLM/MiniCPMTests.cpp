// The MiniCPM decoder on tiny random checkpoints: logits against a scalar reference with the
// embedding, residual and head scalings, full forward against chunked prefill and decoding,
// quantized checkpoints, sanitize, configuration defaults and refusals.
#include "DecoderTestSupport.h"
#include "DenseDecoderReference.h"
#include "PellucorCommon/KVCache/KVCacheError.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorLLM/Models/MiniCPM.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Carries the keys that decode cannot do without and leaves out the optional ones, so the defaults
// test can read every fallback from it. A key added here would silently stop that test from
// covering its default.
json miniCPMRequiredOnly() {
  return json{{"hidden_size", 64},        {"num_hidden_layers", 2}, {"intermediate_size", 96},
              {"num_attention_heads", 4}, {"rms_norm_eps", 1e-5},  {"vocab_size", 80},
              {"max_position_embeddings", 4096}};
}

// The scaling keys are chosen so that each factor differs from 1 and a lost one shows in the
// logits: the head divisor is 64 / 16 = 4, the residual scale 1.4 / sqrt(2), about 0.99, and
// linear rope scaling by 2 halves the positions.
json miniCPMTinyConfig(bool tied) {
  json j = miniCPMRequiredOnly();
  j["model_type"] = "minicpm";
  j["num_key_value_heads"] = 2;
  j["scale_emb"] = 12.0;
  j["scale_depth"] = 1.4;
  j["dim_model_base"] = 16;
  j["rope_scaling"] = {{"type", "linear"}, {"factor", 2.0}};
  j["tie_word_embeddings"] = tied;
  return j;
}

// The configuration is captured by value, so the maker stays usable after the caller's json is
// gone and builds a new model on each call.
testing::ModelMaker miniCPMMaker(const json& config) {
  return [config] { return std::make_shared<MiniCPMModel>(MiniCPMConfiguration::decode(config)); };
}

TEST(MiniCPM, LogitsMatchReferenceAndIncrementalDecoding) {
  for (bool tied : {false, true}) {
    auto make = miniCPMMaker(miniCPMTinyConfig(tied));
    const std::string file = tied ? "minicpm-tied.safetensors" : "minicpm-untied.safetensors";
    tensor::nn::ArrayMap extra;
    testing::writeRandomCheckpoint(make, file, 29, extra);
    auto model = testing::loadCheckpoint(make, file);
    // A separate head exists exactly when the embeddings are not tied, so code that touches lmHead
    // must allow for null.
    EXPECT_EQ(dynamic_cast<MiniCPMModel&>(*model).lmHead == nullptr, tied);
    EXPECT_EQ(model->newCache(GenerateParameters()).size(), 2u);

    testing::ReferenceShape shape;
    // These numbers repeat the tiny configuration by hand and must change together with it. The
    // head width follows from 64 / 4 = 16.
    shape.hidden = 64, shape.layers = 2, shape.heads = 4, shape.kvHeads = 2, shape.headDim = 16, shape.vocab = 80;
    shape.eps = 1e-5f, shape.ropeScale = 0.5f, shape.tied = tied;
    // Worked out here rather than asked of the configuration, so that an error in its
    // residualScale() or headDivisor() cannot cancel out on both sides of the comparison.
    shape.embedScale = 12.0f, shape.residualScale = 1.4f / std::sqrt(2.0f), shape.headDivisor = 4.0f;
    Array ids = testing::decoderTestTokens(80);
    auto weights = model->parameters();
    testing::expectMatchesReference(testing::fullLogits(*model, ids), shape, weights, ids);
    testing::expectIncrementalMatchesFull(*model, ids);
    if (!tied) testing::expectQuantizedCloseToFloat(make, *model, ids, "minicpm");
  }
}

TEST(MiniCPM, SanitizeTable) {
  // Two of the names contain "lm_head", one at the start and one behind "model.". A tied model has
  // to drop both, while an untied one returns the list unchanged and in order.
  const std::vector<std::string> names{"lm_head.weight", "model.lm_head.x", "model.norm.weight"};
  MiniCPMModel tied(MiniCPMConfiguration::decode(miniCPMTinyConfig(true)));
  MiniCPMModel untied(MiniCPMConfiguration::decode(miniCPMTinyConfig(false)));
  EXPECT_EQ(testing::sanitizedNames(tied, names, true), (std::vector<std::string>{"model.norm.weight"}));
  EXPECT_EQ(testing::sanitizedNames(untied, names, true), names);
}

TEST(MiniCPM, ConfigurationDefaultsAndErrors) {
  auto c = MiniCPMConfiguration::decode(miniCPMRequiredOnly());
  EXPECT_EQ(c.modelType, "minicpm");
  // With "num_key_value_heads" absent the count falls back to the 4 attention heads, and
  // "dim_model_base" falls back to the hidden size, which makes the head divisor 64 / 64 = 1.
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_EQ(c.dimModelBase, 64);
  EXPECT_FLOAT_EQ(c.headDivisor(), 1.0f);
  EXPECT_FLOAT_EQ(c.residualScale(), 1.0f / std::sqrt(2.0f));
  EXPECT_EQ(c.scaleEmb, 1.0f);
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_EQ(MiniCPMConfiguration::decode(c.encode()).encode(), c.encode());
  EXPECT_EQ(c.encode().size(), 14u); // every field but the absent rope_scaling
  MiniCPMConfiguration deep = c;
  // The fields are changed after decoding, so both methods have to compute from the current
  // values: 1.4 / sqrt(40) is about 0.22136, and 2304 / 256 = 9.
  deep.scaleDepth = 1.4f, deep.hiddenLayers = 40, deep.hiddenSize = 2304, deep.dimModelBase = 256;
  EXPECT_NEAR(deep.residualScale(), 0.22136f, 1e-5f);
  EXPECT_FLOAT_EQ(deep.headDivisor(), 9.0f);
  MiniCPMModel model(c);
  EXPECT_EQ(model.kvHeads(), (std::vector<int64_t>{4, 4}));
  EXPECT_FALSE(model.reasoningConfig());
  EXPECT_FALSE(model.toolCallFormat());

  // Values the family takes as they come: a position limit the plain rotary layer never reads,
  // and a negative base, which only flips the sign of the divisor.
  json unusual = miniCPMRequiredOnly();
  // The divisor becomes 64 / -64 = -1. Only a base of 0 is refused, further down, because it would
  // be divided by.
  unusual["max_position_embeddings"] = 0, unusual["dim_model_base"] = -64;
  auto odd = MiniCPMConfiguration::decode(unusual);
  EXPECT_FLOAT_EQ(odd.headDivisor(), -1.0f);
  EXPECT_NO_THROW(MiniCPMModel{odd});

  // The family's MLP is SiLU-gated: "hidden_act" is neither read nor written back.
  for (const char* act : {"gelu", "relu", "no_such_activation"}) {
    json named = miniCPMTinyConfig(false);
    named["hidden_act"] = act;
    EXPECT_FALSE(MiniCPMConfiguration::decode(named).encode().contains("hidden_act")) << act;
    // Seeding again with the same number before each construction gives both models the same
    // random weights. Without the second seed the exact comparison with 0 would fail on the
    // weights alone.
    tensor::random::seed(7);
    MiniCPMModel plain(MiniCPMConfiguration::decode(miniCPMTinyConfig(false)));
    tensor::random::seed(7);
    MiniCPMModel other(MiniCPMConfiguration::decode(named));
    const Array ids = testing::decoderTestTokens(80);
    EXPECT_EQ(testing::maxAbsDiff(testing::fullLogits(plain, ids), testing::fullLogits(other, ids)), 0.0f) << act;
  }

  // The position limit may hold an odd value such as 0, but the key itself has to be there.
  json noPositions = miniCPMRequiredOnly();
  noPositions.erase("max_position_embeddings");
  EXPECT_THROW(MiniCPMConfiguration::decode(noPositions), DecodingError);
  struct Case {
    const char* key;
    json value;
    std::string text;
  };
  // Each row replaces one key of the otherwise valid minimal configuration, so the refusal can
  // only come from that key. Zero layers is the lower bound, which is why that row uses -1, while
  // heads and vocabulary are already refused at 0.
  for (const Case& k : std::vector<Case>{
           {"rope_scaling", {{"type", "su"}, {"factor", 2.0}}, "Unsupported RoPE type: su"},
           {"rope_scaling", {{"type", "longrope"}}, "longrope requires original_max_position_embeddings"},
           {"dim_model_base", 0, "dim_model_base: must not be 0"},
           {"num_attention_heads", 0, "num_attention_heads: must be at least 1"},
           {"num_hidden_layers", -1, "num_hidden_layers: must be at least 0"},
           {"vocab_size", 0, "vocab_size: must be at least 1"},
       }) {
    json j = miniCPMRequiredOnly();
    j[k.key] = k.value;
    const std::string what = testing::refusalText([&] { MiniCPMConfiguration::decode(j); });
    EXPECT_NE(what.find(k.text), std::string::npos) << what;
  }
}

TEST(MiniCPM, ShortCacheListIsRefused) {
  MiniCPMModel model(MiniCPMConfiguration::decode(miniCPMTinyConfig(false)));
  testing::expectShortCacheListRefused(model);
}

} // namespace
} // namespace pellucor

// The Phi3 decoder on tiny random checkpoints: logits against a scalar reference (fused
// projections, partial rotary embedding, linear and long-factor rotation), full forward against
// chunked prefill and decoding, the sliding window, quantized checkpoints, sanitize, configuration
// defaults and refusals.
#include "DecoderTestSupport.h"
#include "DenseDecoderReference.h"
#include "PellucorCommon/KVCache/KVCacheError.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorLLM/Models/Phi3.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Runs small Phi3 models, built from JSON configurations that differ in a few keys, against a
// separately computed reference and against themselves. The usual path is configuration to maker,
// maker to a random checkpoint on disk, and checkpoint back into a fresh model whose logits are
// compared. The reference shape is written out by hand, so a change to the tiny configuration must
// be repeated there. The later tests need no weights file: they look at the layers chosen, the
// names kept and the errors raised.
json phi3TinyConfig(bool tied) {
  return json{{"model_type", "phi3"},        {"hidden_size", 64},          {"num_hidden_layers", 2},
              {"intermediate_size", 96},     {"num_attention_heads", 4},   {"num_key_value_heads", 2},
              {"rms_norm_eps", 1e-5},        {"vocab_size", 80},           {"partial_rotary_factor", 0.5},
              {"max_position_embeddings", 4096}, {"original_max_position_embeddings", 4096},
              {"rope_scaling", {{"type", "linear"}, {"factor", 4.0}}},     {"tie_word_embeddings", tied}};
}

// Four entries, one per rotated pair: heads of 16 features with half of them rotated give 8
// features. The values differ from the short list, so using the wrong list shows in the logits.
std::vector<float> longFactors() { return {1.0f, 1.5f, 2.0f, 4.0f}; }

std::vector<float> shortFactors() { return {1.0f, 1.25f, 1.5f, 3.0f}; }

// Starts from the untied tiny configuration and replaces its linear scaling. The two limits decide
// the magnitude scale, and the first also decides which factor list is in force.
json longRopeConfig(int64_t original = 4096, int64_t maxPositions = 131072) {
  json j = phi3TinyConfig(false);
  j["max_position_embeddings"] = maxPositions;
  j["original_max_position_embeddings"] = original;
  j["rope_scaling"] = {{"type", "longrope"}, {"long_factor", longFactors()}, {"short_factor", shortFactors()},
                       {"long_mscale", 1.3}, {"short_mscale", 1.0}};
  return j;
}

// The configuration is captured by value, so the maker outlives its argument, and it is decoded
// anew at each call: a bad configuration throws when the maker runs, not here.
testing::ModelMaker phi3Maker(const json& config) {
  return [config] { return std::make_shared<Phi3Model>(Phi3Configuration::decode(config)); };
}

// Mirrors phi3TinyConfig. rotaryDims is 16 * 0.5 = 8, and ropeScale is the inverse of the linear
// factor, 1 / 4 = 0.25.
testing::ReferenceShape phi3ReferenceShape(bool tied) {
  testing::ReferenceShape s;
  s.hidden = 64, s.layers = 2, s.heads = 4, s.kvHeads = 2, s.headDim = 16, s.vocab = 80;
  s.eps = 1e-5f, s.rotaryDims = 8, s.ropeScale = 0.25f, s.fusedQKV = true, s.tied = tied;
  return s;
}

TEST(Phi3, LogitsMatchReferenceAndIncrementalDecoding) {
  for (bool tied : {false, true}) {
    auto make = phi3Maker(phi3TinyConfig(tied));
    const std::string file = tied ? "phi3-tied.safetensors" : "phi3-untied.safetensors";
    tensor::nn::ArrayMap extra;
    testing::writeRandomCheckpoint(make, file, 19, extra);
    auto model = testing::loadCheckpoint(make, file);
    auto& phi3 = dynamic_cast<Phi3Model&>(*model);
    // With tied embeddings there is no head module at all, so code that reaches for lmHead must
    // expect null.
    EXPECT_EQ(phi3.lmHead == nullptr, tied);
    // One matrix yields queries, keys and values: 4 heads of 16 plus twice 2 key-value heads of
    // 16, or 64 + 32 + 32 = 128 rows.
    EXPECT_EQ(phi3.model->layers[0]->attention->wqkv->weight.shape(), (tensor::Shape{128, 64}));
    EXPECT_EQ(model->newCache(GenerateParameters()).size(), 2u);

    Array ids = testing::decoderTestTokens(80);
    auto weights = model->parameters();
    testing::expectMatchesReference(testing::fullLogits(*model, ids), phi3ReferenceShape(tied), weights, ids);
    testing::expectIncrementalMatchesFull(*model, ids);
    if (!tied) testing::expectQuantizedCloseToFloat(make, *model, ids, "phi3");
  }
}

// Within the trained length the short factors turn the positions, past it the long ones (80
// tokens against trained lengths of 4096 and of 64).
TEST(Phi3, LongFactorRotation) {
  // The first pair leaves 80 tokens well inside the trained length; the second puts them past it,
  // with equal limits.
  for (auto [original, maxPositions] : {std::pair<int64_t, int64_t>{4096, 131072}, {64, 64}}) {
    SCOPED_TRACE(original);
    const bool brief = original > 80;
    auto make = phi3Maker(longRopeConfig(original, maxPositions));
    testing::writeRandomCheckpoint(make, "phi3-long.safetensors", 23);
    auto model = testing::loadCheckpoint(make, "phi3-long.safetensors");
    auto* rope = dynamic_cast<SuScaledRoPE*>(dynamic_cast<Phi3Model&>(*model).model->layers[0]->attention->rope.get());
    ASSERT_NE(rope, nullptr);
    EXPECT_EQ(rope->dimensions, 8);
    // The mscale entries are not used: the layer derives its scale from the position limits.
    const float mscale = std::sqrt(1.0f + std::log(float(maxPositions / original)) / std::log(float(original)));

    // For 131072 over 4096 the ratio is 32 and the scale is sqrt(1 + ln 32 / ln 4096) = sqrt(1 +
    // 5/12), about 1.19; for 64 over 64 the logarithm is 0 and the scale is 1. The linear 0.25 is
    // reset because this layer does not use it.
    testing::ReferenceShape shape = phi3ReferenceShape(false);
    shape.ropeScale = 1.0f, shape.ropeFactors = brief ? shortFactors() : longFactors(), shape.ropeMScale = mscale;
    Array ids = testing::decoderTestTokens(80);
    auto weights = model->parameters();
    testing::expectMatchesReference(testing::fullLogits(*model, ids), shape, weights, ids);
    // Past the trained length an incremental pass has cached keys turned by the short factors.
    if (brief) testing::expectIncrementalMatchesFull(*model, ids);
  }
}

TEST(Phi3, SlidingWindowShorterThanThePositions) {
  // A window shorter than max_position_embeddings (4096 here) bounds every layer's attention and
  // cache; a longer one hides nothing and changes nothing.
  json open = phi3TinyConfig(false);
  // One set of weights serves all the windows below, so a difference in logits can come from
  // nothing but the window.
  testing::ModelMaker make = [open] { return std::make_shared<Phi3Model>(Phi3Configuration::decode(open)); };
  testing::writeRandomCheckpoint(make, "phi3-window.safetensors", 29);
  auto unbounded = testing::loadCheckpoint(make, "phi3-window.safetensors");
  const Array ids = testing::decoderTestTokens(80);
  const Array reference = testing::fullLogits(*unbounded, ids);
  // 4096 equals the position limit and counts as no window, just like the much longer one.
  for (int64_t window : {4, 4096, 262144}) {
    SCOPED_TRACE(window);
    json config = open;
    config["sliding_window"] = window;
    auto model = testing::loadCheckpoint([config] { return std::make_shared<Phi3Model>(Phi3Configuration::decode(config)); },
                                         "phi3-window.safetensors");
    const bool bounded = window < 4096;
    Array logits = testing::fullLogits(*model, ids);
    // The first four positions see at most four tokens, so even a window of 4 hides nothing from
    // them.
    EXPECT_LT(testing::maxAbsDiff(tensor::slice(logits, 1, 0, 4), tensor::slice(reference, 1, 0, 4)), 1e-5f);
    // Position 11 has twelve tokens behind it, itself included. With a window of 4 each of the two
    // layers reaches 3 back, so tokens 0 to 4 cannot influence it and the logits must move;
    // without a bound they must not.
    EXPECT_EQ(testing::maxAbsDiff(tensor::slice(logits, 1, 11, 12), tensor::slice(reference, 1, 11, 12)) > 1e-3f, bounded);
    for (const auto& cache : model->newCache(GenerateParameters()))
      EXPECT_EQ(dynamic_cast<RotatingKVCache*>(cache.get()) != nullptr, bounded);
    if (bounded) testing::expectIncrementalMatchesFull(*model, ids);
  }
  // Zero does not mean "no window": it is refused while decoding, before a model exists.
  json zero = open;
  zero["sliding_window"] = 0;
  EXPECT_THROW(Phi3Configuration::decode(zero), ModelFactoryError);
}

TEST(Phi3, RotaryLayerChoice) {
  // A rope_scaling value, whether it selects the long-factor layer, and the scale expected
  // otherwise.
  struct Case {
    json scaling;
    bool longFactor;
    float scale; // of the standard layer
  };
  // The long-factor layer needs both lists: "longrope" with the long one alone falls back to the
  // standard layer. "linear" without a factor and "yarn" with one both leave the scale at 1. The 0
  // in the "su" row is a filler, as a scale is compared for standard layers alone.
  for (const Case& c : std::vector<Case>{
           {nullptr, false, 1.0f},
           {{{"type", "linear"}}, false, 1.0f},
           {{{"type", "su"}, {"long_factor", {1, 1, 1, 1}}, {"short_factor", {1, 1, 1, 1}}}, true, 0},
           {{{"type", "longrope"}, {"long_factor", {1, 1, 1, 1}}}, false, 1.0f},
           {{{"type", "yarn"}, {"factor", 4.0}}, false, 1.0f},
       }) {
    json j = phi3TinyConfig(false);
    j["rope_scaling"] = c.scaling;
    Phi3Model model(Phi3Configuration::decode(j));
    const auto* rope = model.model->layers[1]->attention->rope.get();
    EXPECT_EQ(dynamic_cast<const SuScaledRoPE*>(rope) != nullptr, c.longFactor) << c.scaling.dump();
    // The dimension check holds for every fallback: the partial factor still limits the rotation
    // to 8 of 16 features.
    if (auto* standard = dynamic_cast<const StandardRoPE*>(rope)) {
      EXPECT_FLOAT_EQ(standard->scale, c.scale) << c.scaling.dump();
      EXPECT_EQ(standard->dims, 8);
    }
  }
}

TEST(Phi3, SanitizeTable) {
  const std::vector<std::string> names{"lm_head.weight", "lm_head.biases", "model.norm.weight"};
  Phi3Model tied(Phi3Configuration::decode(phi3TinyConfig(true)));
  Phi3Model untied(Phi3Configuration::decode(phi3TinyConfig(false)));
  // Tying drops whatever sits under lm_head, "biases" as well as "weight", since the model has no
  // module to receive it.
  EXPECT_EQ(testing::sanitizedNames(tied, names, true), (std::vector<std::string>{"model.norm.weight"}));
  // The untied model keeps all three; the expected names are in sorted order, not in the order
  // given.
  EXPECT_EQ(testing::sanitizedNames(untied, names, true),
            (std::vector<std::string>{"lm_head.biases", "lm_head.weight", "model.norm.weight"}));
}

TEST(Phi3, ConfigurationDefaultsAndErrors) {
  json minimal = phi3TinyConfig(false);
  // With partial_rotary_factor gone the whole head is rotated, so ropeDim becomes 64 / 4 = 16
  // instead of 8.
  for (const char* key : {"rope_scaling", "partial_rotary_factor", "tie_word_embeddings"}) minimal.erase(key);
  auto c = Phi3Configuration::decode(minimal);
  EXPECT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_EQ(c.ropeDim(), 16);
  EXPECT_FALSE(c.tieWordEmbeddings);
  // Encoding, decoding and encoding again must give the same JSON, so a field lost or altered on
  // the second pass shows up.
  EXPECT_EQ(Phi3Configuration::decode(c.encode()).encode(), c.encode());
  auto longConfig = Phi3Configuration::decode(longRopeConfig());
  EXPECT_EQ(Phi3Configuration::decode(longConfig.encode()).encode(), longConfig.encode());
  // The entry is still read and kept, although the rotary layer takes its scale from the position
  // limits.
  EXPECT_FLOAT_EQ(*longConfig.ropeScaling->longMScale, 1.3f);
  Phi3Model model(c);
  // One entry per layer, not one per head.
  EXPECT_EQ(model.kvHeads(), (std::vector<int64_t>{2, 2}));
  EXPECT_FALSE(model.reasoningConfig());
  EXPECT_FALSE(model.toolCallFormat());

  // Absent keys: transformers' Phi3Config defaults (its key-value heads default to the heads).
  const auto bare = Phi3Configuration::decode(json::object());
  // Each row holds the key, the decoded value and the expected default.
  testing::expectPublishedDefaults({{"hidden_size", double(bare.hiddenSize), 3072},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 32},
                                    {"intermediate_size", double(bare.intermediateSize), 8192},
                                    {"num_attention_heads", double(bare.attentionHeads), 32},
                                    {"num_key_value_heads", double(bare.kvHeads), 32},
                                    {"rms_norm_eps", bare.rmsNormEps, 1e-5},
                                    {"vocab_size", double(bare.vocabularySize), 32064},
                                    {"max_position_embeddings", double(bare.maxPositionEmbeddings), 4096},
                                    {"original_max_position_embeddings", double(bare.originalMaxPositionEmbeddings), 4096}});
  json mistyped = phi3TinyConfig(false);
  mistyped["rope_scaling"]["long_factor"] = "long";
  // The reported path must lead to the nested key, not stop at rope_scaling.
  EXPECT_EQ(testing::decodingErrorPath([&] { Phi3Configuration::decode(mistyped); }), "rope_scaling.long_factor");

  struct Case {
    const char* key;
    json value;
    std::string text;
  };
  json shortList = longRopeConfig()["rope_scaling"];
  // Two entries where 8 rotated features call for four.
  shortList["long_factor"] = {1.0, 2.0};
  // The last row shows the rotated width being cut to an integer: 16 * 0.2 = 3.2 gives 3, which is
  // odd and cannot be split into pairs. Zero layers would be allowed, so that row uses -1.
  for (const Case& k : std::vector<Case>{
           {"rope_scaling", shortList, "long_factor and short_factor must have 4 entries"},
           {"rope_scaling", {{"type", "linear"}, {"factor", 0}}, "rope_scaling: factor must be positive"},
           {"vocab_size", 0, "vocab_size: must be at least 1"},
           {"num_attention_heads", 0, "num_attention_heads: must be at least 1"},
           {"num_hidden_layers", -1, "num_hidden_layers: must be at least 0"},
           {"partial_rotary_factor", 0.2, "partial_rotary_factor: gives 3 rotated features"},
       }) {
    // Every case starts from a valid configuration, so the changed key is the one cause of the
    // refusal.
    json j = phi3TinyConfig(false);
    j[k.key] = k.value;
    const std::string what = testing::refusalText([&] { Phi3Configuration::decode(j); });
    // A substring match: the message may say more than the listed text.
    EXPECT_NE(what.find(k.text), std::string::npos) << what;
  }
}

// The tiny model has two layers and makes one cache for each, so a list shorter than that cannot
// serve it.
TEST(Phi3, ShortCacheListIsRefused) {
  Phi3Model model(Phi3Configuration::decode(phi3TinyConfig(false)));
  testing::expectShortCacheListRefused(model);
}

} // namespace
} // namespace pellucor

// The Mistral 3 text decoder on tiny random checkpoints: the vision-language and text-only
// configuration and checkpoint layouts, FP8 scale folding, sliding layers, the position-dependent
// query scale, prefill and decoding against one full pass, quantized checkpoints.
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/Mistral3Text.h"
#include "DecoderTestSupport.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// The window of 5 and the original position limit of 4 are smaller than the 12 test tokens, so
// decoding crosses both. "rope_theta" appears twice with different values so that a test can tell
// which one wins, and the mixed "layer_types" make it visible whether the list is obeyed.
json textSettings() {
  return json{{"model_type", "ministral3"},
              {"hidden_size", 64},
              {"num_hidden_layers", 3},
              {"intermediate_size", 96},
              {"num_attention_heads", 4},
              {"num_key_value_heads", 2},
              {"head_dim", 16},
              {"rms_norm_eps", 1e-5},
              {"vocab_size", 80},
              {"max_position_embeddings", 4096},
              {"rope_theta", 10000.0},
              {"rope_parameters",
               {{"rope_type", "yarn"}, {"rope_theta", 1000000.0}, {"factor", 4.0},
                {"original_max_position_embeddings", 4}, {"llama_4_scaling_beta", 0.5}}},
              {"layer_types", {"sliding_attention", "full_attention", "sliding_attention"}},
              {"sliding_window", 5}};
}

// The vision settings carry a hidden size of 32 against 64 for the text, so reading the wrong
// level would show at once. The tie flag is written at the top level or nowhere, never inside the
// text settings.
json visionLanguageConfig(bool tieAtTop) {
  json text = textSettings();
  json top{{"model_type", "mistral3"}, {"text_config", text}, {"vision_config", {{"hidden_size", 32}}}};
  if (tieAtTop) top["tie_word_embeddings"] = true;
  return top;
}

std::shared_ptr<Mistral3TextModel> mistral3TextBuild(const json& config) {
  return std::make_shared<Mistral3TextModel>(Mistral3TextConfiguration::decode(config));
}

TEST(Mistral3Text, LoadsTextAndVisionLanguageCheckpointsAlike) {
  testing::ModelMaker make = [] { return mistral3TextBuild(textSettings()); };
  auto weights = testing::writeRandomCheckpoint(make, "mistral3-text.safetensors", 13);
  auto text = testing::loadCheckpoint(make, "mistral3-text.safetensors");
  Array ids = testing::decoderTestTokens(80);
  // The model loaded from the plain text checkpoint sets the logits that each rewritten layout has
  // to reproduce.
  Array reference = testing::fullLogits(*text, ids);

  // The published vision-language layout, in both of its namings, and an FP8 checkpoint whose
  // weights carry their scale beside them.
  tensor::nn::ArrayMap flat, nested, fp8;
  // The flat naming puts "language_model." before every key. The nested one inserts it after
  // "model.", whose six characters substr drops: "model.norm.weight" becomes
  // "model.language_model.norm.weight", while a key without that prefix, such as the head's, stays
  // as it is.
  for (const auto& [key, value] : weights) {
    flat["language_model." + key] = value;
    nested[key.rfind("model.", 0) == 0 ? "model.language_model." + key.substr(6) : key] = value;
    if (key.find("proj.weight") != std::string::npos) {
      // Halving the weight and storing a scale of 2 leaves the product unchanged, so a loader that
      // skips the scale computes with projections half as large and fails the comparison.
      fp8[key] = tensor::multiply(value, Array(0.5f));
      // Cutting the six letters of "weight" keeps the dot, so "q_proj.weight" gives
      // "q_proj.weight_scale_inv" beside it.
      fp8[key.substr(0, key.size() - 6) + "weight_scale_inv"] = Array(2.0f);
      // The activation scale has no counterpart in the model and has to be dropped on loading, not
      // folded into the weight.
      fp8[key.substr(0, key.size() - 6) + "activation_scale"] = Array(1.0f);
    } else {
      fp8[key] = value;
    }
  }
  // Both vision layouts also get tensors of the image side, under the prefix their naming uses.
  // The text model has no place for them, so sanitizing must remove them before the weights are
  // assigned.
  for (auto* vl : {&flat, &nested}) {
    const std::string prefix = vl == &flat ? "" : "model.";
    (*vl)[prefix + "vision_tower.patch_conv.weight"] = tensor::zeros({4, 4});
    (*vl)[prefix + "multi_modal_projector.linear_1.weight"] = tensor::zeros({4, 4});
  }
  struct Layout {
    const char* name;
    tensor::nn::ArrayMap* weights;
    json config;
  };
  // The FP8 weights keep the plain text names and so go with the flat settings, while the other
  // two need the vision-language configuration.
  for (const Layout& layout : {Layout{"language_model", &flat, visionLanguageConfig(false)},
                               Layout{"model.language_model", &nested, visionLanguageConfig(false)},
                               Layout{"fp8", &fp8, textSettings()}}) {
    SCOPED_TRACE(layout.name);
    // All rounds write to the same scratch file, so each has to finish its comparison before the
    // next one saves.
    tensor::saveSafetensors(testing::decoderScratch("mistral3-layout.safetensors"), *layout.weights);
    json config = layout.config;
    auto model = testing::loadCheckpoint([config] { return mistral3TextBuild(config); }, "mistral3-layout.safetensors");
    EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*model, ids), reference), 1e-4f);
  }
}

TEST(Mistral3Text, DecodesIncrementallyWithSlidingLayersAndQueryScale) {
  for (bool tied : {false, true}) {
    SCOPED_TRACE(tied ? "tied" : "untied");
    json config = visionLanguageConfig(tied);
    testing::ModelMaker make = [config] { return mistral3TextBuild(config); };
    // The file name includes the case, which keeps the tied and untied checkpoints apart on disk.
    const std::string file = std::string("mistral3-") + (tied ? "tied" : "untied");
    testing::writeRandomCheckpoint(make, file + ".safetensors", 17);
    auto model = testing::loadCheckpoint(make, file + ".safetensors");
    auto caches = model->newCache(GenerateParameters());
    ASSERT_EQ(caches.size(), 3u);
    // The window applies to every layer, whatever "layer_types" says, as in the published decoder.
    for (const auto& cache : caches) EXPECT_TRUE(dynamic_cast<RotatingKVCache*>(cache.get()));
    Array ids = testing::decoderTestTokens(80); // 12 positions: past the window and past P = 4
    testing::expectIncrementalMatchesFull(*model, ids);
    // Queries scaled up to 1.55 and three layers carry 4-bit rounding further than usual.
    testing::expectQuantizedCloseToFloat(make, *model, ids, file, 32, 0.02f, 0.4f);
  }
}

TEST(Mistral3Text, QueryPositionScale) {
  // The factor for position p is 1 + β * ln(1 + floor(p / P)), here with β = 0.5 and P = 4.
  // Positions 0 to 3 give ln(1) = 0 and so exactly 1, position 4 gives 1 + 0.5 * ln(2), about
  // 1.35, and position 12 gives 1 + 0.5 * ln(4), about 1.69.
  Array s = Mistral3TextModelInner::getLlama4AttentionScale(0, 13, 0.5f, 4);
  // One row per position and a single column, so that the factor broadcasts over the whole width
  // of a query.
  ASSERT_EQ(s.shape(), (tensor::Shape{13, 1}));
  auto v = s.toVector<float>();
  for (int p = 0; p < 4; ++p) EXPECT_EQ(v[size_t(p)], 1.0f);
  EXPECT_NEAR(v[4], 1 + 0.5 * std::log(2.0), 1e-6);
  EXPECT_NEAR(v[12], 1 + 0.5 * std::log(4.0), 1e-6);
  // Asking for position 12 alone must give the same factor as the full range does. A cached
  // decoding step relies on this: counting from 0 at each step would scale its query differently
  // from the full pass.
  EXPECT_NEAR(Mistral3TextModelInner::getLlama4AttentionScale(12, 13, 0.5f, 4).item<float>(), v[12], 1e-7);

  // Without β, with one that is not a number, or with P past every position, the queries are
  // not scaled.
  auto settings = [](const json& beta, int64_t period) {
    json config = textSettings();
    // The whole map is replaced, which also removes the YaRN settings. The query scale is then the
    // one thing that can differ between the models below.
    config["rope_parameters"] = {{"rope_type", "default"}, {"original_max_position_embeddings", period}};
    if (!beta.is_null()) config["rope_parameters"]["llama_4_scaling_beta"] = beta;
    return config;
  };
  tensor::random::seed(5);
  auto unscaled = mistral3TextBuild(settings(nullptr, 4));
  Array ids = testing::decoderTestTokens(80);
  Array expected = (*unscaled)(ids);
  struct Case {
    json beta;
    int64_t period;
    bool scaled;
  };
  // The string "0.5" is not a number and counts as no β. With a period of 2^30, floor(p / P) is 0
  // at each test position, so the factor stays 1. The last row is the control: it shows that the
  // comparison does notice a scale when there is one.
  for (const Case& k : {Case{"0.5", 4, false}, Case{0.5, 1 << 30, false}, Case{0.5, 4, true}}) {
    auto model = mistral3TextBuild(settings(k.beta, k.period));
    // Copying the parameters makes the weights identical, so any remaining difference in the
    // logits comes from the query scale.
    model->update(unscaled->parameters());
    const float diff = testing::maxAbsDiff((*model)(ids), expected);
    if (k.scaled) EXPECT_GT(diff, 1e-3f);
    else EXPECT_LT(diff, 1e-5f) << k.beta.dump() << " " << k.period;
  }
}

TEST(Mistral3Text, ConfigurationDecoding) {
  // Nested and flat settings decode alike; "tie_word_embeddings" falls back to the top level.
  auto flat = Mistral3TextConfiguration::decode(textSettings());
  auto nested = Mistral3TextConfiguration::decode(visionLanguageConfig(false));
  // Equality also shows that neither the outer "mistral3" type nor the vision settings leak into
  // the text configuration.
  EXPECT_EQ(flat.encode(), nested.encode());
  EXPECT_FALSE(nested.tieWordEmbeddings);
  EXPECT_TRUE(Mistral3TextConfiguration::decode(visionLanguageConfig(true)).tieWordEmbeddings);
  EXPECT_EQ(Mistral3TextConfiguration::decode(flat.encode()).encode(), flat.encode());
  // The base inside "rope_parameters" wins over the 10000 at the top level.
  EXPECT_FLOAT_EQ(flat.ropeBase(), 1000000.0f);

  // Without "layer_types" or "sliding_window" every layer is full attention with an ordinary cache.
  json plain = textSettings();
  plain.erase("layer_types");
  plain.erase("sliding_window");
  plain.erase("model_type");
  // This map has no base of its own, so the top-level "rope_theta" of 10000 applies again, as the
  // checks on ropeBase() and on the built rotary layer confirm.
  plain["rope_parameters"] = {{"rope_type", "default"}};
  auto c = Mistral3TextConfiguration::decode(plain);
  EXPECT_EQ(c.modelType, "ministral3");
  EXPECT_EQ(c.layerTypes, (std::vector<std::string>(3, "full_attention")));
  EXPECT_FLOAT_EQ(c.ropeBase(), 10000.0f);
  auto model = mistral3TextBuild(plain);
  // With no sliding layer there is no index of one, and the optional stays empty.
  EXPECT_FALSE(model->model->swaIdx);
  for (const auto& cache : model->newCache(GenerateParameters())) EXPECT_TRUE(dynamic_cast<KVCacheSimple*>(cache.get()));
  auto* rope = dynamic_cast<const StandardRoPE*>(model->model->layers[0]->attention->rope.get());
  // The cast gives null for any other rotary layer, so the test has to stop here before it reads
  // the base.
  ASSERT_TRUE(rope);
  EXPECT_FLOAT_EQ(rope->base, 10000.0f);
  ASSERT_TRUE(model->toolCallFormat());
  EXPECT_EQ(rawValue(*model->toolCallFormat()), "mistral");

  // A window without "layer_types" makes every layer a sliding one, as in the published decoders.
  json windowOnly = textSettings();
  windowOnly.erase("layer_types");
  auto windowed = mistral3TextBuild(windowOnly);
  EXPECT_EQ(windowed->args.layerTypes, (std::vector<std::string>(3, "sliding_attention")));
  for (const auto& cache : windowed->newCache(GenerateParameters())) EXPECT_TRUE(dynamic_cast<RotatingKVCache*>(cache.get()));
  testing::expectIncrementalMatchesFull(*windowed, testing::decoderTestTokens(80));

  // Without a window every layer attends fully: "layer_types" neither makes a layer sliding nor
  // sets their number.
  json noWindow = textSettings();
  noWindow.erase("sliding_window");
  // Two entries for three layers would be a mismatch if the list were used. Without a window it is
  // ignored, and "num_hidden_layers" alone decides that three layers, three key/value head counts
  // and three caches are made.
  noWindow["layer_types"] = {"sliding_attention", "full_attention"};
  auto full = mistral3TextBuild(noWindow);
  EXPECT_EQ(full->model->layers.size(), 3u);
  EXPECT_EQ(full->kvHeads().size(), 3u);
  for (const auto& cache : full->newCache(GenerateParameters())) EXPECT_TRUE(dynamic_cast<KVCacheSimple*>(cache.get()));
  auto ids = testing::decoderTestTokens(80);
  // Twelve tokens go past the former window of 5, so a layer that still dropped old positions
  // would be caught here.
  testing::expectIncrementalMatchesFull(*full, ids);

  struct Case {
    const char* key;
    json value; // null: removed
    const char* path;
  };
  // Each row breaks one key, and the error has to name that key. The last row gives "text_config"
  // a number: it is refused at its own path, even though the flat settings around it are complete
  // and would decode without it.
  for (const Case& k : std::vector<Case>{{"hidden_size", "wide", "hidden_size"},
                                         {"vocab_size", 0, "vocab_size"},
                                         {"num_key_value_heads", 0, "num_key_value_heads"},
                                         {"sliding_window", 0, "sliding_window"},
                                         {"layer_types", "full_attention", "layer_types"},
                                         {"text_config", 3, "text_config"}}) {
    json j = textSettings();
    if (k.value.is_null()) j.erase(k.key);
    else j[k.key] = k.value;
    EXPECT_EQ(testing::decodingErrorPath([&] { Mistral3TextConfiguration::decode(j); }), k.path) << k.key;
  }
  json zeroPeriod = textSettings();
  // The period divides the position in the query scale, so 0 has to be stopped while decoding and
  // not in the middle of a forward pass.
  zeroPeriod["rope_parameters"]["original_max_position_embeddings"] = 0;
  EXPECT_THROW(Mistral3TextConfiguration::decode(zeroPeriod), DecodingError);
}

// Absent keys: transformers' MistralConfig defaults for a text_config without a type or typed
// "mistral" (a window of 4096 on every layer, unless written null), Ministral3Config's for
// "ministral3" (its YaRN map with the query scale among them).
TEST(Mistral3Text, ConfigurationDefaults) {
  struct Case {
    json config;
    const char* type;
    // The expected values are doubles so that one table can hold integer sizes as well as the
    // epsilon and the rotary base.
    double layers, eps, vocabulary, headWidth, positions, base;
    bool window;
  };
  // The first two rows reach the "mistral" defaults by different routes, an empty "text_config"
  // and a flat type. Only the third, typed "ministral3", has no window, and its layer count,
  // epsilon, vocabulary, position limit and base differ too.
  for (const Case& c : {Case{json{{"text_config", json::object()}}, "mistral", 32, 1e-6, 32000, 128, 131072, 1e4, true},
                        Case{json{{"model_type", "mistral"}}, "mistral", 32, 1e-6, 32000, 128, 131072, 1e4, true},
                        Case{json{{"text_config", {{"model_type", "ministral3"}}}}, "ministral3", 34, 1e-5, 131072, 128,
                             262144, 1e6, false}}) {
    SCOPED_TRACE(c.config.dump());
    const auto bare = Mistral3TextConfiguration::decode(c.config);
    EXPECT_EQ(bare.modelType, c.type);
    EXPECT_FALSE(bare.tieWordEmbeddings);
    EXPECT_EQ(bool(bare.slidingWindow), c.window);
    // An absent position limit is reported as -1, which fails the comparison with a readable
    // number and avoids reading an empty optional.
    testing::expectPublishedDefaults({{"hidden_size", double(bare.hiddenSize), 4096},
                                      {"num_hidden_layers", double(bare.hiddenLayers), c.layers},
                                      {"intermediate_size", double(bare.intermediateSize), 14336},
                                      {"num_attention_heads", double(bare.attentionHeads), 32},
                                      {"num_key_value_heads", double(bare.kvHeads), 8},
                                      {"head_dim", double(bare.headWidth()), c.headWidth},
                                      {"max_position_embeddings", double(bare.maxPositionEmbeddings.value_or(-1)), c.positions},
                                      {"rms_norm_eps", bare.rmsNormEps, c.eps},
                                      {"vocab_size", double(bare.vocabularySize), c.vocabulary},
                                      {"rope_theta", bare.ropeBase(), c.base}});
    if (c.window) EXPECT_EQ(*bare.slidingWindow, 4096);
    EXPECT_EQ(Mistral3TextConfiguration::decode(bare.encode()).encode(), bare.encode());
  }
  // A wholly empty object falls back to "ministral3", unlike an object with an empty
  // "text_config", which decodes as "mistral" above.
  const auto ministral = Mistral3TextConfiguration::decode(json::object());
  // The pair is optional, so its presence is asserted before it is read: first comes β, then the
  // original position limit.
  ASSERT_TRUE(ministral.llama4Scaling());
  EXPECT_FLOAT_EQ(ministral.llama4Scaling()->first, 0.1f);
  EXPECT_EQ(ministral.llama4Scaling()->second, 16384);
  EXPECT_EQ(ministral.ropeParameters->at("factor").asFloat(), 16.0f);
  // Mistral's window written null: every layer attends fully.
  const auto unwindowed = Mistral3TextConfiguration::decode(json{{"text_config", {{"sliding_window", nullptr}}}});
  EXPECT_FALSE(unwindowed.slidingWindow);
  EXPECT_EQ(unwindowed.layerTypes, std::vector<std::string>(32, "full_attention"));
}

TEST(Mistral3Text, SanitizeForTiedAndUntiedHeads) {
  // Three names must survive at most, each without its "language_model." prefix. The stored rotary
  // frequencies and the vision tensor go in both cases, and the head stays only for the untied
  // model, where "lm_head.weight" is a parameter of its own.
  std::vector<std::string> names{"language_model.lm_head.weight", "language_model.model.embed_tokens.weight",
                                 "language_model.model.norm.weight",
                                 "language_model.model.layers.0.self_attn.rotary_emb.inv_freq",
                                 "vision_tower.transformer.layers.0.attention.wq.weight"};
  EXPECT_EQ(testing::sanitizedNames(*mistral3TextBuild(visionLanguageConfig(true)), names),
            (std::vector<std::string>{"model.embed_tokens.weight", "model.norm.weight"}));
  EXPECT_EQ(testing::sanitizedNames(*mistral3TextBuild(visionLanguageConfig(false)), names),
            (std::vector<std::string>{"lm_head.weight", "model.embed_tokens.weight", "model.norm.weight"}));
}

} // namespace
} // namespace pellucor

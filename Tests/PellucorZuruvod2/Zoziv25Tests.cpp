/*
 * Checks a small three-layer model from configuration to generated tokens. One JSON configuration
 * is the base; tests change single keys of it and pass it to a maker that decodes it and builds a
 * fresh model. Forward tests write a random checkpoint first and load it back, so they also cover
 * parameter names and loading. The last test goes through the model registry, a model folder and
 * the generation loop, and needs the type registered before the factory is used.
 */
#include "ModelFolderSupport.h"
#include "PellucorCommon/Generation/Generate.h"
#include "PellucorCommon/HuggingFaceTokenizerLoader.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorLLM/LLMModelFactory.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorZuruvod2/Zoziv25.h"

#include <gtest/gtest.h>

namespace pellucor {
namespace {

using nlohmann::json;
using tensor::Array;

// Keys left out on purpose, such as tie_word_embeddings, hidden_act and the norm epsilon, exercise
// the decoder's defaults. The head width of 16 equals 64 / 4, so a test may drop head_dim and
// still get the same shape.
json tinyConfig() {
  return json{{"model_type", "zoziv2_5"},
              {"vocab_size", 80},
              {"hidden_size", 64},
              {"num_hidden_layers", 3},
              {"num_attention_heads", 4},
              {"num_key_value_heads", 2},
              {"head_dim", 16},
              {"intermediate_size", 96},
              {"headwise_attn_output_gate", true},
              {"layer_types", {"full_attention", "sliding_attention", "full_attention"}},
              {"rope_parameters", {{"sliding_attention", {{"rope_theta", 1000.0}, {"partial_rotary_factor", 0.5}}}}},
              {"sliding_window", 5}};
}

// The configuration is captured by value, so changing the JSON afterwards doesn't affect a maker
// already built. Decoding happens at the call, which is where a bad configuration throws.
testing::ModelMaker maker(json config) {
  return [config] { return std::make_shared<Zoziv25Model>(Zoziv25Configuration::decode(config)); };
}

// Returns the error text, or "(decoded)" when nothing was refused. Only DecodingError is caught,
// so a refusal of another type escapes and fails the test.
std::string decodeFailure(json config) {
  try {
    Zoziv25Configuration::decode(config);
  } catch (const DecodingError& e) {
    return e.what();
  }
  return "(decoded)";
}

TEST(Zoziv25, IncrementalDecodingMatchesFullForward) {
  for (bool tied : {true, false}) {
    for (const char* gate : {"sigmoid", "silu"}) {
      json config = tinyConfig();
      config["tie_word_embeddings"] = tied;
      config["gate_attn_act_mode"] = gate;
      auto make = maker(config);
      // The same file name serves all four combinations, so the checkpoint has to be written again
      // before each load.
      testing::writeRandomCheckpoint(make, "zoziv.safetensors");
      auto model = testing::loadCheckpoint(make, "zoziv.safetensors");
      // Long enough for the sliding window (5) to roll over during decoding.
      testing::expectIncrementalMatchesFull(*model, testing::decoderTestTokens(80), 2e-4f);
    }
  }
}

TEST(Zoziv25, QuantizedCloseToFloat) {
  auto make = maker(tinyConfig());
  testing::writeRandomCheckpoint(make, "zoziv.safetensors");
  auto model = testing::loadCheckpoint(make, "zoziv.safetensors");
  testing::expectQuantizedCloseToFloat(make, *model, testing::decoderTestTokens(80), "zoziv");
}

TEST(Zoziv25, CacheKindsFollowLayerTypes) {
  auto model = maker(tinyConfig())();
  auto caches = model->newCache(GenerateParameters());
  // An assertion rather than an expectation, because the lines below index the list.
  ASSERT_EQ(caches.size(), 3u);
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(caches[0]));
  auto rotating = std::dynamic_pointer_cast<RotatingKVCache>(caches[1]);
  ASSERT_TRUE(rotating);
  // The rotating cache takes its size from sliding_window.
  EXPECT_EQ(rotating->maxSize(), 5);
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(caches[2]));

  json plain = tinyConfig();
  plain.erase("layer_types");
  plain.erase("sliding_window");
  auto c = Zoziv25Configuration::decode(plain);
  // Without layer_types each of the three layers falls back to full attention, so the default
  // window of 512 is decoded but no rotating cache is made.
  EXPECT_EQ(c.layerTypes, (std::vector<std::string>(3, "full_attention")));
  EXPECT_EQ(c.slidingWindow, 512);
  EXPECT_FLOAT_EQ(c.rmsNormEps, 1e-6f);
  for (const auto& cache : maker(plain)()->newCache(GenerateParameters()))
    EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(cache));
}

TEST(Zoziv25, ConfigurationRefusals) {
  json c = tinyConfig();
  c["hidden_act"] = "silu";
  EXPECT_EQ(decodeFailure(c), "hidden_act: hidden_act silu isn't supported");
  c = tinyConfig();
  c["hidden_act"] = "gelu";
  EXPECT_EQ(decodeFailure(c), "(decoded)");
  c = tinyConfig();
  c["gate_attn_act_mode"] = "tanh";
  EXPECT_EQ(decodeFailure(c), "gate_attn_act_mode: gate_attn_act_mode tanh isn't supported");
  c = tinyConfig();
  c["layer_types"] = {"full_attention"};
  EXPECT_EQ(decodeFailure(c), "layer_types: layer_types has 1 entries for 3 layers");
  c = tinyConfig();
  c.erase("head_dim");
  // With head_dim gone the head width depends on the head count, so a count of zero has to be
  // refused before it can serve as a divisor.
  c["num_attention_heads"] = 0;
  EXPECT_NE(decodeFailure(c), "(decoded)");
  c = tinyConfig();
  c.erase("vocab_size");
  EXPECT_NE(decodeFailure(c), "(decoded)");
  c = tinyConfig();
  // The value parses as a number, but 16 · 1e30 rotary dimensions fit no integer type, so decoding
  // has to check the range.
  c["rope_parameters"]["sliding_attention"]["partial_rotary_factor"] = 1e30;
  EXPECT_NE(decodeFailure(c), "(decoded)");
  c = tinyConfig();
  c.erase("head_dim");
  EXPECT_EQ(Zoziv25Configuration::decode(c).headDim, 16);
}

TEST(Zoziv25, SanitizeTable) {
  const std::vector<std::string> names{"lm_head.weight", "model.layers.0.self_attn.rotary_emb.inv_freq",
                                       "model.norm.weight"};
  json untied = tinyConfig();
  untied["tie_word_embeddings"] = false;
  // The base configuration ties the embeddings by default, so lm_head.weight is dropped as well as
  // the rotary frequencies. Only the untied model keeps it.
  EXPECT_EQ(testing::sanitizedNames(*maker(tinyConfig())(), names), (std::vector<std::string>{"model.norm.weight"}));
  EXPECT_EQ(testing::sanitizedNames(*maker(untied)(), names),
            (std::vector<std::string>{"lm_head.weight", "model.norm.weight"}));
  // Without a headwise gate there is no g_proj.
  json ungated = tinyConfig();
  ungated["headwise_attn_output_gate"] = false;
  for (const auto& [key, value] : maker(ungated)()->parameters()) EXPECT_EQ(key.find("g_proj"), std::string::npos);
}

TEST(Zoziv25, LoadsFromAFolderThroughTheFactory) {
  Zoziv25Model::registerModelType();
  Zoziv25Model::registerModelType(); // registering again replaces the entry
  auto weights = testing::randomWeights(*maker(tinyConfig())());
  // An entry the model has no parameter for, as a checkpoint folder may carry; sanitizing drops it
  // on the way in.
  weights["model.layers.0.self_attn.rotary_emb.inv_freq"] = tensor::zeros({8});
  auto dir = testing::writeModelFolder("zoziv-folder", tinyConfig(), weights);
  ModelContext context = LLMModelFactory::shared().load(ResolvedModelConfiguration::forDirectory(dir.string()),
                                                        HuggingFaceTokenizerLoader());
  EXPECT_STREQ(context.model->kind(), "Zoziv25Model");
  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 4;
  LMInput input = context.processor->prepare(UserInput("hello world hello"));
  // The callback always asks for more, so generation ends at the limit of four tokens or at a stop
  // token. With random weights the text is arbitrary, and only the presence of output is checked.
  auto result = generate(input, parameters, context, [](const std::vector<TokenId>&) { return GenerateDisposition::more; });
  EXPECT_FALSE(result.tokenIds.empty());
}

} // namespace
} // namespace pellucor

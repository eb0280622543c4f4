// The Nanbeige decoder on tiny random checkpoints: looped passes over the layer stack with a cache
// per pass and layer, the two final-norm placements, loading through sanitize, prefill and
// decoding against one full pass, quantized checkpoints, validation and chat conventions.
#include "PellucorCommon/KVCache/KVCacheError.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/Nanbeige.h"
#include "DecoderTestSupport.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Checks the Nanbeige decoder, which can run its layer stack several times over the same weights.
// Small configurations are decoded into models, and the looped forward pass is compared with one
// written out by hand, with cached decoding and with quantized copies. The number of passes ties
// the tests together: it sets how many caches a model hands out and where the final norm applies.
// The remaining tests cover which error a bad configuration raises and at which stage, the names
// kept by sanitize, and the chat settings.
json tinyNanbeige() {
  return json{{"hidden_size", 64},        {"num_hidden_layers", 2},   {"intermediate_size", 96},
              {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"rms_norm_eps", 1e-6},
              {"vocab_size", 80}};
}

// Decoding and construction only: the separate validation step is not run here, so any refusal
// comes from one of those two.
std::shared_ptr<NanbeigeModel> nanbeigeBuild(const json& config) {
  return std::make_shared<NanbeigeModel>(NanbeigeConfiguration::decode(config));
}

TEST(Nanbeige, LoopedPassesDecodeIncrementally) {
  json looped = tinyNanbeige();
  looped["num_loops"] = 2;
  looped["tie_word_embeddings"] = true;
  looped["attention_bias"] = true;
  looped["mlp_bias"] = true;
  // Four heads of 24 make 96 features against a hidden size of 64, so the attention projections
  // are not square as they are with the default head width of 16.
  looped["head_dim"] = 24;
  looped["rope_scaling"] = {{"type", "linear"}, {"factor", 2.0}};
  // Copied after the other options are set, so this variant keeps the loops, biases, head width
  // and rope scaling and differs only in the norm placement and the untied head.
  json skipNorm = looped;
  skipNorm["skip_loop_final_norm"] = true;
  skipNorm["tie_word_embeddings"] = false;
  int run = 0;
  for (const json& config : {tinyNanbeige(), looped, skipNorm}) {
    SCOPED_TRACE(config.dump());
    testing::ModelMaker make = [config] { return nanbeigeBuild(config); };
    const std::string file = "nanbeige-" + std::to_string(run++);
    // The model has no parameter of this name; the load succeeds only because sanitize removes it
    // first.
    tensor::nn::ArrayMap extra{{"model.layers.0.self_attn.rotary_emb.inv_freq", tensor::zeros({8})}};
    testing::writeRandomCheckpoint(make, file + ".safetensors", 19, extra);
    auto model = testing::loadCheckpoint(make, file + ".safetensors");
    // Layers share weights between passes but not caches: two layers give 2 caches for one pass
    // and 4 for two.
    EXPECT_EQ(model->newCache(GenerateParameters()).size(), 2u * size_t(config.value("num_loops", 1)));
    Array ids = testing::decoderTestTokens(80);
    testing::expectIncrementalMatchesFull(*model, ids);
    testing::expectQuantizedCloseToFloat(make, *model, ids, file);
  }
}

TEST(Nanbeige, PassesReuseTheLayersAndPlaceTheFinalNorm) {
  Array ids = testing::decoderTestTokens(80);
  for (bool skip : {false, true}) {
    json config = tinyNanbeige();
    config["num_loops"] = 2;
    config["skip_loop_final_norm"] = skip;
    auto model = nanbeigeBuild(config);
    const auto& inner = *model->model;
    // By hand, without caches: both passes through the same two blocks.
    Array h = (*inner.embedTokens)(ids);
    // With skip false the norm runs inside the loop, twice in total, and the second pass starts
    // from normed values; with skip true it runs once, after both passes.
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& block : inner.layers) h = (*block)(h, MaskMode::causal(), nullptr);
      if (!skip) h = (*inner.norm)(h);
    }
    if (skip) h = (*inner.norm)(h);
    EXPECT_LT(testing::maxAbsDiff(inner(ids, nullptr), h), 1e-5f) << "skip " << skip;

    // No pass: the embedding itself, normed only when the norm follows the last pass; no caches.
    config["num_loops"] = 0;
    auto bare = nanbeigeBuild(config);
    Array embedded = (*bare->model->embedTokens)(ids);
    if (skip) embedded = (*bare->model->norm)(embedded);
    // With no layers in between, both sides perform the same operations, so the match is exact
    // rather than within a tolerance.
    EXPECT_EQ(testing::maxAbsDiff((*bare->model)(ids, nullptr), embedded), 0.0f) << "skip " << skip;
    auto none = bare->newCache(GenerateParameters());
    // Zero passes times two layers needs zero caches, so the empty list is the right length and
    // the call below accepts it.
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(testing::maxAbsDiff((*bare)(ids, &none), (*bare->lmHead)(embedded)), 0.0f) << "skip " << skip;
  }
}

TEST(Nanbeige, PassCount) {
  struct Case {
    json numLoops, weights;
    int64_t passes;
  };
  // Loss weights add one pass each to num_loops: 1 with two weights gives 3, and 2 with an empty
  // list stays 2. The empty list is spelled json::array() because an empty brace would make a
  // null, which this table uses to leave the key out.
  for (const Case& k : {Case{nullptr, nullptr, 1}, Case{3, nullptr, 3}, Case{1, {0.5, 0.5}, 3},
                        Case{2, json::array(), 2}}) {
    json config = tinyNanbeige();
    if (!k.numLoops.is_null()) config["num_loops"] = k.numLoops;
    if (!k.weights.is_null()) config["loop_loss_weights"] = k.weights;
    auto model = nanbeigeBuild(config);
    EXPECT_EQ(model->model->numLoops, k.passes) << config.dump();
    EXPECT_EQ(model->newCache(GenerateParameters()).size(), size_t(2 * k.passes));
  }
  auto model = nanbeigeBuild(tinyNanbeige());
  auto caches = model->newCache(GenerateParameters());
  json twice = tinyNanbeige();
  twice["num_loops"] = 2;
  auto looped = nanbeigeBuild(twice);
  // A single-pass model hands out 2 caches while two passes need 4; the short list is refused
  // instead of being reused for the second pass.
  EXPECT_THROW((*looped)(testing::decoderTestTokens(80), &caches), KVCacheError);
}

TEST(Nanbeige, ValidationAndConfigurationErrors) {
  const std::string unsupported =
      "NanbeigeConfiguration: enable_double_loop_split, loop_share_kv, and enable_depth_attention are not yet supported.";
  for (const char* option : {"enable_double_loop_split", "loop_share_kv", "enable_depth_attention"}) {
    json config = tinyNanbeige();
    config[option] = true;
    // Decoding accepts the option, so the refusal has to come from validation or from the
    // constructor.
    auto c = NanbeigeConfiguration::decode(config);
    try {
      c.validateModelConfiguration();
      ADD_FAILURE() << option << " accepted";
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(e.kind(), ModelFactoryError::Case::invalidConfiguration);
      EXPECT_EQ(std::string(e.what()), "Invalid model configuration: " + unsupported);
    }
    // The model refuses it too when built without the validation step.
    EXPECT_THROW(NanbeigeModel{c}, ModelFactoryError) << option;
    // A rotary fault is reported first.
    c.ropeScaling = RoPEScalingConfig{{"type", StringOrNumber(std::string("wavy"))}};
    try {
      c.validateModelConfiguration();
      ADD_FAILURE() << "rotary fault accepted";
    } catch (const ModelFactoryError& e) {
      // Finding the text at position 0 makes this a prefix test; the rest of the message is left
      // open.
      EXPECT_EQ(std::string(e.what()).rfind("Invalid model configuration: NanbeigeConfiguration.rope_scaling: ", 0), 0u)
          << e.what();
    }
  }

  // Through the model-type table the loop options are tested before the sizes: a record wrong in
  // both is refused for the option.
  json both = tinyNanbeige();
  both["loop_share_kv"] = true, both["num_loops"] = 0, both["vocab_size"] = 0;
  try {
    // On its own, a zero vocab_size ends in a decoding error, as the table below shows, so the
    // error type caught here also tells which check came first.
    createLanguageModel<NanbeigeConfiguration, NanbeigeModel>(both.dump());
    ADD_FAILURE() << "accepted";
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid model configuration: " + unsupported);
  }

  struct Case {
    const char* key;
    json value; // null: removed
    const char* path;
  };
  // Zero loops is a legal count, so -1 is the first value refused below, and 2^40 is refused
  // although it fits the integer type. A bad element in the loss weights is reported under the key
  // of the whole list.
  for (const Case& k : std::vector<Case>{{"num_key_value_heads", nullptr, "num_key_value_heads"},
                                         {"num_loops", -1, "num_loops"},
                                         {"num_loops", int64_t(1) << 40, "num_loops"},
                                         {"loop_loss_weights", {1, "a"}, "loop_loss_weights"},
                                         {"vocab_size", 0, "vocab_size"},
                                         {"num_attention_heads", 0, "num_attention_heads"},
                                         {"num_hidden_layers", -1, "num_hidden_layers"}}) {
    json j = tinyNanbeige();
    if (k.value.is_null()) j.erase(k.key);
    else j[k.key] = k.value;
    EXPECT_EQ(testing::decodingErrorPath([&] { NanbeigeConfiguration::decode(j); }), k.path) << k.key;
  }
  auto c = NanbeigeConfiguration::decode(tinyNanbeige());
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_FLOAT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_EQ(NanbeigeConfiguration::decode(c.encode()).encode(), c.encode());
  // An absent list stays absent after encoding instead of turning into an empty one.
  EXPECT_FALSE(c.encode().contains("loop_loss_weights"));
}

TEST(Nanbeige, SanitizeAndChatConventions) {
  std::vector<std::string> names{"lm_head.weight", "model.norm.weight", "model.layers.0.self_attn.rotary_emb.inv_freq"};
  json tied = tinyNanbeige();
  tied["tie_word_embeddings"] = true;
  // A tied model has no head of its own, so the stored head goes along with the rotary table; the
  // untied model below keeps it.
  EXPECT_EQ(testing::sanitizedNames(*nanbeigeBuild(tied), names, true),
            (std::vector<std::string>{"model.norm.weight"}));
  auto model = nanbeigeBuild(tinyNanbeige());
  EXPECT_EQ(testing::sanitizedNames(*model, names, true),
            (std::vector<std::string>{"lm_head.weight", "model.norm.weight"}));
  // The format is optional, so the test stops here when it is empty rather than dereferencing it
  // on the next line.
  ASSERT_TRUE(model->toolCallFormat());
  EXPECT_EQ(rawValue(*model->toolCallFormat()), "xml_function");
  EXPECT_EQ(model->reasoningConfig(), QwenReasoningProtocol::tagged());
}

} // namespace
} // namespace pellucor

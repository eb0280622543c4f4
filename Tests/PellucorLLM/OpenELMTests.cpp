// The OpenELM decoder: the per-layer sizes derived from the global ones (a published
// configuration's head counts and widths), the rounding rule, the decoder on a tiny random
// checkpoint, defaults and refusals.
#include "DecoderTestSupport.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/OpenELM.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Gives only the global sizes. At full width a layer has 1280 / 64 = 20 query heads, and the
// per-layer lists have to be derived from these numbers.
json published() {
  return json{{"model_type", "openelm"}, {"head_dim", 64},     {"num_transformer_layers", 16},
              {"model_dim", 1280},       {"vocab_size", 32000}, {"ffn_dim_divisor", 256}};
}

TEST(OpenELM, LayerwiseSizesOfAPublishedConfiguration) {
  auto c = OpenElmConfiguration::decode(published());
  std::vector<int64_t> heads, kv, widths;
  for (int64_t i = 0; i < 16; ++i) {
    // Query widths grow with depth in steps of four heads, 4 * 64 = 256: the first layers use 12 *
    // 64 = 768 and the last ones the full 20 * 64 = 1280. Each key/value head serves four query
    // heads, which gives 3, 4 and 5.
    heads.push_back(i < 5 ? 12 : i < 12 ? 16 : 20);
    kv.push_back(heads.back() / 4);
  }
  EXPECT_EQ(c.numQueryHeads, heads);
  EXPECT_EQ(c.kvHeads, kv);
  // A layer's width is its multiplier times 1280, rounded to a multiple of 256. Layer 1 has 0.73:
  // 0.73 * 1280 = 934.4, which goes to 1024. The last layer reaches 4 * 1280 = 5120.
  for (size_t i = 0; i < 16; ++i) widths.push_back(c.ffnWidth(i));
  EXPECT_EQ(widths, (std::vector<int64_t>{768, 1024, 1280, 1536, 1792, 2048, 2560, 2816, 3072, 3328, 3584, 3840, 4352,
                                          4608, 4864, 5120}));
  // The "ffn_multipliers" in the file are ignored and the derived list is written back.
  json withList = published();
  // A multiplier of 9 would make every layer 11520 wide, so using the list by mistake could not
  // pass unnoticed.
  withList["ffn_multipliers"] = std::vector<float>(16, 9.0f);
  auto again = OpenElmConfiguration::decode(withList);
  EXPECT_EQ(again.ffnMultipliers, c.ffnMultipliers);
  EXPECT_EQ(again.encode()["ffn_multipliers"].size(), 16u);
  EXPECT_FLOAT_EQ(again.encode()["ffn_multipliers"][1].get<float>(), 0.73f);
  {
    // The ten keys, in their published order.
    const std::vector<std::string> order{"model_type",      "head_dim",         "num_transformer_layers",
                                         "model_dim",       "vocab_size",       "ffn_dim_divisor",
                                         "ffn_multipliers", "ffn_with_glu",     "normalize_qk_projections",
                                         "share_input_output_layers"};
    const auto [written, expected] = testing::keyOrder(again.encode(), order);
    EXPECT_EQ(written, order);
    EXPECT_EQ(written, expected);
  }

  // 640 / 256 is 2.5, and a half goes up: 3 * 256 = 768.
  EXPECT_EQ(makeDivisible(640, 256), 768);
  // 100 is nearer to 0 than to 256, but the result never falls below the divisor when no minimum
  // is given.
  EXPECT_EQ(makeDivisible(100, 256), 256);
  EXPECT_EQ(makeDivisible(700, 256), 768);
  // The third argument is a minimum. 100 would round to 104, which is then raised to 200.
  EXPECT_EQ(makeDivisible(100, 8, 200.0f), 200);

  // Every layer count gives one size per layer, including counts whose last step lands a hair
  // past 1.0 in float arithmetic.
  for (int64_t layers = 1; layers <= 40; ++layers) {
    json config = published();
    config["num_transformer_layers"] = layers;
    auto sized = OpenElmConfiguration::decode(config);
    // Fatal, because back() on an empty list below would be undefined.
    ASSERT_EQ(int64_t(sized.numQueryHeads.size()), layers);
    ASSERT_EQ(int64_t(sized.ffnMultipliers.size()), layers);
    // A single layer has no range to grow over and stays at the starting size of 12 heads; from
    // two layers on, the last one reaches the full 20.
    EXPECT_EQ(sized.numQueryHeads.back(), layers == 1 ? 12 : 20) << layers;
  }
}

json openELMTinyConfig(bool shared) {
  return json{{"model_type", "openelm"}, {"head_dim", 8},       {"num_transformer_layers", 3}, {"model_dim", 64},
              {"vocab_size", 80},        {"ffn_dim_divisor", 16}, {"share_input_output_layers", shared}};
}

testing::ModelMaker openELMMaker(const json& config) {
  // Captured by value because callers pass a temporary configuration, which is gone before the
  // maker is called.
  return [config] { return std::make_shared<OpenELMModel>(OpenElmConfiguration::decode(config)); };
}

TEST(OpenELM, FullForwardEqualsChunkedPrefillAndDecode) {
  for (bool shared : {true, false}) {
    const std::string file = shared ? "shared.safetensors" : "separate.safetensors";
    testing::writeRandomCheckpoint(openELMMaker(openELMTinyConfig(shared)), file, 4);
    auto model = testing::loadCheckpoint(openELMMaker(openELMTinyConfig(shared)), file);
    auto& elm = static_cast<OpenELMModel&>(*model);
    EXPECT_EQ(elm.lmHead == nullptr, shared);
    // Layers differ in size: 4 query heads on the first layer, 8 on the others.
    EXPECT_EQ(elm.configuration.numQueryHeads, (std::vector<int64_t>{4, 8, 8}));
    // A quarter of the query heads on each layer, so the caches differ in size from layer to layer
    // too.
    EXPECT_EQ(elm.kvHeads(), (std::vector<int64_t>{1, 2, 2}));
    auto params = model->parameters();
    // One projection yields queries, keys and values together: (8 + 2 + 2) heads of 8 are 96 rows.
    EXPECT_EQ(params.at("transformer.layers.2.attn.qkv_proj.weight").shape(), (tensor::Shape{96, 64}));
    // Half of 64 is 32, already a multiple of 16. The projection gives twice that, 64, because the
    // gate and the gated values come out of it together.
    EXPECT_EQ(params.at("transformer.layers.0.ffn.proj_1.weight").shape(), (tensor::Shape{64, 64}));
    EXPECT_TRUE(params.count("transformer.layers.0.attn.q_norm.weight"));
    Array ids = testing::decoderTestTokens(80);
    testing::expectIncrementalMatchesFull(*model, ids);
    if (!shared) testing::expectQuantizedCloseToFloat(openELMMaker(openELMTinyConfig(shared)), *model, ids, "openelm");
  }
}

TEST(OpenELM, DefaultsAndRefusals) {
  json plain = openELMTinyConfig(true);
  plain.erase("share_input_output_layers");
  plain["ffn_with_glu"] = false;
  plain["normalize_qk_projections"] = false;
  OpenELMModel model(OpenElmConfiguration::decode(plain));
  // With the key absent the head is shared with the embedding.
  EXPECT_EQ(model.lmHead, nullptr);
  auto params = model.parameters();
  EXPECT_FALSE(params.count("transformer.layers.0.attn.q_norm.weight"));
  // Turning ffn_with_glu off does not change the shapes: the first projection still gives twice
  // the width that the second takes in.
  EXPECT_EQ(params.at("transformer.layers.0.ffn.proj_1.weight").shape(0), 2 * params.at("transformer.layers.0.ffn.proj_2.weight").shape(1));
  // The head's name passes through sanitize although this model was built without a head of its
  // own.
  EXPECT_EQ(testing::sanitizedNames(model, {"lm_head.weight"}), std::vector<std::string>{"lm_head.weight"});

  // These keys have no default: a missing one is refused just as a zero is, and both errors must
  // name the key.
  for (const char* key : {"head_dim", "ffn_dim_divisor", "vocab_size", "num_transformer_layers", "model_dim"}) {
    json zero = openELMTinyConfig(true);
    zero[key] = 0;
    EXPECT_EQ(testing::decodingErrorPath([&] { OpenElmConfiguration::decode(zero); }), key);
    json missing = openELMTinyConfig(true);
    missing.erase(key);
    EXPECT_EQ(testing::decodingErrorPath([&] { OpenElmConfiguration::decode(missing); }), key);
  }
  json huge = openELMTinyConfig(true);
  // Has to be refused before the per-layer lists are built, which would otherwise need 2^40
  // entries each.
  huge["num_transformer_layers"] = int64_t(1) << 40;
  EXPECT_EQ(testing::decodingErrorPath([&] { OpenElmConfiguration::decode(huge); }), "num_transformer_layers");
  EXPECT_NE(dynamic_cast<OpenELMModel*>(LLMTypeRegistry::shared().createModel(openELMTinyConfig(true).dump(), "openelm").get()),
            nullptr);
}

} // namespace
} // namespace pellucor

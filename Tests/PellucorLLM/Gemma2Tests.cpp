// The Gemma 2 decoder on tiny random checkpoints: full forward against chunked prefill and
// decoding, quantized checkpoints and quantized caches, the soft-capped attention against the
// fused attention when the cap is out of reach, the logit cap, and configuration decoding.
#include "GemmaTestSupport.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "PellucorCommon/Models/LogitSoftcap.h"
#include "PellucorLLM/Models/Gemma2.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// The scalar 144 gives an attention scale of 1/12, while the head width of 16 would give 1/4, so a
// mix-up of the two shows. No window is set, and the default is far longer than the test prompts.
json gemma2Config(int64_t kvHeads = 2) {
  return json{{"hidden_size", 64},         {"num_hidden_layers", 2},        {"intermediate_size", 96},
              {"num_attention_heads", 4},  {"num_key_value_heads", kvHeads}, {"head_dim", 16},
              {"rms_norm_eps", 1e-6},      {"vocab_size", 80},               {"attn_logit_softcapping", 50.0},
              {"final_logit_softcapping", 30.0}, {"query_pre_attn_scalar", 144.0}};
}

// The config is captured by copy, so later edits to the caller's json do not reach models built by
// this maker.
testing::ModelMaker gemma2Maker(const json& config) {
  return [config] { return std::make_shared<Gemma2Model>(Gemma2Configuration::decode(config)); };
}

TEST(Gemma2, IncrementalDecodingAndQuantizedCheckpoints) {
  Array ids = testing::decoderTestTokens(80);
  // With four query heads, 2 makes pairs of them share keys and values, and 4 gives each head its
  // own.
  for (int64_t kvHeads : {2, 4}) {
    SCOPED_TRACE(kvHeads);
    auto make = gemma2Maker(gemma2Config(kvHeads));
    // The head count is part of the name because the two checkpoints have different key and value
    // shapes and must not overwrite each other.
    const std::string file = "gemma2-kv" + std::to_string(kvHeads);
    testing::writeGemmaCheckpoint(make, file + ".safetensors", 81);
    auto model = testing::loadCheckpoint(make, file + ".safetensors");
    testing::expectIncrementalMatchesFull(*model, ids);
    if (kvHeads == 2) {
      testing::expectQuantizedCloseToFloat(make, *model, ids, file);
      testing::expectShortCacheListRefused(*model);
    }
  }
  // The even layers see the last five positions only, in the prompt and at every step.
  json windowed = gemma2Config();
  // Five is shorter than the twelve test tokens, so positions really leave the window. Under the
  // default of 4096 none would.
  windowed["sliding_window"] = 5;
  auto make = gemma2Maker(windowed);
  testing::writeGemmaCheckpoint(make, "gemma2-window.safetensors", 84);
  testing::expectIncrementalMatchesFull(*testing::loadCheckpoint(make, "gemma2-window.safetensors"), ids);
}

TEST(Gemma2, QuantizedCachesAreAttendedDequantized) {
  json config = gemma2Config();
  config["head_dim"] = 32; // the quantized cache groups 32 values at least
  auto make = gemma2Maker(config);
  testing::writeGemmaCheckpoint(make, "gemma2-qcache.safetensors", 82);
  auto model = testing::loadCheckpoint(make, "gemma2-qcache.safetensors");
  Array ids = testing::decoderTestTokens(80);
  // One cache per layer, passed in by hand in place of the model's own choice. Layer 0 can do with
  // a cache that does not rotate because twelve tokens stay well inside the default window.
  std::vector<KVCachePtr> caches{std::make_shared<QuantizedKVCache>(32, 8), std::make_shared<QuantizedKVCache>(32, 8)};
  std::vector<Array> steps;
  // The first seven tokens go in at once and the other five singly. The order matters, since each
  // call appends to the caches and takes its positions from them.
  steps.push_back(model->forward(LMInput::Text{tensor::slice(ids, 1, 0, 7), std::nullopt}, caches).logits);
  for (int64_t i = 7; i < 12; ++i)
    steps.push_back(model->forward(LMInput::Text{tensor::slice(ids, 1, i, i + 1), std::nullopt}, caches).logits);
  Array full = testing::fullLogits(*model, ids);
  // Joined along the token axis, 7 + 5 steps line up with the twelve positions of the full pass.
  // The tolerance is wide because keys and values are rounded to 8 bits in the caches.
  EXPECT_LT(testing::maxAbsDiff(tensor::concatenate(steps, 1), full), 0.05f);
  // Each token was counted once, in the prefill and in every step.
  EXPECT_EQ(caches[0]->offset(), 12);
}

TEST(Gemma2, HalfPrecisionWeights) {
  auto make = gemma2Maker(gemma2Config());
  testing::writeGemmaCheckpoint(make, "gemma2-half.safetensors", 85);
  for (auto dtype : {tensor::bfloat16, tensor::float16}) {
    // Loaded again for each type, so nothing done to the model in the bfloat16 pass carries over
    // to the float16 pass.
    auto model = testing::loadCheckpoint(make, "gemma2-half.safetensors");
    testing::expectLowPrecisionCloseToFloat(*model, testing::decoderTestTokens(80), dtype);
  }
}

TEST(Gemma2, SoftCappedAttentionMatchesFusedAttentionWhenTheCapIsOutOfReach) {
  json config = gemma2Config();
  // The cap maps a score s to cap · tanh(s / cap), which is practically s when the cap is a
  // million. What remains is ordinary attention.
  config["attn_logit_softcapping"] = 1e6;
  Gemma2Configuration args = Gemma2Configuration::decode(config);
  Gemma2Attention capped(args);
  tensor::random::seed(83);
  auto parameters = capped.parameters();
  // The loop fills the map in place, and both attentions then load this one map. They must
  // therefore use the same parameter names and shapes.
  for (auto& [key, w] : parameters) w = tensor::multiply(tensor::random::normal(w.shape()), Array(0.3f));
  capped.update(parameters);
  // The shape repeats the configuration by hand; any difference in heads, width or scale would
  // break the match below.
  DenseAttentionShape shape;
  shape.hiddenSize = 64;
  shape.heads = 4;
  shape.kvHeads = 2;
  shape.headWidth = 16;
  shape.scale = 1.0f / 12.0f; // query_pre_attn_scalar 144
  // Both layers use the same rotary embedding, so positions cannot account for a difference.
  shape.rope = capped.rope;
  DenseAttention fused(shape);
  fused.update(parameters);
  Array x = tensor::random::normal({1, 6, 64});
  EXPECT_LT(testing::maxAbsDiff(capped(x, MaskMode::causal(), nullptr), fused(x, MaskMode::causal(), nullptr)), 1e-4f);
  // A reachable cap changes the result.
  capped.logitSoftCap = 0.5f;
  // The weights and the input are unchanged, so the difference comes from the cap. At 0.5 all
  // scores are squeezed between -0.5 and 0.5, which flattens the attention weights.
  EXPECT_GT(testing::maxAbsDiff(capped(x, MaskMode::causal(), nullptr), fused(x, MaskMode::causal(), nullptr)), 1e-3f);
}

TEST(Gemma2, LogitsAreSoftCapped) {
  // The same checkpoint with a cap out of reach gives the raw logits.
  json config = gemma2Config();
  config["final_logit_softcapping"] = 2.0;
  auto make = gemma2Maker(config);
  testing::writeGemmaCheckpoint(make, "gemma2-cap.safetensors", 84);
  auto model = testing::loadCheckpoint(make, "gemma2-cap.safetensors");
  // The first maker copied the config, so this edit affects the second model only. Both read the
  // same file and differ in nothing but the cap.
  config["final_logit_softcapping"] = 1e6;
  auto raw = testing::loadCheckpoint(gemma2Maker(config), "gemma2-cap.safetensors");
  Array ids = testing::decoderTestTokens(80);
  Array logits = testing::fullLogits(*model, ids);
  Array rawLogits = testing::fullLogits(*raw, ids);
  // Some raw logit has to exceed the cap, or the bound on the next line would hold even without
  // capping.
  EXPECT_GT(tensor::max(tensor::abs(rawLogits)).item<float>(), 2.0f);
  // Less or equal, because tanh rounds to exactly 1 in float for large inputs.
  EXPECT_LE(tensor::max(tensor::abs(logits)).item<float>(), 2.0f);
  // The cap is applied to each logit separately: a raw 3 becomes 2 · tanh(1.5), about 1.81.
  EXPECT_LT(testing::maxAbsDiff(logits, tensor::multiply(tensor::tanh(tensor::divide(rawLogits, Array(2.0f))), Array(2.0f))),
            1e-5f);
}

TEST(Gemma2, SoftCapValues) {
  // 1000 / 50 = 20, where tanh is 1 to float precision, so large values land on the cap with their
  // sign kept. Zero stays exactly zero.
  Array capped = gemma4LogitSoftcap(Array(std::vector<float>{1000.0f, 10.0f, -1000.0f, 0.0f}, {4}), 50.0f);
  auto v = capped.toVector<float>();
  EXPECT_NEAR(v[0], 50.0f, 1e-4f);
  EXPECT_NEAR(v[1], 50.0f * std::tanh(0.2f), 1e-4f); // about 9.87
  EXPECT_NEAR(v[2], -50.0f, 1e-4f);
  EXPECT_EQ(v[3], 0.0f);
  Array half = tensor::asType(Array(std::vector<float>{3.0f}, {1}), tensor::bfloat16);
  // A plain float cap leaves the type of the logits alone, while a float32 array takes part in
  // type promotion and lifts the result to float32.
  EXPECT_EQ(gemma4LogitSoftcap(half, 2.0f).dtype(), tensor::bfloat16);
  EXPECT_EQ(gemma4LogitSoftcap(half, Array(2.0f)).dtype(), tensor::float32);
}

TEST(Gemma2, OutputHeadAsPublished) {
  testing::expectOutputHeadAsPublished(
      [](std::optional<bool> tie) {
        json config = gemma2Config();
        // An empty optional leaves the key out, so the default can be told apart from a written
        // true or false.
        if (tie) config["tie_word_embeddings"] = *tie;
        return gemma2Maker(config);
      },
      80);
}

TEST(Gemma2, ConfigurationDecoding) {
  auto c = Gemma2Configuration::decode(gemma2Config());
  // The scale is 1 / sqrt(144), from the scalar and not from the head width.
  EXPECT_FLOAT_EQ(Gemma2Attention(c).scale, 1.0f / 12.0f);
  // The rotary defaults are written out.
  EXPECT_EQ(c.encode()["rope_theta"], 10000.0f);
  EXPECT_EQ(c.encode()["rope_traditional"], false);
  EXPECT_EQ(Gemma2Configuration::decode(c.encode()).encode(), c.encode());
  // Unlike the rotary defaults, an absent tie or window key stays absent when encoded, although
  // the window does take effect at 4096.
  EXPECT_FALSE(c.encode().contains("tie_word_embeddings"));
  // Without window keys the even layers slide over 4096 positions; a null window slides none.
  EXPECT_FALSE(c.encode().contains("sliding_window"));
  EXPECT_EQ(c.slidingWindow, 4096);
  EXPECT_TRUE(c.isSliding(0));
  EXPECT_FALSE(c.isSliding(1));
  json kinds = gemma2Config();
  // The reverse of the default pattern, so a layer's kind must come from the list and not from its
  // index.
  kinds["layer_types"] = {"full_attention", "sliding_attention"};
  kinds["sliding_window"] = nullptr;
  auto unwindowed = Gemma2Configuration::decode(kinds);
  // Layer 1 is listed as sliding, but without a window there is nothing to slide over, and it
  // attends in full.
  EXPECT_FALSE(unwindowed.isSliding(1));
  EXPECT_EQ(Gemma2Configuration::decode(unwindowed.encode()).encode(), unwindowed.encode());
  // A written null cap stays null (no cap); only an absent one is an error.
  kinds["attn_logit_softcapping"] = nullptr;
  EXPECT_TRUE(Gemma2Configuration::decode(kinds).encode()["attn_logit_softcapping"].is_null());
  kinds["sliding_window"] = 7;
  // The null cap is still in this json; only the window has changed, and with one present the
  // listed kinds take effect.
  auto c2 = Gemma2Configuration::decode(kinds);
  EXPECT_FALSE(c2.isSliding(0));
  EXPECT_TRUE(c2.isSliding(1));
  EXPECT_EQ(c2.encode()["sliding_window"], 7);
  // Absent keys: transformers' Gemma2Config defaults (the caps on, where a written null is off).
  const auto bare = Gemma2Configuration::decode(json::object());
  testing::expectPublishedDefaults({{"hidden_size", double(bare.hiddenSize), 2304},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 26},
                                    {"intermediate_size", double(bare.intermediateSize), 9216},
                                    {"num_attention_heads", double(bare.attentionHeads), 8},
                                    {"num_key_value_heads", double(bare.kvHeads), 4},
                                    {"head_dim", double(bare.headDimensions), 256},
                                    {"rms_norm_eps", bare.rmsNormEps, 1e-6},
                                    {"vocab_size", double(bare.vocabularySize), 256000},
                                    {"query_pre_attn_scalar", bare.queryPreAttnScalar, 256},
                                    {"attn_logit_softcapping", bare.attnLogitSoftcapping, 50},
                                    {"final_logit_softcapping", bare.finalLogitSoftcapping, 30}});
  // Zero does not switch a cap off, null does: a zero cap would be a divisor, and a zero scalar
  // would make the scale infinite. The last two cases are a list too short for two layers and one
  // of the right length with an unknown kind.
  for (auto [key, value] : std::vector<std::pair<const char*, json>>{{"attn_logit_softcapping", 0.0},
                                                                      {"final_logit_softcapping", 0.0},
                                                                      {"query_pre_attn_scalar", 0.0},
                                                                      {"vocab_size", 0},
                                                                      {"sliding_window", 0},
                                                                      {"layer_types", {"full_attention"}},
                                                                      {"layer_types", {"full_attention", "chunked"}}}) {
    // Starts from a good config every time, so the refusal can only come from the one key
    // replaced.
    json bad = gemma2Config();
    bad[key] = value;
    const std::string what = testing::refusalText([&] { Gemma2Configuration::decode(bad); });
    // The message must name the structure and the key, which shows that the intended check refused
    // the config and not some other one.
    EXPECT_NE(what.find(std::string("Gemma2Configuration.") + key), std::string::npos) << what;
  }
  Gemma2Model model(c);
  // This model reports no tool call format, so the optional is empty.
  EXPECT_FALSE(model.toolCallFormat());
}

} // namespace
} // namespace pellucor

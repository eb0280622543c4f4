// The NanoChat decoder on tiny random checkpoints: its reversed rotary embedding, weightless norms,
// soft-capped logits, loading checkpoints with and without stored period tables, prefill and
// decoding against one full pass, quantized checkpoints and configuration decoding.
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/NanoChat.h"
#include "DecoderTestSupport.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

json tinyNanoChat() {
  return json{{"model_type", "nanochat"},      {"hidden_size", 64},      {"num_hidden_layers", 2},
              {"num_attention_heads", 4},      {"num_key_value_heads", 2}, {"vocab_size", 80},
              {"max_position_embeddings", 2048}, {"intermediate_size", 128}};
}

std::shared_ptr<NanoChatModel> nanoChatBuild(const json& config) {
  return std::make_shared<NanoChatModel>(NanoChatConfiguration::decode(config));
}

TEST(NanoChat, LoadsCheckpointsWithAndWithoutPeriodTablesAndDecodesIncrementally) {
  testing::ModelMaker make = [] { return nanoChatBuild(tinyNanoChat()); };
  auto weights = testing::writeRandomCheckpoint(make, "nanochat.safetensors", 23);
  EXPECT_FALSE(weights.count("transformer.h.0.attn.rope.freqs"));
  auto model = testing::loadCheckpoint(make, "nanochat.safetensors");
  Array ids = testing::decoderTestTokens(80);
  Array reference = testing::fullLogits(*model, ids);
  testing::expectIncrementalMatchesFull(*model, ids);
  // Weightless norms rescale every rounding error back to unit size, so 4 bits drift further.
  testing::expectQuantizedCloseToFloat(make, *model, ids, "nanochat", 32, 0.02f, 0.35f);

  // A converted checkpoint that stored each layer's table loads to the same model.
  for (int i = 0; i < 2; ++i)
    weights["transformer.h." + std::to_string(i) + ".attn.rope.freqs"] = tensor::ones({8});
  tensor::saveSafetensors(testing::decoderScratch("nanochat-tables.safetensors"), weights);
  auto withTables = testing::loadCheckpoint(make, "nanochat-tables.safetensors");
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*withTables, ids), reference), 1e-6f);

  // Everything else must fit the tree: no norm weights exist, the head is always there.
  auto extra = weights;
  extra["transformer.h.0.ln_1.weight"] = tensor::ones({64});
  EXPECT_THROW(model->update(model->sanitize(extra)), std::exception);
  auto missing = weights;
  missing.erase("lm_head.weight");
  EXPECT_THROW(model->update(model->sanitize(missing)), std::exception);
}

TEST(NanoChat, RotaryEmbeddingTurnsTheOtherWay) {
  const int d = 8, m = d / 2;
  const float theta = 10000.0f;
  NanoChatRoPE rope(d, theta);
  Array x = tensor::random::normal({1, 1, 2, d});
  auto in = x.toVector<float>();
  auto out = rope(x, 0).toVector<float>();
  for (int j = 0; j < d; ++j) EXPECT_NEAR(out[size_t(j)], in[size_t(j)], 1e-6) << "position 0, feature " << j;
  for (int i = 0; i < m; ++i) {
    // Position 1: the usual angle θ^(−i/m), negated.
    const double angle = -std::pow(double(theta), -double(i) / m);
    const double a = in[size_t(d + i)], b = in[size_t(d + i + m)];
    EXPECT_NEAR(out[size_t(d + i)], a * std::cos(angle) - b * std::sin(angle), 1e-5) << i;
    EXPECT_NEAR(out[size_t(d + i + m)], b * std::cos(angle) + a * std::sin(angle), 1e-5) << i;
  }
  // An offset shifts the positions; a per-row offset array does the same row by row.
  Array row1 = tensor::slice(x, 2, 1, 2);
  EXPECT_LT(testing::maxAbsDiff(rope(row1, 1), tensor::slice(rope(x, 0), 2, 1, 2)), 1e-6f);
  EXPECT_LT(testing::maxAbsDiff(rope(row1, Array(std::vector<int32_t>{1}, {1})), rope(row1, 1)), 1e-6f);
}

TEST(NanoChat, LogitsAreSoftCapped) {
  tensor::random::seed(29);
  json uncapped = tinyNanoChat();
  uncapped["logits_softcap"] = 0.0;
  auto raw = nanoChatBuild(uncapped);
  // Larger head weights so that some raw logits pass the cap (but stay short of tanh's saturation
  // in float32).
  raw->lmHead->weight = tensor::multiply(raw->lmHead->weight, Array(30.0f));
  auto capped = nanoChatBuild(tinyNanoChat());
  capped->update(raw->parameters());
  Array ids = testing::decoderTestTokens(80);
  Array z = (*raw)(ids);
  ASSERT_GT(tensor::max(tensor::abs(z)).item<float>(), 15.0f);
  ASSERT_LT(tensor::max(tensor::abs(z)).item<float>(), 100.0f);
  Array expected = tensor::multiply(Array(15.0f), tensor::tanh(tensor::divide(z, Array(15.0f))));
  Array logits = (*capped)(ids);
  EXPECT_LT(testing::maxAbsDiff(logits, expected), 1e-4f);
  EXPECT_LT(tensor::max(tensor::abs(logits)).item<float>(), 15.0f);
  // Without a cap the head's output is returned as it is.
  Array hidden = (*raw->transformer)(ids, nullptr);
  EXPECT_LT(testing::maxAbsDiff(z, (*raw->lmHead)(hidden)), 1e-4f);
}

TEST(NanoChat, ConfigurationDecoding) {
  json minimal = tinyNanoChat();
  minimal.erase("num_key_value_heads");
  minimal.erase("model_type");
  auto c = NanoChatConfiguration::decode(minimal);
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_EQ(c.modelType, "nanochat");
  EXPECT_FLOAT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_FLOAT_EQ(c.rmsNormEps, 1e-5f);
  EXPECT_FLOAT_EQ(c.logitsSoftcap, 15.0f);
  EXPECT_EQ(NanoChatConfiguration::decode(c.encode()).encode(), c.encode());
  auto model = nanoChatBuild(minimal);
  EXPECT_EQ(model->newCache(GenerateParameters()).size(), 2u);
  EXPECT_FALSE(model->toolCallFormat());
  EXPECT_TRUE(model->parameters().count("transformer.h.1.attn.c_proj.weight"));
  EXPECT_TRUE(model->parameters().count("transformer.h.1.mlp.c_proj.weight"));

  struct Case {
    const char* key;
    json value; // null: removed
    const char* path;
  };
  for (const Case& k : std::vector<Case>{{"max_position_embeddings", "long", "max_position_embeddings"},
                                         {"intermediate_size", "wide", "intermediate_size"},
                                         {"hidden_size", 60, "num_attention_heads"}, // head width 15
                                         {"num_attention_heads", 0, "num_attention_heads"},
                                         {"vocab_size", 0, "vocab_size"},
                                         {"num_hidden_layers", -1, "num_hidden_layers"},
                                         {"logits_softcap", "15", "logits_softcap"},
                                         {"rms_norm_eps", -1e-5, "rms_norm_eps"}}) {
    json j = tinyNanoChat();
    if (k.value.is_null()) j.erase(k.key);
    else j[k.key] = k.value;
    EXPECT_EQ(testing::decodingErrorPath([&] { NanoChatConfiguration::decode(j); }), k.path) << k.key;
  }
  // Absent keys: transformers' NanoChatConfig defaults.
  const auto bare = NanoChatConfiguration::decode(json::object());
  testing::expectPublishedDefaults({{"hidden_size", double(bare.hiddenSize), 768},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 12},
                                    {"num_attention_heads", double(bare.attentionHeads), 6},
                                    {"num_key_value_heads", double(bare.kvHeads), 6},
                                    {"vocab_size", double(bare.vocabularySize), 50304},
                                    {"max_position_embeddings", double(bare.maxPositionEmbeddings), 2048},
                                    {"intermediate_size", double(bare.intermediateSize), 8192}});
}

} // namespace
} // namespace pellucor

// The Bailing MoE decoder on tiny random checkpoints: the fused query-key-value projection,
// per-head norms, partial rotary, dense and sparse layers with biases and shared experts, the
// grouped router whose bias chooses the experts but not their weights, quantized checkpoints, the tied head.
#include "ExpertDecoderTestSupport.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/BailingMoe.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Layer 0 is dense and layers 1 and 2 are sparse, because first_k_dense_replace is 1. The 8
// experts fall into 4 groups of 2; keeping 2 groups leaves 4 candidates, from which each token
// takes 2.
json bailingMoeTinyConfig(bool tied) {
  return json{{"model_type", "bailing_moe"},  {"hidden_size", 64},         {"intermediate_size", 64},
              {"moe_intermediate_size", 32},  {"num_experts", 8},          {"num_shared_experts", 1},
              {"norm_topk_prob", true},       {"num_attention_heads", 4},  {"num_experts_per_tok", 2},
              {"num_hidden_layers", 3},       {"num_key_value_heads", 2},  {"rms_norm_eps", 1e-6},
              {"rope_theta", 10000.0},        {"vocab_size", 80},          {"first_k_dense_replace", 1},
              {"use_bias", true},             {"use_qkv_bias", true},      {"use_qk_norm", true},
              {"tie_word_embeddings", tied},  {"partial_rotary_factor", 0.5}, {"moe_router_enable_expert_bias", true},
              {"routed_scaling_factor", 2.5}, {"score_function", "sigmoid"}, {"n_group", 4},
              {"topk_group", 2}};
}

testing::ModelMaker bailingMoeMaker(const json& config) {
  // The configuration is captured by value, so the maker stays valid after its argument is gone,
  // and each call builds a separate model.
  return [config] { return std::make_shared<BailingMoeModel>(BailingMoeConfiguration::decode(config)); };
}

TEST(BailingMoe, IncrementalDecodingQuantizationAndTiedHead) {
  for (bool tied : {false, true}) {
    auto make = bailingMoeMaker(bailingMoeTinyConfig(tied));
    const std::string file = tied ? "bailing-tied.safetensors" : "bailing.safetensors";
    auto weights = testing::writeRandomCheckpoint(make, file, 51);
    if (tied) { // a head that copies the embedding is dropped (one of its own would be used)
      weights["lm_head.weight"] = weights.at("model.word_embeddings.weight");
      // Saved over the same file, since the load below reads the checkpoint from disk and not from
      // this map.
      tensor::saveSafetensors(testing::decoderScratch(file), weights);
    }
    // Heads are 64 / 4 = 16 wide, so the fused rows are 4·16 for queries plus 2·16 each for keys
    // and values: 128.
    EXPECT_EQ(weights.at("model.layers.0.attention.query_key_value.weight").shape(), (tensor::Shape{128, 64}));
    EXPECT_TRUE(weights.count("model.word_embeddings.weight"));
    EXPECT_TRUE(weights.count("model.layers.1.mlp.gate.expert_bias"));
    EXPECT_TRUE(weights.count("model.layers.1.mlp.shared_experts.up_proj.bias"));
    auto model = testing::loadCheckpoint(make, file);
    Array ids = testing::decoderTestTokens(80);
    testing::expectIncrementalMatchesFull(*model, ids);
    // The remaining checks don't depend on the head, so they run once, on the untied model.
    if (tied) continue;
    testing::expectQuantizedCloseToFloat(make, *model, ids, "bailing");
    auto& bailing = dynamic_cast<BailingMoeModel&>(*model);
    EXPECT_TRUE(bailing.model->layers[0]->dense);
    tensor::random::seed(13);
    Array x = tensor::random::normal({1, 40, 64});
    auto& block = *bailing.model->layers[2]->sparse;
    // This runs before the bias is overwritten below, so the block is compared with the bias it
    // was loaded with.
    testing::expectBlockMatchesPerTokenLoop(block, x);
    // Zero bias: the renormalised weights sum to the scaling factor. The bias only chooses: one
    // that moves every score alike chooses the same experts with the same weights.
    block.nestedGate->correctionBias = tensor::zeros({8});
    auto [i0, w0] = block.route(x);
    // Each of the 40 tokens has weights summing to 2.5, so the total is near 100 before the
    // division.
    EXPECT_NEAR(tensor::sum(w0).item<float>() / 40.0f, 2.5f, 1e-4f);
    block.nestedGate->correctionBias = tensor::full({8}, Array(0.3f));
    auto [i1, w1] = block.route(x);
    EXPECT_EQ(i0.toVector<uint32_t>(), i1.toVector<uint32_t>());
    // Scores of 0.6 and 0.2 would give weights 1.875 and 0.625. If the 0.3 leaked into them, 0.9
    // and 0.5 would give about 1.607 and 0.893, with the sum still 2.5, so only this elementwise
    // comparison would show it.
    EXPECT_LT(testing::maxAbsDiff(w0, w1), 1e-6f);
  }
}

TEST(BailingMoe, PublishedGroupRouting) {
  // The factor passed here has to equal the configuration's routed_scaling_factor.
  testing::expectPublishedGroupRouting(2.5f, [](int topK) {
    json c = bailingMoeTinyConfig(false);
    c["num_experts_per_tok"] = topK;
    // Two groups of 4 with one kept: a token's experts all come from the same group, so topK can
    // be at most 4.
    c["n_group"] = 2;
    c["topk_group"] = 1;
    auto model = std::make_shared<BailingMoeModel>(BailingMoeConfiguration::decode(c));
    // The block is a raw pointer into the model, so the model is returned with it to keep it
    // alive.
    return testing::SparseBlockOfModel{model, model->model->layers[1]->sparse.get()};
  });
}

TEST(BailingMoe, ConfigurationAndRefusals) {
  auto c = BailingMoeConfiguration::decode(bailingMoeTinyConfig(false));
  // Half of the 16-wide head rotates, from partial_rotary_factor 0.5.
  EXPECT_EQ(c.ropeDim(), 8);
  EXPECT_EQ(c.sharedWidth(), 32);
  EXPECT_EQ(BailingMoeConfiguration::decode(c.encode()).encode(), c.encode());
  json noExperts = bailingMoeTinyConfig(false);
  noExperts["num_experts"] = 0;
  // Layer 2 lies past the dense prefix, so only the missing experts make it dense.
  EXPECT_FALSE(BailingMoeConfiguration::decode(noExperts).isSparseLayer(2));
  for (const char* key : {"score_function", "use_qkv_bias", "n_group"}) {
    json missing = bailingMoeTinyConfig(false);
    missing.erase(key);
    EXPECT_EQ(testing::decodingErrorPath([&] { BailingMoeConfiguration::decode(missing); }), key);
  }
  json bad = bailingMoeTinyConfig(false);
  // Eight experts don't split evenly into 3 groups.
  bad["n_group"] = 3;
  EXPECT_NE(testing::refusalText([&] { BailingMoeConfiguration::decode(bad); }).find("n_group"), std::string::npos);
  EXPECT_NE(dynamic_cast<BailingMoeModel*>(
                LLMTypeRegistry::shared().createModel(bailingMoeTinyConfig(true).dump(), "bailing_moe").get()),
            nullptr);
}

} // namespace
} // namespace pellucor

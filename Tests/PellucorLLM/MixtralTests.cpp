// The Mixtral decoder on tiny random checkpoints: full forward against chunked prefill and
// decoding, quantized checkpoints, the published per-expert layout ("w1", "w2", "w3", plain and
// quantized), the routed block against a per-token loop, routing weights, defaults and refusals.
#include "ExpertDecoderTestSupport.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/Mixtral.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Checks the Mixtral decoder on models small enough to build and run many times. A tiny
// configuration feeds a maker, the maker fills a random checkpoint, and the model loaded back from
// it is compared with another route to the same numbers: cached decoding, a quantized copy, split
// expert tensors or a plain loop over tokens. Tests that load checkpoints write them under file
// names of their own, so none reads another's weights. The last test leaves tensors aside and
// covers configuration decoding, the type registry and the errors raised for bad input.
json mixtralTinyConfig(bool tied) {
  return json{{"model_type", "mixtral"},     {"hidden_size", 64},          {"num_hidden_layers", 2},
              {"intermediate_size", 64},     {"num_attention_heads", 4},   {"num_key_value_heads", 2},
              {"num_local_experts", 8},      {"num_experts_per_tok", 2},   {"vocab_size", 80},
              {"rope_theta", 10000.0},       {"tie_word_embeddings", tied}};
}

// The configuration is captured by value, so the maker can be called again at any time, and each
// call returns a fresh model that shares no modules with earlier ones.
testing::ModelMaker mixtralMaker(const json& config) {
  return [config] { return std::make_shared<MixtralModel>(MixtralConfiguration::decode(config)); };
}

// The published numbers do not follow the order of computation: w2 is the projection back down,
// while w3 is the second one up.
const std::map<std::string, std::string> kPublishedNames{{"gate_proj", "w1"}, {"down_proj", "w2"}, {"up_proj", "w3"}};

TEST(Mixtral, IncrementalDecodingQuantizationAndTiedHead) {
  for (bool tied : {false, true}) {
    auto make = mixtralMaker(mixtralTinyConfig(tied));
    const std::string file = tied ? "mixtral-tied.safetensors" : "mixtral.safetensors";
    auto weights = testing::writeRandomCheckpoint(make, file, 5);
    if (tied) { // a head that copies the embedding is dropped (one of its own would be used)
      // Saving over the same file before the load makes the checkpoint carry both tensors, so the
      // null head below shows that the copy was dropped, not that it was never there.
      weights["lm_head.weight"] = weights.at("model.embed_tokens.weight");
      tensor::saveSafetensors(testing::decoderScratch(file), weights);
    }
    auto model = testing::loadCheckpoint(make, file);
    auto& mixtral = dynamic_cast<MixtralModel&>(*model);
    EXPECT_EQ(mixtral.lmHead == nullptr, tied);
    // One entry per layer: two layers with two key/value heads each.
    EXPECT_EQ(mixtral.kvHeads(), (std::vector<int64_t>{2, 2}));
    Array ids = testing::decoderTestTokens(80);
    ASSERT_EQ(testing::fullLogits(*model, ids).shape(), (tensor::Shape{1, 12, 80}));
    testing::expectIncrementalMatchesFull(*model, ids);
    if (!tied) testing::expectQuantizedCloseToFloat(make, *model, ids, "mixtral");
  }
}

TEST(Mixtral, PublishedPerExpertLayoutLoadsLikeStacked) {
  auto make = mixtralMaker(mixtralTinyConfig(false));
  auto stacked = testing::writeRandomCheckpoint(make, "mixtral-stacked.safetensors", 9);
  auto reference = testing::loadCheckpoint(make, "mixtral-stacked.safetensors");
  Array ids = testing::decoderTestTokens(80);
  Array expected = testing::fullLogits(*reference, ids);

  auto published = testing::perExpertLayout(stacked, "block_sparse_moe", kPublishedNames);
  // Layer 1, expert 7 is the last index of both, so this shows the split reached the end before
  // the comparison relies on it.
  EXPECT_TRUE(published.count("model.layers.1.block_sparse_moe.experts.7.w3.weight"));
  tensor::saveSafetensors(testing::decoderScratch("mixtral-published.safetensors"), published);
  auto loaded = testing::loadCheckpoint(make, "mixtral-published.safetensors");
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*loaded, ids), expected), 1e-5f);

  // 2 layers × 3 projections × 8 experts go, 6 stacked tensors come.
  MixtralModel model(MixtralConfiguration::decode(mixtralTinyConfig(false)));
  auto sanitized = model.sanitize(published);
  // Tensors outside the experts pass through and cancel out, leaving 48 names replaced by 6, a
  // drop of 42.
  EXPECT_EQ(published.size() - sanitized.size(), 48u - 6u);
  EXPECT_EQ(sanitized.at("model.layers.0.block_sparse_moe.switch_mlp.gate_proj.weight").shape(),
            (tensor::Shape{8, 64, 64}));

  // A quantized per-expert checkpoint stacks weight, scales and biases alike.
  auto quantized = make();
  // The float weights go in before quantizing, so the quantized tensors derive from the reference
  // model.
  quantized->update(reference->parameters());
  tensor::nn::quantize(*quantized, 32, 4);
  auto perExpertQuantized = testing::perExpertLayout(quantized->parameters(), "block_sparse_moe", kPublishedNames);
  EXPECT_TRUE(perExpertQuantized.count("model.layers.0.block_sparse_moe.experts.3.w2.scales"));
  tensor::saveSafetensors(testing::decoderScratch("mixtral-published-q4.safetensors"), perExpertQuantized);
  // The plan tells the loader which group size and bit width the file was written with; both must
  // match the quantize call above.
  BaseConfiguration::PerLayerQuantization plan;
  plan.quantization = BaseConfiguration::Quantization(32, 4);
  auto q = testing::loadCheckpoint(make, "mixtral-published-q4.safetensors", plan);
  auto direct = make();
  // Here quantizing comes first: the parameters being copied already include scales and biases,
  // and only a quantized module tree has places for them.
  tensor::nn::quantize(*direct, 32, 4);
  direct->update(quantized->parameters());
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*q, ids), testing::fullLogits(*direct, ids)), 1e-5f);

  // A missing expert is refused instead of stacking a partial set.
  published.erase("model.layers.1.block_sparse_moe.experts.5.w2.weight");
  EXPECT_THROW(model.sanitize(published), tensor::nn::ModuleError);
}

TEST(Mixtral, RoutedBlockMatchesPerTokenLoopAndSoftmaxOverChosen) {
  auto make = mixtralMaker(mixtralTinyConfig(false));
  testing::writeRandomCheckpoint(make, "mixtral-block.safetensors", 11);
  auto model = testing::loadCheckpoint(make, "mixtral-block.safetensors");
  // The block is a reference into the loaded model, which must stay alive while it is used.
  auto& block = *dynamic_cast<MixtralModel&>(*model).model->layers[0]->sparse;
  // Seeding right before the draw gives the block the same 40 token vectors on every run, whatever
  // random numbers were used earlier.
  tensor::random::seed(4);
  testing::expectBlockMatchesPerTokenLoop(block, tensor::random::normal({1, 40, 64}));

  // Top-2 of logits 3 and 1: the softmax runs over those two only.
  ExpertRouting r;
  r.family = ExpertRouting::Family::topKSoftmax, r.experts = 4, r.topK = 2;
  for (bool fused : {true, false}) {
    r.fusedSelection = fused;
    // Both selection paths must give the same weights. Expert 1 gets e^3 / (e^3 + e^1) = 1 / (1 +
    // e^-2), about 0.881, and expert 3 the remaining 0.119; a softmax over all four logits would
    // give expert 1 only about 0.843.
    auto [indices, weights] = routeExperts(Array(std::vector<float>{-5.0f, 3.0f, 0.0f, 1.0f}, {1, 4}), nullptr, r);
    auto idx = indices.toVector<uint32_t>();
    auto w = weights.toVector<float>();
    // Keying by expert index keeps the checks independent of the order in which the two chosen
    // experts come back.
    std::map<uint32_t, float> byExpert{{idx[0], w[0]}, {idx[1], w[1]}};
    EXPECT_NEAR(byExpert.at(1), 1.0f / (1.0f + std::exp(-2.0f)), 1e-6f);
    EXPECT_NEAR(byExpert.at(3), 1.0f - 1.0f / (1.0f + std::exp(-2.0f)), 1e-6f);
  }
}

TEST(Mixtral, DefaultsRegistryAndRefusals) {
  json minimal{{"hidden_size", 64}, {"intermediate_size", 64}, {"num_hidden_layers", 1}, {"num_attention_heads", 8}};
  auto c = MixtralConfiguration::decode(minimal);
  EXPECT_EQ(c.vocabularySize, 32000);
  EXPECT_EQ(c.numLocalExperts, 8);
  EXPECT_EQ(c.numExpertsPerToken, 2);
  EXPECT_EQ(c.kvHeads, 8); // the published default, whatever the query heads
  EXPECT_EQ(c.rmsNormEps, 1e-5f);
  EXPECT_EQ(c.ropeTheta, 1000000.0f);
  EXPECT_FALSE(c.ropeTraditional);
  EXPECT_FALSE(c.tieWordEmbeddings);
  // Encoding writes out the defaults as well, so equal results show that a second decoding neither
  // loses nor changes a field.
  EXPECT_EQ(MixtralConfiguration::decode(c.encode()).encode(), c.encode());

  auto created = LLMTypeRegistry::shared().createModel(mixtralTinyConfig(true).dump(), "mixtral");
  EXPECT_NE(dynamic_cast<MixtralModel*>(created.get()), nullptr);

  // Absent sizes: transformers' MixtralConfig defaults.
  const auto bare = MixtralConfiguration::decode(json::object());
  // With 32 query heads, the 8 key/value heads here cannot have been copied from the query count.
  testing::expectPublishedDefaults({{"hidden_size", double(bare.hiddenSize), 4096},
                                    {"intermediate_size", double(bare.intermediateSize), 14336},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 32},
                                    {"num_attention_heads", double(bare.attentionHeads), 32},
                                    {"num_key_value_heads", double(bare.kvHeads), 8}});
  EXPECT_EQ(testing::decodingErrorPath([] {
              json j = mixtralTinyConfig(false);
              j["intermediate_size"] = "wide";
              MixtralConfiguration::decode(j);
            }),
            "intermediate_size");
  struct Case {
    const char* key;
    json value;
    const char* fragment;
  };
  // Nine experts per token is one more than the eight available. The count 2^58 fits in int64_t,
  // but multiplied by a width of 64 it reaches 2^64 and no longer does; the cast is needed because
  // shifting a plain int that far is undefined.
  for (const Case& k : std::vector<Case>{{"num_attention_heads", 0, "num_attention_heads"},
                                         {"vocab_size", 0, "vocab_size"},
                                         {"num_experts_per_tok", 0, "num_experts_per_tok"},
                                         {"num_experts_per_tok", 9, "num_experts_per_tok: 9 exceeds"},
                                         {"num_local_experts", int64_t(1) << 58, "overflow"}}) {
    // Each case starts from a valid configuration, so the refusal can only come from the one key
    // it changes.
    json j = mixtralTinyConfig(false);
    j[k.key] = k.value;
    EXPECT_NE(testing::refusalText([&] { MixtralConfiguration::decode(j); }).find(k.fragment), std::string::npos)
        << k.key;
  }
  // A rotary kind the factory does not know is refused at the load, before the model is built.
  json unknownRope = mixtralTinyConfig(false);
  unknownRope["rope_scaling"] = {{"type", "spiral"}, {"factor", 2.0}};
  EXPECT_NE(testing::refusalText([&] { LLMTypeRegistry::shared().createModel(unknownRope.dump(), "mixtral"); })
                .find("MixtralConfiguration.rope_scaling: unsupported type 'spiral'"),
            std::string::npos);
  MixtralModel model(MixtralConfiguration::decode(mixtralTinyConfig(false)));
  testing::expectShortCacheListRefused(model);
}

} // namespace
} // namespace pellucor

#include "PellucorVLM/Models/Gemma4.h"
#include "PellucorVLM/Models/Gemma4Assistant.h"
#include "VLMTestSupport.h"

#include "../PellucorLLM/DecoderTestSupport.h"

#include "PellucorCommon/Generation/MTPDrafterModelFactory.h"
#include "PellucorCommon/Loading/DecodingError.h"

#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <gtest/gtest.h>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;
using namespace pellucor::testing;

/// The target: hidden 64, vocabulary 300, layers sliding / full owning their caches and two
/// more sharing them.
json targetConfig() {
  return json{{"model_type", "gemma4"},
              {"image_token_id", 260},
              {"boi_token_id", 261},
              {"text_config",
               {{"hidden_size", 64}, {"num_hidden_layers", 4}, {"intermediate_size", 96}, {"num_attention_heads", 4},
                {"num_key_value_heads", 2}, {"head_dim", 16}, {"global_head_dim", 32}, {"vocab_size", 300},
                {"num_kv_shared_layers", 2}, {"hidden_size_per_layer_input", 8}, {"sliding_window", 8},
                {"sliding_window_pattern", 2}}},
              {"vision_config",
               {{"hidden_size", 32}, {"num_hidden_layers", 1}, {"intermediate_size", 48}, {"num_attention_heads", 2},
                {"head_dim", 16}, {"patch_size", 4}, {"pooling_kernel_size", 2}, {"position_embedding_size", 16}}}};
}

json drafterConfig() {
  return json{{"model_type", "gemma4_assistant"},
              {"backbone_hidden_size", 64},
              {"text_config",
               {{"hidden_size", 32}, {"num_hidden_layers", 2}, {"intermediate_size", 48}, {"num_attention_heads", 4},
                {"num_key_value_heads", 2}, {"head_dim", 16}, {"global_head_dim", 32}, {"vocab_size", 300},
                {"num_kv_shared_layers", 0}, {"hidden_size_per_layer_input", 0}, {"sliding_window", 8},
                {"sliding_window_pattern", 2}}}};
}

class Greedy : public LogitSampler {
public:
  Array sample(const Array& logits) override { return tensor::argMax(logits, -1); }
};

void randomize(tensor::nn::Module& module, unsigned seed) {
  tensor::random::seed(seed);
  tensor::nn::ArrayMap weights;
  for (auto& [key, w] : module.parameters())
    if (w.dtype() == tensor::float32 || w.dtype() == tensor::float16)
      weights[key] = tensor::asType(tensor::multiply(tensor::random::normal(w.shape()), Array(0.3f)), w.dtype());
  module.update(weights, tensor::nn::Verify::none);
}

TEST(Gemma4Assistant, ConfigurationAndRegistration) {
  const auto c = Gemma4AssistantConfiguration::decode(json{{"text_config", json::object()}});
  EXPECT_EQ(c.backboneHiddenSize, 1536);
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_FALSE(c.useOrderedEmbeddings);
  EXPECT_EQ(c.numCentroids, 2048);
  EXPECT_EQ(c.centroidIntermediateTopK, 32);
  EXPECT_EQ(c.blockSize, 4);
  EXPECT_TRUE(c.targetLayerIds.empty());
  EXPECT_EQ(decodingErrorPath([] { Gemma4AssistantConfiguration::decode(json::object()); }), "text_config");

  Gemma4AssistantDraftModel tied(Gemma4AssistantConfiguration::decode(drafterConfig()));
  EXPECT_FALSE(tied.lmHead || tied.maskedEmbedding);
  EXPECT_EQ(sanitizedNames(tied, {"lm_head.weight", "model.norm.weight"}), (std::vector<std::string>{"model.norm.weight"}));
  EXPECT_FALSE(tied.targetLayerIds());
  EXPECT_TRUE(tied.requiresSharedTargetKV());

  auto& shared = MTPDrafterTypeRegistry::shared();
  EXPECT_FALSE(shared.contains("gemma4_assistant"));
  Gemma4AssistantRegistration::registerDrafterTypes();
  Gemma4AssistantRegistration::registerDrafterTypes();
  for (const char* type : {"gemma4_assistant", "gemma4_unified_assistant"}) {
    auto made = shared.createModel(drafterConfig().dump(), type);
    EXPECT_NE(dynamic_cast<Gemma4AssistantDraftModel*>(made.get()), nullptr) << type;
    EXPECT_FALSE(MTPDrafterTypeRegistry::visionLanguage().contains(type));
  }
  EXPECT_THROW(shared.createModel("{\"text_config\": {}, /* note */}", "gemma4_assistant"), DecodingError);
}

TEST(Gemma4Assistant, CompatibilityWithTheTarget) {
  Gemma4 target(Gemma4VLConfiguration::decode(targetConfig()));
  Gemma4AssistantDraftModel drafter(Gemma4AssistantConfiguration::decode(drafterConfig()));
  EXPECT_NO_THROW(drafter.validateCompatibility(target));
  EXPECT_TRUE(drafter.isCompatible(target));

  json wide = drafterConfig();
  wide["backbone_hidden_size"] = 1536;
  try {
    Gemma4AssistantDraftModel(Gemma4AssistantConfiguration::decode(wide)).validateCompatibility(target);
    FAIL();
  } catch (const MTPDrafterCompatibilityError& e) {
    EXPECT_STREQ(e.what(), "Gemma4AssistantDraftModel requires hiddenSize 1536; received Gemma4 with hiddenSize 64.");
  }
  json narrow = drafterConfig();
  narrow["text_config"]["sliding_window"] = 4;
  try {
    Gemma4AssistantDraftModel(Gemma4AssistantConfiguration::decode(narrow)).validateCompatibility(target);
    FAIL();
  } catch (const MTPDrafterCompatibilityError& e) {
    EXPECT_EQ(e.expected, "effective target slidingWindow at most 4");
    EXPECT_EQ(e.actual, "Gemma4 with effective target slidingWindow 8");
  }
  json heads = drafterConfig();
  heads["text_config"]["global_head_dim"] = 16;
  EXPECT_FALSE(Gemma4AssistantDraftModel(Gemma4AssistantConfiguration::decode(heads)).isCompatible(target));
}

TEST(Gemma4Assistant, DraftsFromTheTargetsKeysAndValues) {
  auto target = std::make_shared<Gemma4>(Gemma4VLConfiguration::decode(targetConfig()));
  randomize(*target, 3);
  Gemma4AssistantDraftModel drafter(Gemma4AssistantConfiguration::decode(drafterConfig()));
  randomize(drafter, 4);

  LMOutputState ask;
  ask.set(mtp::emitFlagKey, true);
  auto caches = target->newCache(GenerateParameters());
  LMOutput out = target->nextTokenLogits(LMInput::Text{decoderTestTokens(300), std::nullopt}, caches, ask);
  const auto shared = out.state->get(mtp::sharedKVStatesKey);
  const auto hidden = out.state->get(mtp::lastHiddenStatesKey);
  ASSERT_TRUE(shared && hidden);
  Array lastHidden = tensor::slice(*hidden, 1, 11, 12);
  Greedy greedy;
  Array token(std::vector<int32_t>{5}, {1});
  Array block = drafter.draftBlock(*target, token, lastHidden, *shared, std::nullopt, 12, 4, greedy);
  EXPECT_EQ(block.shape(), (tensor::Shape{1, 3}));
  EXPECT_EQ(drafter.draftBlock(*target, token, lastHidden, *shared, std::nullopt, 12, 2, greedy).shape(),
            (tensor::Shape{1, 1}));

  // The first drafted token is the drafter's greedy choice for the embedded token next to the
  // target's hidden state; other keys and values change the drafter's logits.
  Array embedded = tensor::multiply((*target->languageModel->model->embedTokens)(Array(std::vector<int32_t>{5}, {1, 1})),
                                    Array(target->languageModel->model->embedScale));
  auto [next, logits] = drafter.forwardHidden(tensor::concatenate({embedded, lastHidden}, -1), *shared, 12);
  EXPECT_EQ(next.shape(), (tensor::Shape{1, 1, 64}));
  EXPECT_EQ(tensor::argMax(logits, -1).item<int32_t>(), tensor::slice(block, 1, 0, 1).item<int32_t>());
  MTPSharedKV other = *shared;
  for (auto& [type, kv] : other) kv.second = tensor::multiply(kv.second, Array(-1.0f));
  EXPECT_GT(maxAbsDiff(drafter.forwardHidden(tensor::concatenate({embedded, lastHidden}, -1), other, 12).second, logits),
            1e-4f);
  // The drafter's layers own no keys and values: called without shared ones they refuse.
  try {
    (*drafter.model->layers[0])(tensor::zeros({1, 1, 32}), MaskMode::none(), nullptr, std::nullopt, std::nullopt,
                                std::nullopt);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Gemma4 attention called without sharedKV on a KV-shared layer");
  }
}

TEST(Gemma4Assistant, OrderedEmbeddingScoresOnlyTheBestCentroid) {
  json j = drafterConfig();
  j["use_ordered_embeddings"] = true;
  j["num_centroids"] = 150;
  j["centroid_intermediate_top_k"] = 1;
  Gemma4AssistantDraftModel drafter(Gemma4AssistantConfiguration::decode(j));
  auto& head = *drafter.maskedEmbedding;
  EXPECT_EQ(head.vocabSizePerCentroid, 2);
  // Centroid 7 wins; the ordering lists the vocabulary backwards, so it owns ids 285 and 284.
  std::vector<float> w(size_t(150 * 32), 0.0f);
  for (int i = 0; i < 32; ++i) w[size_t(7 * 32 + i)] = 1.0f;
  head.centroids->weight = Array(w, {150, 32});
  std::vector<int32_t> ordering;
  for (int32_t i = 299; i >= 0; --i) ordering.push_back(i);
  tensor::nn::ArrayMap weights{{"masked_embedding.token_ordering", Array(ordering, {300}, tensor::int64)}};
  weights = drafter.sanitize(weights);
  EXPECT_EQ(weights.at("masked_embedding.token_ordering").dtype(), tensor::int32);
  head.tokenOrdering = weights.at("masked_embedding.token_ordering");
  tensor::random::seed(6);
  randomize(*drafter.model->embedTokens, 6);
  Array x = tensor::abs(tensor::random::normal({1, 1, 32}));
  Array logits = head(x, *drafter.model->embedTokens);
  ASSERT_EQ(logits.shape(), (tensor::Shape{1, 1, 300}));
  const auto values = logits.toVector<float>();
  const Array table = drafter.model->embedTokens->weight;
  auto dot = [&](int64_t id) {
    return tensor::sum(tensor::multiply(tensor::reshape(x, {32}), tensor::squeeze(tensor::slice(table, 0, id, id + 1), 0)))
        .item<float>();
  };
  EXPECT_NEAR(values[285], dot(285), 1e-4f);
  EXPECT_NEAR(values[284], dot(284), 1e-4f);
  const float fill = std::min(dot(285), dot(284)) - 1.0f;
  EXPECT_NEAR(values[0], fill, 1e-4f);
  EXPECT_NEAR(values[299], fill, 1e-4f);

  ordering[3] = 300; // outside the vocabulary
  EXPECT_THROW(drafter.sanitize({{"masked_embedding.token_ordering", Array(ordering, {300})}}), ModelFactoryError);
}

// An untied drafter's ordered-embedding head scores its candidates against lm_head's rows, as
// the published drafter does; the token embedding table plays no part in its logits.
TEST(Gemma4Assistant, UntiedOrderedEmbeddingScoresAgainstTheHead) {
  json j = drafterConfig();
  j["use_ordered_embeddings"] = true;
  j["tie_word_embeddings"] = false;
  j["num_centroids"] = 30;
  j["centroid_intermediate_top_k"] = 4;
  auto target = std::make_shared<Gemma4>(Gemma4VLConfiguration::decode(targetConfig()));
  randomize(*target, 3);
  LMOutputState ask;
  ask.set(mtp::emitFlagKey, true);
  auto caches = target->newCache(GenerateParameters());
  LMOutput out = target->nextTokenLogits(LMInput::Text{decoderTestTokens(300), std::nullopt}, caches, ask);
  const MTPSharedKV shared = *out.state->get(mtp::sharedKVStatesKey);
  tensor::random::seed(9);
  const Array input = tensor::random::normal({1, 1, 128});
  std::vector<int32_t> ordering;
  for (int32_t i = 0; i < 300; ++i) ordering.push_back((i * 7) % 300);

  Gemma4AssistantDraftModel drafter(Gemma4AssistantConfiguration::decode(j));
  randomize(drafter, 4);
  drafter.maskedEmbedding->tokenOrdering = Array(ordering, {300});
  const Array logits = drafter.forwardHidden(input, shared, 12).second;
  ASSERT_EQ(logits.shape(), (tensor::Shape{1, 1, 300}));
  // The same logits once the embedding table holds the head's own rows.
  const Array head = drafter.lmHead->weight;
  drafter.model->embedTokens->weight = head;
  EXPECT_LT(maxAbsDiff(drafter.forwardHidden(input, shared, 12).second, logits), 1e-5f);
  // A packed head: its rows as they are packed, the embedding table still out of play.
  drafter.lmHead = std::dynamic_pointer_cast<tensor::nn::Linear>(
      drafter.lmHead->toQuantized(32, 8, tensor::QuantizationMode::affine));
  ASSERT_TRUE(drafter.lmHead);
  drafter.model->embedTokens->weight = tensor::zeros(head.shape());
  EXPECT_LT(maxAbsDiff(drafter.forwardHidden(input, shared, 12).second, logits), 0.05f);
}

} // namespace
} // namespace pellucor

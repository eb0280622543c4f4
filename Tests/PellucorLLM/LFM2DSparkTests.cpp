// The LFM2 block drafter on tiny random weights against a tiny LFM2 target: greedy speculative
// decoding gives exactly the plain decoder's tokens, drafting leaves the context caches as it
// found them and commits grow them by the accepted positions, compatibility, the registration
// matcher and the configuration's refusals.
#include "DecoderTestSupport.h"
#include "PellucorCommon/Generation/MTPDrafterModelFactory.h"
#include "PellucorCommon/Generation/MTPSpeculativeTokenIterator.h"
#include "PellucorLLM/LFM2DSparkRegistration.h"
#include "PellucorLLM/Models/LFM2.h"
#include "PellucorLLM/Models/LFM2DSpark.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Drives a small block drafter against a small four-layer target and checks that speculation
// leaves the greedy output unchanged. Both models are built by writing a seeded random checkpoint
// and loading it back. The two configurations have to agree on hidden size, vocabulary, layer
// count and RoPE base, or the pair is refused as incompatible. Drafter state follows a fixed path:
// it is made, prepared with the prompt's features, read by any number of drafts, and moved forward
// by commits alone.
json targetConfig() {
  return json{{"model_type", "lfm2"},      {"vocab_size", 80},        {"hidden_size", 64},
              {"num_hidden_layers", 4},    {"num_attention_heads", 4}, {"num_key_value_heads", 2},
              {"norm_eps", 1e-5},          {"conv_L_cache", 3},        {"block_ff_dim", 144},
              {"block_multiple_of", 32},   {"rope_theta", 10000.0},
              {"layer_types", {"conv", "full_attention", "conv", "conv"}}};
}

// The values are tied together: 4 heads of 16 make the hidden size 64, the two target layer ids
// pair with the two draft layers, and mask token 79 is the last id of the 80-entry vocabulary. The
// refusal cases below break these ties one at a time.
json drafterConfig() {
  return json{{"architectures", {"Lfm2DSparkDraftModel"}},
              {"model_type", "qwen3"},
              {"hidden_size", 64},
              {"num_hidden_layers", 2},
              {"num_attention_heads", 4},
              {"num_key_value_heads", 2},
              {"head_dim", 16},
              {"intermediate_size", 96},
              {"hidden_act", "silu"},
              {"rms_norm_eps", 1e-6},
              {"vocab_size", 80},
              {"rope_theta", 10000.0},
              {"max_position_embeddings", 4096},
              {"layer_types", {"full_attention", "full_attention"}},
              {"block_size", 4},
              {"dflash_config", {{"mask_token_id", 79}, {"target_layer_ids", {1, 3}}, {"num_target_layers", 4}}},
              {"markov_rank", 8},
              {"rope_is_neox_style", false},
              {"enable_confidence_head", true},
              {"markov_head_type", "vanilla"}};
}

// Takes the highest logit, so two drafts from the same state can be compared token for token.
class LFM2DSparkArgmaxSampler final : public LogitSampler {
public:
  Array sample(const Array& logits) override { return tensor::argMax(logits, -1).asType(tensor::int32); }
};

std::shared_ptr<LanguageModel> lfm2dSparkTarget() {
  auto make = [] { return std::make_shared<LFM2Model>(LFM2Configuration::decode(targetConfig())); };
  testing::writeRandomCheckpoint(make, "dspark-target.safetensors", 31);
  return testing::loadCheckpoint(make, "dspark-target.safetensors");
}

// The loader hands back a base pointer, so the result is cast to reach the drafter's own methods.
// The default seed differs from the target's.
std::shared_ptr<LFM2DSparkDraftModel> lfm2dSparkDrafter(unsigned seed = 37) {
  auto make = [] { return std::make_shared<LFM2DSparkDraftModel>(LFM2DSparkConfiguration::decode(drafterConfig())); };
  testing::writeRandomCheckpoint(make, "dspark-drafter.safetensors", seed);
  return std::dynamic_pointer_cast<LFM2DSparkDraftModel>(testing::loadCheckpoint(make, "dspark-drafter.safetensors"));
}

// Reference decoder without a cache: each step runs the whole sequence again and appends the
// winner. With 5 prompt tokens and a count of 10, the last pass sees 14 tokens. The ids are taken
// by value because they grow here.
std::vector<int64_t> lfm2dSparkPlainGreedy(LanguageModel& model, std::vector<int32_t> ids, int count) {
  std::vector<int64_t> out;
  for (int i = 0; i < count; ++i) {
    Array logits = testing::fullLogits(model, Array(ids, {1, int64_t(ids.size())}));
    // Only the last position's logits predict the next token.
    int32_t next = tensor::argMax(tensor::slice(logits, 1, logits.shape(1) - 1, logits.shape(1)), -1).item<int32_t>();
    out.push_back(next);
    ids.push_back(next);
  }
  return out;
}

TEST(LFM2DSpark, GreedySpeculationGivesThePlainDecodersTokens) {
  auto model = lfm2dSparkTarget();
  auto draft = lfm2dSparkDrafter();
  const std::vector<int32_t> prompt{4, 17, 9, 33, 2};
  const auto expected = lfm2dSparkPlainGreedy(*model, prompt, 10);
  // A block counts the last known token as well as the drafted ones, so these sizes draft 1, 2 and
  // 4 tokens; 5 is the largest this drafter takes.
  for (int64_t block : {2, 3, 5}) {
    SCOPED_TRACE("block " + std::to_string(block));
    GenerateParameters parameters;
    // Zero temperature selects greedy decoding, which this drafter requires.
    parameters.temperature = 0;
    parameters.maxTokens = 10;
    MTPSpeculativeTokenIterator iterator(LMInput::fromTokens(Array(prompt, {int64_t(prompt.size())})), model, draft,
                                         std::nullopt, parameters, block);
    std::vector<int64_t> tokens;
    while (auto t = iterator.next()) tokens.push_back(*t);
    EXPECT_EQ(tokens, expected);
    // Equal tokens alone would also come from an iterator that fell back to plain decoding, so
    // this and the next check prove that drafting took place.
    EXPECT_GT(iterator.proposedDraftTokens(), 0);
    EXPECT_FALSE(iterator.passthroughReason()) << *iterator.passthroughReason();
  }
}

TEST(LFM2DSpark, DraftingLeavesTheContextAndCommitsGrowIt) {
  auto model = lfm2dSparkTarget();
  auto draft = lfm2dSparkDrafter();
  LFM2DSparkArgmaxSampler sampler;
  auto state = draft->makeState(std::nullopt);
  // One context cache for each of the two draft layers.
  ASSERT_EQ(state.cache.size(), 2u);
  tensor::random::seed(2);
  // Features are 128 wide because two tapped target layers of 64 are joined, here for 5 positions.
  Array features = tensor::random::normal({1, 5, 128});
  draft->prepareDrafterState(*model, Array(std::vector<int32_t>{1, 2, 3, 4, 5}, {1, 5}), features,
                             Array(std::vector<int32_t>{6}, {1, 1}), std::nullopt, state, sampler);
  // The five prompt tokens are now context. The token 6 passed beside them is not counted.
  EXPECT_EQ(state.nextPosition, 5);
  EXPECT_EQ(state.cache[0]->offset(), 5);
  Array last(std::vector<int32_t>{7}, {1, 1});
  Array drafted = draft->draftBlockWithState(*model, last, Array(0.0f), {}, std::nullopt, 0, 4, state, sampler);
  // A block of 4 yields 3 drafted tokens.
  EXPECT_EQ(drafted.shape(), (tensor::Shape{1, 3}));
  // Drafting must not leave the block's own positions in the cache; otherwise the next block would
  // attend to tokens that were never accepted.
  EXPECT_EQ(state.cache[1]->offset(), 5);
  // The same block again drafts the same tokens: nothing of the first block stayed behind.
  Array again = draft->draftBlockWithState(*model, last, Array(0.0f), {}, std::nullopt, 0, 4, state, sampler);
  EXPECT_EQ(drafted.toVector<int32_t>(), again.toVector<int32_t>());
  EXPECT_EQ(draft->draftBlockWithState(*model, last, Array(0.0f), {}, std::nullopt, 0, 2, state, sampler).shape(),
            (tensor::Shape{1, 1}));
  // One above the maximum block size of 5 is refused rather than cut down.
  EXPECT_THROW(draft->draftBlockWithState(*model, last, Array(0.0f), {}, std::nullopt, 0, 6, state, sampler),
               std::invalid_argument);

  Array verified = tensor::random::normal({1, 4, 128});
  // A commit with nothing accepted still moves on by one, because the last token itself joins the
  // context: 5 + 1 = 6.
  draft->commitDrafterState(*model, verified, drafted, 0, last, std::nullopt, state, sampler);
  EXPECT_EQ(state.nextPosition, 6);
  // Three accepted tokens plus the last one add four positions: 6 + 4 = 10.
  draft->commitDrafterState(*model, verified, drafted, 3, last, std::nullopt, state, sampler);
  EXPECT_EQ(state.nextPosition, 10);
  EXPECT_EQ(state.cache[0]->offset(), 10);
  // Only 3 tokens were drafted, so 4 cannot have been accepted.
  EXPECT_THROW(draft->commitDrafterState(*model, verified, drafted, 4, last, std::nullopt, state, sampler),
               std::invalid_argument);
}

TEST(LFM2DSpark, CompatibilityAndRegistration) {
  auto draft = lfm2dSparkDrafter();
  // The configured block_size of 4 counts drafted tokens; the last known token makes it 5.
  EXPECT_EQ(draft->maximumBlockSize(), 5);
  EXPECT_EQ(draft->targetLayerIds(), (std::vector<int64_t>{1, 3}));
  EXPECT_FALSE(draft->requiresSharedTargetKV());
  EXPECT_TRUE(draft->requiresGreedySampling());
  EXPECT_TRUE(draft->isCompatible(LFM2Model(LFM2Configuration::decode(targetConfig()))));
  // The first change alters only the RoPE base, the second only the depth. The null makes
  // merge_patch drop layer_types, since its four entries would contradict five layers.
  for (json change : {json{{"rope_theta", 500000.0}}, json{{"num_hidden_layers", 5}, {"layer_types", nullptr}}}) {
    json config = targetConfig();
    config.merge_patch(change);
    LFM2Model other(LFM2Configuration::decode(config));
    EXPECT_FALSE(draft->isCompatible(other));
    try {
      draft->validateCompatibility(other);
      // Reached only when nothing was thrown. It records a failure and lets the loop go on to the
      // next change.
      ADD_FAILURE() << "accepted";
    } catch (const MTPDrafterCompatibilityError& e) {
      EXPECT_EQ(std::string(e.what()), "LFM2DSparkDraftModel requires an LFM2 target with matching dimensions and RoPE "
                                       "parameters; received LFM2Model.");
    }
  }

  LFM2DSparkRegistration::registerDrafter();
  // A second registration must leave the registry working.
  LFM2DSparkRegistration::registerDrafter();
  auto& registry = MTPDrafterTypeRegistry::shared();
  EXPECT_NE(dynamic_cast<LFM2DSparkDraftModel*>(registry.createModel(drafterConfig().dump(), "qwen3").get()), nullptr);
  json plain = drafterConfig();
  // The model type "qwen3" is shared with ordinary models, so the architecture entry is what marks
  // a configuration as this drafter's.
  plain.erase("architectures");
  EXPECT_FALSE(registry.contains("qwen3", plain.dump()));
  // Text that does not parse is answered with no match, not with an exception.
  EXPECT_FALSE(registry.contains("qwen3", "{not json"));
  // The configuration is read leniently, as the base configuration is: comments and trailing
  // commas do not hide the architecture.
  std::string lenient = drafterConfig().dump();
  // Position 1 is just inside the opening brace, and the newline ends the comment. The comma then
  // goes in front of the closing brace.
  lenient.insert(1, "// a drafter\n");
  lenient.insert(lenient.size() - 1, ",");
  EXPECT_TRUE(registry.contains("qwen3", lenient));
}

TEST(LFM2DSpark, ConfigurationRefusals) {
  const std::string first = "LFM2 DSpark requires architecture 'Lfm2DSparkDraftModel' and model_type 'qwen3'.";
  const std::string sizes =
      "LFM2 DSpark dimensions, block size, Markov rank, and RoPE parameters must be positive and internally consistent.";
  const std::string released =
      "Released LFM2 DSpark checkpoints require SiLU, the vanilla Markov head, and the confidence head.";
  const std::string taps = "LFM2 DSpark requires one ordered, unique target feature tap per attention-only draft layer "
                           "and an in-vocabulary mask token.";
  struct Case {
    json changes;
    std::string message;
  };
  // The first case is the unchanged configuration and must pass. Among the others, 3 key-value
  // heads do not divide 4 heads, 4 heads of 8 give 32 against a hidden size of 64, target layer 4
  // is past the last index 3, and mask token 80 is one past the vocabulary.
  const Case cases[] = {
      {json::object(), ""},
      {{{"architectures", {"Qwen3ForCausalLM"}}}, first},
      {{{"model_type", "lfm2"}}, first},
      {{{"num_key_value_heads", 3}}, sizes},
      {{{"head_dim", 8}}, sizes},
      {{{"rms_norm_eps", 0}}, sizes},
      {{{"hidden_act", "gelu"}}, released},
      {{{"markov_head_type", "gated"}}, released},
      {{{"enable_confidence_head", false}}, released},
      {{{"rope_is_neox_style", true}}, "Released LFM2 DSpark checkpoints use interleaved RoPE."},
      {{{"dflash_config", {{"target_layer_ids", {3, 1}}}}}, taps},
      {{{"dflash_config", {{"target_layer_ids", {1, 1}}}}}, taps},
      {{{"dflash_config", {{"target_layer_ids", {0, 4}}}}}, taps},
      {{{"dflash_config", {{"num_target_layers", -1}}}}, taps},
      {{{"dflash_config", {{"mask_token_id", 80}}}}, taps},
      {{{"layer_types", {"full_attention", "sliding_attention"}}}, taps},
  };
  for (const auto& c : cases) {
    json config = drafterConfig();
    // merge_patch merges nested objects, so a change to target_layer_ids keeps the other
    // dflash_config keys, while arrays are replaced whole.
    config.merge_patch(c.changes);
    SCOPED_TRACE(config.dump());
    const std::string expected = c.message.empty() ? "(nothing thrown)" : "Invalid model configuration: " + c.message;
    EXPECT_EQ(testing::refusalText([&] { LFM2DSparkConfiguration::decode(config).validateModelConfiguration(); }),
              expected);
  }
  json missing = drafterConfig();
  // A missing mask token already fails while decoding, with a different exception from the
  // validation refusals above.
  missing["dflash_config"].erase("mask_token_id");
  EXPECT_THROW(LFM2DSparkConfiguration::decode(missing), DecodingError);
  auto encoded = LFM2DSparkConfiguration::decode(drafterConfig()).encode();
  // Twenty is the number of top-level keys in drafterConfig, so encoding neither drops nor adds
  // one.
  EXPECT_EQ(encoded.size(), 20u);
  EXPECT_EQ(encoded["dflash_config"], drafterConfig()["dflash_config"]);
  LFM2DSparkDraftModel model(LFM2DSparkConfiguration::decode(drafterConfig()));
  // The input projection takes the joined 128-wide features down to the hidden size of 64, stored
  // output first.
  EXPECT_EQ(model.fc->weight.shape(), (tensor::Shape{64, 128}));
}

} // namespace
} // namespace pellucor

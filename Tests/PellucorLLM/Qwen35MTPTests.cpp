// The Qwen 3.5 multi-token-prediction drafter on tiny random weights against a tiny Qwen 3.5
// target: greedy speculative decoding gives exactly the plain decoder's tokens, the seed and
// commit bookkeeping, compatibility, the checkpoint norm convention and the registration.
#include "DecoderTestSupport.h"
#include "PellucorCommon/Generation/MTPDrafterModelFactory.h"
#include "PellucorCommon/Generation/MTPSpeculativeTokenIterator.h"
#include "PellucorLLM/Models/LFM2.h"
#include "PellucorLLM/Models/Qwen35MTP.h"
#include "PellucorLLM/Qwen35TextMTPRegistration.h"
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Drives a one-layer drafter and four-layer target, both with random weights, through speculative
// decoding and checks the result against a plain greedy loop. The helpers write random checkpoints
// and hand back ready models, and the tests then go from the whole iterator down to its parts: the
// state a target publishes in a forward pass, the drafter's seed, draft and commit steps, and
// finally target matching, weight sanitizing and registry lookup. Target and drafter decode the
// same base config, so hidden size 64 and vocabulary 80 agree. The bookkeeping test passes one
// drafter state through its steps in order, so each expected position builds on the step before
// it.
json qwen35MTPTextConfig(int64_t hidden = 64) {
  return json{{"model_type", "qwen3_5_text"}, {"hidden_size", hidden},        {"num_hidden_layers", 4},
              {"intermediate_size", 96},      {"num_attention_heads", 4},     {"num_key_value_heads", 2},
              {"head_dim", 16},               {"linear_num_value_heads", 4},  {"linear_num_key_heads", 2},
              {"linear_key_head_dim", 32},    {"linear_value_head_dim", 16},  {"linear_conv_kernel_dim", 4},
              {"vocab_size", 80},             {"full_attention_interval", 2}, {"tie_word_embeddings", false},
              {"mtp_num_hidden_layers", 1},
              {"rope_parameters", {{"rope_type", "default"}, {"rope_theta", 10000.0}, {"partial_rotary_factor", 0.5}}}};
}

// Takes the highest logit along the last axis, so drafter calls are repeatable and a stored seed
// can be compared with the block drafted later. The int32 cast matches the token arrays that the
// tests build by hand.
class Qwen35MTPArgmaxSampler final : public LogitSampler {
public:
  Array sample(const Array& logits) override { return tensor::argMax(logits, -1).asType(tensor::int32); }
};

// Attention layers only (interval 1), whose caches trim, or delta nets between them (interval 2),
// whose states the target rewinds from the checkpoint its verification pass keeps.
std::shared_ptr<LanguageModel> qwen35MTPTarget(int64_t fullAttentionInterval = 1, uint64_t seed = 41) {
  json config = qwen35MTPTextConfig();
  config["full_attention_interval"] = fullAttentionInterval;
  auto make = [config] { return std::make_shared<Qwen35TextModel>(Qwen35TextConfiguration::decode(config)); };
  // The file name carries the interval but not the seed, so a second call with the same interval
  // rewrites the file. Loading directly after writing keeps the weights tied to the requested
  // seed.
  const std::string file = "qwen35mtp-target-" + std::to_string(fullAttentionInterval) + ".safetensors";
  testing::writeRandomCheckpoint(make, file, seed);
  return testing::loadCheckpoint(make, file);
}

// Builds two instances from one config: the one inside make gives the random weights their names
// and shapes, and update puts the returned map into the drafter that is handed out. The weights
// therefore reach it without going through the checkpoint loader.
std::shared_ptr<Qwen35MTPDraftModel> qwen35MTPDrafter() {
  auto draft = std::make_shared<Qwen35MTPDraftModel>(Qwen35TextConfiguration::decode(qwen35MTPTextConfig()), false);
  auto make = [] {
    return std::make_shared<Qwen35MTPDraftModel>(Qwen35TextConfiguration::decode(qwen35MTPTextConfig()), false);
  };
  draft->update(testing::writeRandomCheckpoint(make, "qwen35mtp-drafter.safetensors", 43));
  return draft;
}

// Reference decoder: every step passes the whole sequence so far to fullLogits, and no cache is
// handed from one step to the next. With 5 prompt tokens and a count of 10 the inputs grow from 5
// to 14 tokens. The ids vector is taken by value, so appending to it leaves the caller's prompt
// alone.
std::vector<int64_t> qwen35MTPPlainGreedy(LanguageModel& model, std::vector<int32_t> ids, int count) {
  std::vector<int64_t> out;
  for (int i = 0; i < count; ++i) {
    Array logits = testing::fullLogits(model, Array(ids, {1, int64_t(ids.size())}));
    // The slice keeps just the last position, so argMax yields a single element, which item needs.
    int32_t next = tensor::argMax(tensor::slice(logits, 1, logits.shape(1) - 1, logits.shape(1)), -1).item<int32_t>();
    out.push_back(next);
    ids.push_back(next);
  }
  return out;
}

TEST(Qwen35MTP, GreedySpeculationGivesThePlainDecodersTokens) {
  auto draft = qwen35MTPDrafter();
  // Interval 1 gives attention in every layer; interval 2 mixes in delta nets, so a rejected draft
  // goes through the other rewind path. Each case has its own seed, prompt and token count.
  struct Case {
    int64_t fullAttentionInterval;
    uint64_t seed;
    std::vector<int32_t> prompt;
    int count;
  } cases[] = {{1, 41, {4, 17, 9, 33, 2}, 10}, {2, 47, {4, 17, 9, 33, 2, 61}, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fullAttentionInterval);
    auto model = qwen35MTPTarget(c.fullAttentionInterval, c.seed);
    const auto expected = qwen35MTPPlainGreedy(*model, c.prompt, c.count);
    GenerateParameters parameters;
    // Temperature 0 makes the iterator greedy, without which its tokens could not be compared one
    // by one with the reference.
    parameters.temperature = 0;
    parameters.maxTokens = c.count;
    MTPSpeculativeTokenIterator iterator(LMInput::fromTokens(Array(c.prompt, {int64_t(c.prompt.size())})), model,
                                         draft, std::nullopt, parameters, 2);
    std::vector<int64_t> tokens;
    while (auto t = iterator.next()) tokens.push_back(*t);
    EXPECT_EQ(tokens, expected);
    // Equal tokens alone would also come from an iterator that never drafted, so this and the next
    // check make sure that speculation took place.
    EXPECT_GT(iterator.proposedDraftTokens(), 0);
    // The message is evaluated only when the expectation fails, which is exactly when the optional
    // holds a reason, so the dereference is valid.
    EXPECT_FALSE(iterator.passthroughReason()) << *iterator.passthroughReason();
  }
}

TEST(Qwen35MTP, DrafterModePublishesHiddenStatesSharedKVAndCheckpoints) {
  auto make = [] { return std::make_shared<Qwen35TextModel>(Qwen35TextConfiguration::decode(qwen35MTPTextConfig())); };
  testing::writeRandomCheckpoint(make, "qwen35mtp-state.safetensors", 53);
  auto model = std::dynamic_pointer_cast<Qwen35TextModel>(testing::loadCheckpoint(make, "qwen35mtp-state.safetensors"));
  ASSERT_TRUE(model);
  const Array ids(std::vector<int32_t>{3, 8, 21, 5, 40}, {1, 5});
  // Logits from a call without caches or state; publishing extra state must not change them.
  const Array plain = (*model)(ids);

  LMOutputState ask;
  ask.set(mtp::emitFlagKey, true);
  // Asks the recurrent caches to keep a checkpoint at index 3, inside the five-token input. Layers
  // 0 and 2 are checked for it below.
  ask.set(mtp::cacheCheckpointIndexKey, int64_t(3));
  auto caches = model->newCache(GenerateParameters());
  LMOutput out = model->forward(LMInput::Text{ids, std::nullopt}, caches, ask);
  ASSERT_TRUE(out.state);
  EXPECT_LT(testing::maxAbsDiff(out.logits, plain), 1e-4f);
  auto hidden = out.state->get(mtp::lastHiddenStatesKey);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->shape(), (tensor::Shape{1, 5, 64}));
  // Projecting the published states has to reproduce the logits, which fixes them as the input
  // projectLogits expects and not some earlier layer's output.
  EXPECT_LT(testing::maxAbsDiff(model->projectLogits(*hidden), plain), 1e-4f);
  // Layers: delta net, attention, delta net, attention; the first attention layer is shared.
  auto shared = out.state->get(mtp::sharedKVStatesKey);
  ASSERT_TRUE(shared && shared->count("full_attention"));
  const auto kv = caches[1]->state();
  EXPECT_LT(testing::maxAbsDiff(shared->at("full_attention").first, kv[0]), 1e-7f);
  EXPECT_LT(testing::maxAbsDiff(shared->at("full_attention").second, kv[1]), 1e-7f);
  // Axis -2 is the sequence axis: five tokens were fed, so five key positions are shared, the same
  // number as the published offset.
  EXPECT_EQ(shared->at("full_attention").first.shape(-2), 5);
  EXPECT_EQ(out.state->get(mtp::sharedKVOffsetsKey), (std::map<std::string, int64_t>{{"full_attention", 5}}));
  EXPECT_EQ(out.state->get(mtp::sharedKVSourceIndicesKey), (std::map<std::string, int64_t>{{"full_attention", 1}}));
  for (size_t i : {0u, 2u}) {
    auto* mamba = dynamic_cast<MambaCache*>(caches[i].get());
    ASSERT_TRUE(mamba);
    EXPECT_TRUE(mamba->hasSpeculativeCheckpoint()) << i;
  }

  // The next step read through nextTokenLogits gives the same last position as the full call.
  const Array next(std::vector<int32_t>{12}, {1, 1});
  // Both caches get the same five-token prefill, because a forward pass advances the cache it is
  // given. Sharing one cache would put the second call a position later than the first.
  auto a = model->newCache(GenerateParameters());
  auto b = model->newCache(GenerateParameters());
  LMOutputState emit;
  emit.set(mtp::emitFlagKey, true);
  model->forward(LMInput::Text{ids, std::nullopt}, a, emit);
  model->forward(LMInput::Text{ids, std::nullopt}, b, emit);
  LMOutput full = model->forward(LMInput::Text{next, std::nullopt}, a, emit);
  LMOutput last = model->nextTokenLogits(LMInput::Text{next, std::nullopt}, b, emit);
  ASSERT_TRUE(last.state);
  EXPECT_LT(testing::maxAbsDiff(full.logits, last.logits), 1e-5f);
  // Five prefilled tokens plus the one just read give offset 6.
  EXPECT_EQ(last.state->get(mtp::sharedKVOffsetsKey), (std::map<std::string, int64_t>{{"full_attention", 6}}));
  // Without the flag: no state.
  EXPECT_FALSE(model->nextTokenLogits(LMInput::Text{next, std::nullopt}, a, LMOutputState()).state);

  // Without a full-attention layer nothing is shared, and no offset is published.
  json linear = qwen35MTPTextConfig();
  // The explicit layer list takes precedence over the interval of 2 still present in the config,
  // so no attention layer is built.
  linear["layer_types"] = {"linear_attention", "linear_attention", "linear_attention", "linear_attention"};
  Qwen35TextModel onlyLinear(Qwen35TextConfiguration::decode(linear));
  auto linearCaches = onlyLinear.newCache(GenerateParameters());
  LMOutput none = onlyLinear.forward(LMInput::Text{ids, std::nullopt}, linearCaches, emit);
  ASSERT_TRUE(none.state);
  EXPECT_TRUE(none.state->get(mtp::sharedKVStatesKey)->empty());
  EXPECT_TRUE(none.state->get(mtp::sharedKVSourceIndicesKey)->empty());
  // The two maps above are present but empty, whereas the offsets key is absent altogether, so a
  // reader has to test for it before use.
  EXPECT_FALSE(none.state->contains("mtp.sharedKVOffsets"));
  EXPECT_EQ(none.state->get(mtp::lastHiddenStatesKey)->shape(1), 5);
}

// Follows nextPosition through one shared state: 0 tokens leave no seed, the prompt brings it to
// 4, an accepted seed to 6, a rejected draft to 7 and a resume to 10. Reordering the steps changes
// all the later numbers.
TEST(Qwen35MTP, SeedAndCommitBookkeeping) {
  auto model = qwen35MTPTarget();
  auto draft = qwen35MTPDrafter();
  Qwen35MTPArgmaxSampler sampler;
  auto state = draft->makeState(std::nullopt);
  // One cache per drafter layer, and the config asks for one layer.
  ASSERT_EQ(state.cache.size(), 1u);
  // An empty prompt has no hidden state to pair with the first token, so nothing can be drafted
  // ahead and the seed stays unset.
  draft->prepareDrafterState(*model, Array(std::vector<int32_t>{}, {1, 0}), tensor::zeros({1, 0, 64}),
                             Array(std::vector<int32_t>{3}, {1, 1}), std::nullopt, state, sampler);
  EXPECT_FALSE(state.seedToken);
  tensor::random::seed(5);
  // One hidden state per prompt token: four states make four pairs, the last of them with token 5,
  // hence position 4 below.
  Array hidden = tensor::random::normal({1, 4, 64});
  draft->prepareDrafterState(*model, Array(std::vector<int32_t>{1, 2, 3, 4}, {1, 4}), hidden,
                             Array(std::vector<int32_t>{5}, {1, 1}), std::nullopt, state, sampler);
  EXPECT_EQ(state.nextPosition, 4);
  ASSERT_TRUE(state.seedToken);
  Array seed = *state.seedToken;
  // The seed was already computed during preparation, so a block of size 2 returns it as its
  // single proposal without running the drafter layer again. The position therefore stays at 4.
  Array block = draft->draftBlockWithState(*model, Array(std::vector<int32_t>{5}, {1, 1}), hidden, {}, std::nullopt, 4,
                                           2, state, sampler);
  EXPECT_EQ(block.toVector<int32_t>(), seed.toVector<int32_t>());
  EXPECT_EQ(state.nextPosition, 4);
  // The seed accepted: two pairs absorbed.
  draft->commitDrafterState(*model, tensor::random::normal({1, 2, 64}), block, 1, Array(std::vector<int32_t>{7}, {1, 1}),
                            std::nullopt, state, sampler);
  EXPECT_EQ(state.nextPosition, 6);
  // The cache offset has to move together with nextPosition: 4 + 2 = 6. If they drifted apart,
  // later pairs would be stored at the wrong position.
  EXPECT_EQ(state.cache[0]->offset(), 6);
  // Without a seed: one proposal appended, rejected, trimmed before the final pair.
  state.seedToken.reset();
  Array drafted = draft->draftBlockWithState(*model, Array(std::vector<int32_t>{7}, {1, 1}),
                                             tensor::random::normal({1, 1, 64}), {}, std::nullopt, 6, 2, state, sampler);
  EXPECT_EQ(state.nextPosition, 7);
  draft->commitDrafterState(*model, tensor::random::normal({1, 2, 64}), drafted, 0, Array(std::vector<int32_t>{8}, {1, 1}),
                            std::nullopt, state, sampler);
  // The position is 7 before and after the commit, but for different reasons: the rejected entry
  // is trimmed, 7 - 1 = 6, and the final pair is appended, 6 + 1 = 7.
  EXPECT_EQ(state.nextPosition, 7);
  EXPECT_EQ(state.cache[0]->offset(), 7);
  // Resuming is refused when there are no new tokens to absorb.
  EXPECT_FALSE(draft->resumeDrafterState(*model, Array(std::vector<int32_t>{}, {1, 0}), tensor::zeros({1, 0, 64}),
                                         tensor::zeros({1, 1, 64}), Array(std::vector<int32_t>{1}, {1, 1}),
                                         std::nullopt, state, sampler));
  // Refused as well because the single-state argument holds two positions here instead of one.
  EXPECT_FALSE(draft->resumeDrafterState(*model, Array(std::vector<int32_t>{1}, {1, 1}), tensor::zeros({1, 1, 64}),
                                         tensor::zeros({1, 2, 64}), Array(std::vector<int32_t>{1}, {1, 1}),
                                         std::nullopt, state, sampler));
  EXPECT_TRUE(draft->resumeDrafterState(*model, Array(std::vector<int32_t>{1, 2}, {1, 2}), tensor::zeros({1, 2, 64}),
                                        tensor::zeros({1, 1, 64}), Array(std::vector<int32_t>{1}, {1, 1}),
                                        std::nullopt, state, sampler));
  // Two new tokens with their states plus the one carried state make three pairs: 7 + 3 = 10. The
  // total also shows that the two refused calls left the position at 7.
  EXPECT_EQ(state.nextPosition, 10);
}

TEST(Qwen35MTP, CompatibilityCheckpointAndRegistration) {
  auto draft = qwen35MTPDrafter();
  // Hidden size 64 and vocabulary 80 equal the drafter's own, so the refusal has to come from the
  // model type and not from a size mismatch.
  json lfm2{{"hidden_size", 64}, {"num_hidden_layers", 2}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
            {"norm_eps", 1e-5}, {"vocab_size", 80}};
  LFM2Model other(LFM2Configuration::decode(lfm2));
  EXPECT_FALSE(draft->isCompatible(other));
  try {
    draft->validateCompatibility(other);
    // Reached only if validation returns without throwing. The catch compares the full text, so
    // changing the wording of the message means changing it here too.
    ADD_FAILURE();
  } catch (const MTPDrafterCompatibilityError& e) {
    EXPECT_EQ(std::string(e.what()), "Qwen35MTPDraftModel requires a Qwen3.5 text target; received LFM2Model.");
  }
  // The right model type with hidden size 128 against 64, which exercises the size check that
  // follows the type check.
  Qwen35TextModel wide(Qwen35TextConfiguration::decode(qwen35MTPTextConfig(128)));
  try {
    draft->validateCompatibility(wide);
    ADD_FAILURE();
  } catch (const MTPDrafterCompatibilityError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Qwen35MTPDraftModel requires a Qwen3.5 text target with hidden size 64 and vocabulary size 80; received "
              "Qwen35TextModel with hidden size 128 and vocabulary size 80.");
  }
  EXPECT_EQ(draft->maximumBlockSize(), 2);
  EXPECT_EQ(draft->modelConversionMetadata().at("pellucor.qwen_mtp.norm_convention"), "scale");

  // Norms declared in the offset convention gain 1; the head's names land under "mtp".
  tensor::nn::ArrayMap weights;
  for (const auto& [name, value] : draft->parameters()) weights[name] = value;
  auto offset = draft->sanitizeWithMetadata(weights, {{"pellucor.qwen_mtp.norm_convention", "offset"}});
  auto scale = draft->sanitizeWithMetadata(weights, {{"pellucor.qwen_mtp.norm_convention", "scale"}});
  EXPECT_LT(testing::maxAbsDiff(scale.at("mtp.norm.weight"), weights.at("mtp.norm.weight")), 1e-7f);
  EXPECT_LT(testing::maxAbsDiff(offset.at("mtp.norm.weight"), tensor::add(weights.at("mtp.norm.weight"), Array(1.0f))),
            1e-6f);
  // Only norms are shifted; a projection weight passes through the offset convention unchanged.
  EXPECT_LT(testing::maxAbsDiff(offset.at("mtp.fc.weight"), weights.at("mtp.fc.weight")), 1e-7f);
  // A bfloat16 offset is added in float32: 0.0031 stays 1.0031, not 1.
  tensor::nn::ArrayMap small = weights;
  small["mtp.norm.weight"] = tensor::full(weights.at("mtp.norm.weight").shape(), Array(0.0031f)).asType(tensor::bfloat16);
  const Array shifted = draft->sanitizeWithMetadata(small, {{"pellucor.qwen_mtp.norm_convention", "offset"}}).at("mtp.norm.weight");
  EXPECT_EQ(shifted.dtype(), tensor::float32);
  // The expected value rounds 0.0031 to bfloat16 first, since the stored weight has already lost
  // that precision. Near 1 bfloat16 values lie 1/128, about 0.0078, apart, so a sum taken in that
  // type would round 1.0031 back to 1.
  EXPECT_NEAR(shifted.toVector<float>().front(), 1.0f + float(Array(0.0031f).asType(tensor::bfloat16).item<float>()), 1e-7f);

  // Has to run before the createModel calls below, which look up the drafter by its model type.
  Qwen35TextMTPRegistration::registerDrafters();
  auto& registry = MTPDrafterTypeRegistry::shared();
  EXPECT_NE(dynamic_cast<Qwen35MTPDraftModel*>(registry.createModel(qwen35MTPTextConfig().dump(), "qwen3_5_text").get()), nullptr);
  // The standalone form nests the text settings under text_config and has its own model type, yet
  // it must build the same drafter class.
  json wrapped{{"model_type", "qwen3_5_mtp"}, {"text_config", qwen35MTPTextConfig()}};
  auto standalone = registry.createModel(wrapped.dump(), "qwen3_5_mtp");
  ASSERT_NE(dynamic_cast<Qwen35MTPDraftModel*>(standalone.get()), nullptr);
  // The standalone drafter excludes no checkpoint names, while the directly built one does, so the
  // two forms treat the weights they are given differently.
  EXPECT_TRUE(standalone->excludedCheckpointNamespaces().empty());
  EXPECT_FALSE(draft->excludedCheckpointNamespaces().empty());
  json noLayers = qwen35MTPTextConfig();
  // A layer count of 0 still builds one layer, so the drafter is never left without a decoder
  // layer.
  noLayers["mtp_num_hidden_layers"] = 0;
  EXPECT_EQ(Qwen35MTPDraftModel(Qwen35TextConfiguration::decode(noLayers), false).mtp->layers.size(), 1u);
}

} // namespace
} // namespace pellucor

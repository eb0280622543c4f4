/*
 * Checks a small looped Zuruvod2 model mainly by sending the same weights down different routes
 * and comparing logits. The usual reference is one forward pass over the complete sequence;
 * against it stand chunked prefill, token-by-token decoding, swapped-in caches, quantized weights,
 * fused projections and experts served by a streamer. Two delegating classes answer the streaming
 * interface from another model's resident experts, so a test can switch failures on at will.
 * Caches carry state between calls, so tests that drive them by hand create a new set for each
 * run. Other tests cover the layer schedule, refused configurations, folder loading and the fusion
 * cache's rules.
 */
#include "Zuruvod2TestSupport.h"

#include "PellucorCommon/Generation/Generate.h"
#include "PellucorCommon/HuggingFaceTokenizerLoader.h"
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/CacheList.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorLLM/LLMModelFactory.h"
#include "PellucorVLM/VLMModelFactory.h"
#include "PellucorVLM/VLMError.h"
#include "PellucorZuruvod2/Zuruvod2Kernels.h"
#include "Tensor/Eval.h"
#include "PellucorZuruvod2/Zuruvod2StreamingError.h"

#include <gtest/gtest.h>

#include <utility>

namespace pellucor {
namespace {

using nlohmann::json;
using tensor::Array;

/// Twenty token ids: long enough for the sliding window (4) to wrap while decoding.
Array longTokens() {
  // The largest id is 71, which must stay below the vocabulary size of the default test
  // configuration (80 logits per position). The repeated 40 and the later second 5 give the model
  // equal tokens at different positions.
  std::vector<int32_t> ids{1, 5, 9, 33, 2, 71, 40, 40, 12, 7, 0, 63, 17, 28, 44, 3, 5, 61, 70, 8};
  return Array(ids, {1, int64_t(ids.size())});
}

// Compares full, incremental and prefilled evaluation of one sequence. The tolerance is wider for
// the incremental routes (2e-4) than for the second full pass (1e-4).
TEST(Zuruvod2Model, ChunkedPrefillAndDecodingMatchFullForward) {
  auto model = testing::loadZuruvod(testing::zuruvodWeights(*testing::makeZuruvod()));
  Array ids = longTokens();
  Array full = testing::fullLogits(*model, ids);
  tensor::eval({full});
  EXPECT_TRUE(tensor::all(tensor::isfinite(full)).item<bool>());
  // Guards the comparisons below: logits that were zero throughout would agree on each route and
  // prove nothing.
  EXPECT_GT(tensor::max(tensor::abs(full)).item<float>(), 1e-3f);
  EXPECT_LT(testing::maxAbsDiff(full, testing::fullLogits(*model, ids, false)), 1e-4f);
  EXPECT_LT(testing::maxAbsDiff(full, testing::incrementalLogits(*model, ids, {5, 4})), 2e-4f);
  EXPECT_LT(testing::maxAbsDiff(full, testing::incrementalLogits(*model, ids, {13})), 2e-4f);

  // The prompt step: chunked prefill, then the last position alone.
  for (int64_t step : {3, 2048}) {
    // Each step size needs its own caches, since the first prepare call leaves them filled with
    // the 20 tokens.
    auto caches = model->newCache(GenerateParameters());
    std::vector<std::pair<int64_t, int64_t>> progress;
    // A step of 3 forces the 20 tokens through several chunks, while 2048 exceeds the prompt
    // length. Both must end in the same logits. The callback captures progress by reference, so
    // that vector has to outlive the prepare call.
    PrefillParameters prefill(step, PrefillParameters::Chunking::remainder,
                              [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });
    PrepareResult result = model->prepare(LMInput(LMInput::Text{ids, std::nullopt}), caches, prefill);
    ASSERT_TRUE(result.logits);
    // prepare returns logits for the last position alone, so the reference is cut to index 19 of
    // 20 on the sequence axis.
    EXPECT_LT(testing::maxAbsDiff(result.logits->logits, tensor::slice(full, 1, 19, 20)), 2e-4f) << step;
    ASSERT_FALSE(progress.empty());
    // The final report has to reach the total, 20 of 20, counting the last position that is
    // evaluated apart from the chunks.
    EXPECT_EQ(progress.back(), (std::pair<int64_t, int64_t>{20, 20}));
  }
}

// Caches belong to visits, not to layers: a looped layer gets a separate cache for each pass, so
// the passes don't overwrite each other's keys and states. Five layers with a two-layer core run
// three times give 1 + 3 * 2 + 2 = 9 visits.
TEST(Zuruvod2Model, CachesFollowTheSchedule) {
  auto model = testing::makeZuruvod();
  // Layers 0, 1, 2, 1, 2, 1, 2, 3, 4 (core 1..<3 three times); layers 1 and 3 are local.
  const std::vector<int64_t> expectedVisits{0, 1, 2, 1, 2, 1, 2, 3, 4};
  EXPECT_EQ(model->languageModel->visits, expectedVisits);
  auto caches = model->newCache(GenerateParameters());
  // Has to hold before the loop below, which uses the cache index to look up the visited layer.
  ASSERT_EQ(caches.size(), expectedVisits.size());
  std::vector<int64_t> expectedHeads;
  for (size_t i = 0; i < caches.size(); ++i) {
    auto list = std::dynamic_pointer_cast<CacheList>(caches[i]);
    ASSERT_TRUE(list);
    // Each visit's cache is a pair: the key-value cache at index 0 and the array states at index
    // 1. Tests further down replace child 0 and rely on this order.
    ASSERT_EQ(list->children().size(), 2u);
    const bool local = expectedVisits[i] == 1 || expectedVisits[i] == 3;
    // Compares two booleans, so it fails both when a local layer lacks the rotating cache and when
    // a global layer has one.
    EXPECT_EQ(bool(std::dynamic_pointer_cast<RotatingKVCache>((*list)[0])), local) << i;
    auto states = std::dynamic_pointer_cast<ArraysCache>((*list)[1]);
    ASSERT_TRUE(states);
    EXPECT_EQ(states->slotCount(), 4);
    // Local layers use one key-value head and global ones two, so kvHeads() must also list one
    // entry per visit, in visit order.
    expectedHeads.push_back(local ? 1 : 2);
  }
  EXPECT_EQ(model->kvHeads(), expectedHeads);
  // Only core layers carry message gates; layer 0 has no attention input.
  EXPECT_FALSE(model->languageModel->layers[0]->attentionInput);
  EXPECT_FALSE(model->languageModel->layers[0]->queryMessageGate);
  EXPECT_TRUE(model->languageModel->layers[1]->queryMessageGate);
  EXPECT_FALSE(model->languageModel->layers[3]->mlpMessageGate);
  EXPECT_TRUE(model->languageModel->messageInput);
}

// Varies the number of core passes, including zero, where the core layers are skipped entirely.
TEST(Zuruvod2Model, PassCountsAndOutputShapes) {
  for (int64_t passes : {0, 1, 2}) {
    json text = testing::zuruvodTextConfig();
    text["loop_config"]["num_passes"] = passes;
    // Narrows the output: the logits must come out 70 wide, as the shape check below demands,
    // instead of the 80 of the default configuration.
    text["unpadded_vocab_size"] = 70;
    auto config = testing::zuruvodConfig(text);
    auto model = testing::loadZuruvod(testing::zuruvodWeights(*testing::makeZuruvod(config)), config);
    // Five layers already include one pass over the two core layers, so each pass more or fewer
    // changes the count by two: 0 passes give 3 caches, 1 gives 5 and 2 give 7.
    EXPECT_EQ(model->newCache(GenerateParameters()).size(), size_t(5 + (passes - 1) * 2));
    Array ids = testing::decoderTestTokens(70);
    Array full = testing::fullLogits(*model, ids);
    EXPECT_EQ(full.shape(), (tensor::Shape{1, 12, 70}));
    EXPECT_LE(tensor::max(tensor::abs(full)).item<float>(), 20.0f); // soft-capped
    EXPECT_LT(testing::maxAbsDiff(full, testing::incrementalLogits(*model, ids, {7})), 2e-4f) << passes;
  }
}

// Quantizes a copy of the reference, moves its parameters into a second model through the
// checkpoint route, and compares that model with the float logits and with its own incremental
// decoding.
TEST(Zuruvod2Model, QuantizedCloseToFloat) {
  auto reference = testing::loadZuruvod(testing::zuruvodWeights(*testing::makeZuruvod()));
  Array ids = testing::decoderTestTokens(80);
  Array expected = testing::fullLogits(*reference, ids);
  // The largest absolute float logit scales the tolerance. With a spread of 10, 8 bits may differ
  // by 0.3 and 4 bits by 4.5.
  const float spread = tensor::max(tensor::abs(expected)).item<float>();
  for (int bits : {8, 4}) {
    auto quantized = testing::makeZuruvod();
    // The float weights go in before quantizing, while the module still has float layers to
    // receive them; quantize then packs these values.
    quantized->update(reference->parameters());
    tensor::nn::quantize(*quantized, 32, bits);
    // A model quantized the same way takes the checkpoint.
    auto target = testing::makeZuruvod();
    // The target needs the same group size and bits first, so that its parameters have the layout
    // of the quantized checkpoint.
    tensor::nn::quantize(*target, 32, bits);
    applyCheckpoint(target->prepareCheckpoint(ModelCheckpoint(quantized->parameters(), {}, {})), *target);
    Array logits = testing::fullLogits(*target, ids);
    EXPECT_LT(testing::maxAbsDiff(logits, expected), (bits == 8 ? 0.03f : 0.45f) * spread) << bits;
    // Measured against the quantized model's own full pass, so quantization error cancels out and
    // a fixed, tight tolerance fits both bit widths.
    EXPECT_LT(testing::maxAbsDiff(logits, testing::incrementalLogits(*target, ids)), 1e-3f) << bits;
  }
}

/// Routed experts served through the streaming seam.
class DelegatingExperts : public Zuruvod2RoutedExperts {
public:
  // Shared with the resident model, not copied. It is filled in by the streamer's layer() and must
  // be set before combined() runs without the fail flag.
  std::shared_ptr<Zuruvod2Experts> bank;
  bool fail = false;
  int calls = 0;
  // Runs the bank on the routed indices and sums the results by weight. The weights get a trailing
  // axis of length one so that each scales a whole expert output vector. An empty optional reports
  // failure to the caller.
  std::optional<Array> combined(const Array& u, const Array& indices, const Array& weights, int64_t) override {
    // Counted before the failure check, so refused calls show up as well; the failing-source test
    // depends on that.
    ++calls;
    if (fail) return std::nullopt;
    return weightedExperts((*bank)(u, indices), tensor::expandDims(weights, -1));
  }
};

/// A streamer over another model's resident banks, recording failures like the SSD streamer.
class DelegatingStreamer : public Zuruvod2ExpertSource {
public:
  // Must be set before the streamed model is built on this streamer, because layer() dereferences
  // it.
  std::shared_ptr<Zuruvod2> resident;
  std::vector<std::shared_ptr<DelegatingExperts>> layers;
  std::exception_ptr recorded;
  bool closed = false;
  int releases = 0;
  // Creates a new source on each call and keeps a second reference in layers, through which tests
  // read the call counts and flip the fail flag after the model has taken its sources.
  std::shared_ptr<Zuruvod2RoutedExperts> layer(int64_t i) override {
    auto source = std::make_shared<DelegatingExperts>();
    source->bank = resident->languageModel->layers[size_t(i)]->mlp->experts;
    layers.push_back(source);
    return source;
  }
  // Smaller than the 12-token test prompt, so prompting a streamed model takes more than one
  // chunk.
  int64_t prefillChunkSize() const override { return 4; }
  // Hands the error out once and clears it in the same step, so a second call returns null.
  std::exception_ptr consumeError() override { return std::exchange(recorded, nullptr); }
  void releasePrefillBuffers() override { ++releases; }
  void close() override { closed = true; }
};

// Runs a streamed model beside the resident one whose banks it borrows: checkpoint rules first,
// then equal logits, prompt handling, error passing, release and finally failing sources.
TEST(Zuruvod2Model, StreamedExpertsThroughTheSeam) {
  auto weights = testing::zuruvodWeights(*testing::makeZuruvod());
  auto resident = testing::loadZuruvod(weights);
  auto streamer = std::make_shared<DelegatingStreamer>();
  streamer->resident = resident;
  auto streamed = std::make_shared<Zuruvod2>(Zuruvod2Configuration::decode(testing::zuruvodConfig()), streamer);
  auto& sources = streamer->layers;
  EXPECT_TRUE(streamed->isStreamingExpertsActive());
  // A streamed model takes no resident expert tensors, and names them as excluded.
  EXPECT_EQ(streamed->excludedCheckpointNamespaces().size(), 15u);
  EXPECT_EQ(streamed->excludedCheckpointNamespaces()[1], "model.language_model.layers.0.mlp.experts");
  // The complete weight map still contains expert tensors, which a streamed model must refuse
  // instead of ignoring.
  EXPECT_THROW(streamed->prepareCheckpoint(ModelCheckpoint(weights, {}, {})), Zuruvod2StreamingError);
  tensor::nn::ArrayMap dense;
  // Keeps the tensors outside the expert banks; the remaining map is what a streamed model
  // accepts.
  for (const auto& [key, value] : weights)
    if (key.find(".mlp.experts.") == std::string::npos) dense[key] = value;
  applyCheckpoint(streamed->prepareCheckpoint(ModelCheckpoint(dense, {}, {})), *streamed);

  Array ids = testing::decoderTestTokens(80);
  // Both models end up computing with the same bank objects, hence the tight tolerance of 1e-5.
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*streamed, ids), testing::fullLogits(*resident, ids)), 1e-5f);
  // Shows that the equal logits really came through the streamer's sources.
  EXPECT_GT(sources[0]->calls, 0);
  // The prompt step: chunks of the streamer's size, its recorded failure thrown, buffers released.
  auto caches = streamed->newCache(GenerateParameters());
  PrepareResult prepared = streamed->prepare(LMInput(LMInput::Text{ids, std::nullopt}), caches, PrefillParameters());
  // The test prompt has 12 tokens, so the last position is index 11.
  EXPECT_LT(testing::maxAbsDiff(prepared.logits->logits, tensor::slice(testing::fullLogits(*resident, ids), 1, 11, 12)),
            2e-4f);
  EXPECT_EQ(streamer->releases, 1);
  // Plants an error as a streamer would after a failed read. No source fails here, so the throw
  // below can come only from prepare asking the streamer for its recorded error.
  streamer->recorded = std::make_exception_ptr(std::runtime_error("short read"));
  caches = streamed->newCache(GenerateParameters());
  EXPECT_THROW(streamed->prepare(LMInput(LMInput::Text{ids, std::nullopt}), caches, PrefillParameters()),
               std::runtime_error);
  // The throwing prepare call already consumed the error, so nothing may be left to report.
  EXPECT_FALSE(streamed->consumeStreamingError());
  streamed->releaseStreamingResources();
  EXPECT_TRUE(streamer->closed);
  // A failing source leaves the residual path: finite logits, different from the resident ones.
  for (auto& source : sources) source->fail = true;
  Array degraded = testing::fullLogits(*streamed, ids);
  EXPECT_TRUE(tensor::all(tensor::isfinite(degraded)).item<bool>());
  // A lower bound: if the logits still matched the resident ones, the fail flag would have had no
  // effect on the result.
  EXPECT_GT(testing::maxAbsDiff(degraded, testing::fullLogits(*resident, ids)), 1e-3f);
}

// A streamed source that fails from its first call leaves every layer its residual, while
// prompting and while decoding: the one-token kernel step (which drops the failed step's
// convolution state) gives the logits of the array path.
TEST(Zuruvod2Model, FailingStreamedExpertsLeaveTheResidualWhileDecoding) {
  auto text = testing::zuruvodTextConfig();
  text["head_dim"] = 32; // the decode kernels' head size
  const auto config = testing::zuruvodConfig(text);
  auto weights = testing::zuruvodWeights(*testing::makeZuruvod(config));
  auto streamer = std::make_shared<DelegatingStreamer>();
  streamer->resident = testing::loadZuruvod(weights, config);
  auto streamed = std::make_shared<Zuruvod2>(Zuruvod2Configuration::decode(config), streamer);
  tensor::nn::ArrayMap dense;
  for (const auto& [key, value] : weights)
    if (key.find(".mlp.experts.") == std::string::npos) dense[key] = value;
  applyCheckpoint(streamed->prepareCheckpoint(ModelCheckpoint(dense, {}, {})), *streamed);
  // Set before the first forward call, so no expert output ever enters the caches.
  for (auto& source : streamer->layers) source->fail = true;
  Array ids = testing::decoderTestTokens(80);
  // Feeds 9 tokens as the prompt and the remaining 3 one at a time, giving 12 positions of logits
  // to compare. New caches on each call keep the two runs independent.
  auto logits = [&](bool kernels) {
    // The switch is global, not per model, so the lambda turns the kernels back on at the end;
    // later tests in the same process would otherwise run without them.
    setZuruvod2KernelsEnabled(kernels);
    auto caches = streamed->newCache(GenerateParameters());
    std::vector<Array> out{streamed->forward(LMInput::Text{tensor::slice(ids, 1, 0, 9), std::nullopt}, caches).logits};
    for (int64_t i = 9; i < 12; ++i)
      out.push_back(streamed->forward(LMInput::Text{tensor::slice(ids, 1, i, i + 1), std::nullopt}, caches).logits);
    setZuruvod2KernelsEnabled(true);
    return tensor::concatenate(out, 1);
  };
  const int callsBefore = streamer->layers[0]->calls;
  Array got = logits(true), want = logits(false);
  // Confirms the sources were asked and refused, so the residual result isn't due to the experts
  // being bypassed.
  EXPECT_GT(streamer->layers[0]->calls, callsBefore);
  EXPECT_TRUE(tensor::all(tensor::isfinite(got)).item<bool>());
  EXPECT_LT(testing::maxAbsDiff(got, want), 1e-4f);
}

// Checks the fixed conventions, the answers of a model without a streamer, and that bad settings
// are refused with a message naming a configuration key.
TEST(Zuruvod2Model, ConventionsAndConfigurationRefusals) {
  auto model = testing::makeZuruvod();
  auto reasoning = model->reasoningConfig();
  ASSERT_TRUE(reasoning);
  EXPECT_EQ(reasoning->startDelimiter, "<|content_thinking|>");
  EXPECT_EQ(reasoning->endDelimiter, "<|end_message|>");
  EXPECT_TRUE(reasoning->isSpecialToken);
  EXPECT_EQ(Zuruvod2::additionalContext(false), (std::map<std::string, std::string>{{"reasoning_effort", "none"}}));
  EXPECT_EQ(Zuruvod2::additionalContext(true), (std::map<std::string, std::string>{{"reasoning_effort", "high"}}));
  EXPECT_FALSE(model->toolCallFormat());
  EXPECT_TRUE(model->excludedCheckpointNamespaces().empty());
  EXPECT_FALSE(model->isStreamingExpertsActive());
  EXPECT_FALSE(model->streamingStats());
  EXPECT_FALSE(model->consumeStreamingError());
  // Must be harmless without a streamer; an exception here would fail the test.
  model->releaseStreamingResources();

  // Returns the text of the refusal raised while building a model from the changed settings, so
  // that each case can check which key it names.
  auto refused = [](json text) {
    return testing::refusalText([&] { testing::makeZuruvod(testing::zuruvodConfig(text)); });
  };
  // Each case starts again from the default settings, so a refusal can be traced to that case's
  // change alone.
  json t = testing::zuruvodTextConfig();
  t["n_layers_per_attn_res_block"] = 0;
  EXPECT_NE(refused(t).find("n_layers_per_attn_res_block"), std::string::npos);
  t = testing::zuruvodTextConfig();
  t["loop_config"]["core_start"] = 0;
  EXPECT_NE(refused(t).find("loop_config"), std::string::npos);
  t = testing::zuruvodTextConfig();
  t["num_experts_per_tok"] = 5;
  EXPECT_NE(refused(t).find("num_experts_per_tok"), std::string::npos);
  t = testing::zuruvodTextConfig();
  t["num_key_value_heads"] = 3;
  // The message is expected to name num_attention_heads, although the changed value is
  // num_key_value_heads.
  EXPECT_NE(refused(t).find("num_attention_heads"), std::string::npos);
  t = testing::zuruvodTextConfig();
  t["log_scaling_n_floor"] = 0;
  EXPECT_NE(refused(t).find("log_scaling_n_floor"), std::string::npos);
  t = testing::zuruvodTextConfig();
  t["num_hidden_layers"] = 0;
  // The loop and the local layer list refer to layers that don't exist when the count is zero.
  // Both are removed so that the refusal is about num_hidden_layers itself.
  t.erase("loop_config");
  t["local_layer_ids"] = json::array();
  EXPECT_NE(refused(t).find("num_hidden_layers"), std::string::npos);
}

// Writes a model folder, loads it through the language model factory and generates a few tokens
// from it.
TEST(Zuruvod2Model, LoadsFromAFolderThroughBothFactories) {
  Zuruvod2::registerModelTypes();
  // The second call is deliberate: registering twice must do no harm.
  Zuruvod2::registerModelTypes();
  auto model = testing::makeZuruvod();
  auto weights = testing::zuruvodWeights(*model);
  // The raw training names of a few tensors, and a multi-token-prediction tensor to drop.
  weights["model.llm.unembed.weight"] = weights.at("lm_head.weight");
  // Erased only after the copy above, which reads this entry; leaving it would supply the output
  // weights under two names.
  weights.erase("lm_head.weight");
  weights["mtp.layers.0.weight"] = tensor::zeros({2});
  json config = testing::zuruvodConfig();
  config["model_type"] = "zuruvod2_loop";
  auto dir = testing::writeModelFolder("zuruvod-folder", config, weights);
  ModelContext context = LLMModelFactory::shared().load(ResolvedModelConfiguration::forDirectory(dir.string()),
                                                        HuggingFaceTokenizerLoader());
  EXPECT_STREQ(context.model->kind(), "Zuruvod2");
  GenerateParameters parameters;
  // Temperature zero picks the likeliest token, so sampling randomness plays no part. The test
  // asks for some output, not for particular tokens.
  parameters.temperature = 0;
  parameters.maxTokens = 4;
  LMInput input = context.processor->prepare(UserInput("hello world hello"));
  auto result = generate(input, parameters, context, [](const std::vector<TokenId>&) { return GenerateDisposition::more; });
  EXPECT_FALSE(result.tokenIds.empty());
}

} // namespace
} // namespace pellucor

namespace pellucor {
namespace {

// Follows an image from bitmap to logits: the processor expands the image token and prepare then
// runs text and image together.
TEST(Zuruvod2Model, VisionFolderLoadsThroughTheVisionFactoryAndAnswersAnImage) {
  Zuruvod2::registerModelTypes();
  json config = testing::zuruvodConfig();
  // The small tokenizer's "world" (4) stands in for the image token.
  config["image_token_id"] = 4;
  config["vision_config"] = {{"hidden_size", 32}, {"num_hidden_layers", 1}, {"num_attention_heads", 2},
                             {"native_patch_size", 2}, {"posemb_grid_size", 4}, {"projection_hidden_dim", 48}};
  auto model = testing::makeZuruvod(config);
  auto dir = testing::writeModelFolder("zuruvod-vision-folder", config, testing::zuruvodWeights(*model));
  ModelContext context = VLMModelFactory::shared().load(dir.string(), HuggingFaceTokenizerLoader());
  EXPECT_STREQ(context.model->kind(), "Zuruvod2");
  // Four bytes per pixel: 6 * 4 * 4 = 96 bytes, all of the value 120.
  Bitmap bitmap{6, 4, std::vector<uint8_t>(6 * 4 * 4, 120)};
  UserInput input = UserInput::fromMessages(
      {json{{"role", "user"}, {"content", "hello world"}}}, {UserInputImage::bitmap(bitmap)});
  LMInput prepared = context.processor->prepare(input);
  ASSERT_TRUE(prepared.image);
  // 6 × 4 pixels with 4-pixel merge blocks: 2 × 1 blocks, so the one image token becomes two.
  auto ids = prepared.text.tokens.toVector<int32_t>();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 4), 2);
  auto caches = context.model->newCache(GenerateParameters());
  PrepareResult result = context.model->prepare(prepared, caches, PrefillParameters());
  ASSERT_TRUE(result.logits);
  // One batch, the last position alone, and the full vocabulary of 80.
  EXPECT_EQ(result.logits->logits.shape(), (tensor::Shape{1, 1, 80}));
}

} // namespace
} // namespace pellucor

#include "PellucorZuruvod2/Zuruvod2SlidingKVCache.h"

namespace pellucor {
namespace {

// Replaces the rotating caches of the local layers with the project's own sliding cache and
// decodes past the window, with and without pinned slots.
TEST(Zuruvod2Model, OwnSlidingCacheInRingOrderMatchesTheFullForward) {
  auto model = testing::loadZuruvod(testing::zuruvodWeights(*testing::makeZuruvod()));
  Array ids = longTokens();
  Array full = testing::fullLogits(*model, ids, false);
  for (int64_t keep : {0, 2}) {
    auto caches = model->newCache(GenerateParameters());
    for (auto& cache : caches) {
      auto list = std::dynamic_pointer_cast<CacheList>(cache);
      // Global layers keep their caches; the swap concerns just the rotating ones. It has to
      // happen before the first forward call, while the caches are still empty.
      if (std::dynamic_pointer_cast<RotatingKVCache>((*list)[0]))
        list->setChild(0, std::make_shared<Zuruvod2SlidingKVCache>(4, keep, 2, 0));
    }
    std::vector<Array> steps;
    // The first six tokens already exceed the window of 4, then 14 single tokens follow, so the
    // ring is overwritten several times by position 20.
    steps.push_back(model->forward(LMInput::Text{tensor::slice(ids, 1, 0, 6), std::nullopt}, caches).logits);
    for (int64_t i = 6; i < 20; ++i)
      steps.push_back(model->forward(LMInput::Text{tensor::slice(ids, 1, i, i + 1), std::nullopt}, caches).logits);
    Array incremental = tensor::concatenate(steps, 1);
    if (keep == 0) {
      EXPECT_LT(testing::maxAbsDiff(incremental, full), 2e-4f);
    } else {
      // Pinned slots take room from the ring (and lie outside the window), so only the prompt
      // part agrees once tokens were evicted.
      EXPECT_LT(testing::maxAbsDiff(tensor::slice(incremental, 1, 0, 6), tensor::slice(full, 1, 0, 6)), 2e-4f);
      EXPECT_TRUE(tensor::all(tensor::isfinite(incremental)).item<bool>());
    }
  }
}

} // namespace
} // namespace pellucor

#include "PellucorCommon/KVCache/QuantizedKVCache.h"

namespace pellucor {
namespace {

// With an empty local layer list there are no sliding layers, so child 0 of each cache can be
// replaced by a quantized one. The head size of 32 matches the cache's first argument, so each
// head's vector fills one group.
TEST(Zuruvod2Model, QuantizedKeyValueCachesStayCloseToPlainOnes) {
  json text = testing::zuruvodTextConfig();
  text["head_dim"] = 32;
  text["local_layer_ids"] = json::array();
  auto config = testing::zuruvodConfig(text);
  auto model = testing::loadZuruvod(testing::zuruvodWeights(*testing::makeZuruvod(config)), config);
  Array ids = testing::decoderTestTokens(80);
  Array full = testing::fullLogits(*model, ids, false);
  auto caches = model->newCache(GenerateParameters());
  for (auto& cache : caches)
    std::dynamic_pointer_cast<CacheList>(cache)->setChild(0, std::make_shared<QuantizedKVCache>(32, 8));
  std::vector<Array> steps;
  steps.push_back(model->forward(LMInput::Text{tensor::slice(ids, 1, 0, 5), std::nullopt}, caches).logits);
  for (int64_t i = 5; i < 12; ++i)
    steps.push_back(model->forward(LMInput::Text{tensor::slice(ids, 1, i, i + 1), std::nullopt}, caches).logits);
  const float spread = tensor::max(tensor::abs(full)).item<float>();
  // Stored keys and values lose precision, so the bound is relative: 5 percent of the largest
  // absolute logit.
  EXPECT_LT(testing::maxAbsDiff(tensor::concatenate(steps, 1), full), 0.05f * spread);
}

} // namespace
} // namespace pellucor

namespace pellucor {
namespace {

// Fusing is meant to change how the projections are computed, not their result, so the logits
// taken before prepareInference() are the reference afterwards.
TEST(Zuruvod2Model, FusedQuantizedProjectionsGiveTheSameLogits) {
  auto reference = testing::loadZuruvod(testing::zuruvodWeights(*testing::makeZuruvod()));
  auto model = testing::makeZuruvod();
  model->update(reference->parameters());
  // Needed before prepareInference(): float projections end up ineligible, as the reference model
  // shows below.
  tensor::nn::quantize(*model, 32, 8);
  Array ids = testing::decoderTestTokens(80);
  Array before = testing::fullLogits(*model, ids);
  model->prepareInference();
  for (const auto& layer : model->languageModel->layers)
    EXPECT_EQ(layer->attention->fusedQuery.state(), Zuruvod2FusedQuantizedLinearProjectionCache::State::ready);
  EXPECT_EQ(model->languageModel->layers[0]->attention->fusedKey.state(),
            Zuruvod2FusedQuantizedLinearProjectionCache::State::ready);
  EXPECT_TRUE(model->languageModel->layers[1]->attention->queryRows);
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*model, ids), before), 1e-4f);
  EXPECT_LT(testing::maxAbsDiff(testing::incrementalLogits(*model, ids), before), 1e-3f);
  // Preparing again changes nothing; a float model has nothing to fuse.
  model->prepareInference();
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*model, ids), before), 1e-4f);
  reference->prepareInference();
  EXPECT_EQ(reference->languageModel->layers[0]->attention->fusedQuery.state(),
            Zuruvod2FusedQuantizedLinearProjectionCache::State::ineligible);
  // A replaced projection (an adapter, say) turns the fused path off.
  auto& attention = *model->languageModel->layers[0]->attention;
  // The new layer has random weights, so logits that stay the same would mean the old fused
  // weights were still in use.
  attention.gateProj = std::make_shared<tensor::nn::Linear>(64, 64, false);
  Array changed = testing::fullLogits(*model, ids);
  EXPECT_GT(testing::maxAbsDiff(changed, before), 1e-4f);
}

// Exact comparison without tolerance. Shapes are compared first and the && stops there, so arrays
// of different shapes give false and never reach the elementwise test. NaN values count as
// unequal.
bool sameValues(const Array& a, const Array& b) {
  return a.shape() == b.shape() && tensor::all(tensor::equal(a, b)).item<bool>();
}

// Reloaded weights and replaced projections (what fusing an adapter does) reach the fused
// products: the stale fusion is not used, and preparing again fuses the new weights.
TEST(Zuruvod2Model, FusedProjectionsFollowReloadsAndReplacedLayers) {
  auto quantized = [](unsigned seed) {
    auto m = testing::loadZuruvod(testing::zuruvodWeights(*testing::makeZuruvod(), seed));
    tensor::nn::quantize(*m, 32, 8);
    return m;
  };
  using State = Zuruvod2FusedQuantizedLinearProjectionCache::State;
  // Different seeds give the two models different weights. The model called other is never
  // prepared here, so its logits are an unfused reference.
  auto model = quantized(3), other = quantized(4);
  model->prepareInference();
  Array ids = testing::decoderTestTokens(80);
  const Array expected = testing::fullLogits(*other, ids);
  // Without a clear difference between the two models, the checks after the reload would pass even
  // on stale weights.
  ASSERT_GT(testing::maxAbsDiff(testing::fullLogits(*model, ids), expected), 1e-2f);

  model->update(other->parameters());
  EXPECT_FALSE(model->languageModel->layers[0]->attention->fusedProjectionsCurrent());
  // Taken before preparing again: the outdated fusion has to be bypassed, not merely flagged.
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*model, ids), expected), 1e-4f);
  model->prepareInference();
  for (const auto& layer : model->languageModel->layers) {
    EXPECT_EQ(layer->attention->fusedQuery.state(), State::ready);
    EXPECT_TRUE(layer->attention->fusedProjectionsCurrent());
  }
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*model, ids), expected), 1e-4f);

  // A new query projection in a sliding layer and a new key-tap projection in a global one, in
  // both models; the prepared model fuses them in.
  tensor::random::seed(9);
  auto query = std::make_shared<tensor::nn::QuantizedLinear>(tensor::random::normal({64, 64}), Array(), 32, 8);
  auto taps = std::make_shared<tensor::nn::QuantizedLinear>(tensor::random::normal({8, 64}), Array(), 32, 8);
  // Both models receive the same two module objects, so they compute with identical new weights.
  for (auto* m : {model.get(), other.get()}) {
    m->languageModel->layers[1]->updateModules(tensor::nn::NamedModules{{"self_attn.q_proj", query}});
    m->languageModel->layers[2]->updateModules(tensor::nn::NamedModules{{"self_attn.k_sconv.weight_proj", taps}});
  }
  const Array replaced = testing::fullLogits(*other, ids);
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*model, ids), replaced), 1e-4f);
  model->prepareInference();
  const auto& sliding = *model->languageModel->layers[1]->attention;
  const auto& global = *model->languageModel->layers[2]->attention;
  ASSERT_EQ(sliding.fusedQuery.state(), State::ready);
  ASSERT_EQ(global.fusedKey.state(), State::ready);
  // The fused weight stacks the projections' rows, with the query projection in the first 64. The
  // packed values must be equal, since fusing copies rows and doesn't quantize again.
  EXPECT_TRUE(sameValues(tensor::slice(sliding.fusedQuery.fused()->weight, 0, 0, 64), query->weight));
  const int64_t keyRows = global.fusedKey.fused()->weight.shape(0);
  // The key taps are the last block of the fused key weight, so their 8 rows are counted back from
  // its end.
  EXPECT_TRUE(sameValues(tensor::slice(global.fusedKey.fused()->weight, 0, keyRows - 8, keyRows), taps->weight));
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*model, ids), replaced), 1e-4f);
}

// The stacked message controllers of a core layer: the gates' weights (forget and gain
// transposed), kept by `prepare()` with the gates rebound to them, and stacked afresh once a
// gate's weights change.
TEST(Zuruvod2DecoderLayer, MessageControllersFollowTheirGates) {
  auto model = testing::loadZuruvod(testing::zuruvodWeights(*testing::makeZuruvod()));
  Array ids = testing::decoderTestTokens(80);
  const Array before = testing::fullLogits(*model, ids);
  EXPECT_FALSE(model->languageModel->layers[0]->messageControllers());
  auto& core = *model->languageModel->layers[2];
  // The helper below indexes four gates, so a different number must stop the test here.
  ASSERT_EQ(core.gates().size(), 4u);
  auto expectStacked = [&](const Zuruvod2MessageControllers& c) {
    // The first axis is the gate. Each down projection is stored as 4 by 128; the forget weights
    // are 64 by 4 and become 4 by 64 once transposed.
    EXPECT_EQ(c.down.shape(), (tensor::Shape{4, 4, 128}));
    EXPECT_EQ(c.forget.shape(), (tensor::Shape{4, 4, 64}));
    const auto gates = core.gates();
    for (int64_t i = 0; i < 4; ++i) {
      auto row = [&](const Array& a) { return tensor::squeeze(tensor::slice(a, 0, i, i + 1), 0); };
      EXPECT_TRUE(sameValues(row(c.down), gates[size_t(i)]->downProj->weight)) << i;
      EXPECT_TRUE(sameValues(row(c.forget), tensor::transpose(gates[size_t(i)]->forgetProj->weight))) << i;
      EXPECT_TRUE(sameValues(row(c.gain), tensor::transpose(gates[size_t(i)]->gainProj->weight))) << i;
    }
  };
  // Before prepare() the controllers are stacked on request, and they must already match the
  // gates.
  auto fresh = core.messageControllers();
  ASSERT_TRUE(fresh);
  expectStacked(*fresh);

  model->prepare();
  auto prepared = core.messageControllers();
  ASSERT_TRUE(prepared);
  expectStacked(*prepared);
  EXPECT_EQ(core.messageControllers()->down.id(), prepared->down.id()); // kept, not stacked again
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*model, ids), before), 1e-5f);

  tensor::random::seed(5);
  Array down = tensor::random::normal({4, 128});
  // The map names a single parameter, so verification is off; the other weights of the layer stay
  // as they are.
  core.update(tensor::nn::ArrayMap{{"k_message_gate.down_proj.weight", down}}, tensor::nn::Verify::none);
  auto changed = core.messageControllers();
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->down.id(), prepared->down.id());
  // The changed gate is second in the stacking order, so its new weights must appear at index 1.
  EXPECT_TRUE(sameValues(tensor::squeeze(tensor::slice(changed->down, 0, 1, 2), 0), down));
}

// Walks the cache through its states: refused sets of projections, invalidation, a successful
// fusion, and an installation that throws.
TEST(Zuruvod2FusedProjections, EligibilityRules) {
  using Cache = Zuruvod2FusedQuantizedLinearProjectionCache;
  auto q = [](int64_t out, int bits, bool bias = false) {
    return std::make_shared<tensor::nn::QuantizedLinear>(64, out, bias, 32, bits);
  };
  int installs = 0;
  auto install = [&](const Cache::Linears&) { ++installs; };
  Cache single;
  // A single projection leaves nothing to fuse it with.
  EXPECT_FALSE(single.prepare(true, {q(32, 4)}, install));
  Cache mixedBits;
  // Fused rows share one packed weight, so they need the same number of bits.
  EXPECT_FALSE(mixedBits.prepare(true, {q(32, 4), q(32, 8)}, install));
  Cache withBias;
  EXPECT_FALSE(withBias.prepare(true, {q(32, 4), q(16, 4, true)}, install));
  EXPECT_FALSE(withBias.prepare(true, {q(32, 4), q(16, 4)}, install)); // ineligible until invalidated
  withBias.invalidate();
  EXPECT_TRUE(withBias.prepare(true, {q(32, 4), q(16, 4)}, install));
  // Outputs are joined, 32 + 16 = 48, while the input size stays at 64.
  EXPECT_EQ(withBias.fused()->outputDims(), 48);
  // Exactly one installation: the refused attempts above returned without calling install.
  EXPECT_EQ(installs, 1);
  // Disabling returns false but keeps the finished fusion, which is why the next call succeeds
  // even with an empty list.
  EXPECT_FALSE(withBias.prepare(false, {}, install));
  EXPECT_TRUE(withBias.prepare(true, {}, install)); // ready: no second fusion
  EXPECT_EQ(installs, 1);
  // A failed installation is rolled back and passed on.
  Cache failing;
  int calls = 0;
  EXPECT_THROW(failing.prepare(true, {q(32, 4), q(32, 4)},
                               [&](const Cache::Linears&) {
                                 if (++calls == 1) throw std::runtime_error("refused");
                               }),
               std::runtime_error);
  // The first call throws and the second is the rollback, which runs through the same install
  // function and must succeed before the error is passed on.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(failing.state(), Cache::State::ineligible);
}

} // namespace
} // namespace pellucor

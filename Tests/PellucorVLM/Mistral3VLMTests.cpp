/*
 * Checks the Mistral 3 vision-language model from its JSON configuration to its logits, with a few
 * cases shared with Pixtral. Small configurations are decoded into models, random or computed
 * weights are stored under published tensor names, and results are compared between two routes
 * that must agree: chunked against whole prompts, tied against explicit heads, or this model
 * against a stored transformers reference. The processor tests follow a picture from bitmap to
 * frame size, placeholder tokens and normalised pixels. The factory test joins both halves by
 * loading whole model folders from disk. Helpers in the unnamed namespace serve these tests, and
 * the picture case at the end has external linkage so that it can be called from outside.
 */
#include "PellucorVLM/Models/Mistral3VLM.h"
#include "PellucorVLM/Models/Mistral3VLMProcessor.h"
#include "PellucorVLM/Models/Pixtral.h"
#include "PellucorVLM/VLMError.h"
#include "PellucorVLM/VLMModelFactory.h"
#include "PellucorVLM/VLMProcessorTypeRegistry.h"
#include "PellucorVLM/VLMTypeRegistry.h"
#include "PixtralTestSupport.h"

#include "../PellucorLLM/DecoderTestSupport.h"

#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"

#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/io/Safetensors.h"
#include "PictureEncodingSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace pellucor {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using nlohmann::json;
using namespace pellucor::testing;

// Gives back a closure, not a model, so that the checkpoint helpers can build as many separate
// instances as they need. The flag is captured by value and therefore outlives this call.
ModelMaker mistralMaker(bool tied = false) {
  return [tied] { return std::make_shared<Mistral3VLM>(Mistral3VLMConfiguration::decode(tinyMistral3Config(tied))); };
}

// Turns a VLMError into its message so that a test can compare text. The sentinel marks a normal
// return; a test that only needs a refusal checks that the result differs from it. Another
// exception type is not caught here and fails the calling test.
std::string vlmErrorText(const std::function<void()>& run) {
  try {
    run();
  } catch (const VLMError& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// ---- Configuration -------------------------------------------------------------------------------

TEST(Mistral3VLMConfiguration, DefaultsRoundTripAndRefusals) {
  // An explicit null must read like an absent key: the key/value head count becomes 4 here, while
  // the unedited fixture gives 2 per layer in QueryScaleLayerKindsAndCaches.
  json j = tinyMistral3Config();
  j["text_config"]["num_key_value_heads"] = nullptr;
  j["text_config"]["max_position_embeddings"] = 64;
  j["text_config"]["sliding_window"] = nullptr;
  j["image_token_id"] = 7;
  j.erase("image_token_index");
  const auto c = Mistral3VLMConfiguration::decode(j);
  EXPECT_EQ(c.textConfig.numKeyValueHeads(), 4);
  EXPECT_EQ(c.textConfig.headDim(), 16);
  EXPECT_EQ(c.imageTokenIndex(), 7);
  EXPECT_EQ(c.visionFeatureLayer(), -1);
  EXPECT_EQ(c.spatialMergeSize(), 2);
  EXPECT_EQ(c.vocabSize(), 32000); // the top level's own default, not text_config's 300
  EXPECT_FALSE(c.multimodalProjectorBias());
  EXPECT_EQ(c.textConfig.layerTypes(), (std::vector<std::string>{"full_attention", "full_attention"}));
  // No optional key is written that was not read.
  EXPECT_EQ(c.encode().size(), j.size());
  // A member holding null still counts in size(), so the two keys set to null above have to be
  // written back as well, not dropped as if they were never there.
  EXPECT_EQ(c.encode()["text_config"].size(), j["text_config"].size());
  // Decoding what was encoded and encoding it again must reproduce the same JSON, so a
  // configuration can be saved repeatedly without drifting.
  EXPECT_EQ(Mistral3VLMConfiguration::decode(c.encode()).encode(), c.encode());
  // A text record without "sliding_window" is written back without one too.
  const json windowless = Mistral3VLMConfiguration::decode(tinyMistral3Config()).encode()["text_config"];
  // The record is held in a named variable because items() only refers to the object it walks;
  // calling it on the temporary would leave the loop with a dangling reference.
  for (const auto& [key, value] : windowless.items())
    EXPECT_TRUE(tinyMistral3Config()["text_config"].contains(key)) << key << " written, not read";
  // Two keys can name the image token. With neither present the index is 10, with image_token_id
  // alone it was 7 above, and with both present image_token_index wins, giving 8 over 7.
  j.erase("image_token_id");
  EXPECT_EQ(Mistral3VLMConfiguration::decode(j).imageTokenIndex(), 10);
  j["image_token_id"] = 7;
  j["image_token_index"] = 8;
  EXPECT_EQ(Mistral3VLMConfiguration::decode(j).imageTokenIndex(), 8);

  json noTheta = tinyMistral3Config();
  noTheta["text_config"]["rope_parameters"].erase("rope_theta");
  // The path stops at the record that lacks the key, since there is no value at "rope_theta" to
  // point to; the description names the missing key instead. FAIL() is reached only when decoding
  // wrongly succeeds.
  try {
    Mistral3VLMConfiguration::decode(noTheta);
    FAIL();
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.codingPath(), "text_config.rope_parameters");
    EXPECT_EQ(e.description(), "rope_parameters['rope_theta'] is required");
  }
  // Pairs one damaging edit with the coding path the refusal must report. Nested records put their
  // own name in front, so a bad head count reads "text_config.num_attention_heads" and not just
  // the key.
  const std::pair<std::function<void(json&)>, const char*> cases[] = {
      {[](json& j) { j["spatial_merge_size"] = 0; }, "spatial_merge_size"},
      {[](json& j) { j["vision_feature_layer"] = 3; }, "vision_feature_layer"},
      {[](json& j) { j["text_config"]["num_attention_heads"] = 0; }, "text_config.num_attention_heads"},
      {[](json& j) { j["text_config"]["layer_types"] = "full"; }, "text_config.layer_types"},
      {[](json& j) { j["vision_config"]["image_size"] = nullptr; }, "vision_config.image_size"},
      {[](json& j) { j["text_config"] = "mistral"; }, "text_config"},
      {[](json& j) { j["projector_hidden_act"] = "mish"; }, "projector_hidden_act"},
  };
  // Starts again from a valid configuration for each row, so an earlier edit cannot be what a
  // later row's path reports.
  for (const auto& [edit, path] : cases) {
    json bad = tinyMistral3Config();
    edit(bad);
    EXPECT_EQ(decodingErrorPath([&] { Mistral3VLMConfiguration::decode(bad); }), path);
  }
}

// Mistral Small 3.1 writes a text model of type "mistral" with "rope_theta" and no
// "rope_parameters"; transformers reads that as {"rope_type": "default", "rope_theta": θ}.
TEST(Mistral3VLMLanguage, PlainRopeThetaReadsAsDefaultRotation) {
  json plain = tinyMistral3Config();
  plain["text_config"]["model_type"] = "mistral";
  plain["text_config"].erase("rope_parameters");
  plain["text_config"]["rope_theta"] = 1000.0;
  json published = plain;
  published["text_config"]["rope_parameters"] = {{"rope_type", "default"}, {"rope_theta", 1000.0}};
  // Takes the JSON by value into the returned closure, so that later edits to "plain" do not
  // change a maker already handed out.
  auto maker = [](const json& j) -> ModelMaker {
    return [j] { return std::make_shared<Mistral3VLM>(Mistral3VLMConfiguration::decode(j)); };
  };
  // One checkpoint serves both models, so the weights are equal and a difference in logits can
  // only come from how the two configurations are read. Writing one file per maker would make the
  // comparison meaningless.
  writeRandomCheckpoint(maker(published), "plain-theta.safetensors", 3);
  auto reference = loadCheckpoint(maker(published), "plain-theta.safetensors");
  auto model = loadCheckpoint(maker(plain), "plain-theta.safetensors");
  const Array ids = decoderTestTokens(300);
  EXPECT_LT(maxAbsDiff(fullLogits(*model, ids), fullLogits(*reference, ids)), 1e-5f);

  // Without either, the published Mistral configuration's base of 10000.
  plain["text_config"].erase("rope_theta");
  EXPECT_FLOAT_EQ(Mistral3VLMConfiguration::decode(plain).textConfig.ropeTheta(), 10000.0f);
}

// Records without their keys, read as transformers' Mistral3Config builds them: Mistral Small
// 3.1's text model and tower when a record is absent, else the defaults of the record's own type
// (MistralConfig without one, Ministral3Config under "ministral3", PixtralVisionConfig).
TEST(Mistral3VLMConfiguration, AbsentKeysTakeThePublishedDefaults) {
  // One row of expected defaults. The order of "sizes" must match the vector built from the
  // decoded configuration below, because the two are compared as plain lists.
  struct Text {
    json record; // null: no text_config
    std::vector<std::int64_t> sizes; // hidden, layers, intermediate, heads, kv heads, head, vocabulary, positions
    float rmsNormEps, ropeBase;
    std::optional<std::int64_t> window;
  };
  // An absent record and an empty one are different inputs: the null row expects a hidden size of
  // 5120 and 40 layers, the {} row 4096 and 32. The loop therefore leaves the key out for null
  // instead of writing a null value.
  const Text texts[] = {
      {nullptr, {5120, 40, 32768, 32, 8, 128, 131072, 131072}, 1e-5f, 1e9f, std::nullopt},
      {json::object(), {4096, 32, 14336, 32, 8, 128, 32000, 131072}, 1e-6f, 10000.0f, 4096},
      {json{{"model_type", "ministral3"}}, {4096, 34, 14336, 32, 8, 128, 131072, 262144}, 1e-5f, 1e6f, std::nullopt},
  };
  for (const Text& row : texts) {
    SCOPED_TRACE(row.record.dump());
    json j{{"model_type", "mistral3"}};
    if (!row.record.is_null()) j["text_config"] = row.record;
    const auto c = Mistral3VLMConfiguration::decode(j);
    const auto& t = c.textConfig;
    // The head dimension is not always hidden size over heads. The first row has 5120 / 32 = 160
    // but expects 128, so it needs a default of its own; in the other two rows 4096 / 32 gives 128
    // as well. The position count is an optional that is dereferenced here, so decoding must fill
    // it for all three rows.
    EXPECT_EQ(std::vector<std::int64_t>({t.hiddenSize, t.numHiddenLayers, t.intermediateSize, t.numAttentionHeads,
                                         t.numKeyValueHeads(), t.headDim(), t.vocabSize, *t.maxPositionEmbeddings}),
              row.sizes);
    EXPECT_FLOAT_EQ(t.rmsNormEps, row.rmsNormEps);
    EXPECT_FLOAT_EQ(t.textModelConfiguration().ropeBase(), row.ropeBase);
    EXPECT_EQ(t.slidingWindow, row.window);
    // The layer count of 34 occurs only in the "ministral3" row, so it serves to pick that row
    // out. A new row with 34 layers would run these checks too.
    if (row.sizes[1] == 34) { // Ministral 3 without a map: its YaRN map, queries scaled from 16384
      EXPECT_EQ(decoderconfig::scalingType(t.ropeParameters), "yarn");
      EXPECT_EQ(t.queryScaling(), std::make_pair(0.1f, std::int64_t(16384)));
    }
    const auto& v = c.visionConfig;
    // The tower's defaults do not depend on the text record, so one list serves all rows. Its head
    // dimension follows from 1024 / 16 = 64.
    EXPECT_EQ(std::vector<std::int64_t>({v.hiddenSize, v.numHiddenLayers, v.numAttentionHeads, v.intermediateSize,
                                         v.patchSize, v.imageSize, v.headDim()}),
              std::vector<std::int64_t>({1024, 24, 16, 4096, 14, 1540, 64}));
    EXPECT_EQ(c.imageTokenIndex(), 10);
    EXPECT_TRUE(c.tieWordEmbeddings());
  }
  // A tower record decoded by itself takes other defaults than a tower left out of a Mistral 3
  // configuration: patch 16 and image size 1024 here, against 14 and 1540 above.
  const auto tower = PixtralVisionConfiguration::decode(json::object());
  EXPECT_EQ(tower.modelType, "pixtral");
  EXPECT_EQ(std::vector<std::int64_t>({tower.hiddenSize, tower.numHiddenLayers, tower.numAttentionHeads,
                                       tower.intermediateSize, tower.patchSize, tower.imageSize, tower.headDim()}),
            std::vector<std::int64_t>({1024, 24, 16, 4096, 16, 1024, 64}));
}

TEST(Mistral3VLMLanguage, QueryScaleLayerKindsAndCaches) {
  json t = tinyMistral3Config()["text_config"];
  t["rope_parameters"]["original_max_position_embeddings"] = 8192;
  auto scaling = Mistral3VLMTextConfiguration::decode(t).queryScaling();
  ASSERT_TRUE(scaling);
  // The second argument is an end position, not a length. Positions start at 8191, where 8191 /
  // 8192 rounds down to 0 and the scale is 1 + 0.1 · ln 1 = 1. Position 8192 is in the next period
  // and gives ln 2; the last one lies just past 16384, two whole periods, and gives ln 3. A length
  // would have run on into ln 4.
  Array s = positionQueryScale(8191, 8192 + 8193 + 1, scaling->first, scaling->second);
  const auto v = s.toVector<float>();
  EXPECT_FLOAT_EQ(v[0], 1.0f);
  EXPECT_NEAR(v[1], 1.0f + 0.1f * std::log(2.0f), 1e-6f);
  EXPECT_NEAR(v.back(), 1.0f + 0.1f * std::log(3.0f), 1e-6f);
  // A beta without a period takes max_position_embeddings (Ministral 3's 262144 when absent); no
  // beta: no scaling.
  t["rope_parameters"].erase("original_max_position_embeddings");
  EXPECT_EQ(Mistral3VLMTextConfiguration::decode(t).queryScaling()->second, 262144);
  t["max_position_embeddings"] = 100;
  EXPECT_EQ(Mistral3VLMTextConfiguration::decode(t).queryScaling()->second, 100);
  t["rope_parameters"].erase("llama_4_scaling_beta");
  EXPECT_FALSE(Mistral3VLMTextConfiguration::decode(t).queryScaling());

  // "sliding_window" windows every layer, whatever "layer_types" says; without it every layer
  // attends in full.
  json c = tinyMistral3Config();
  // The kinds are mixed on purpose: a model that followed "layer_types" would disagree with the
  // expectations in both passes of the loop, at the middle layer when windowed and at the outer
  // two when not.
  c["text_config"]["num_hidden_layers"] = 3;
  c["text_config"]["layer_types"] = {"sliding_attention", "full_attention", "sliding_attention"};
  for (const bool windowed : {true, false}) {
    if (windowed) c["text_config"]["sliding_window"] = 4096;
    else c["text_config"].erase("sliding_window");
    Mistral3VLM model(Mistral3VLMConfiguration::decode(c));
    // With a window the first windowed layer is index 0; without one there is no such layer, and
    // the index must be empty and not some default number.
    EXPECT_EQ(model.languageModel->model->swaIdx, windowed ? std::optional<size_t>(0) : std::nullopt);
    EXPECT_EQ(model.kvHeads(), (std::vector<std::int64_t>{2, 2, 2}));
    EXPECT_EQ(model.loraLayers().size(), 3u);
    auto caches = model.newCache(GenerateParameters());
    ASSERT_EQ(caches.size(), 3u);
    // A windowed layer must not get a KVCacheSimple, and an unwindowed one must. Testing for "not
    // simple" avoids naming the windowed cache's type.
    for (const auto& cache : caches) EXPECT_EQ(!dynamic_cast<KVCacheSimple*>(cache.get()), windowed) << windowed;
  }
}

// ---- Patch merger ---------------------------------------------------------------------------------

TEST(Mistral3PatchMerger, UnfoldAndMergedTokenLayout) {
  // Numbers 0 to 15 in a 4 × 4 grid make each value its own position, so the expected list shows
  // directly where an element was taken from.
  Array x = tensor::reshape(tensor::arange(0, 16, 1, tensor::float32), {1, 1, 4, 4});
  // The arguments are kernel 2, dilation 1, padding 0 and stride 2. Each side has (4 − 2) / 2 + 1
  // = 2 output positions, hence 4 columns, and one channel times 2 × 2 kernel offsets gives 4
  // rows.
  Array plain = unfold(x, 2, 1, 0, 2);
  EXPECT_EQ(plain.shape(), (tensor::Shape{1, 4, 4}));
  // Row a·2 + b holds kernel offset (a, b); columns are the output positions in row-major order.
  EXPECT_EQ(plain.toVector<float>(), (std::vector<float>{0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15}));
  // Padding of 1 makes each side 6 wide, so (6 − 2) / 2 + 1 = 3 positions per side and 9 columns;
  // the row count depends only on channels and kernel and stays 4.
  EXPECT_EQ(unfold(x, 2, 1, 1, 2).shape(), (tensor::Shape{1, 4, 9}));

  json j = tinyMistral3Config();
  // Two channels and a 2 × 2 merge give the merging layer 2 · 4 = 8 inputs and 2 outputs, small
  // enough to write its weight by hand. The single head keeps the tower's configuration valid at
  // this width.
  j["vision_config"]["hidden_size"] = 2;
  j["vision_config"]["num_attention_heads"] = 1;
  j["vision_config"]["patch_size"] = 14;
  j["vision_config"]["image_size"] = 140;
  Mistral3PatchMerger merger(Mistral3VLMConfiguration::decode(j));
  // Pick entry 1 (channel 0 at patch (0, 1)) and entry 6 (channel 1 at patch (1, 0)).
  std::vector<float> w(16, 0.0f);
  // The weight is 2 rows of 8, so w[1] makes output 0 copy input 1 and w[8 + 6] makes output 1
  // copy input 6. Inputs are grouped by channel first: 0 to 3 are channel 0 and 4 to 7 channel 1,
  // each in the order (0,0), (0,1), (1,0), (1,1). A layout grouped by patch would pick other
  // values.
  w[1] = 1;
  w[8 + 6] = 1;
  merger.mergingLayer->weight = Array(w, {2, 8});
  std::vector<float> patches;
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) patches.insert(patches.end(), {float(10 * r + c), float(100 + 10 * r + c)});
  // A size of 28 × 28 pixels at patch 14 is a 2 × 2 grid, which merges to one token. Channel 0 at
  // (0, 1) holds 10 · 0 + 1 = 1 and channel 1 at (1, 0) holds 100 + 10 = 110.
  Array merged = merger(Array(patches, {1, 4, 2}), {{28, 28}});
  EXPECT_EQ(merged.toVector<float>(), (std::vector<float>{1, 110}));

  // Grids of 5 × 4 (the fifth row left out), then 6 × 4 and 4 × 4 together.
  EXPECT_EQ(merger(tensor::zeros({1, 20, 2}), {{70, 56}}).shape(), (tensor::Shape{1, 4, 2}));
  // Sizes are given in pixels: 84 × 56 is 6 × 4 = 24 patches and 56 × 56 is 16, together the 40
  // passed in. They merge separately to 3 × 2 and 2 × 2, so 6 + 4 = 10 tokens.
  EXPECT_EQ(merger(tensor::zeros({1, 40, 2}), {{84, 56}, {56, 56}}).shape(), (tensor::Shape{1, 10, 2}));
  // A 70 × 56 picture has 5 × 4 = 20 patches. The odd row may be left out of the merge, but it
  // must be present in the input, so 21 patches do not fit the size and are refused.
  EXPECT_NE(vlmErrorText([&] { merger(tensor::zeros({1, 21, 2}), {{70, 56}}); }), "(nothing thrown)");

  // The projector's norm takes the text model's epsilon.
  j["text_config"]["rms_norm_eps"] = 0.25;
  EXPECT_FLOAT_EQ(Mistral3MultiModalProjector(Mistral3VLMConfiguration::decode(j)).norm->eps, 0.25f);
}

// ---- Model -------------------------------------------------------------------------------------

LMInput imagePrompt(std::int64_t imageTokens) {
  // The prompt is 3 text tokens, the requested run of image tokens and 4 more text tokens, so its
  // length is 7 plus the argument. The picture's size is fixed whatever the argument, which lets a
  // caller ask for a count that does not match it.
  const auto image = std::int32_t(pixtralTokenizer()->id("[IMG]"));
  std::vector<std::int32_t> ids{1, 40, 41};
  ids.insert(ids.end(), size_t(imageTokens), image);
  ids.insert(ids.end(), {42, 43, 44, 45});
  // Seeding right before the pixels are drawn gives the same picture on each call, whatever random
  // numbers were used earlier.
  tensor::random::seed(8);
  return LMInput(LMInput::Text{Array(ids, {1, std::int64_t(ids.size())}), std::nullopt},
                 LMInput::ProcessedImage{tensor::random::normal({1, 3, 8, 12}), std::nullopt,
                                         std::vector<THW>{THW(1, 8, 12)}});
}

TEST(Mistral3VLM, ImagePromptPrefillsInChunksAndDecodes) {
  writeRandomCheckpoint(mistralMaker(), "mistral3.safetensors", 7);
  auto model = loadCheckpoint(mistralMaker(), "mistral3.safetensors");
  expectIncrementalMatchesFull(*model, decoderTestTokens(300)); // positions past 4 carry a query scale
  expectQuantizedCloseToFloat(mistralMaker(), *model, decoderTestTokens(300), "mistral3");

  const LMInput input = imagePrompt(6); // 8 × 12 pixels: 4 × 6 patches, 2 × 3 merged
  const Array next(std::vector<std::int32_t>{46}, {1, 1});
  auto caches = model->newCache(GenerateParameters());
  // Run in one piece, the prompt yields logits at all 3 + 6 + 4 = 13 positions. This is the
  // reference for the chunked run below.
  PrepareResult one = model->prepare(input, caches, PrefillParameters(std::nullopt, PrefillParameters::Chunking::unchunked));
  EXPECT_EQ(one.logits->logits.shape(), (tensor::Shape{1, 13, 300}));
  // The step reads the cache that prepare() has just filled, so it must come after it and use the
  // same cache list.
  Array stepOne = model->forward(LMInput::Text{next, std::nullopt}, caches).logits;

  // A fresh set of caches is required, because the first set already holds the prompt and one
  // further token.
  auto chunked = model->newCache(GenerateParameters());
  PrepareResult many = model->prepare(input, chunked, PrefillParameters(4, PrefillParameters::Chunking::remainder));
  // Position 12 is the last of the 13 in the whole run. The chunked result is indexed from its own
  // end, since its logits need not cover the entire prompt.
  EXPECT_LT(maxAbsDiff(tensor::slice(one.logits->logits, 1, 12, 13), tensor::slice(many.logits->logits, 1, -1, many.logits->logits.shape(1))), 1e-4f);
  // Equal logits at the end of the prompt do not prove equal caches. Feeding the same next token
  // to both checks that the stored keys, values and offsets agree as well.
  EXPECT_LT(maxAbsDiff(stepOne, model->forward(LMInput::Text{next, std::nullopt}, chunked).logits), 1e-4f);

  // Without frame sizes the image is taken as one square of image_size (16 × 16: 16 tokens).
  LMInput square = imagePrompt(16);
  // At this size the grid is 8 × 8 patches, merged to 4 × 4 = 16, which is why the prompt was
  // built with 16 image tokens.
  square.image = LMInput::ProcessedImage{tensor::zeros({1, 3, 16, 16}), std::nullopt, std::nullopt};
  auto squareCaches = model->newCache(GenerateParameters());
  EXPECT_EQ(model->prepare(square, squareCaches, PrefillParameters()).logits->logits.shape(-1), 300);

  // One image token short of the merged tokens.
  LMInput shortPrompt = imagePrompt(5);
  // Keeps the picture that merges to 6 tokens while the prompt has room for 5. The mismatch has to
  // end in an error that gives both counts, since the features could not be placed one to one.
  shortPrompt.image = input.image;
  auto shortCaches = model->newCache(GenerateParameters());
  EXPECT_EQ(vlmErrorText([&] { model->prepare(shortPrompt, shortCaches, PrefillParameters()); }),
            "Processing error: Image token count (5) does not match image patches (6). Ensure the processor adds "
            "exactly numImagePatches image tokens.");

  // A one-token prompt runs whole in the final step.
  auto oneCaches = model->newCache(GenerateParameters());
  std::int64_t reports = 0;
  PrefillParameters counting(std::nullopt, PrefillParameters::Chunking::remainder, [&](std::int64_t, std::int64_t) { ++reports; });
  model->prepare(LMInput(LMInput::Text{next, std::nullopt}), oneCaches, counting);
  // Progress is reported once even when there is nothing to process ahead of the final step. The
  // cache offset of 1 shows that the token was run exactly once.
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(oneCaches[0]->offset(), 1);
}

TEST(Mistral3VLM, SanitizePublishedAndQuantisedLayouts) {
  Mistral3VLM untied(Mistral3VLMConfiguration::decode(tinyMistral3Config(false)));
  // Seven names go in and five come out: "activation_scale" and "rotary_emb.inv_freq" have no
  // parameter to fill and are dropped. The others are moved to the module's own prefixes, for
  // instance "model.vision_projection." to "multi_modal_projector.". The expected lists are in
  // sorted order, not input order.
  EXPECT_EQ(sanitizedNames(untied, {"vision_tower.transformer.layers.0.attention.q_proj.weight",
                                    "model.language_model.layers.0.mlp.up_proj.weight", "lm_head.weight",
                                    "model.vision_projection.linear_1.weight", "model.vision_encoder.ln_pre.weight",
                                    "language_model.model.layers.0.self_attn.k_proj.activation_scale",
                                    "language_model.model.layers.0.self_attn.rotary_emb.inv_freq"}),
            (std::vector<std::string>{"language_model.lm_head.weight", "language_model.model.layers.0.mlp.up_proj.weight",
                                      "multi_modal_projector.linear_1.weight", "vision_tower.vision_model.ln_pre.weight",
                                      "vision_tower.vision_model.transformer.layers.0.attention.q_proj.weight"}));
  // In this layout the parts already have their final names, so "model." is removed and the tower
  // gains its inner "vision_model." level.
  EXPECT_EQ(sanitizedNames(untied, {"model.vision_tower.transformer.layers.0.attention.q_proj.weight",
                                    "model.vision_tower.patch_conv.weight",
                                    "model.multi_modal_projector.patch_merger.merging_layer.weight"}),
            (std::vector<std::string>{"multi_modal_projector.patch_merger.merging_layer.weight",
                                      "vision_tower.vision_model.patch_conv.weight",
                                      "vision_tower.vision_model.transformer.layers.0.attention.q_proj.weight"}));
  Mistral3VLM tied(Mistral3VLMConfiguration::decode(tinyMistral3Config(true)));
  // With a tied head the embedding serves for both, so the head entry offered here disappears. A
  // head that holds other values than the embedding is covered by OutputHeadChosenAsPublished.
  EXPECT_EQ(sanitizedNames(tied, {"lm_head.weight", "language_model.model.embed_tokens.weight"}),
            std::vector<std::string>{"language_model.model.embed_tokens.weight"});

  // FP8 scales fold into their weights whichever is met first, published names included.
  for (const std::string prefix : {"language_model.model.", "model.language_model."}) {
    // The scale multiplies the weight in spite of the "inv" in its name: [1, 2] times 3 gives [3,
    // 6]. The scale entry itself must not survive, hence the output size of 1.
    tensor::nn::ArrayMap weights{{prefix + "layers.0.self_attn.q_proj.weight", Array(std::vector<float>{1, 2}, {1, 2})},
                                 {prefix + "layers.0.self_attn.q_proj.weight_scale_inv", Array(std::vector<float>{3}, {1, 1})}};
    auto out = untied.sanitize(weights);
    ASSERT_EQ(out.size(), 1u) << prefix;
    EXPECT_EQ(out.at("language_model.model.layers.0.self_attn.q_proj.weight").toVector<float>(), (std::vector<float>{3, 6}));
  }
}

// The published loaders tie the head by the top-level "tie_word_embeddings" (Mistral 3: true when
// absent; LLaVA, which runs Pixtral: that or the text model's), and a checkpoint's own head that
// differs from the embedding is used all the same.
TEST(PixtralVisionModels, OutputHeadChosenAsPublished) {
  // An empty optional means the key is absent, which is a different case from false. Both keys are
  // erased first so that the fixture's own setting cannot decide the result.
  auto mistral = [](std::optional<bool> top, std::optional<bool> text) {
    json j = tinyMistral3Config();
    j.erase("tie_word_embeddings");
    j["text_config"].erase("tie_word_embeddings");
    if (top) j["tie_word_embeddings"] = *top;
    if (text) j["text_config"]["tie_word_embeddings"] = *text;
    return ModelMaker([j] { return std::make_shared<Mistral3VLM>(Mistral3VLMConfiguration::decode(j)); });
  };
  auto pixtral = [](std::optional<bool> top, std::optional<bool> text) {
    json j = tinyPixtralConfig();
    j["text_config"].erase("tie_word_embeddings");
    if (top) j["tie_word_embeddings"] = *top;
    if (text) j["text_config"]["tie_word_embeddings"] = *text;
    return ModelMaker([j] { return std::make_shared<PixtralVLM>(PixtralConfiguration::decode(j)); });
  };
  const std::string head = "language_model.lm_head.weight", embedding = "language_model.model.embed_tokens.weight";
  // "make" builds the model under test with the tie keys in question, "untied" the same
  // architecture with a separate head. The untied one is the yardstick, as it simply uses the head
  // it is given.
  const struct {
    const char* name;
    ModelMaker make, untied;
    bool ownHead; // the checkpoint brings a head of its own (else none)
  } cases[] = {
      {"mistral3, no key, no head: tied", mistral(std::nullopt, std::nullopt), mistral(false, std::nullopt), false},
      {"mistral3, text says tied, own head: that head", mistral(std::nullopt, true), mistral(false, std::nullopt), true},
      {"pixtral, top-level tied, no head: tied", pixtral(true, std::nullopt), pixtral(false, false), false},
      {"pixtral, text says tied, own head: that head", pixtral(std::nullopt, true), pixtral(false, false), true},
  };
  const Array ids = decoderTestTokens(300);
  for (const auto& c : cases) {
    // The weights come from the untied model, so the map contains a head of its own that is
    // independent of the embedding. If the model under test wrongly tied its head in an own-head
    // case, its logits would differ.
    tensor::nn::ArrayMap weights = writeRandomCheckpoint(c.untied, "head-reference.safetensors", 5);
    // Where the checkpoint is to have no head, the reference gets a copy of the embedding as its
    // head, which is the computation a tied model must match.
    if (!c.ownHead) weights[head] = weights.at(embedding);
    tensor::saveSafetensors(decoderScratch("head-reference.safetensors"), weights);
    // The head may only be removed after the reference file has been saved, because the untied
    // reference needs it. In the own-head cases both files hold the same weights.
    if (!c.ownHead) weights.erase(head);
    tensor::saveSafetensors(decoderScratch("head-case.safetensors"), weights);
    auto reference = loadCheckpoint(c.untied, "head-reference.safetensors");
    // A wrong tie decision can already show as a missing or surplus tensor while loading. Catching
    // it here reports the failure under the case's name and lets the remaining cases run.
    try {
      auto model = loadCheckpoint(c.make, "head-case.safetensors");
      EXPECT_LT(maxAbsDiff(fullLogits(*model, ids), fullLogits(*reference, ids)), 1e-5f) << c.name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

// transformers' Mistral 3 on the same weights (fixtures/make_mistral3_reference.py), its
// configuration as the published library saves it: a picture's six merged tokens in the prompt,
// then the text alone, through yarn rotary and position-scaled queries.
TEST(Mistral3VLM, LogitsAsThePublishedModel) {
  std::ifstream file(fs::path(BRINDLE_SOURCE_DIR) / "Tests/PellucorVLM/fixtures/mistral3-reference.json");
  ASSERT_TRUE(file) << "missing fixture";
  const json reference = json::parse(file);
  // Builds a model without a checkpoint file: each weight is computed from its parameter's name
  // and element count, so the values are the same on each run and do not depend on a random
  // generator.
  auto load = [](const json& config) {
    auto model = std::make_shared<Mistral3VLM>(Mistral3VLMConfiguration::decode(config));
    tensor::nn::ArrayMap weights;
    for (auto& [key, w] : model->parameters()) {
      tensor::Shape shape = w.shape();
      // The module keeps this convolution channels-last, as {out, height, width, in}. The values
      // are laid out as {out, in, height, width}, the published order, and sanitize() below turns
      // them back; filling the module's shape directly would put them in the wrong places.
      if (key.find("patch_conv") != std::string::npos) shape = {shape[0], shape[3], shape[1], shape[2]};
      weights[key] = Array(formulaValues(key, w.size()), shape, tensor::float32);
    }
    model->update(model->sanitize(std::move(weights)));
    return model;
  };
  const auto ids = reference["ids"].get<std::vector<std::int32_t>>();
  const auto columns = reference["columns"].get<std::vector<std::int32_t>>();
  const Array picked(columns, {std::int64_t(columns.size())}, tensor::int32);
  // Flattens the reference rows in position order and compares them with the chosen vocabulary
  // columns only, taken along the last axis. The size check must come before the loop, which
  // indexes both vectors together; being an ASSERT inside a lambda, it leaves only the lambda.
  auto expectRows = [&](const Array& logits, const json& rows, const char* what) {
    std::vector<float> expected;
    for (const auto& row : rows) for (float v : row.get<std::vector<float>>()) expected.push_back(v);
    const std::vector<float> got = tensor::take(logits, picked, 2).toVector<float>();
    ASSERT_EQ(got.size(), expected.size()) << what;
    float worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - expected[i]));
    EXPECT_LT(worst, 1e-4f) << what;
  };
  const LMInput input(LMInput::Text{Array(ids, {1, std::int64_t(ids.size())}, tensor::int32), std::nullopt},
                      LMInput::ProcessedImage{tensor::multiply(Array(formulaValues("pixels", 3 * 8 * 12), {1, 3, 8, 12}, tensor::float32), Array(2.0f)),
                                              std::nullopt, std::vector<THW>{THW(1, 8, 12)}});
  // Creates new caches on each call, so several models can be run on the same input without
  // sharing state.
  auto picture = [&](Mistral3VLM& model) {
    auto caches = model.newCache(GenerateParameters());
    return model.prepare(input, caches, PrefillParameters(std::nullopt, PrefillParameters::Chunking::unchunked)).logits->logits;
  };
  auto model = load(reference["config"]);
  expectRows(picture(*model), reference["image"], "with the picture");
  // Leaves out the first nine ids and runs the rest as a prompt of its own, so its positions count
  // from 0 again.
  const std::vector<std::int32_t> text(ids.begin() + 9, ids.end());
  expectRows(fullLogits(*model, Array(text, {1, std::int64_t(text.size())}, tensor::int32)), reference["text"], "text alone");
  json tanh = reference["config"];
  tanh["projector_hidden_act"] = "gelu_pytorch_tanh";
  // The activation changes no parameter, so the same computed weights load and only the
  // projector's function differs; it has its own reference rows. The temporary model lives until
  // the whole expression ends, which covers the call.
  expectRows(picture(*load(tanh)), reference["tanh_projector_image"], "tanh GELU in the projector");
}

// ---- Processor ------------------------------------------------------------------------------------

json mistralProcessorConfig(int patch, std::optional<int> longestEdge) {
  // Without a longest edge "size" stays an empty object, not a null, so that a caller can fill in
  // other bounds. The patch size is written both in the image section and at the top level; a test
  // that needs them to differ edits one afterwards.
  json size = json::object();
  if (longestEdge) size["longest_edge"] = *longestEdge;
  return json{{"processor_class", "PixtralProcessor"},
              {"image_processor",
               {{"image_mean", {0.5, 0.4, 0.3}}, {"image_std", {0.25, 0.2, 0.1}}, {"size", size}, {"patch_size", patch}}},
              {"image_token", "[IMG]"},
              {"patch_size", patch},
              {"spatial_merge_size", 2}};
}

// Fills four bytes per pixel with 255, which makes a white, opaque picture whose normalised values
// can be worked out by hand.
UserInputImage solidImage(std::int64_t width, std::int64_t height) {
  return UserInputImage::bitmap(Bitmap{width, height, std::vector<std::uint8_t>(size_t(width * height * 4), 255)});
}

TEST(Mistral3VLMProcessor, SizesTokensAndPlaceholders) {
  auto tokenizer = pixtralTokenizer();
  const std::int64_t img = tokenizer->id("[IMG]");
  Mistral3VLMProcessor processor(Mistral3VLMProcessorConfiguration::decode(mistralProcessorConfig(16, 1540)), tokenizer);
  EXPECT_EQ(processor.imageTokenId, img);

  // As transformers' processor: not enlarged, shrunk only past the longest edge, stretched to whole
  // merged blocks (patch × merge); a row of tokens per row of blocks with its break, the end last.
  const std::int64_t brk = tokenizer->id("[IMG_BREAK]"), end = tokenizer->id("[IMG_END]");
  LMInput wide = processor.prepare(UserInput("look", {solidImage(1000, 500)}));
  // Sizes are in the order time, height, width. A merged block is 16 · 2 = 32 pixels: 1000 / 32 =
  // 31.25 rounds up to 32 blocks and 500 / 32 = 15.6 to 16, giving 1024 wide and 512 high.
  EXPECT_EQ(wide.image->frames->front(), THW(1, 512, 1024)); // 32 × 16 blocks of 32 pixels
  auto ids = wide.text.tokens.toVector<std::int64_t>();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), img), 32 * 16);
  // There are 16 rows but only 15 breaks, because the last row closes with the end token instead.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), brk), 15);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), end), 1);
  const auto firstImage = std::find(ids.begin(), ids.end(), img) - ids.begin();
  EXPECT_EQ(ids[size_t(firstImage + 32)], brk);
  // Each row takes 33 ids, 32 image tokens and one closing token, so the last closing token stands
  // 16 · 33 − 1 = 527 places after the first image token.
  EXPECT_EQ(ids[size_t(firstImage + 16 * 33 - 1)], end);
  const std::string text = tokenizer->decode(ids, false);
  EXPECT_EQ(text.substr(0, 6), "user: ");
  EXPECT_EQ(text.substr(text.size() - 5), "look\n"); // image part first, then the text

  // 3000 × 1000 shrinks to 1540 × 513, stretched to 1540 × 532 (55 × 19 blocks of 28 pixels).
  Mistral3VLMProcessor fourteen(Mistral3VLMProcessorConfiguration::decode(mistralProcessorConfig(14, 1540)), tokenizer);
  EXPECT_EQ(fourteen.prepare(UserInput("look", {solidImage(3000, 1000)})).image->frames->front(), THW(1, 532, 1540));
  // Without a longest edge "width" and "height" bound the sides: 700 × 300 in 500 × 200 is 476 × 224.
  json box = mistralProcessorConfig(14, std::nullopt);
  // The larger of 700 / 500 = 1.4 and 300 / 200 = 1.5 sets the shrink, giving about 467 × 200.
  // Rounding up to blocks of 28 comes afterwards: 17 · 28 = 476 and 8 · 28 = 224, so the final
  // height may exceed the bound of 200.
  box["image_processor"]["size"] = {{"width", 500}, {"height", 200}};
  EXPECT_EQ(Mistral3VLMProcessor(Mistral3VLMProcessorConfiguration::decode(box), tokenizer)
                .prepare(UserInput("look", {solidImage(700, 300)}))
                .image->frames->front(),
            THW(1, 224, 476));
  // The processor's "patch_size" sizes the image, whatever the image section's says.
  json ownPatch = mistralProcessorConfig(14, 1540);
  // The two patch sizes lead to different frames for a 100 × 50 picture: 14 gives blocks of 28 and
  // 112 × 56, while 16 would give blocks of 32 and 128 × 64.
  ownPatch["image_processor"]["patch_size"] = 16;
  EXPECT_EQ(Mistral3VLMProcessor(Mistral3VLMProcessorConfiguration::decode(ownPatch), tokenizer)
                .prepare(UserInput("look", {solidImage(100, 50)}))
                .image->frames->front(),
            THW(1, 56, 112));
  // A flat image-processor file (transformers 4's "preprocessor_config.json") reads as the image
  // section; the merge size keeps its default.
  const json flat{{"image_mean", {0.5, 0.4, 0.3}}, {"image_std", {0.25, 0.2, 0.1}}, {"patch_size", 14},
                  {"size", {{"longest_edge", 1540}}}, {"image_processor_type", "PixtralImageProcessorFast"}};
  // The expected 112 × 56 confirms both halves at once: patch 14 was read from the flat record,
  // and the absent merge size was taken as 2.
  EXPECT_EQ(Mistral3VLMProcessor(Mistral3VLMProcessorConfiguration::decode(flat), tokenizer)
                .prepare(UserInput("look", {solidImage(100, 50)}))
                .image->frames->front(),
            THW(1, 56, 112));
  // 100 × 50 is not enlarged: stretched to 112 × 56, white to its corners.
  LMInput small = fourteen.prepare(UserInput("look", {solidImage(100, 50)}));
  EXPECT_EQ(small.image->pixels.shape(), (tensor::Shape{1, 3, 56, 112}));
  ids = small.text.tokens.toVector<std::int64_t>();
  // 112 / 28 = 4 blocks across and 56 / 28 = 2 down make 8 image tokens.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), img), 8);
  const auto blue = tensor::slice(small.image->pixels, 1, 2, 3).toVector<float>();
  // White is 1.0, so blue normalises to (1.0 − 0.3) / 0.1 = 7. Index 55 · 112 + 111 is the bottom
  // right pixel, where a resize that padded instead of stretching would show another value.
  EXPECT_NEAR(blue[55 * 112 + 111], 0.7f / 0.1f, 1e-3f);

  // A tiny image still gets one merged block.
  LMInput tiny = fourteen.prepare(UserInput("look", {solidImage(5, 5)}));
  EXPECT_EQ(tiny.image->frames->front(), THW(1, 28, 28));

  // Without the placeholder in the rendered text the tokens lead (the ids do not start with 1).
  tokenizer->imagePlaceholder = "";
  LMInput noPlaceholder = processor.prepare(UserInput("look", {solidImage(64, 32)}));
  ids = noPlaceholder.text.tokens.toVector<std::int64_t>();
  // A 64 × 32 picture is two blocks in one row: two image tokens and the end token without any
  // break, followed directly by the first letter of "user".
  EXPECT_EQ(std::vector<std::int64_t>(ids.begin(), ids.begin() + 4), (std::vector<std::int64_t>{img, img, end, 'u'}));

  LMInput textOnly = processor.prepare(UserInput("look"));
  // A prompt without pictures has no image part and no mask, yet its tokens still carry a batch
  // axis like those of a picture prompt.
  EXPECT_FALSE(textOnly.image);
  EXPECT_FALSE(textOnly.text.mask);
  EXPECT_EQ(textOnly.text.tokens.ndim(), 2);
  EXPECT_EQ(vlmErrorText([&] { processor.prepare(UserInput("two", {solidImage(8, 8), solidImage(8, 8)})); }),
            "Only a single image is allowed for this operation.");

  json bad = mistralProcessorConfig(14, std::nullopt);
  bad["spatial_merge_size"] = 0;
  EXPECT_EQ(decodingErrorPath([&] { Mistral3VLMProcessorConfiguration::decode(bad); }), "spatial_merge_size");
  // With this tokenizer, a different one from pixtralTokenizer() used above, the image token id
  // comes out as 10, the same number the model configuration takes when neither of its image token
  // keys is given.
  EXPECT_EQ(Mistral3VLMProcessor(Mistral3VLMProcessorConfiguration::decode(mistralProcessorConfig(14, 64)),
                                 VisionTokenizer::make())
                .imageTokenId,
            10);
}

/// The Pixtral test tokenizer with a beginning-of-sequence token "<s>" that encoding with special
/// tokens adds, and a template that may write it at the front of the prompt, as Mistral's do.
class BosTokenizer : public VisionTokenizer {
public:
  // Read on each applyChatTemplate() call, so it may be switched after construction. It only
  // changes the rendered prompt, not how text is encoded.
  bool templateWritesBos = true;
  std::vector<TokenId> applyChatTemplate(const nlohmann::json& messages, const nlohmann::json* tools,
                                         const nlohmann::json* context) const override {
    std::vector<TokenId> ids = VisionTokenizer::applyChatTemplate(messages, tools, context);
    // The id is dereferenced here, so "bos_" has to be set before a prompt is rendered with the
    // switch on.
    if (templateWritesBos) ids.insert(ids.begin(), *bos_);
    return ids;
  }
};

TEST(Mistral3VLMProcessor, OneBeginningOfSequenceAtTheFront) {
  // The rendered prompt is tokenized again around the image as the published processor does it in
  // one piece: special tokens only when the template did not already write "<s>", and only at the
  // front; the text after the image gains none.
  for (const bool templateWritesBos : {true, false}) {
    SCOPED_TRACE(templateWritesBos ? "template writes <s>" : "template without <s>");
    auto tokenizer = std::make_shared<BosTokenizer>();
    // The 256 single bytes are added first, one token each, so plain text needs no further
    // vocabulary. The markers follow as special tokens, which lets decoding leave them out.
    for (int b = 0; b < 256; ++b) tokenizer->add(std::string(1, static_cast<char>(b)));
    for (const char* special : {"[IMG]", "[IMG_BREAK]", "[IMG_END]"}) tokenizer->add(special, true);
    tokenizer->imagePlaceholder = "[IMG]";
    tokenizer->bos_ = tokenizer->add("<s>", true);
    tokenizer->templateWritesBos = templateWritesBos;
    Mistral3VLMProcessor processor(Mistral3VLMProcessorConfiguration::decode(mistralProcessorConfig(16, 64)), tokenizer);
    const auto ids = processor.prepare(UserInput("look", {solidImage(32, 32)})).text.tokens.toVector<std::int64_t>();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), *tokenizer->bos_);
    // Checking the first id alone would miss a second "<s>", whether doubled at the front or added
    // again where encoding resumes after the image.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), *tokenizer->bos_), 1);
    // Decoding without special tokens removes "<s>" and the image run, so what remains must be the
    // original text with nothing lost or repeated at the place where it was split.
    EXPECT_EQ(tokenizer->decode(ids, true), "user: look\n");
  }
}

// ---- Factory ------------------------------------------------------------------------------------

class PixtralTokenizerLoader : public TokenizerLoader {
public:
  // Ignores the folder it is given, so the folders written below need no tokenizer files.
  std::shared_ptr<Tokenizer> load(const std::filesystem::path&) const override { return pixtralTokenizer(); }
};

/// A model folder with published tensor names and a channels-first convolution: the newest layout
/// ("model.language_model.", "model.vision_tower.", "model.multi_modal_projector.", a top-level
/// "lm_head") or the older one ("vision_tower." without "vision_model.", the rest as built).
fs::path writeFolder(const std::string& name, const json& config, const ModelMaker& make, const json& processor,
                     bool newest) {
  const fs::path dir = fs::path(decoderScratch(name));
  fs::create_directories(dir);
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the folder is loaded.
  std::ofstream(dir / "config.json") << config.dump();
  std::ofstream(dir / "preprocessor_config.json") << processor.dump();
  tensor::random::seed(11);
  tensor::nn::ArrayMap weights;
  for (auto& [key, w] : make()->parameters()) {
    Array value = tensor::multiply(tensor::random::normal(w.shape()), Array(0.2f));
    std::string published = key;
    // The cut of 26 is the length of "vision_tower.vision_model.". This step comes before the
    // newest-layout renaming, so a tower name passes through both: it loses "vision_model." and
    // then gains "model." in front.
    if (published.rfind("vision_tower.vision_model.", 0) == 0) published = "vision_tower." + published.substr(26);
    if (newest) {
      // The lengths cut off are 21 for "language_model.model." and 15 for "language_model.", which
      // leaves the head as a bare "lm_head". Names that match neither prefix, the tower and the
      // projector, go under "model.".
      if (published.rfind("language_model.model.", 0) == 0) published = "model.language_model." + published.substr(21);
      else if (published.rfind("language_model.lm_head", 0) == 0) published = published.substr(15);
      else published = "model." + published;
    }
    // Moves the last axis to second place, from channels-last to channels-first, so loading has to
    // undo it. If it did not, the stored shape would not fit the module.
    if (published.find("patch_conv") != std::string::npos) value = tensor::transpose(value, {0, 3, 1, 2});
    weights[published] = value;
  }
  tensor::saveSafetensors((dir / "model.safetensors").string(), weights);
  return dir;
}

TEST(Mistral3VLM, ModelFoldersLoadThroughTheFactory) {
  const struct {
    const char* type;
    json config;
    ModelMaker make;
    std::int64_t tokens; // for a 12 × 8 picture, not enlarged: 3 × 2 merged blocks, 6 × 4 patches
  } folders[] = {{"mistral3", tinyMistral3Config(), mistralMaker(), 6},
                 {"pixtral", tinyPixtralConfig(), [] { return std::make_shared<PixtralVLM>(PixtralConfiguration::decode(tinyPixtralConfig())); }, 24}};
  for (const auto& folder : folders) {
    json processor = mistralProcessorConfig(2, 16);
    // Pixtral does not merge patches, so each of its 24 patches keeps a token, while Mistral 3
    // merges them by 2 × 2 into 6.
    if (std::string(folder.type) == "pixtral") processor.erase("spatial_merge_size");
    const bool newest = std::string(folder.type) == "mistral3";
    const fs::path dir = writeFolder(std::string("folder-") + folder.type, folder.config, folder.make, processor, newest);
    const ModelContext context = VLMModelFactory::shared().load(dir.string(), PixtralTokenizerLoader());
    if (std::string(folder.type) == "mistral3") {
      // Both folders name "PixtralProcessor" as their processor class, yet the Mistral 3 folder
      // must yield its own processor. The model type therefore has to take part in the choice.
      EXPECT_NE(dynamic_cast<Mistral3VLM*>(context.model.get()), nullptr);
      EXPECT_NE(dynamic_cast<const Mistral3VLMProcessor*>(context.processor.get()), nullptr);
    } else {
      EXPECT_NE(dynamic_cast<PixtralVLM*>(context.model.get()), nullptr);
      EXPECT_NE(dynamic_cast<const PixtralProcessor*>(context.processor.get()), nullptr);
    }
    const LMInput prepared = context.processor->prepare(UserInput("what", {solidImage(12, 8)}));
    const auto ids = prepared.text.tokens.toVector<std::int64_t>();
    const auto img = pixtralTokenizer()->id("[IMG]");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), img), folder.tokens);
    auto caches = context.model->newCache(GenerateParameters());
    // Chunks of 3 are shorter than either run of image tokens, so the picture's embeddings are
    // split across several prefill steps.
    PrepareResult result = context.model->prepare(prepared, caches, PrefillParameters(3, PrefillParameters::Chunking::remainder));
    ASSERT_TRUE(result.logits);
    // A single NaN or infinity among the logits makes the sum non-finite, so one number checks
    // them all.
    EXPECT_TRUE(std::isfinite(tensor::sum(result.logits->logits).item<float>())) << folder.type;
  }
  EXPECT_TRUE(VLMTypeRegistry::shared().contains("pixtral"));
  // Works from the configuration text alone, without a folder or weights.
  const auto lora = VLMModelFactory::shared().loraMetadata(tinyMistral3Config().dump());
  ASSERT_TRUE(lora);
  EXPECT_EQ(lora->layerCount, 2);
  EXPECT_THROW(VLMProcessorTypeRegistry::shared().createModel("{}", "Mistral3VLMProcessor", pixtralTokenizer()),
               ModelFactoryError);
}

} // namespace

// Defined with a qualified name outside the unnamed namespace, which gives it external linkage; it
// can still use the helpers above.
testing::PictureCase testing::mistral3PictureCase() {
  writeRandomCheckpoint(mistralMaker(), "mistral3-picture.safetensors", 7);
  // Six image tokens match the 2 × 3 merged patches of the picture, so the prompt is one that
  // prepare() accepts.
  return {loadCheckpoint(mistralMaker(), "mistral3-picture.safetensors"), imagePrompt(6)};
}

} // namespace pellucor

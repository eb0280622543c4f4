/*
 * Exercises the LFM2-VL model from its JSON configuration through picture preparation to logits. A
 * tiny record with three text layers backs most model tests; checkpoints of random weights are
 * written from it and loaded back, so no published weights are needed. The link between processor
 * and model is the id of "<image>": the processor repeats that token once per projected row, and
 * the model scans for the same id and puts the rows there. Where outside behaviour matters, JSON
 * fixtures hold reference numbers, and the inputs are rebuilt here from formulas. The last
 * function hands a ready model and picture prompt to other test code.
 */
#include "PellucorVLM/Models/LFM2VL.h"
#include "PellucorVLM/Models/LFM2VLProcessor.h"
#include "PellucorVLM/VLMError.h"
#include "PellucorVLM/VLMModelFactory.h"
#include "VLMTestSupport.h"
#include "PublishedLogitsSupport.h"

#include "../PellucorLLM/DecoderTestSupport.h"

#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/KVCacheError.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/OnDemandComponent.h"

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

// Each call builds a separate tokenizer, yet the tests mix ids from different instances: the tiny
// configuration takes its image id from one and prompts take theirs from another. Tokens added
// here must therefore get the same ids on every call.
std::shared_ptr<VisionTokenizer> lfmTokenizer() {
  auto tokenizer = VisionTokenizer::make();
  tokenizer->add("<image>", true);
  tokenizer->imagePlaceholder = "<image>";
  return tokenizer;
}

json tinyLFM2VLConfig() { return tinyLFM2VLRecord(lfmTokenizer()->id("<image>")); }

// The returned maker keeps its own copy of the record and decodes it afresh on each call, so the
// models it makes share no weights. Writing a checkpoint and loading it back need that: the values
// can only have come through the file.
ModelMaker lfmMaker(json config = tinyLFM2VLConfig()) {
  return [config] { return std::make_shared<LFM2VL>(LFM2VLConfiguration::decode(config)); };
}

// A record of nothing but its type, read as transformers' Lfm2VlConfig builds it: Lfm2Config's
// text model and Siglip2VisionConfig's tower.
TEST(LFM2VLConfiguration, AbsentRecordsAndKeysTakeThePublishedDefaults) {
  // Once with both sub-records missing and once with both present but empty; the two spellings
  // must decode alike.
  for (const json& records : {json::object(), json{{"text_config", json::object()}, {"vision_config", json::object()}}}) {
    SCOPED_TRACE(records.dump());
    json j{{"model_type", "lfm2_vl"}};
    j.update(records);
    const auto c = LFM2VLConfiguration::decode(j);
    const auto& t = c.textConfiguration.decoder;
    EXPECT_EQ(std::vector<std::int64_t>({t.hiddenSize, t.hiddenLayers, t.attentionHeads, t.kvHeads, t.vocabularySize}),
              std::vector<std::int64_t>({2560, 32, 32, 8, 65536}));
    EXPECT_FLOAT_EQ(t.normEps, 1e-5f);
    // Neither "layer_types" nor "full_attn_idxs" is given, so all 32 layers count as full
    // attention.
    EXPECT_EQ(t.fullAttnIdxs().size(), 32u);
    const auto& v = c.visionConfiguration;
    EXPECT_EQ(v.modelType, "siglip2_vision_model");
    EXPECT_EQ(std::vector<std::int64_t>({v.hiddenSize, v.intermediateSize, v.numHiddenLayers, v.numAttentionHeads,
                                         v.numChannels(), v.patchSize(), v.numPatches()}),
              std::vector<std::int64_t>({768, 3072, 12, 12, 3, 16, 256}));
    EXPECT_EQ(c.imageTokenIndex(), 396);
    EXPECT_TRUE(c.tiedEmbeddings());
  }
}

TEST(LFM2VLConfiguration, DefaultsTieRuleAndRefusals) {
  json j = tinyLFM2VLConfig();
  // The tiny record sets these keys, so they are erased to let the defaults show. The rest of the
  // record stays, which is why the layer list further down is still {1}.
  for (const char* key : {"num_patches", "patch_size"}) j["vision_config"].erase(key);
  for (const char* key : {"image_token_id", "projector_hidden_size", "downsample_factor"}) j.erase(key);
  const auto c = LFM2VLConfiguration::decode(j);
  EXPECT_EQ(c.visionConfiguration.numPatches(), 256);
  // The position grid is square, so its side is the root of the patch count: 256 patches give 16.
  EXPECT_EQ(c.visionConfiguration.positionEmbeddingSize(), 16);
  EXPECT_EQ(c.visionConfiguration.numChannels(), 3);
  EXPECT_EQ(c.visionConfiguration.imageSize(), 224);
  EXPECT_FLOAT_EQ(c.visionConfiguration.layerNormEps(), 1e-6f);
  EXPECT_EQ(c.imageTokenIndex(), 396);
  EXPECT_EQ(c.downsampleFactor(), 2);
  EXPECT_EQ(c.projectorHiddenSize(), 2560);
  EXPECT_EQ(c.visionFeatureLayer(), -1);
  EXPECT_FLOAT_EQ(c.textConfiguration.decoder.normEps, 1e-5f);
  EXPECT_EQ(c.textConfiguration.decoder.fullAttnIdxs(), (std::vector<std::int64_t>{1}));
  // Compared as encoded records: decoding fills in defaults, so the encoded form may hold more
  // keys than j did, but another round trip must change nothing.
  EXPECT_EQ(LFM2VLConfiguration::decode(c.encode()).encode(), c.encode());
  lfm2vl::VisionEmbeddings embeddings(c.visionConfiguration);
  // The embedding is a linear map over flattened patches: 16 × 16 pixels × 3 channels = 768
  // inputs, and 32 outputs for the tower's width.
  EXPECT_EQ(embeddings.patchEmbedding->weight.shape(), (tensor::Shape{32, 768}));

  // The first present flag decides; none present means tied.
  struct Tie {
    json top, text;
    bool tied;
  };
  // Together the rows pin the search order: top-level "tie_embedding", top-level
  // "tie_word_embeddings", then the same two keys inside "text_config". The third row is the
  // telling one: a true flag of the second name at the top still beats a false flag of the first
  // name in the text record.
  for (const Tie& t : {Tie{json::object(), json::object(), true},
                       Tie{{{"tie_embedding", false}, {"tie_word_embeddings", true}}, json::object(), false},
                       Tie{{{"tie_word_embeddings", true}}, {{"tie_embedding", false}}, true},
                       Tie{json::object(), {{"tie_embedding", false}, {"tie_word_embeddings", true}}, false}}) {
    json k = tinyLFM2VLConfig();
    k.update(t.top);
    // Merged key by key, not assigned, so the text model's sizes survive beside the added flags.
    k["text_config"].update(t.text);
    EXPECT_EQ(LFM2VLConfiguration::decode(k).tiedEmbeddings(), t.tied) << t.top.dump() << t.text.dump();
  }
  // Layer layouts: a short "layer_types" leaves the rest convolutions and wins over
  // "full_attn_idxs", which counts only without it.
  json layout = tinyLFM2VLConfig();
  // The result lists key/value heads per layer, with 0 for a convolution. Only "full_attention"
  // earns heads here: layer 0 gets 2, "sliding_attention" at layer 1 gets 0, and layer 2, which
  // has no entry, gets 0 as well.
  layout["text_config"]["layer_types"] = {"full_attention", "sliding_attention"};
  // Index 7 lies past the three layers. It is ignored, not refused, so once "layer_types" is gone
  // only layer 2 has heads.
  layout["text_config"]["full_attn_idxs"] = {2, 7};
  EXPECT_EQ(LFM2VL(LFM2VLConfiguration::decode(layout)).kvHeads(), (std::vector<std::int64_t>{2, 0, 0}));
  layout["text_config"].erase("layer_types");
  EXPECT_EQ(LFM2VL(LFM2VLConfiguration::decode(layout)).kvHeads(), (std::vector<std::int64_t>{0, 0, 2}));
  layout["text_config"].erase("full_attn_idxs");
  EXPECT_EQ(LFM2VL(LFM2VLConfiguration::decode(layout)).kvHeads(), (std::vector<std::int64_t>{2, 2, 2}));
  // Turns a feature layer index into the number of encoder layers to run. Negative indices count
  // from the end: -2 gives 12 - 2 + 1 = 11. Others count from zero, so 5 needs layers 0 to 5,
  // which is 6. An index outside the tower, such as -13, 12 or 40, runs all 12.
  for (auto [v, count] : {std::pair{-1, 12}, {-2, 11}, {-12, 1}, {-13, 12}, {5, 6}, {12, 12}, {40, 12}})
    EXPECT_EQ(lfm2vl::encoderLayerCount(12, v), count) << v;

  // Sizes written null are refused, as the published types refuse them; the heads before the
  // vocabulary.
  json missing = tinyLFM2VLConfig();
  // Null is not the same as absent: a missing key takes its default, while a written null raises
  // an error that carries the full dotted path.
  missing["vision_config"]["hidden_size"] = nullptr;
  EXPECT_EQ(decodingErrorPath([&] { LFM2VLConfiguration::decode(missing); }), "vision_config.hidden_size");
  json vocab = tinyLFM2VLConfig();
  vocab["text_config"]["vocab_size"] = nullptr;
  EXPECT_EQ(decodingErrorPath([&] { LFM2VLConfiguration::decode(vocab); }), "text_config.vocab_size");
  // "vocab_size" is still null from the step above, so two keys are now bad and the reported path
  // reveals which one is read first.
  vocab["text_config"]["num_key_value_heads"] = nullptr;
  EXPECT_EQ(decodingErrorPath([&] { LFM2VLConfiguration::decode(vocab); }), "text_config.num_key_value_heads");
  // The rotary base is read before its parameters; the record has no maximum length, so a value
  // of any type under that key is left alone.
  json rope = tinyLFM2VLConfig();
  rope["text_config"]["rope_theta"] = "fast";
  rope["text_config"]["rope_parameters"] = 5;
  EXPECT_EQ(decodingErrorPath([&] { LFM2VLConfiguration::decode(rope); }), "text_config.rope_theta");
  json length = tinyLFM2VLConfig();
  for (json value : {json("long"), json(0), json(-4)}) {
    length["text_config"]["max_position_embeddings"] = value;
    EXPECT_NO_THROW(LFM2VL(LFM2VLConfiguration::decode(length))) << value.dump();
  }
  json square = tinyLFM2VLConfig();
  // 15 has no whole square root, so no square position grid can be built from it.
  square["vision_config"]["num_patches"] = 15;
  EXPECT_THROW(LFM2VLConfiguration::decode(square), DecodingError);
  json factor = tinyLFM2VLConfig();
  factor["downsample_factor"] = 0;
  EXPECT_THROW(LFM2VLConfiguration::decode(factor), DecodingError);
  json heads = tinyLFM2VLConfig();
  // Expected as ModelFactoryError, unlike the two refusals above, which are DecodingError; code
  // that catches one type must not count on it for the other.
  heads["text_config"]["num_attention_heads"] = 3;
  EXPECT_THROW(LFM2VLConfiguration::decode(heads), ModelFactoryError);
}

// The learned grid resized as the published model resizes it (fixtures/make_resample_reference.py:
// PyTorch's bilinear interpolation with antialiasing), shrinking, growing and one of each.
TEST(LFM2VLVision, PositionsResizeAsThePublishedModelResizesThem) {
  std::ifstream file(std::filesystem::path(BRINDLE_SOURCE_DIR) / "Tests/PellucorVLM/fixtures/resample-reference.json");
  ASSERT_TRUE(file) << "missing fixture";
  const json reference = json::parse(file);
  const std::int64_t g = reference["grid"];
  std::vector<float> cells;
  // This formula has to agree with the one behind the fixture, or the comparison means nothing.
  // Values run from -1 to 1 in steps of 0.2: row 1, column 2, channel 0 gives (7 + 26) % 11 = 0,
  // then (0 - 5) / 5 = -1.
  for (std::int64_t r = 0; r < g; ++r)
    for (std::int64_t c = 0; c < g; ++c)
      for (std::int64_t k = 0; k < 3; ++k) cells.push_back(float((r * 7 + c * 13 + k * 5) % 11 - 5) / 5);
  const Array grid(cells, {g, g, 3});
  for (const json& one : reference["grids"]) {
    const std::int64_t h = one["height"], w = one["width"];
    SCOPED_TRACE(std::to_string(h) + " x " + std::to_string(w));
    // The slot count equals h · w, so the output has no padding and can be compared whole.
    const Array out = lfm2vl::VisionEmbeddings::resizePositionalEmbeddings(grid, {{h, w}}, h * w);
    EXPECT_LT(maxAbsDiff(out, Array(one["values"].get<std::vector<float>>(), {1, h * w, 3})), 1e-5f);
  }
}

TEST(LFM2VLVision, UnshuffleAndResizedPositions) {
  // A 3 × 4 grid of one feature (value 10·row + column), d = 2: one zero row appended.
  std::vector<float> cells;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) cells.push_back(float(10 * r + c));
  // Each 2 × 2 block of cells becomes one cell with four times the features, read row by row
  // within the block. The first block holds 0, 1, 10, 11. The third row has no partner, so its
  // blocks end in the zeros of the appended row: 20, 21, 0, 0.
  Array out = lfm2vl::pixelUnshuffle(Array(cells, {1, 3, 4, 1}), 2);
  ASSERT_EQ(out.shape(), (tensor::Shape{1, 2, 2, 4}));
  EXPECT_EQ(out.toVector<float>(), (std::vector<float>{0, 1, 10, 11, 2, 3, 12, 13, 20, 21, 0, 0, 22, 23, 0, 0}));

  tensor::random::seed(2);
  Array grid = tensor::random::normal({4, 4, 3});
  // Resizing to the size it already has must leave the grid as it was, merely flattened row by row
  // to 16 positions.
  Array same = lfm2vl::VisionEmbeddings::resizePositionalEmbeddings(grid, {{4, 4}}, 16);
  EXPECT_LT(maxAbsDiff(same, tensor::reshape(grid, {1, 16, 3})), 1e-5f);
  // The 2 × 3 picture fills only 6 of its 16 slots. The spare ones are not zero: they repeat the
  // picture's first position, which the loop checks at the first spare slot, one in the middle and
  // the last.
  Array two = lfm2vl::VisionEmbeddings::resizePositionalEmbeddings(grid, {{4, 4}, {2, 3}}, 16);
  ASSERT_EQ(two.shape(), (tensor::Shape{2, 16, 3}));
  for (int slot : {6, 10, 15})
    EXPECT_EQ(maxAbsDiff(tensor::slice(tensor::slice(two, 0, 1, 2), 1, slot, slot + 1),
                         tensor::slice(tensor::slice(two, 0, 1, 2), 1, 0, 1)),
              0.0f);

  LFM2VL model(LFM2VLConfiguration::decode(tinyLFM2VLConfig()));
  // Twelve slots of 12 values (2 × 2 pixels × 3 channels) are exactly filled by a 3 × 4 grid; the
  // tower keeps the slots and widens each one to 32.
  EXPECT_EQ((*model.visionTower)(tensor::zeros({1, 12, 12}), {{3, 4}}).shape(), (tensor::Shape{1, 12, 32}));
  EXPECT_THROW((*model.visionTower)(tensor::zeros({1, 12, 12}), {{4, 4}}), VLMError); // 16 > 12 slots
  // Ten values per patch cannot match the 12 inputs of the patch embedding, and this must surface
  // as a VLMError too.
  EXPECT_THROW((*model.visionTower)(tensor::zeros({1, 12, 10}), {{3, 4}}), VLMError);
}

TEST(LFM2VL, TextAndImagePromptsDecodeConsistently) {
  writeRandomCheckpoint(lfmMaker(), "lfm2vl.safetensors", 3);
  auto model = loadCheckpoint(lfmMaker(), "lfm2vl.safetensors");
  expectIncrementalMatchesFull(*model, decoderTestTokens(300));
  expectQuantizedCloseToFloat(lfmMaker(), *model, decoderTestTokens(300), "lfm2vl");
  auto caches = model->newCache(GenerateParameters());
  ASSERT_EQ(caches.size(), 3u);
  // The cache type follows the layer type: layer 0 is a convolution and keeps a MambaCache, while
  // layer 1 is the full attention layer and must get some other kind.
  EXPECT_NE(dynamic_cast<MambaCache*>(caches[0].get()), nullptr);
  EXPECT_EQ(dynamic_cast<MambaCache*>(caches[1].get()), nullptr);
  // Text heads of 16 take no quantization group: refused when the caches are made.
  GenerateParameters quantized;
  quantized.kvBits = 4;
  EXPECT_THROW(model->newCache(quantized), KVCacheError);

  // One image with a 4 × 6 patch grid in 30 slots: 2 × 3 = 6 projected rows.
  const auto image = std::int32_t(lfmTokenizer()->id("<image>"));
  std::vector<std::int32_t> ids{10, 11};
  ids.insert(ids.end(), 6, image);
  ids.insert(ids.end(), {12, 13});
  tensor::random::seed(4);
  LMInput input(LMInput::Text{Array(ids, {std::int64_t(ids.size())}), std::nullopt},
                LMInput::ProcessedImage{tensor::random::normal({1, 30, 12}), std::nullopt, std::vector<THW>{THW(1, 4, 6)}});
  const Array next(std::vector<std::int32_t>{20}, {1, 1});
  // prepare leaves the caches filled with the whole prompt, so the single step below continues
  // from it. The caches cannot be used for a second prompt; the runs further down make new ones.
  PrepareResult one = model->prepare(input, caches, std::nullopt, PrefillParameters());
  EXPECT_EQ(one.logits->logits.shape(), (tensor::Shape{1, 1, 300}));
  Array stepOne = model->forward(LMInput::Text{next, std::nullopt}, caches).logits;

  auto chunked = model->newCache(GenerateParameters());
  std::int64_t reported = 0;
  // With a prefill step of 3, the run of six image tokens has to be split, so this checks that
  // picture rows stay aligned with their tokens across chunks. The callback stores the total only
  // when done reaches it, so 10 (2 + 6 + 2 tokens) proves that the final report arrived.
  PrefillParameters small(3, PrefillParameters::Chunking::remainder,
                          [&](std::int64_t done, std::int64_t total) { reported = done == total ? total : reported; });
  PrepareResult many = model->prepare(input, chunked, std::nullopt, small);
  EXPECT_EQ(reported, 10);
  EXPECT_LT(maxAbsDiff(one.logits->logits, many.logits->logits), 1e-4f);
  // Equal prompt logits do not prove equal caches, so one more token is run on both sets of
  // caches.
  EXPECT_LT(maxAbsDiff(stepOne, model->forward(LMInput::Text{next, std::nullopt}, chunked).logits), 1e-4f);

  // The image changes the answer.
  auto textCaches = model->newCache(GenerateParameters());
  // The ids are the same, image tokens included, but no picture is attached; any difference in the
  // logits therefore comes from the projected rows.
  PrepareResult text = model->prepare(LMInput(input.text), textCaches, std::nullopt, PrefillParameters());
  EXPECT_GT(maxAbsDiff(text.logits->logits, one.logits->logits), 1e-3f);

  // Five image tokens for six rows: refused before any cache is touched.
  std::vector<std::int32_t> fewer = ids;
  // Index 2 is the first image token, after the two text tokens, so five remain.
  fewer.erase(fewer.begin() + 2);
  LMInput wrong(LMInput::Text{Array(fewer, {1, std::int64_t(fewer.size())}), std::nullopt}, input.image);
  auto fresh = model->newCache(GenerateParameters());
  try {
    model->prepare(wrong, fresh, std::nullopt, PrefillParameters());
    FAIL();
  } catch (const VLMError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Processing error: Image features and image tokens do not match: tokens 5, features 6. The processor "
              "expanded the placeholder with the tokenizer's id while the model scans for image_token_id " +
                  std::to_string(image) + ".");
  }
  // Layer 1 is the attention layer, and an offset of 0 shows that no token reached its cache.
  EXPECT_EQ(fresh[1]->offset(), 0);
}

TEST(LFM2VL, CheckpointNamesAndKernels) {
  for (auto [published, mapped] :
       {std::pair{"model.vision_tower.vision_model.encoder.layers.0.mlp.fc1.weight", "vision_tower.encoder.layers.0.mlp.fc1.weight"},
        {"model.vision_tower.vision_model.post_layernorm.bias", "vision_tower.post_layernorm.bias"},
        {"model.language_model.layers.3.conv.conv.weight", "language_model.model.layers.3.conv.conv.weight"},
        {"model.multi_modal_projector.linear_1.weight", "multi_modal_projector.linear_1.weight"},
        {"lm_head.weight", "language_model.lm_head.weight"},
        {"model.embed_tokens.weight", "language_model.model.embed_tokens.weight"},
        {"language_model.model.embedding_norm.weight", "language_model.model.embedding_norm.weight"}})
    EXPECT_EQ(LFM2VL::checkpointName(published), mapped);

  LFM2VL tied(LFM2VLConfiguration::decode(tinyLFM2VLConfig()));
  // With tied embeddings the output head has no weights of its own, so a stray "lm_head.weight" is
  // dropped; the untied model below has to keep it.
  EXPECT_EQ(sanitizedNames(tied, {"model.language_model.embed_tokens.weight", "lm_head.weight"}),
            (std::vector<std::string>{"language_model.model.embed_tokens.weight"}));
  json untiedConfig = tinyLFM2VLConfig();
  untiedConfig["tie_embedding"] = false;
  LFM2VL untied(LFM2VLConfiguration::decode(untiedConfig));
  EXPECT_EQ(sanitizedNames(untied, {"lm_head.weight"}), (std::vector<std::string>{"language_model.lm_head.weight"}));
  ASSERT_NE(untied.languageModel->lmHead, nullptr);

  // Convolution kernels come in two layouts. The first, channels × 1 × width, must be transposed
  // to 64 × 3 × 1; the second already has that shape and must pass unchanged, so sanitizing a
  // converted checkpoint does no harm.
  auto out = tied.sanitize({{"model.language_model.layers.0.conv.conv.weight", tensor::zeros({64, 1, 3})},
                            {"model.language_model.layers.2.conv.conv.weight", tensor::zeros({64, 3, 1})}});
  EXPECT_EQ(out.at("language_model.model.layers.0.conv.conv.weight").shape(), (tensor::Shape{64, 3, 1}));
  EXPECT_EQ(out.at("language_model.model.layers.2.conv.conv.weight").shape(), (tensor::Shape{64, 3, 1}));
}

TEST(LFM2VLProcessor, TilesPatchesAndExpansion) {
  auto tokenizer = lfmTokenizer();
  // Single views of exactly 64 pixels' area (four tokens of 4 × 4 pixels) unless the picture is
  // more than twice that; 2-pixel patches.
  const json config{{"tile_size", 8},        {"encoder_patch_size", 2}, {"max_tiles", 3},
                    {"downsample_factor", 2}, {"min_image_tokens", 4},  {"max_image_tokens", 4}};
  LFM2VLProcessor processor(LFM2VLProcessorConfiguration::decode(config), tokenizer);

  // A resize box scales first: 32 × 16 into 8 × 8 is 8 × 4, one view of 12 × 8 pixels; unfitted it
  // is tiled, two tiles across and a thumbnail.
  UserInputProcessing fit;
  fit.resize = UserInputProcessing::Size{8, 8};
  const MediaImage wideRamp(32, 16, std::vector<float>(32 * 16 * 3, 0.1f));
  const auto fitted = processor.splitIntoPatchesAndPreprocess(wideRamp, fit);
  ASSERT_EQ(fitted.pieces.size(), 1u);
  // Twelve pixels across at 2 pixels per patch.
  EXPECT_EQ(fitted.pieces[0].cols, 6);
  const auto tiled = processor.splitIntoPatchesAndPreprocess(wideRamp, std::nullopt);
  // Packs columns and rows into one number: 2 columns and 1 row give 21.
  EXPECT_EQ(tiled.tileCols * 10 + tiled.tileRows, 21);
  EXPECT_EQ(tiled.pieces.size(), 3u);
  EXPECT_TRUE(tiled.thumbnail);

  // Patch order: row-major over the whole picture, values row, column, channel. Pixel (x, y) of
  // an 8 × 8 picture carries red = x / 8, green = y / 8 (in linear light before the tone curve).
  std::vector<float> ramp;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) ramp.insert(ramp.end(), {float(x) / 8, float(y) / 8, 0});
  auto ordered = processor.splitIntoPatchesAndPreprocess(MediaImage(8, 8, ramp), std::nullopt).pieces.at(0);
  // Index v counts from zero through the 12 values of a patch: pixel row · 6 + pixel column · 3 +
  // channel. So 3 is the red of the next column, and 7 is the green of the second row.
  auto value = [&](int patch, int v) {
    return tensor::slice(tensor::slice(ordered.pixels, 1, patch, patch + 1), 2, v, v + 1).item<float>();
  };
  EXPECT_GT(value(1, 0), value(0, 0));  // patch 1 is to the right: more red
  EXPECT_EQ(value(1, 1), value(0, 1));  // same rows: same green
  EXPECT_GT(value(4, 1), value(0, 1));  // patch 4 starts the second patch row: more green
  EXPECT_GT(value(0, 3), value(0, 0));  // second value of the patch: next column
  EXPECT_GT(value(0, 7), value(0, 1));  // seventh value: the patch's second row

  // The placeholder becomes (4/2)·(8/2) = 8 image tokens; a second placeholder run without an
  // image left is removed.
  Bitmap wide{13, 5, std::vector<std::uint8_t>(13 * 5 * 4, 200)};
  // The 13 × 5 picture comes out as 4 × 8 patches, that is 16 × 8 pixels, so both sides are
  // multiples of 4: the patch size times the downsample factor.
  const LMInput prepared = processor.prepare(UserInput("see", {UserInputImage::bitmap(wide)}));
  ASSERT_TRUE(prepared.image);
  EXPECT_EQ(prepared.image->frames->front(), THW(1, 4, 8));
  const auto ids = prepared.text.tokens.toVector<std::int64_t>();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), tokenizer->id("<image>")), 8);
  EXPECT_EQ(prepared.text.mask->dtype(), tensor::int8);
  // The processor shares this tokenizer, and the doubled placeholder stays set for the two-image
  // and text-only prompts below.
  tokenizer->imagePlaceholder = "<image><image>";
  const auto doubled = processor.prepare(UserInput("see", {UserInputImage::bitmap(wide)})).text.tokens.toVector<std::int64_t>();
  EXPECT_EQ(std::count(doubled.begin(), doubled.end(), tokenizer->id("<image>")), 8);
  // Two images of different sizes: both patch sets, padded to the longer.
  Bitmap square{8, 8, std::vector<std::uint8_t>(8 * 8 * 4, 50)};
  const LMInput both = processor.prepare(UserInput("two", {UserInputImage::bitmap(wide), UserInputImage::bitmap(square)}));
  // The wide picture has 4 · 8 = 32 patches and the square one 4 · 4 = 16, so the square one is
  // padded to 32 slots of 12 values.
  EXPECT_EQ(both.image->pixels.shape(), (tensor::Shape{2, 32, 12}));
  EXPECT_EQ(both.image->frames->back(), THW(1, 4, 4));

  // Text only: the template's ids, one-dimensional, no mask.
  const LMInput text = processor.prepare(UserInput("hi"));
  EXPECT_EQ(text.text.tokens.ndim(), 1);
  EXPECT_FALSE(text.text.mask);

  // A tokenizer without the image token fails only when an image is attached.
  LFM2VLProcessor bare(LFM2VLProcessorConfiguration::decode(config), VisionTokenizer::make());
  EXPECT_NO_THROW(bare.prepare(UserInput("hi")));
  try {
    bare.prepare(UserInput("see", {UserInputImage::bitmap(square)}));
    FAIL();
  } catch (const VLMError& e) {
    EXPECT_STREQ(e.what(), "Processing error: The tokenizer has no '<image>' token, so the image placeholder cannot be expanded.");
  }
  // Each record leaves the other keys at their defaults, so it must fail on the values it names.
  // Covered are zero divisors, a reversed tile range, a negative count and sizes too large to
  // accept. The shift by 60 needs the 64-bit cast because it would overflow an int.
  for (const json& bad : {json{{"encoder_patch_size", 0}}, json{{"image_std", {0.5, 0.0, 0.5}}},
                          json{{"min_tiles", 3}, {"max_tiles", 2}}, json{{"max_image_tokens", 1 << 20}},
                          json{{"downsample_factor", std::int64_t(1) << 60}}, json{{"min_image_tokens", -1}},
                          json{{"tile_size", 16384}, {"max_tiles", 10}}, json{{"min_image_tokens", 1 << 17}}})
    EXPECT_THROW(LFM2VLProcessorConfiguration::decode(bad), DecodingError) << bad.dump();
  EXPECT_EQ(LFM2VLProcessorConfiguration::decode(json::object()).tileSize(), 512);
}

// transformers' LFM2-VL processor on formula pictures (fixtures/make_lfm2vl_reference.py) with
// its default configuration: the tile grid, the pieces' patch grids and padding, the placeholder
// expansion with its markers, and the patch values (its resize rounds to bytes, ours does not).
TEST(LFM2VLProcessor, PiecesAndTokensAreThePublishedProcessors) {
  std::ifstream file(fs::path(BRINDLE_SOURCE_DIR) / "Tests/PellucorVLM/fixtures/lfm2vl-reference.json");
  ASSERT_TRUE(file) << "missing fixture";
  const json reference = json::parse(file);
  auto tokenizer = lfmTokenizer();
  std::vector<std::string> markers{"<|image_start|>", "<|image_end|>", "<|img_thumbnail|>"};
  // Tile markers count rows and columns from 1. They must all be in the vocabulary before prepare
  // runs, since the expansion is checked by turning ids back into these names.
  for (int r = 1; r <= 10; ++r)
    for (int c = 1; c <= 10; ++c) markers.push_back("<|img_row_" + std::to_string(r) + "_col_" + std::to_string(c) + "|>");
  for (const auto& marker : markers) tokenizer->add(marker, true);
  LFM2VLProcessor processor(LFM2VLProcessorConfiguration::decode(json::object()), tokenizer);
  for (const json& c : reference["cases"]) {
    const std::int64_t w = c["width"], h = c["height"];
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    const LMInput prepared = processor.prepare(UserInput("see", {UserInputImage::bitmap(formulaPicture(w, h))}));
    ASSERT_TRUE(prepared.image && prepared.image->frames);
    const auto& pieces = c["pieces"];
    const Array pixels = prepared.image->pixels;
    // One row per piece, padded to the patch count stated in the fixture; 768 is 16 × 16 pixels ×
    // 3 channels.
    ASSERT_EQ(pixels.shape(), (tensor::Shape{std::int64_t(pieces.size()), c["padded"].get<std::int64_t>(), 768}));
    for (size_t i = 0; i < pieces.size(); ++i) {
      SCOPED_TRACE("piece " + std::to_string(i));
      const auto grid = pieces[i]["grid"].get<std::vector<std::int64_t>>();
      ASSERT_EQ((*prepared.image->frames)[i], THW(1, grid[0], grid[1]));
      const std::int64_t real = grid[0] * grid[1];
      // Only the piece's real patches, flattened, so the fixture's sample positions index into
      // this vector; a position past its end throws from at().
      const std::vector<float> values =
          tensor::slice(tensor::slice(pixels, 0, std::int64_t(i), std::int64_t(i) + 1), 1, 0, real).toVector<float>();
      double sum = 0;
      for (float v : values) sum += v;
      // The mean gets a much tighter bound than single values, because rounding errors of either
      // sign largely cancel over a whole piece.
      EXPECT_NEAR(sum / double(values.size()), pieces[i]["mean"].get<double>(), 2e-3);
      const auto at = pieces[i]["sample_at"].get<std::vector<size_t>>();
      const auto sample = pieces[i]["sample"].get<std::vector<float>>();
      float worst = 0;
      for (size_t k = 0; k < at.size(); ++k) worst = std::max(worst, std::abs(values.at(at[k]) - sample[k]));
      EXPECT_LT(worst, 0.03f);
      // For a piece that fills all its slots this slice is empty, and all_of is true for an empty
      // range.
      const std::vector<float> padding =
          tensor::slice(tensor::slice(pixels, 0, std::int64_t(i), std::int64_t(i) + 1), 1, real, pixels.shape(1))
              .toVector<float>();
      EXPECT_TRUE(std::all_of(padding.begin(), padding.end(), [](float v) { return v == 0; }));
    }
    // The expansion from the start marker to the end marker, as runs of one token.
    const auto ids = prepared.text.tokens.toVector<std::int64_t>();
    const auto start = std::find(ids.begin(), ids.end(), tokenizer->id("<|image_start|>"));
    const auto end = std::find(ids.begin(), ids.end(), tokenizer->id("<|image_end|>"));
    // Needed before the loop below, which reads the element at end itself and so must not be given
    // ids.end().
    ASSERT_TRUE(start != ids.end() && end != ids.end());
    json runs = json::array();
    for (auto it = start; it <= end; ++it) {
      const std::string token = tokenizer->convertIdToToken(TokenId(*it)).value_or("?");
      // Run-length coding: the tokens a, a, b become [["a", 2], ["b", 1]]. An id without a token
      // shows as "?", so it appears in the failure message instead of stopping the test.
      if (!runs.empty() && runs.back()[0] == token) runs.back()[1] = runs.back()[1].get<int>() + 1;
      else runs.push_back(json::array({token, 1}));
    }
    EXPECT_EQ(runs, c["expansion"]);
  }
}

// Ignores the directory, so the model folder needs no tokenizer files and its "<image>" id agrees
// with the one written into the configuration.
class LFMTokenizerLoader : public TokenizerLoader {
public:
  std::shared_ptr<Tokenizer> load(const fs::path&) const override { return lfmTokenizer(); }
};

TEST(LFM2VL, VisionLoadsOnFirstUseThroughTheFactory) {
  const fs::path dir = fs::path(decoderScratch("lfm2vl-model"));
  // Leftovers from an earlier run are removed first, so the factory can find only what this test
  // writes.
  fs::remove_all(dir);
  fs::create_directories(dir);
  json config = tinyLFM2VLConfig();
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the factory reads it.
  std::ofstream(dir / "config.json") << config.dump();
  std::ofstream(dir / "preprocessor_config.json")
      << R"({"processor_class": "Lfm2VlProcessor", "tile_size": 8, "encoder_patch_size": 2,
             "do_image_splitting": false, "min_image_tokens": 4, "max_image_tokens": 4})";
  tensor::random::seed(3);
  tensor::nn::ArrayMap weights;
  // The throwaway model supplies only names and shapes; the weights are drawn from the seed above.
  for (auto& [key, w] : lfmMaker()()->parameters()) {
    // The published layout: "model.vision_tower.vision_model.…", "model.language_model.…".
    std::string name = "model." + key;
    // The cut lengths, 13 and 21, are those of "vision_tower." and "language_model.model.". Keys
    // with neither prefix, such as the projector's, just gain "model." in front.
    if (key.rfind("vision_tower.", 0) == 0) name = "model.vision_tower.vision_model." + key.substr(13);
    else if (key.rfind("language_model.model.", 0) == 0) name = "model.language_model." + key.substr(21);
    Array value = tensor::multiply(tensor::random::normal(w.shape()), Array(0.2f));
    // Swaps the last two axes into the published channels × 1 × width layout, so loading has to
    // transpose the kernels back.
    if (name.find("conv.conv.weight") != std::string::npos) value = tensor::transpose(value, {0, 2, 1});
    weights[name] = value;
  }
  tensor::saveSafetensors((dir / "model.safetensors").string(), weights);

  const ModelContext context = VLMModelFactory::shared().load(dir.string(), LFMTokenizerLoader());
  auto* model = dynamic_cast<LFM2VL*>(context.model.get());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->visionTower, nullptr); // deferred
  Bitmap picture{8, 8, std::vector<std::uint8_t>(8 * 8 * 4, 100)};
  const LMInput prepared = context.processor->prepare(UserInput("see", {UserInputImage::bitmap(picture)}));
  auto caches = context.model->newCache(GenerateParameters());
  PrepareResult result = context.model->prepare(prepared, caches, std::nullopt, PrefillParameters());
  // The picture prompt is what triggers the load: the tower was null right after the factory
  // returned.
  EXPECT_TRUE(model->onDemandVision->isLoaded());
  // One sum covers all the logits, since a single NaN or infinity makes the total non-finite.
  EXPECT_TRUE(std::isfinite(tensor::sum(result.logits->logits).item<float>()));

  ResolvedModelConfiguration textOnly = ResolvedModelConfiguration::forDirectory(dir.string());
  // Leaving vision out must not stop the model from loading; the failure comes only when a prompt
  // with a picture arrives, and under its own error type.
  textOnly.excludedComponents = {ModelComponent::vision()};
  const ModelContext lean = VLMModelFactory::shared().load(textOnly, LFMTokenizerLoader());
  auto imageCaches = lean.model->newCache(GenerateParameters());
  EXPECT_THROW(lean.model->prepare(prepared, imageCaches, std::nullopt, PrefillParameters()), OnDemandComponentError);
}

// transformers' LFM2-VL on a tiny checkpoint as transformers saves it
// (fixtures/make_lfm2vl_model_reference.py), built through the vision-language table: the logits of
// a prompt with two pictures of 4 × 6 and 2 × 4 patches in rows of 30 slots, their positions
// resized from a 4 × 4 grid, unshuffled 2 × 2 and projected into their placeholders.
TEST(LFM2VL, PictureLogitsAreThePublishedModels) {
  const json reference = publishedFixture("lfm2vl-model-reference.json");
  auto model = publishedFormulaModel(reference, "lfm2_vl");
  std::vector<THW> grids;
  // A still picture counts as one frame, hence the leading 1; the fixture gives only rows and
  // columns.
  for (const auto& g : reference["grids"]) grids.emplace_back(1, g[0].get<std::int64_t>(), g[1].get<std::int64_t>());
  const std::int64_t images = std::int64_t(grids.size()), slots = reference["slots"], values = reference["patch_values"];
  expectPublishedPromptLogits(*model,
                              LMInput(publishedPrompt(reference),
                                      LMInput::ProcessedImage{Array(formulaValues("patches", images * slots * values, 0.5),
                                                                    {images, slots, values}),
                                                              std::nullopt, grids}),
                              reference);
}

} // namespace

// Defined outside the unnamed namespace so that other test files can link to it, while still using
// the helpers above. It writes a checkpoint under its own name, apart from the one the decoding
// test uses.
testing::PictureCase testing::lfm2VLPictureCase() {
  writeRandomCheckpoint(lfmMaker(), "lfm2vl-picture.safetensors", 3);
  const auto image = std::int32_t(lfmTokenizer()->id("<image>"));
  std::vector<std::int32_t> ids{10, 11};
  ids.insert(ids.end(), 6, image); // a 4 × 6 patch grid: 2 × 3 projected rows
  ids.insert(ids.end(), {12, 13});
  // Seeded after the checkpoint is written, so the picture does not depend on how many random
  // numbers that took. Braced initialisers run left to right, so the model is loaded before the
  // picture is drawn.
  tensor::random::seed(4);
  return {loadCheckpoint(lfmMaker(), "lfm2vl-picture.safetensors"),
          LMInput(LMInput::Text{Array(ids, {std::int64_t(ids.size())}), std::nullopt},
                  LMInput::ProcessedImage{tensor::random::normal({1, 30, 12}), std::nullopt, std::vector<THW>{THW(1, 4, 6)}})};
}

} // namespace pellucor

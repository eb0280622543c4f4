#include "PellucorVLM/Models/Qwen25VL.h"
#include "PellucorVLM/Models/Qwen2VL.h"
#include "PellucorVLM/Models/Qwen2VLProcessor.h"
#include "PellucorVLM/VLMError.h"
#include "VLMTestSupport.h"

#include "../PellucorLLM/DecoderTestSupport.h"

#include "PellucorCommon/Loading/DecodingError.h"

#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "PictureEncodingSupport.h"

#include <gtest/gtest.h>

#include <optional>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;
using namespace pellucor::testing;

Qwen25VLConfiguration configurationOf(const json& j) {
  auto c = Qwen25VLConfiguration::decode(j);
  c.validateModelConfiguration();
  return c;
}

// The text keys where hub checkpoints keep them (flat), where transformers 5 saves them (in
// "text_config", with no vision_token_id and a null sliding_window) and where older saves put the
// tie; expectations from transformers' Qwen2VLConfig and Qwen2_5_VLConfig on the same records.
// Where a "text_config" holds only some keys, transformers gives the others its defaults for a
// 7B model and we the flat keys' values, so only the nested key and the tie are compared there.
TEST(QwenVLConfigurations, TextKeysAndDefaultsAsTransformersReadsThem) {
  struct Case {
    const char* layout;
    std::int64_t hiddenSize;
    std::optional<float> rmsNormEps; // with 2 layers and 300 entries, unless a partial text_config
    bool tied;
  };
  const Case cases[] = {{"flat, no rms_norm_eps or tie_word_embeddings", 64, 1e-5f, false},
                        {"saved by transformers 5", 64, 1e-6f, false},
                        {"tie inside text_config", 64, 1e-6f, true},
                        {"text_config over flat keys", 128, std::nullopt, true}};
  for (const bool qwen25 : {false, true}) {
    const json flat = qwen25 ? tinyQwen25VLConfig() : tinyQwen2VLConfig();
    std::vector<std::string> textKeys{"hidden_size", "num_hidden_layers",   "intermediate_size", "num_attention_heads",
                                      "num_key_value_heads", "vocab_size", "rms_norm_eps",      "rope_theta",
                                      "rope_scaling"};
    if (qwen25) textKeys.insert(textKeys.end(), {"sliding_window", "use_sliding_window", "max_window_layers"});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(qwen25 ? "Qwen2.5-VL, " : "Qwen2-VL, ") + c.layout);
      json j = flat;
      const std::string layout = c.layout;
      if (layout.starts_with("flat")) {
        j.erase("rms_norm_eps");
        j.erase("tie_word_embeddings");
      } else if (layout.starts_with("text_config over")) {
        j["text_config"] = json{{"hidden_size", 128}};
      } else {
        json text{{"model_type", qwen25 ? "qwen2_5_vl_text" : "qwen2_vl_text"}};
        for (const auto& key : textKeys) {
          text[key] = j[key];
          j.erase(key);
        }
        if (qwen25) {
          text["sliding_window"] = nullptr;
          j.erase("vision_token_id");
        }
        j["tie_word_embeddings"] = false;
        if (layout.starts_with("tie")) text["tie_word_embeddings"] = true;
        j["text_config"] = text;
      }
      const auto check = [&](const Qwen2VLConfiguration::TextConfiguration& t, std::int64_t vocabulary) {
        EXPECT_EQ(t.hiddenSize, c.hiddenSize);
        EXPECT_EQ(t.tieWordEmbeddings(), c.tied);
        if (!c.rmsNormEps) return;
        EXPECT_FLOAT_EQ(t.rmsNormEps(), *c.rmsNormEps);
        EXPECT_EQ(t.hiddenLayers, 2);
        EXPECT_EQ(vocabulary, 300);
      };
      try {
        if (qwen25) {
          const auto decoded = configurationOf(j);
          check(decoded.textConfiguration, decoded.baseConfiguration.vocabularySize);
        } else {
          auto decoded = Qwen2VLConfiguration::decode(j);
          decoded.validateModelConfiguration();
          check(decoded.textConfiguration, decoded.baseConfiguration.vocabularySize);
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }
}

// A record holding only its model type, read as transformers' Qwen2VLConfig and Qwen2_5_VLConfig
// build it (the 72B decoder and the 7B towers); nulls as their checked types read them.
TEST(QwenVLConfigurations, AbsentKeysTakeThePublishedDefaults) {
  for (const bool qwen25 : {false, true}) {
    SCOPED_TRACE(qwen25 ? "Qwen2.5-VL" : "Qwen2-VL");
    const json bare{{"model_type", qwen25 ? "qwen2_5_vl" : "qwen2_vl"}};
    const auto decode = [&](const json& j) {
      if (!qwen25) return Qwen2VLConfiguration::decode(j).textConfiguration;
      const auto c = Qwen25VLConfiguration::decode(j);
      EXPECT_EQ(c.baseConfiguration.visionStartTokenId, 151652);
      EXPECT_EQ(c.baseConfiguration.visionEndTokenId, 151653);
      EXPECT_EQ(c.baseConfiguration.maxWindowLayers, 80);
      EXPECT_FALSE(c.baseConfiguration.useSlidingWindow);
      EXPECT_EQ(c.textConfiguration.maxPositionEmbeddings(), 32768);
      const auto& v = c.visionConfiguration;
      EXPECT_EQ(std::vector<std::int64_t>({v.depth, v.hiddenSize, v.intermediateSize, v.outHiddenSize, v.numHeads,
                                           v.patchSize, v.spatialMergeSize, v.temporalPatchSize, v.windowSize,
                                           v.tokensPerSecond, v.inChans()}),
                std::vector<std::int64_t>({32, 3584, 3420, 3584, 16, 14, 2, 2, 112, 4, 3}));
      EXPECT_EQ(v.fullattBlockIndexes, std::vector<std::int64_t>({7, 15, 23, 31}));
      EXPECT_EQ(v.hiddenAct(), "silu");
      return static_cast<const Qwen2VLConfiguration::TextConfiguration&>(c.textConfiguration);
    };
    const auto t = decode(bare);
    EXPECT_EQ(std::vector<std::int64_t>({t.hiddenSize, t.hiddenLayers, t.intermediateSize, t.attentionHeads, t.kvHeads,
                                         t.vocabularySize}),
              std::vector<std::int64_t>({8192, 80, 29568, 64, 8, 152064}));
    EXPECT_FLOAT_EQ(t.rmsNormEps(), 1e-5f);
    EXPECT_FLOAT_EQ(t.ropeTheta(), 1e6f);
    EXPECT_FALSE(t.tieWordEmbeddings());
    EXPECT_EQ(t.ropeScaling->at("mrope_section").asInts(), std::vector<std::int64_t>({16, 24, 24}));
    if (!qwen25) {
      const auto c = Qwen2VLConfiguration::decode(bare);
      EXPECT_EQ(c.baseConfiguration.imageTokenId, 151655);
      EXPECT_EQ(c.baseConfiguration.videoTokenId, 151656);
      const auto& v = c.visionConfiguration;
      EXPECT_EQ(std::vector<std::int64_t>({v.depth, v.embedDimensions, v.hiddenSize, v.numHeads, v.patchSize,
                                           v.mlpHiddenSize(), v.spatialMergeSize, v.temporalPatchSize}),
                std::vector<std::int64_t>({32, 1280, 3584, 16, 14, 5120, 2, 2}));
      EXPECT_EQ(v.hiddenAct(), "quick_gelu");
      EXPECT_NO_THROW(c.validateModelConfiguration());
    }
    // Key-value heads written null are the query heads, in "text_config" over a flat value too.
    json kv = bare;
    kv["num_attention_heads"] = 32;
    kv["num_key_value_heads"] = 4;
    kv["text_config"] = json{{"num_key_value_heads", nullptr}};
    EXPECT_EQ(decode(kv).kvHeads, 32);
    for (const char* key : {"hidden_size", "vocab_size"}) {
      json nulled = bare;
      nulled[key] = nullptr;
      EXPECT_EQ(decodingErrorPath([&] { decode(nulled); }), key);
    }
  }
  json window = tinyQwen25VLConfig();
  window["sliding_window"] = nullptr;
  const auto windowless = Qwen25VLConfiguration::decode(window).textConfiguration;
  EXPECT_FALSE(windowless.slidingWindowValue);
  EXPECT_EQ(windowless.encode()["sliding_window"], nullptr);
}

TEST(Qwen25VLConfiguration, ReadsFlatKeysAndRefusesBadTowers) {
  json j = tinyQwen25VLConfig();
  j.erase("rope_theta");
  const auto c = Qwen25VLConfiguration::decode(j);
  EXPECT_EQ(c.textConfiguration.hiddenSize, 64);
  EXPECT_FLOAT_EQ(c.textConfiguration.ropeTheta(), 1e6f);
  EXPECT_EQ(c.encode().size(), 1u);
  // The tower's channels under the name transformers reads, and spatial_patch_size, which it no
  // longer writes, left out.
  json channels = tinyQwen25VLConfig();
  channels["vision_config"]["in_channels"] = 1;
  channels["vision_config"].erase("spatial_patch_size");
  EXPECT_EQ(Qwen25VLConfiguration::decode(channels).visionConfiguration.inChans(), 1);
  json tiny = tinyQwen25VLConfig();
  tiny["vision_config"]["window_size"] = 2; // smaller than one merged group
  EXPECT_THROW(Qwen25VLConfiguration::decode(tiny), DecodingError);
  json bad = tinyQwen25VLConfig();
  bad["rope_scaling"] = json{{"mrope_section", {2, 3}}};
  try {
    configurationOf(bad);
    FAIL();
  } catch (const ModelFactoryError& e) {
    EXPECT_STREQ(e.what(), "Invalid model configuration: Qwen25VLConfiguration.text_config.rope_scaling: "
                           "mrope_section must contain three positive integers");
  }
}

TEST(Qwen25VLVision, WindowIndexOfTheWorkedExample) {
  json j = tinyQwen25VLConfig();
  j["vision_config"]["window_size"] = 8; // 4 × patch 2: two merged groups per window side
  qwen25vl::VisionModel tower(configurationOf(j).visionConfiguration);
  auto [index, bounds] = tower.getWindowIndex({THW(1, 4, 8)});
  EXPECT_EQ(index, (std::vector<std::int64_t>{0, 1, 4, 5, 2, 3, 6, 7}));
  EXPECT_EQ(bounds, (std::vector<std::int64_t>{0, 16, 32}));
  // A grid smaller than a window: one window per temporal slice, offsets continue across grids.
  auto [index2, bounds2] = tower.getWindowIndex({THW(2, 2, 2), THW(1, 2, 4)});
  EXPECT_EQ(index2, (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(bounds2, (std::vector<std::int64_t>{0, 4, 8, 16}));
}

TEST(Qwen25VLVision, WindowOrderIsRestoredAfterTheMerger) {
  // With every block attending over whole frames, the window permutation must not change the
  // result: compare small windows against one window that covers the frame.
  json small = tinyQwen25VLConfig();
  small["vision_config"]["fullatt_block_indexes"] = {0, 1};
  json large = small;
  large["vision_config"]["window_size"] = 128;
  large["vision_config"]["fullatt_block_indexes"] = json::array();
  qwen25vl::VisionModel a(configurationOf(small).visionConfiguration);
  qwen25vl::VisionModel b(configurationOf(large).visionConfiguration);
  tensor::random::seed(9);
  tensor::nn::ArrayMap weights;
  for (auto& [key, w] : a.parameters()) weights[key] = tensor::random::normal(w.shape());
  a.update(weights);
  b.update(weights);
  const std::vector<THW> grids{THW(1, 4, 8), THW(1, 2, 2)};
  Array pixels = tensor::random::normal({36, 24});
  Array out = a(pixels, grids);
  EXPECT_EQ(out.shape(), (tensor::Shape{9, 64}));
  EXPECT_LT(maxAbsDiff(out, b(pixels, grids)), 1e-4f);
  // With window attention the blocks see less: the result differs.
  json windowed = tinyQwen25VLConfig();
  windowed["vision_config"]["fullatt_block_indexes"] = json::array();
  qwen25vl::VisionModel c(configurationOf(windowed).visionConfiguration);
  c.update(weights);
  EXPECT_GT(maxAbsDiff(c(pixels, grids), out), 1e-4f);
}

TEST(Qwen25VL, ImagePromptChunkedAndSplit) {
  auto make = [] { return std::make_shared<Qwen25VL>(configurationOf(tinyQwen25VLConfig())); };
  writeRandomCheckpoint(make, "qwen25vl.safetensors", 6);
  auto model = std::dynamic_pointer_cast<Qwen25VL>(loadCheckpoint(make, "qwen25vl.safetensors"));
  auto tokenizer = VisionTokenizer::make();
  const auto pad = std::int32_t(tokenizer->id("<|image_pad|>"));
  std::vector<std::int32_t> ids{10, 11, 12, pad, pad, pad, pad, 13, 14, 15};
  tensor::random::seed(12);
  LMInput input(LMInput::Text{Array(ids, {1, 10}), std::nullopt},
                LMInput::ProcessedImage{tensor::random::normal({16, 24}), std::nullopt, std::vector<THW>{THW(1, 4, 4)}});
  auto whole = model->newCache(GenerateParameters());
  PrepareResult one = model->prepare(input, whole, std::nullopt, PrefillParameters());
  auto chunked = model->newCache(GenerateParameters());
  PrepareResult many = model->prepare(input, chunked, std::nullopt, PrefillParameters(4, PrefillParameters::Chunking::remainder));
  EXPECT_LT(maxAbsDiff(tensor::slice(one.logits->logits, 1, 9, 10), many.logits->logits), 1e-4f);
  EXPECT_TRUE(many.logits->state->contains("qwen25vl.ropeDeltas"));

  // A second turn: the cached prefix is dropped, the remainder runs on the same caches.
  std::vector<std::int32_t> longer = ids;
  longer.insert(longer.end(), {16, 17});
  LMInput next(LMInput::Text{Array(longer, {1, 12}), std::nullopt}, input.image);
  auto rest = model->splitPreparedInput(next, 3); // cut before the image
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->text.tokens.shape(1), 9);
  EXPECT_FALSE(model->splitPreparedInput(next, 5)); // inside the image's pads
  auto restAfter = model->splitPreparedInput(next, 10);
  EXPECT_FALSE(restAfter); // every image is in the prefix
}

TEST(Qwen25VLProcessor, RequiresItsBounds) {
  const json config = {{"image_mean", {0.5, 0.5, 0.5}}, {"image_std", {0.5, 0.5, 0.5}}, {"min_pixels", 3136},
                       {"max_pixels", 12845056}, {"merge_size", 2}, {"patch_size", 14}, {"temporal_patch_size", 2},
                       {"image_processor_type", "Qwen2VLImageProcessor"}};
  const auto c = Qwen25VLProcessorConfiguration::decode(config);
  EXPECT_EQ(c.size().maxPixels, 12845056);
  EXPECT_EQ(Qwen25VLProcessorConfiguration::decode(c.encode()).encode(), c.encode());
  json missing = config;
  missing.erase("min_pixels");
  EXPECT_THROW(Qwen25VLProcessorConfiguration::decode(missing), DecodingError);
  // The bounds are the top-level keys; a "size" object of any form is not part of this record.
  for (const json& size : {json{{"longest_edge", 12845056}, {"shortest_edge", 3136}}, json{{"max_pixels", 1}}, json(7)}) {
    json withSize = config;
    withSize["size"] = size;
    EXPECT_EQ(Qwen25VLProcessorConfiguration::decode(withSize).encode(), c.encode()) << size.dump();
  }
  // An image 1000 high and 500 wide with bounds that do not bind: 1008 × 504, 648 pads.
  Qwen25VLProcessor processor(c, VisionTokenizer::make());
  UserInputProcessing loose;
  loose.maxPixels = 12845056;
  auto [rows, grid] = processor.preprocess({MediaImage(500, 1000, std::vector<float>(500 * 1000 * 3, 0.5f))}, loose);
  EXPECT_EQ(grid, THW(1, 72, 36));
  EXPECT_EQ(rows.shape(), (tensor::Shape{72 * 36, 3 * 2 * 14 * 14}));
}

// The rotary position index of a prompt with a video and an image, as transformers' get_rope_index
// gives it (tiny Qwen2_5_VLModel, tokens_per_second 2): a video's time positions step by
// tokens_per_second × its seconds per grid step, truncated; Qwen2-VL steps by one.
TEST(Qwen25VL, VideoTimePositionsAreSpacedByTokensPerSecond) {
  const json config = tinyQwen25VLConfig();
  const std::int64_t image = config["image_token_id"], video = config["video_token_id"];
  std::vector<std::int32_t> ids{1, 2};
  ids.insert(ids.end(), 8, std::int32_t(video));
  ids.push_back(3);
  ids.insert(ids.end(), 4, std::int32_t(image));
  ids.insert(ids.end(), {4, 5});
  const Array tokens(ids, {1, std::int64_t(ids.size())}, tensor::int32);
  auto inputWith = [&](std::optional<std::vector<double>> seconds) {
    LMInput input(LMInput::Text{tokens, std::nullopt},
                  LMInput::ProcessedImage{tensor::zeros({16, 24}), std::nullopt, std::vector<THW>{THW(1, 4, 4)}},
                  LMInput::ProcessedVideo{tensor::zeros({32, 24}), std::nullopt, std::vector<THW>{THW(2, 4, 4)}, seconds});
    return input;
  };
  using Streams = std::vector<std::vector<std::int32_t>>;
  auto streams = [](const std::pair<Array, Array>& rope) {
    const auto flat = rope.first.toVector<std::int32_t>();
    const size_t n = flat.size() / 3;
    return Streams{{flat.begin(), flat.begin() + n}, {flat.begin() + n, flat.begin() + 2 * n}, {flat.begin() + 2 * n, flat.end()}};
  };
  const std::vector<std::int32_t> height{0, 1, 2, 2, 3, 3, 2, 2, 3, 3, 5, 6, 6, 7, 7, 8, 9};
  const std::vector<std::int32_t> width{0, 1, 2, 3, 2, 3, 2, 3, 2, 3, 5, 6, 7, 6, 7, 8, 9};
  const Qwen25VL spaced(configurationOf(config));
  struct Case {
    std::optional<std::vector<double>> seconds;
    std::vector<std::int32_t> time;
    std::int32_t delta;
  } cases[] = {
      {std::vector<double>{1.0}, {0, 1, 2, 2, 2, 2, 4, 4, 4, 4, 5, 6, 6, 6, 6, 8, 9}, -7},  // 2 frames a patch at 2 fps
      {std::vector<double>{1.25}, {0, 1, 2, 2, 2, 2, 4, 4, 4, 4, 5, 6, 6, 6, 6, 8, 9}, -7}, // 2.5 truncated to 2
      {std::nullopt, {0, 1, 2, 2, 2, 2, 4, 4, 4, 4, 5, 6, 6, 6, 6, 8, 9}, -7},              // one second a step
  };
  for (const auto& c : cases) {
    const auto rope = spaced.ropeIndex(tokens, inputWith(c.seconds), 0);
    EXPECT_EQ(streams(rope), (Streams{c.time, height, width}));
    EXPECT_EQ(rope.second.toVector<std::int32_t>().front(), c.delta);
  }
  // With half a second a step the positions are those of transformers at second_per_grid 0.5.
  const auto half = streams(spaced.ropeIndex(tokens, inputWith(std::vector<double>{0.5}), 0));
  EXPECT_EQ(half[0], (std::vector<std::int32_t>{0, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 5, 5, 5, 5, 7, 8}));

  // Qwen2-VL's time positions step by one whatever the video's rate.
  const Qwen2VL plain(Qwen2VLConfiguration::decode(tinyQwen2VLConfig()));
  EXPECT_EQ(streams(plain.ropeIndex(tokens, inputWith(std::vector<double>{1.0}), 0))[0], half[0]);
}

} // namespace

testing::PictureCase testing::qwen25VLPictureCase() {
  auto make = [] { return std::make_shared<Qwen25VL>(configurationOf(tinyQwen25VLConfig())); };
  writeRandomCheckpoint(make, "qwen25vl-picture.safetensors", 6);
  const auto pad = std::int32_t(VisionTokenizer::make()->id("<|image_pad|>"));
  std::vector<std::int32_t> ids{10, 11, 12, pad, pad, pad, pad, 13, 14, 15};
  tensor::random::seed(12);
  return {loadCheckpoint(make, "qwen25vl-picture.safetensors"),
          LMInput(LMInput::Text{Array(ids, {1, 10}), std::nullopt},
                  LMInput::ProcessedImage{tensor::random::normal({16, 24}), std::nullopt, std::vector<THW>{THW(1, 4, 4)}})};
}

} // namespace pellucor

/*
 * Checks the Pixtral vision-language model from configuration to logits: decoding of JSON, the
 * vision tower, the text decoder, the merging of image features into a prompt, the mapping of
 * checkpoint names and the image processor. The tests start from the tiny JSON configurations of
 * the support header, change a key or two, then decode and build from them. Two tests load
 * formula-made weights through `sanitize` and `update` and compare with numbers stored in fixture
 * files; the others check shapes, refusals or the agreement of two routes to one answer. The last
 * function lies outside the anonymous namespace and hands a small model and prompt to the
 * picture-encoding check shared with the other families.
 */
#include "PellucorVLM/Models/Pixtral.h"
#include "PellucorVLM/Models/PixtralProcessor.h"
#include "PellucorVLM/VLMError.h"
#include "PellucorVLM/VLMTypeRegistry.h"
#include "PixtralTestSupport.h"

#include "../PellucorLLM/DecoderTestSupport.h"

#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"

#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "PictureEncodingSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;
using namespace pellucor::testing;

// Gives a factory rather than a model, as the checkpoint helpers take one. `tied` is captured by
// value, so the factory may outlive this call, and each call decodes the configuration afresh and
// builds a separate model.
ModelMaker pixtralMaker(bool tied = false) {
  return [tied] { return std::make_shared<PixtralVLM>(PixtralConfiguration::decode(tinyPixtralConfig(tied))); };
}

// Turns a refusal into its text so that a test can compare or search it. Only `VLMError` is
// caught: another exception type leaves this function and fails the test, and a run without an
// exception gives a marker that the callers compare with.
std::string processingError(const std::function<void()>& run) {
  try {
    run();
  } catch (const VLMError& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// ---- Vision encoder --------------------------------------------------------------------------------

TEST(PixtralVision, ConfigurationDefaultsRoundTripAndRefusals) {
  const auto c = PixtralVisionConfiguration::decode(tinyPixtralVisionConfig());
  // The tiny configuration names neither the channels, the epsilon nor the rope theta, so these
  // are the decoder's defaults. The two values after them are derived: 32 wide over 2 heads is 16
  // per head, and 16 pixels over 2-pixel patches is 8 patches per side.
  EXPECT_EQ(c.numChannels(), 3);
  EXPECT_FLOAT_EQ(c.rmsNormEps(), 1e-5f);
  EXPECT_FLOAT_EQ(c.ropeTheta(), 10000.0f);
  EXPECT_EQ(c.headDim(), 16);
  EXPECT_EQ(c.maxPatchesPerSide(), 8);
  EXPECT_EQ(c.encode(), tinyPixtralVisionConfig()); // absent optional keys stay absent

  // One bad value for a single key, with the path the error must carry. The path may name another
  // key: `head_dim` 8 over 2 heads gives 16 instead of the hidden 32, and that mismatch is
  // reported under `num_attention_heads`, as is a head count of 3, which does not divide 32.
  struct Case {
    const char* key;
    json value;
    const char* path;
  } cases[] = {{"hidden_size", "32", "hidden_size"},    {"num_attention_heads", 3, "num_attention_heads"},
               {"head_dim", 8, "num_attention_heads"},  {"patch_size", 0, "patch_size"},
               {"image_size", 1, "image_size"},         {"image_size", 1 << 20, "image_size"},
               {"head_dim", 32, "num_attention_heads"}, {"hidden_size", nullptr, "hidden_size"},
               {"hidden_act", "mish", "hidden_act"}};
  for (const auto& [key, value, path] : cases) {
    // A fresh copy for each case, so that one bad value never hides behind the one before it.
    json j = tinyPixtralVisionConfig();
    j[key] = value;
    EXPECT_EQ(decodingErrorPath([&] { PixtralVisionConfiguration::decode(j); }), path) << key << " " << value;
  }
}

// transformers' Pixtral encoder on the same weights (fixtures/make_pixtral_reference.py): its
// feed-forward takes "hidden_act", exact GELU when the key is absent.
TEST(PixtralVision, PatchStatesAsThePublishedEncoder) {
  namespace fs = std::filesystem;
  std::ifstream file(fs::path(BRINDLE_SOURCE_DIR) / "Tests/PellucorVLM/fixtures/pixtral-reference.json");
  ASSERT_TRUE(file) << "missing fixture";
  const json reference = json::parse(file);
  // An 8 x 12 picture, not a square one, so swapped rows and columns would show in the result.
  // With 2-pixel patches it has 4 x 6 = 24 patches, each giving 32 output values.
  const Array pixels = tensor::multiply(Array(formulaValues("pixels", 3 * 8 * 12), {1, 3, 8, 12}, tensor::float32), Array(2.0f));
  for (const char* activation : {"absent", "silu", "gelu_pytorch_tanh"}) {
    // Theta 100 is far from the default 10000, so a decoder that overlooked the nested
    // `rope_parameters` would compute other angles.
    json j = tinyPixtralVisionConfig();
    j.erase("rope_theta");
    j["rope_parameters"] = {{"rope_type", "axial"}, {"rope_theta", 100.0}}; // where the published library saves it
    if (std::string(activation) != "absent") j["hidden_act"] = activation;
    PixtralVision::VisionModel tower(PixtralVisionConfiguration::decode(j));
    tensor::nn::ArrayMap weights;
    // The weights are a formula of the parameter's name and size, so the fixture needs to hold
    // only the outputs. The formula has to be laid out as the published library orders the axes: a
    // patch convolution held here as {32, 2, 2, 3} is filled as {32, 3, 2, 2}.
    for (auto& [key, w] : tower.parameters()) {
      tensor::Shape shape = w.shape();
      if (key.find("patch_conv") != std::string::npos) shape = {shape[0], shape[3], shape[1], shape[2]};
      weights[key] = Array(formulaValues(key, w.size()), shape, tensor::float32);
    }
    // `sanitize` has to run before `update`: it turns the channels-first patch convolution back to
    // the channels-last shape the tower holds.
    tower.update(tower.sanitize(std::move(weights), ""));
    // The fixture's pixels are batch, channels, height, width; the tower called directly takes the
    // channels last, hence the transpose.
    const std::vector<float> got = tower(tensor::transpose(pixels, {0, 2, 3, 1}), false).output.toVector<float>();
    std::vector<float> expected;
    for (const auto& row : reference[activation]) for (float v : row.get<std::vector<float>>()) expected.push_back(v);
    // The sizes must agree before the loop below, which reads `expected` at the indices of `got`.
    // ASSERT ends the test here where EXPECT would go on and read past the end.
    ASSERT_EQ(got.size(), expected.size()) << activation;
    float worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - expected[i]));
    EXPECT_LT(worst, 1e-4f) << activation;
  }
}

TEST(PixtralVision, PositionsMasksAndTheAngleTable) {
  // An id is row times the given width plus column: row 1 of a grid with width 64 starts at 64.
  // The ids index the angle table, whose rows run over the largest grid, so a smaller picture must
  // still step by the table's width and not by its own.
  EXPECT_EQ(PixtralVision::positionIdsInMeshgrid(2, 3, 64).toVector<std::int32_t>(),
            (std::vector<std::int32_t>{0, 1, 2, 64, 65, 66}));
  // Two pictures of 2 and 1 patches share one sequence. Patches 0 and 1 see each other, patch 2
  // sees only itself; 0 leaves an attention score alone and -1e9 shuts it out. A single picture
  // therefore has an all-zero mask, as the sum further down checks.
  Array mask = PixtralVision::generateBlockAttentionMask({2, 1}, 1, tensor::float32);
  EXPECT_EQ(mask.shape(), (tensor::Shape{1, 1, 3, 3}));
  EXPECT_EQ(mask.toVector<float>(), (std::vector<float>{0, 0, -1e9f, 0, 0, -1e9f, -1e9f, -1e9f, 0}));
  EXPECT_EQ(tensor::sum(tensor::abs(PixtralVision::generateBlockAttentionMask({6}, 2, tensor::float32))).item<float>(), 0.0f);

  // Hidden 1024 over 16 heads: 64 columns; columns 0-15 and 32-47 carry the row angles, 16-31
  // and 48-63 the column angles.
  json j = tinyPixtralVisionConfig();
  // 1024 over 16 heads is 64 per head, and 8 pixels over 2-pixel patches is 4 per side, so the
  // table has 4 x 4 = 16 rows of 64 columns.
  j["hidden_size"] = 1024;
  j["num_attention_heads"] = 16;
  j["image_size"] = 8;
  PixtralVision::RotaryEmbedding rotary(PixtralVisionConfiguration::decode(j));
  ASSERT_EQ(rotary.invFreq.shape(), (tensor::Shape{16, 64}));
  const auto row = tensor::slice(rotary.invFreq, 0, 1 * 4 + 2, 1 * 4 + 3).toVector<float>(); // row 1, column 2
  // Rows take the even-numbered frequencies and columns the odd ones, each scaled by its position.
  // For k = 1 at row 1, column 2, the row angle is 1 / 10000^(4/64), about 0.562, and the column
  // angle 2 / 10000^(6/64), about 0.843. The second half of the 64 columns repeats the first.
  for (int k = 0; k < 16; ++k) {
    EXPECT_FLOAT_EQ(row[size_t(k)], 1.0f / std::pow(10000.0f, float(4 * k) / 64.0f)) << k;
    EXPECT_FLOAT_EQ(row[size_t(16 + k)], 2.0f / std::pow(10000.0f, float(4 * k + 2) / 64.0f)) << k;
    EXPECT_FLOAT_EQ(row[size_t(32 + k)], row[size_t(k)]);
    EXPECT_FLOAT_EQ(row[size_t(48 + k)], row[size_t(16 + k)]);
  }
}

TEST(PixtralVision, EncoderShapesHiddenStatesAndLimits) {
  const auto config = PixtralVisionConfiguration::decode(tinyPixtralVisionConfig());
  PixtralVision::VisionModel tower(config);
  tensor::random::seed(3);
  // Channels last, 8 high and 6 wide: 4 x 3 = 12 patches, the middle dimension of the output
  // below.
  Array image = tensor::random::normal({1, 8, 6, 3});
  auto plain = tower(image, false);
  EXPECT_EQ(plain.output.shape(), (tensor::Shape{1, 12, 32}));
  EXPECT_FALSE(plain.hiddenStates);
  // What `first` holds depends on the flag: without hidden states it equals the output, with them
  // it is the first hidden state. Code that wants the patch embedding must ask for the hidden
  // states.
  EXPECT_EQ(maxAbsDiff(plain.first, plain.output), 0.0f);
  auto all = tower(image, true);
  ASSERT_TRUE(all.hiddenStates);
  // Two layers give three states: the embedding before the first layer and the result after each
  // layer. The last one is the tower's output.
  EXPECT_EQ(all.hiddenStates->size(), 3u);
  EXPECT_EQ(maxAbsDiff(all.hiddenStates->back(), all.output), 0.0f);
  EXPECT_EQ(maxAbsDiff(all.first, all.hiddenStates->front()), 0.0f);
  EXPECT_NE(maxAbsDiff(all.first, all.output), 0.0f);

  // The first hidden state is the normalised patch embedding: unit RMS per patch.
  Array rms = tensor::sqrt(tensor::mean(tensor::square(all.first), -1));
  EXPECT_LT(maxAbsDiff(rms, tensor::onesLike(rms)), 1e-3f);

  // float32 pixels into float16 weights come out in float16.
  PixtralVision::VisionModel half(config);
  // The casts replace the entries of this map only. `tower` stays in float32, which the epsilon
  // check below relies on when it takes its weights and compares with `plain`.
  auto weights = tower.parameters();
  for (auto& [key, w] : weights) w = tensor::asType(w, tensor::float16);
  half.update(weights);
  EXPECT_EQ(half.visionModel->patchConv->weight.dtype(), tensor::float16);
  EXPECT_EQ(half(image, false).output.dtype(), tensor::float16);

  // The layer norms keep 1e-5 whatever "rms_norm_eps" says, as ln_pre does.
  json wideEps = tinyPixtralVisionConfig();
  wideEps["rms_norm_eps"] = 0.5;
  PixtralVision::VisionModel fixedEps(PixtralVisionConfiguration::decode(wideEps));
  // With the same weights and picture, the epsilon of 0.5 is the only difference left, so the
  // outputs must match exactly; a layer norm that used it would shift them.
  fixedEps.update(tower.parameters());
  EXPECT_EQ(maxAbsDiff(fixedEps(image, false).output, plain.output), 0.0f);

  // Images the angle table does not cover, or that are not whole patches, are refused.
  EXPECT_NE(processingError([&] { tower(tensor::zeros({1, 18, 4, 3}), false); }).find("16 pixels per side"),
            std::string::npos);
  EXPECT_NE(processingError([&] { tower(tensor::zeros({1, 5, 4, 3}), false); }), "(nothing thrown)");
}

// ---- Configuration and language model ------------------------------------------------------------

TEST(PixtralConfiguration, DefaultsAndRopeScaling) {
  json j = tinyPixtralConfig();
  // With the key gone the decoder falls back on `num_attention_heads`, which is 4. The fallback
  // shows in the accessor but is not written by `encode`, as the key count further down proves.
  j["text_config"].erase("num_key_value_heads");
  const auto c = PixtralConfiguration::decode(j);
  EXPECT_EQ(c.textConfig.numKeyValueHeads(), 4);
  EXPECT_FLOAT_EQ(c.textConfig.ropeTheta(), 1e9f);
  EXPECT_FALSE(c.textConfig.useQkNorm());
  EXPECT_EQ(c.visionFeatureLayer(), -1);
  // The top-level vocabulary size has its own default and does not follow the text section, which
  // says 300 here.
  EXPECT_EQ(c.vocabSize(), 32000);
  EXPECT_EQ(PixtralConfiguration::decode(c.encode()).encode(), c.encode());
  // Each key of the input is present and the number of keys is the same, so together the two
  // checks mean that `encode` neither drops nor adds one in the text section.
  for (const auto& [key, value] : j["text_config"].items()) EXPECT_TRUE(c.encode()["text_config"].contains(key)) << key;
  EXPECT_EQ(c.encode()["text_config"].size(), j["text_config"].size()); // absent optional keys stay absent

  // Two spellings of one setting: `image_token_id` is read when `image_token_index` is missing,
  // and 10 stands in when both are.
  json ids = tinyPixtralConfig();
  ids.erase("image_token_index");
  EXPECT_EQ(PixtralConfiguration::decode(ids).imageTokenIndex(), 10);
  ids["image_token_id"] = 7;
  EXPECT_EQ(PixtralConfiguration::decode(ids).imageTokenIndex(), 7);

  // Only linear scaling counts, as one over the factor: 4 gives 0.25. Other kinds leave positions
  // alone, `rope_type` wins over `type` when both are given, and a factor that is a string is
  // passed over instead of refused.
  const std::pair<json, float> scalings[] = {{{{"type", "linear"}, {"factor", 4}}, 0.25f},
                                             {{{"type", "dynamic"}, {"factor", 2}}, 1.0f},
                                             {{{"rope_type", "linear"}, {"factor", 2}}, 0.5f},
                                             {{{"rope_type", "default"}, {"type", "linear"}, {"factor", 2}}, 1.0f},
                                             {{{"type", "linear"}, {"factor", "2"}}, 1.0f},
                                             {json::object(), 1.0f}};
  for (const auto& [scaling, expected] : scalings) {
    json t = tinyTextConfig("mistral");
    t["rope_scaling"] = scaling;
    EXPECT_FLOAT_EQ(PixtralTextConfiguration::decode(t).ropePositionScale(), expected) << scaling;
  }

  // The projector has biases unless "multimodal_projector_bias" is false, as LLaVA builds it.
  for (const bool bias : {true, false}) {
    json projector = tinyPixtralConfig();
    if (!bias) projector["multimodal_projector_bias"] = false;
    // The model is a temporary, and only its parameter names matter here. The key is written back
    // only when the configuration had it, so absence and an explicit false remain distinct.
    const auto parameters = PixtralVLM(PixtralConfiguration::decode(projector)).parameters();
    EXPECT_EQ(parameters.count("multi_modal_projector.linear_1.bias"), bias ? 1u : 0u);
    EXPECT_EQ(parameters.count("multi_modal_projector.linear_2.bias"), bias ? 1u : 0u);
    EXPECT_EQ(PixtralConfiguration::decode(projector).encode().contains("multimodal_projector_bias"), !bias);
  }

  json layer = tinyPixtralConfig();
  // Negative layers count from the end, so -1 to -3 are the valid ones for two layers plus the
  // embedding. The refusals below check that an error inside a section carries that section's name
  // in front of the key.
  layer["vision_feature_layer"] = -4; // three hidden states
  EXPECT_EQ(decodingErrorPath([&] { PixtralConfiguration::decode(layer); }), "vision_feature_layer");
  json missing = tinyPixtralConfig();
  missing["text_config"].erase("rms_norm_eps");
  EXPECT_EQ(decodingErrorPath([&] { PixtralConfiguration::decode(missing); }), "text_config.rms_norm_eps");
  json vision = tinyPixtralConfig();
  vision["vision_config"]["patch_size"] = 0;
  EXPECT_EQ(decodingErrorPath([&] { PixtralConfiguration::decode(vision); }), "vision_config.patch_size");
}

// Checks which parameters the optional settings add or remove, then the path by which the merged
// picture and text embeddings enter the decoder.
TEST(PixtralLanguage, QueryKeyNormsTiedHeadAndInputEmbeddings) {
  json t = tinyTextConfig("mistral");
  t["use_qk_norm"] = true;
  t["tie_word_embeddings"] = true;
  PixtralLanguage::LanguageModel model(PixtralTextConfiguration::decode(t));
  const auto params = model.parameters();
  // One norm weight per head dimension, 64 over 4 heads, and not per hidden width: the norm
  // applies to each head's queries separately.
  EXPECT_EQ(params.at("model.layers.0.self_attn.q_norm.weight").shape(), (tensor::Shape{16}));
  EXPECT_TRUE(params.count("model.layers.1.self_attn.k_norm.weight"));
  EXPECT_FALSE(params.count("lm_head.weight"));
  EXPECT_EQ(model.kvHeads(), (std::vector<std::int64_t>{2, 2}));

  // Given embeddings, the ids are not read.
  Array ids = decoderTestTokens(300);
  // The embeddings come from the model's own table, so passing them must give the same logits as
  // passing the ids. The zeroed ids in between would change the answer if they were looked up.
  Array embeds = (*model.model->embedTokens)(ids);
  Array a = model(ids, nullptr, embeds);
  Array b = model(tensor::zerosLike(ids), nullptr, embeds);
  EXPECT_EQ(maxAbsDiff(a, b), 0.0f);
  EXPECT_LT(maxAbsDiff(a, model(ids, nullptr)), 1e-5f);
}

TEST(PixtralLanguage, SlidingWindowAsThePublishedMistralDecoder) {
  // "sliding_window" windows every layer: 4096 when absent, none when null; the key is written
  // back as it was read.
  const struct {
    // An empty `value` leaves the key out, while a JSON null is written as a null. The two must
    // stay apart, since absence means a window of 4096 and null means none.
    std::optional<json> value;
    std::optional<std::int64_t> expected;
  } windows[] = {{std::nullopt, 4096}, {json(nullptr), std::nullopt}, {json(3), 3}};
  for (const auto& [value, expected] : windows) {
    json t = tinyTextConfig("mistral");
    if (value) t["sliding_window"] = *value;
    const auto c = PixtralTextConfiguration::decode(t);
    const std::string name = value ? value->dump() : "absent";
    EXPECT_EQ(c.slidingWindow(), expected) << name;
    const json written = c.encode();
    EXPECT_EQ(written.contains("sliding_window"), value.has_value()) << name;
    if (value) EXPECT_EQ(written["sliding_window"], *value) << name;
    json whole = tinyPixtralConfig();
    whole["text_config"] = t;
    const auto caches = PixtralVLM(PixtralConfiguration::decode(whole)).newCache(GenerateParameters());
    ASSERT_EQ(caches.size(), 2u);
    // The kind of cache follows the window: a layer without one gets the plain growing cache, a
    // layer with one gets another kind. The model made two lines up is gone by now; the caches
    // live on their own.
    for (const auto& cache : caches) EXPECT_EQ(!dynamic_cast<KVCacheSimple*>(cache.get()), expected.has_value()) << name;
  }
  json zero = tinyTextConfig("mistral");
  zero["sliding_window"] = 0;
  EXPECT_EQ(decodingErrorPath([&] { PixtralTextConfiguration::decode(zero); }), "sliding_window");

  // One layer windowed to 3 positions: the last position sees only the last three tokens, and
  // rotary positions are relative, so its logits are those of those three tokens alone.
  json t = tinyTextConfig("mistral");
  // A single layer is essential. With two, the last position would attend to positions that had
  // themselves looked back, reaching 5 tokens instead of 3, and the comparison with the last three
  // tokens alone would not hold.
  t["num_hidden_layers"] = 1;
  t["sliding_window"] = 3;
  PixtralLanguage::LanguageModel model(PixtralTextConfiguration::decode(t));
  const Array ids = decoderTestTokens(300);
  const std::int64_t n = ids.shape(1);
  const Array windowed = tensor::slice(model(ids, nullptr), 1, n - 1, n);
  // The windowed caches give the same logits token by token after a prompt longer than the window.
  std::vector<KVCachePtr> caches = model.newCache(GenerateParameters());
  model(tensor::slice(ids, 1, 0, n - 2), &caches);
  model(tensor::slice(ids, 1, n - 2, n - 1), &caches);
  EXPECT_LT(maxAbsDiff(model(tensor::slice(ids, 1, n - 1, n), &caches), windowed), 1e-4f);
  // Takes the window off in place, so the weights stay the same. `windowed` and the cached steps
  // have to be computed before this. The last check shows that the window mattered: with the whole
  // sequence in view the logits differ.
  model.config.slidingWindowValue = std::optional<std::int64_t>();
  const Array tail = tensor::slice(model(tensor::slice(ids, 1, n - 3, n), nullptr), 1, 2, 3);
  EXPECT_LT(maxAbsDiff(windowed, tail), 1e-4f);
  EXPECT_GT(maxAbsDiff(windowed, tensor::slice(model(ids, nullptr), 1, n - 1, n)), 1e-3f);
}

// ---- Model -------------------------------------------------------------------------------------

TEST(PixtralVLM, MergesOneFeaturePerImageToken) {
  const std::int64_t image = 9;
  Array ids(std::vector<std::int32_t>{1, 9, 9, 9, 5}, {1, 5});
  Array embeds = tensor::broadcastTo(tensor::reshape(tensor::arange(0, 5, 1, tensor::float32), {1, 5, 1}), {1, 5, 2});
  Array features = tensor::reshape(Array(std::vector<float>{10, 10, 20, 20, 30, 30}), {1, 3, 2});
  Array merged = PixtralVision::mergeInputIdsWithImageFeatures(image, features, embeds, ids);
  EXPECT_EQ(merged.toVector<float>(), (std::vector<float>{0, 0, 10, 10, 20, 20, 30, 30, 4, 4}));
  // No image token: the text embeddings stay as they are only when there are no features.
  Array none(std::vector<std::int32_t>{1, 2, 3, 4, 5}, {1, 5});
  EXPECT_EQ(processingError([&] { PixtralVision::mergeInputIdsWithImageFeatures(image, features, embeds, none); }),
            "Processing error: Image token count (0) does not match image patches (3). Ensure the processor adds "
            "exactly numImagePatches image tokens.");
}

TEST(PixtralVLM, ImagePromptPrefillsInChunksAndDecodes) {
  // The weights are written once from a fixed seed and read back, so what follows also runs on
  // loaded parameters. The first comparison is text only, to keep a decoder failure apart from one
  // in the picture path.
  writeRandomCheckpoint(pixtralMaker(), "pixtral.safetensors", 5);
  auto model = loadCheckpoint(pixtralMaker(), "pixtral.safetensors");
  expectIncrementalMatchesFull(*model, decoderTestTokens(300));

  const auto image = std::int32_t(pixtralTokenizer()->id("[IMG]"));
  std::vector<std::int32_t> ids{1, 40, 41};
  ids.insert(ids.end(), 12, image); // an 8 × 6 image: 4 × 3 patches
  ids.insert(ids.end(), {42, 43});
  tensor::random::seed(6);
  // 3 + 12 + 2 = 17 tokens. Pixels in an `LMInput` have the channels before height and width,
  // unlike the input the tower took directly in the encoder tests.
  LMInput input(LMInput::Text{Array(ids, {1, std::int64_t(ids.size())}), std::nullopt},
                LMInput::ProcessedImage{tensor::random::normal({1, 3, 8, 6}), std::nullopt, std::vector<THW>{THW(1, 8, 6)}});
  const Array next(std::vector<std::int32_t>{44}, {1, 1});

  auto caches = model->newCache(GenerateParameters());
  // The reference route: the whole prompt in one pass returns logits for all 17 positions.
  // `prepare` also fills the caches, which the single step after it needs.
  PrepareResult one = model->prepare(input, caches, PrefillParameters(std::nullopt, PrefillParameters::Chunking::unchunked));
  ASSERT_TRUE(one.logits);
  EXPECT_EQ(one.logits->logits.shape(), (tensor::Shape{1, 17, 300}));
  Array stepOne = model->forward(LMInput::Text{next, std::nullopt}, caches).logits;

  auto chunked = model->newCache(GenerateParameters());
  std::int64_t last = 0;
  // The progress callback must name the full 17 positions as its total, image tokens included, and
  // end on 17. `last` starts at 0, so a callback that never ran would fail the check too.
  PrefillParameters small(3, PrefillParameters::Chunking::remainder, [&](std::int64_t done, std::int64_t total) {
    EXPECT_EQ(total, 17);
    last = done;
  });
  PrepareResult many = model->prepare(input, chunked, small);
  EXPECT_EQ(last, 17);
  EXPECT_EQ(many.logits->logits.shape(1), 1); // 16 positions in chunks, the last at once
  EXPECT_LT(maxAbsDiff(tensor::slice(one.logits->logits, 1, 16, 17), many.logits->logits), 1e-4f);
  // The logits of one more token depend on what both routes left in the caches, so this compares
  // the caches as well as the answers. The step also moves the offset from 17 to the 18 checked
  // next.
  EXPECT_LT(maxAbsDiff(stepOne, model->forward(LMInput::Text{next, std::nullopt}, chunked).logits), 1e-4f);
  EXPECT_EQ(chunked[0]->offset(), 18);

  // The image changes the answer; an image whose patches the prompt does not match is refused.
  LMInput textOnly(input.text);
  auto plainCaches = model->newCache(GenerateParameters());
  Array plain = model->prepare(textOnly, plainCaches, PrefillParameters()).logits->logits;
  EXPECT_GT(maxAbsDiff(plain, tensor::slice(one.logits->logits, 1, 16, 17)), 1e-3f);
  // 8 x 8 pixels make 16 patches for the 12 image tokens of the prompt. The mismatch is refused
  // rather than filled in part.
  LMInput wide(input.text, LMInput::ProcessedImage{tensor::zeros({1, 3, 8, 8}), std::nullopt, std::nullopt});
  auto wideCaches = model->newCache(GenerateParameters());
  EXPECT_NE(processingError([&] { model->prepare(wide, wideCaches, PrefillParameters()); }).find("(12) does not match image patches (16)"),
            std::string::npos);
}

// transformers' LLaVA model with the Pixtral encoder and a Mistral decoder, saved as the published
// library saves it ("model_type" "llava", built by the registry): a 6 x 10 picture whose rows of
// image tokens end in break and end tokens, in a prompt longer than the decoder's window.
TEST(PixtralVLM, LogitsAsThePublishedModel) {
  std::ifstream file(std::filesystem::path(BRINDLE_SOURCE_DIR) / "Tests/PellucorVLM/fixtures/pixtral-model-reference.json");
  ASSERT_TRUE(file) << "missing fixture";
  const json reference = json::parse(file);
  const auto ids = reference["ids"].get<std::vector<std::int32_t>>();
  const std::int64_t height = reference["height"], width = reference["width"];
  // The picture's height and width come from the fixture, and so do the ids, which already hold
  // the rows of image, break and end tokens. The processor takes no part here.
  const LMInput input(LMInput::Text{Array(ids, {1, std::int64_t(ids.size())}, tensor::int32), std::nullopt},
                      LMInput::ProcessedImage{tensor::multiply(Array(formulaValues("pixels", 3 * height * width),
                                                                     {1, 3, height, width}, tensor::float32),
                                                               Array(2.0f)),
                                              std::nullopt, std::vector<THW>{THW(1, height, width)}});
  const auto columns = reference["columns"].get<std::vector<std::int32_t>>();
  // The decoder's feed-forward takes "hidden_act" too.
  for (const auto& [activation, rows] : {std::pair{"silu", "logits"}, std::pair{"gelu_pytorch_tanh", "tanh_text_logits"}}) {
    SCOPED_TRACE(activation);
    json config = reference["config"];
    // Only the decoder's activation changes, and `rows` names the fixture entry that holds the
    // matching logits. The vision tower keeps the one from the stored configuration.
    config["text_config"]["hidden_act"] = activation;
    ASSERT_EQ(config["model_type"], "llava");
    // Goes through the registry, not the constructor, so the choice of Pixtral for a "llava" type
    // is tested too. `built` owns the model and must outlive the reference taken from it.
    auto built = VLMTypeRegistry::shared().createModel(config.dump(), "llava");
    ASSERT_TRUE(std::dynamic_pointer_cast<PixtralVLM>(built));
    PixtralVLM& model = dynamic_cast<PixtralVLM&>(*built);
    tensor::nn::ArrayMap weights;
    for (auto& [key, w] : model.parameters()) {
      tensor::Shape shape = w.shape();
      if (key.find("patch_conv") != std::string::npos) shape = {shape[0], shape[3], shape[1], shape[2]};
      weights[key] = Array(formulaValues(key, w.size()), shape, tensor::float32);
    }
    model.update(model.sanitize(std::move(weights)));
    auto caches = model.newCache(GenerateParameters());
    const Array logits =
        model.prepare(input, caches, PrefillParameters(std::nullopt, PrefillParameters::Chunking::unchunked)).logits->logits;
    // The fixture keeps only some vocabulary columns for each position. Taking the same columns
    // along the last axis gives the values in the order of the stored rows: position first, then
    // column.
    const std::vector<float> got =
        tensor::take(logits, Array(columns, {std::int64_t(columns.size())}, tensor::int32), 2).toVector<float>();
    std::vector<float> expected;
    for (const auto& row : reference[rows]) for (float v : row.get<std::vector<float>>()) expected.push_back(v);
    ASSERT_EQ(got.size(), expected.size());
    float worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - expected[i]));
    EXPECT_LT(worst, 1e-4f);
  }
  // LLaVA's other towers are named in the refusal.
  for (const auto& [vision, tower] : {std::pair{json{{"model_type", "clip_vision_model"}}, "clip_vision_model"},
                                      std::pair{json(nullptr), "clip_vision_model"},
                                      std::pair{json{{"model_type", "siglip_vision_model"}}, "siglip_vision_model"}}) {
    // A null `vision` stands for a configuration without a vision section, which is refused as a
    // CLIP tower. Here the exception is caught by hand, since its kind is checked too and
    // `processingError` only catches `VLMError`.
    json other = reference["config"];
    if (vision.is_null()) other.erase("vision_config");
    else other["vision_config"] = vision;
    try {
      VLMTypeRegistry::shared().createModel(other.dump(), "llava");
      ADD_FAILURE() << tower;
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(e.kind(), ModelFactoryError::Case::unsupportedModelType);
      EXPECT_EQ(std::string(e.what()), std::string("Unsupported model type: llava with a \"") + tower +
                                           "\" vision tower (only Pixtral's \"pixtral\" tower is built)");
    }
  }
  json unknown = reference["config"];
  unknown["text_config"]["hidden_act"] = "swiglu";
  EXPECT_EQ(decodingErrorPath([&] { PixtralConfiguration::decode(unknown); }), "text_config.hidden_act");
}

TEST(PixtralVLM, SanitizeMapsPublishedNames) {
  // Eight names go in and six come out. The rotary frequencies are dropped, and two spellings of
  // the `ln_pre` weight end at one name. A name under `model.vision_encoder` that matches no known
  // part passes unchanged.
  PixtralVLM untied(PixtralConfiguration::decode(tinyPixtralConfig(false)));
  EXPECT_EQ(sanitizedNames(untied, {"vision_tower.transformer.layers.0.attention.q_proj.weight",
                                    "vision_tower.vision_model.ln_pre.weight", "model.vision_encoder.ln_pre.weight",
                                    "model.vision_encoder.other.weight", "model.language_model.embed_tokens.weight",
                                    "lm_head.weight", "model.vision_projection.linear_1.weight",
                                    "language_model.model.layers.0.self_attn.rotary_emb.inv_freq"}),
            (std::vector<std::string>{"language_model.lm_head.weight", "language_model.model.embed_tokens.weight",
                                      "model.vision_encoder.other.weight", "multi_modal_projector.linear_1.weight",
                                      "vision_tower.vision_model.ln_pre.weight",
                                      "vision_tower.vision_model.transformer.layers.0.attention.q_proj.weight"}));
  PixtralVLM tied(PixtralConfiguration::decode(tinyPixtralConfig(true)));
  // A tied head that copies the embedding is dropped.
  EXPECT_EQ(sanitizedNames(tied, {"lm_head.weight", "model.language_model.embed_tokens.weight", "model.language_model.norm.weight"}),
            (std::vector<std::string>{"language_model.model.embed_tokens.weight", "language_model.model.norm.weight"}));
  // A channels-first convolution is made channels-last.
  auto out = untied.sanitize({{"vision_tower.patch_conv.weight", tensor::zeros({32, 3, 2, 2})}});
  EXPECT_EQ(out.at("vision_tower.vision_model.patch_conv.weight").shape(), (tensor::Shape{32, 2, 2, 3}));
}

// ---- Processor ------------------------------------------------------------------------------------

json pixtralProcessorConfig(std::optional<int> longestEdge, int patch = 16) {
  // Without a longest edge `size` remains an empty object, so the decoder sees the key but no
  // bound and uses its default.
  json size = json::object();
  if (longestEdge) size["longest_edge"] = *longestEdge;
  return json{{"image_processor",
               {{"image_mean", {0.5, 0.4, 0.3}}, {"image_std", {0.25, 0.2, 0.1}}, {"size", size}, {"patch_size", patch}}},
              {"image_token", "[IMG]"},
              {"patch_size", patch}};
}

// An all-white picture, four bytes per pixel. Any resizing of it stays white, so a pixel of
// another colour after processing would have to come from padding.
UserInputImage solid(std::int64_t width, std::int64_t height) {
  return UserInputImage::bitmap(Bitmap{width, height, std::vector<std::uint8_t>(size_t(width * height * 4), 255)});
}

TEST(PixtralProcessor, SizesAndImageTokensAsPublished) {
  auto tokenizer = pixtralTokenizer();
  // The processors below share this tokenizer, so changing it later reaches those already built.
  // The test uses this when it takes the beginning token away again.
  tokenizer->bos_ = 1;
  const std::int64_t img = tokenizer->id("[IMG]"), brk = tokenizer->id("[IMG_BREAK]"), end = tokenizer->id("[IMG_END]");
  PixtralProcessor processor(PixtralProcessorConfiguration::decode(pixtralProcessorConfig(1024)), tokenizer);
  EXPECT_EQ(processor.imageTokenId, img);

  // Sizes from transformers' get_resize_output_image_size: a larger image shrinks to the longest
  // edge (sides rounded down), none is enlarged, and each side is stretched up to whole patches.
  // Without a longest edge the "width" and "height" of "size" bound the sides. The processor's own
  // "patch_size" sizes the image, whatever the image section's says.
  struct Case {
    // A `longestEdge` of 0 leaves the key out. 2049 x 1023 shrinks by 2049/1024 to 1024 x 511, and
    // 511 is stretched to 32 patches of 16, or 512. 1000 x 500 is under the edge and only grows to
    // whole patches: 63 x 16 = 1008 and 32 x 16 = 512.
    std::int64_t width, height, longestEdge, patch;
    std::int64_t outWidth, outHeight;
    // Zero leaves the configuration as built. With a box of 1024 x 256 the tighter side decides:
    // 500/256 is the larger ratio, and dividing both sides by it gives 512 x 256. `imagePatch`
    // sets the image section's patch apart from the processor's.
    std::int64_t boxWidth = 0, boxHeight = 0, imagePatch = 0;
  } cases[] = {
      {1000, 500, 1024, 16, 1008, 512}, {300, 200, 1024, 16, 304, 208}, {2049, 1023, 1024, 16, 1024, 512},
      {40, 20, 0, 14, 42, 28}, // no "longest_edge": 1540
      {1, 3000, 1024, 16, 16, 1024}, // a sliver keeps one patch where the published sizing gives none
      {1000, 500, 0, 16, 512, 256, 1024, 256},
      {40, 20, 1024, 14, 42, 28, 0, 0, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    json config = pixtralProcessorConfig(c.longestEdge ? std::optional<int>(int(c.longestEdge)) : std::nullopt, int(c.patch));
    if (c.boxWidth) config["image_processor"]["size"] = {{"width", c.boxWidth}, {"height", c.boxHeight}};
    if (c.imagePatch) config["image_processor"]["patch_size"] = c.imagePatch;
    PixtralProcessor p(PixtralProcessorConfiguration::decode(config), tokenizer);
    LMInput in = p.prepare(UserInput("hi", {solid(c.width, c.height)}));
    EXPECT_EQ(in.image->pixels.shape(), (tensor::Shape{1, 3, c.outHeight, c.outWidth}));
    EXPECT_EQ(in.image->frames->front(), THW(1, c.outHeight, c.outWidth));
    // A row of image tokens per row of patches, each row closed by a break, the last by the end,
    // right after the beginning of the sequence.
    const std::int64_t columns = c.outWidth / c.patch, rows = c.outHeight / c.patch;
    auto ids = in.text.tokens.toVector<std::int64_t>();
    // Each row takes its columns plus one closing token. 1008 x 512 with patches of 16 is 63
    // columns and 32 rows, so 32 x 64 = 2048 tokens. The other three are the beginning token and
    // two from the rest of the prompt.
    ASSERT_EQ(std::int64_t(ids.size()), 3 + rows * (columns + 1));
    EXPECT_EQ(ids.front(), 1);
    for (std::int64_t r = 0; r < rows; ++r) {
      // Skips the beginning token, then r full rows with their closing tokens. `row[columns]` is
      // the token right after the image tokens of that row.
      const auto row = ids.begin() + 1 + r * (columns + 1);
      EXPECT_EQ(std::count(row, row + columns, img), columns);
      EXPECT_EQ(row[columns], r + 1 == rows ? end : brk);
    }
    // Stretched, not padded: the corner is the image's own white, normalised.
    const auto red = tensor::slice(in.image->pixels, 1, 0, 1).toVector<float>();
    // White is 1 after rescaling, and the red mean 0.5 and deviation 0.25 turn it into 2. The last
    // value of the channel is the bottom right corner, where padding would show first.
    EXPECT_NEAR(red.back(), 0.5f / 0.25f, 1e-3f);
  }
  EXPECT_EQ(processor.prepare(UserInput("hi", {solid(1000, 500)})).text.mask->shape(),
            processor.prepare(UserInput("hi", {solid(1000, 500)})).text.tokens.shape());

  // Without a leading 1 the tokens lead.
  tokenizer->bos_.reset();
  EXPECT_EQ(processor.prepare(UserInput("hi", {solid(40, 20)})).text.tokens.toVector<std::int64_t>().front(), img);

  // A tokenizer without the named tokens: the image token is id 10, break and end 12 and 13.
  json named = pixtralProcessorConfig(64);
  named["image_token"] = "<missing>";
  named["image_break_token"] = "<no break>";
  named["image_end_token"] = "<no end>";
  PixtralProcessor unnamed(PixtralProcessorConfiguration::decode(named), tokenizer);
  EXPECT_EQ(unnamed.imageTokenId, 10);
  EXPECT_EQ(unnamed.imageBreakTokenId, 12);
  EXPECT_EQ(unnamed.imageEndTokenId, 13);
  EXPECT_EQ(PixtralProcessorConfiguration::decode(named).encode(), named);
  // A flat image-processor file, as transformers 4 saved "preprocessor_config.json" (keys of its
  // own, the patch as {"height", "width"}, no processor keys), is read as the image section, with
  // the image token "[IMG]".
  const json flat{{"processor_class", "PixtralProcessor"}, {"image_processor_type", "PixtralImageProcessor"},
                  {"do_convert_rgb", true}, {"do_normalize", true}, {"do_rescale", true}, {"do_resize", true},
                  {"image_mean", {0.5, 0.4, 0.3}}, {"image_std", {0.25, 0.2, 0.1}},
                  {"patch_size", {{"height", 16}, {"width", 16}}}, {"resample", 3},
                  {"rescale_factor", 0.00392156862745098}, {"size", {{"longest_edge", 1024}}}};
  PixtralProcessor fromFlat(PixtralProcessorConfiguration::decode(flat), tokenizer);
  EXPECT_EQ(fromFlat.imageTokenId, img);
  // The same picture and edge as in the first case above, so the flat file must lead to the same
  // 1008 x 512, given here as height then width.
  EXPECT_EQ(fromFlat.prepare(UserInput("hi", {solid(1000, 500)})).image->frames->front(), THW(1, 512, 1008));
  // The published library writes the image section's patch as {"height", "width"}.
  json sides = pixtralProcessorConfig(64);
  sides["image_processor"]["patch_size"] = {{"height", 16}, {"width", 16}};
  // The pair is reduced to one number when read, yet `encode` must write it as a pair again, so
  // the decoder has to remember the form it met.
  EXPECT_EQ(PixtralProcessorConfiguration::decode(sides).imageProcessor.patchSize, 16);
  EXPECT_EQ(PixtralProcessorConfiguration::decode(sides).encode(), sides);

  LMInput text = processor.prepare(UserInput("hi"));
  EXPECT_FALSE(text.image);
  EXPECT_TRUE(text.text.mask);
  EXPECT_EQ(processingError([&] { processor.prepare(UserInput("hi", {solid(4, 4), solid(4, 4)})); }),
            "Only a single image is allowed for this operation.");
  // A configuration that would turn one image into millions of tokens is refused before rendering.
  PixtralProcessor huge(PixtralProcessorConfiguration::decode(pixtralProcessorConfig(2048, 1)), tokenizer);
  EXPECT_NE(processingError([&] { huge.prepare(UserInput("hi", {solid(2048, 1024)})); }).find("more image tokens"),
            std::string::npos);
}

// Each edit damages one key of a valid configuration, and the error must name that key by its full
// path. The mean needs one value per channel, a deviation of zero could not be divided by, and a
// patch of 16 x 14 is reported under its width, since only square patches are taken.
TEST(PixtralProcessor, ConfigurationRefusals) {
  const std::pair<std::function<void(json&)>, const char*> cases[] = {
      {[](json& j) { j["image_processor"]["image_mean"] = {0.5, 0.5}; }, "image_processor.image_mean"},
      {[](json& j) { j["image_processor"]["image_std"] = {0.5, 0.0, 0.5}; }, "image_processor.image_std"},
      {[](json& j) { j["image_processor"]["patch_size"] = 0; }, "image_processor.patch_size"},
      {[](json& j) { j["image_processor"]["patch_size"] = {{"height", 16}, {"width", 14}}; }, "image_processor.patch_size.width"},
      {[](json& j) { j["image_processor"]["size"]["longest_edge"] = 0; }, "image_processor.size.longest_edge"},
      {[](json& j) { j.erase("image_token"); }, "image_token"},
      {[](json& j) { j.erase("image_processor"); }, "image_processor"},
  };
  for (const auto& [edit, path] : cases) {
    json j = pixtralProcessorConfig(64);
    edit(j);
    EXPECT_EQ(decodingErrorPath([&] { PixtralProcessorConfiguration::decode(j); }), path);
  }
}

} // namespace

// Defined outside the anonymous namespace so that the shared picture test can link to it, yet in
// this file to reach `pixtralMaker`. The checkpoint has its own file name, apart from the one of
// the prefill test above. `onePass` keeps its false, so the chunked and single-pass answers may
// differ by rounding. The prompt's 12 image tokens must match the 4 x 3 patches, or `prepare`
// refuses it.
testing::PictureCase testing::pixtralPictureCase() {
  writeRandomCheckpoint(pixtralMaker(), "pixtral-picture.safetensors", 5);
  const auto image = std::int32_t(pixtralTokenizer()->id("[IMG]"));
  std::vector<std::int32_t> ids{1, 40, 41};
  ids.insert(ids.end(), 12, image); // an 8 × 6 image: 4 × 3 patches
  ids.insert(ids.end(), {42, 43});
  tensor::random::seed(6);
  return {loadCheckpoint(pixtralMaker(), "pixtral-picture.safetensors"),
          LMInput(LMInput::Text{Array(ids, {1, std::int64_t(ids.size())}), std::nullopt},
                  LMInput::ProcessedImage{tensor::random::normal({1, 3, 8, 6}), std::nullopt, std::vector<THW>{THW(1, 8, 6)}})};
}

} // namespace pellucor

/*
 * Runs the MuseVovodad vision-language model, its configuration decoder and its image processor on
 * tiny random weights, and compares them with hand-worked numbers, exact error texts or a second
 * route to the same result. Checkpoint tests write random weights under a file name and load them
 * back through a model maker, so saving and loading run too. The factory test writes a whole model
 * directory and follows a picture from the processor through prepare to the logits. Random inputs
 * follow tensor::random::seed, so the order of draws after a seed decides their values.
 */
#include "PellucorVLM/Models/MuseVovodad.h"
#include "PellucorVLM/Models/MuseVovodadProcessor.h"
#include "PellucorVLM/VLMError.h"
#include "VLMTestSupport.h"

#include "../PellucorLLM/DecoderTestSupport.h"

#include "PellucorCommon/Loading/DecodingError.h"

#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "PictureEncodingSupport.h"

#include <gtest/gtest.h>

#include <tuple>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;
using namespace pellucor::testing;

// Each call of the returned maker decodes the configuration again and builds a separate model, so
// the model that is written and the one that is loaded share no arrays.
ModelMaker museMaker() {
  return [] { return std::make_shared<MuseVovodad>(MuseVovodadConfiguration::decode(tinyMuseConfig())); };
}

// Both sections may be empty objects, in which case the defaults fill them, but a missing
// vision_config is refused.
TEST(MuseVovodadConfiguration, LenientDefaults) {
  const auto c = MuseVovodadConfiguration::decode(json{{"text_config", json::object()}, {"vision_config", json::object()}});
  const auto& t = c.textConfiguration;
  EXPECT_EQ(t.hiddenLayers, 52);
  // Full attention falls on every fourth layer: indices 3 and 51 are both one less than a multiple
  // of four. Those layers also get a rope theta of 0, which marks them as rotation-free.
  EXPECT_EQ(t.layerTypes[3], "full_attention");
  EXPECT_EQ(t.layerTypes[51], "full_attention");
  EXPECT_EQ(t.layerTypes[50], "sliding_attention");
  EXPECT_EQ(t.layerRopeTheta[3], 0.0f);
  EXPECT_EQ(t.layerRopeTheta[0], 10000.0f);
  const auto& v = c.visionConfiguration;
  EXPECT_EQ(v.layerTypes[3], "full_attention");
  // Index 49 does not fit a step of four that starts at 3, so the tower's last layers need their
  // own check.
  EXPECT_EQ(v.layerTypes[49], "full_attention");
  EXPECT_EQ(v.layerTypes[48], "window_attention");
  EXPECT_EQ(c.imageTokenId, 200092);

  json six{{"num_hidden_layers", 6}, {"rope_parameters", {{"rope_theta", "10000"}}}};
  const auto small = MuseVovodadTextConfiguration::decode(six);
  // With six layers the full-attention ones are 5 and 5 - 4 = 1, so the text pattern is counted
  // back from the last layer and not forward from the first.
  EXPECT_EQ(small.layerTypes, (std::vector<std::string>{"sliding_attention", "full_attention", "sliding_attention",
                                                        "sliding_attention", "sliding_attention", "full_attention"}));
  EXPECT_EQ(small.ropeTheta(), 10000.0f); // a string is not a number
  // Without layer_rope_theta the rotation-free layers follow the layer index, not layer_types,
  // as transformers' MuseGlimmerTextConfig derives them.
  json typed{{"num_hidden_layers", 4}, {"layer_types", std::vector<std::string>(4, "full_attention")},
             {"rope_parameters", {{"rope_theta", 5000}}}};
  EXPECT_EQ(MuseVovodadTextConfiguration::decode(typed).layerRopeTheta, (std::vector<float>{5000, 5000, 5000, 0}));
  EXPECT_THROW(MuseVovodadConfiguration::decode(json{{"text_config", json::object()}}), DecodingError);
  json shortTypes = tinyMuseConfig();
  // One layer type for a model of several layers: the list must have an entry per layer, or later
  // lookups by layer index would run past its end.
  shortTypes["text_config"]["layer_types"] = {"full_attention"};
  EXPECT_THROW(MuseVovodadConfiguration::decode(shortTypes), DecodingError);
  json adapter = tinyMuseConfig();
  // The tower's merged output is 128 wide (2 × 2 patches of width 32), so an adapter width of 100
  // cannot connect to it and decoding refuses it.
  adapter["out_hidden_size"] = 100;
  EXPECT_THROW(MuseVovodadConfiguration::decode(adapter), DecodingError);
}

TEST(MuseVovodadVision, WindowsPositionsAndShuffle) {
  // A 40 × 70 grid cut into windows of 32 gives two rows of windows. The upper ones hold 32 × 32,
  // 32 × 32 and 32 × 6 patches, the lower ones 8 × 32, 8 × 32 and 8 × 6. The running sums are
  // 1024, 2048, 2240, 2496, 2752 and 2800, which are the boundaries after the leading 0.
  auto [perm, windows] = muse::windowIndex({THW(1, 40, 70)}, 32);
  EXPECT_EQ(windows, (std::vector<std::int64_t>{0, 1024, 2048, 2240, 2496, 2752, 2800}));
  ASSERT_TRUE(perm);
  EXPECT_EQ((*perm)[32], 70); // the second row of the first window
  // A grid that fits in one window is already in window order, so no permutation is returned and
  // the boundaries are just 0 and 20 × 30 = 600.
  auto [identity, single] = muse::windowIndex({THW(1, 20, 30)}, 32);
  EXPECT_FALSE(identity);
  EXPECT_EQ(single, (std::vector<std::int64_t>{0, 600}));

  // Positions start at 1 and put the column before the row: the second patch of the top row is (2,
  // 1).
  EXPECT_EQ(tensor::slice(muse::positionIds({THW(1, 2, 3)}), 0, 0, 2).toVector<std::int32_t>(),
            (std::vector<std::int32_t>{1, 1, 2, 1}));
  // Rows of a 1 × 4 × 4 grid (value = row index) shuffled by 2: group (0,0) holds rows 0, 1, 4, 5.
  Array x = tensor::reshape(tensor::arange(0.0, 16.0, 1.0, tensor::float32), {16, 1});
  EXPECT_EQ(tensor::slice(muse::pixelShuffle(x, {THW(1, 4, 4)}, 2), 0, 0, 2).toVector<float>(),
            (std::vector<float>{0, 1, 4, 5, 2, 3, 6, 7}));

  auto config = MuseVovodadConfiguration::decode(tinyMuseConfig()).visionConfiguration;
  muse::PatchEmbedder embedder(config);
  tensor::random::seed(2);
  Array table = tensor::random::normal({16, 32});
  // The table has 16 rows, one for each cell of a 4 × 4 grid, so S is 4 here. Setting it directly
  // gives the checks below known rows to mix.
  embedder.positionEmbeddingTable->weight = table;
  // At h = w = S every patch reads its own table row.
  EXPECT_LT(maxAbsDiff(embedder.interpolatedPositionEmbeddings({THW(1, 4, 4)}), table), 1e-6f);
  // At twice the side the inner patches mix 0.75 / 0.25 and the edges keep 0.75 of the edge row.
  Array doubled = embedder.interpolatedPositionEmbeddings({THW(1, 8, 8)});
  Array first = tensor::slice(doubled, 0, 0, 1), second = tensor::slice(doubled, 0, 1, 2);
  Array r0 = tensor::slice(table, 0, 0, 1), r1 = tensor::slice(table, 0, 1, 2);
  // At double size the first patch's centre lies a quarter cell outside the table on both axes.
  // What falls outside counts as zero, so 0.75 × 0.75 = 0.5625 of row 0 remains.
  EXPECT_LT(maxAbsDiff(first, tensor::multiply(r0, Array(0.75f * 0.75f))), 1e-5f);
  // The second patch lies between columns 0 and 1 but still on the top edge, hence the mix across
  // and one more factor of 0.75 down.
  EXPECT_LT(maxAbsDiff(second, tensor::multiply(tensor::add(tensor::multiply(r0, Array(0.75f)), tensor::multiply(r1, Array(0.25f))),
                                                Array(0.75f))), 1e-5f);

  MuseVovodad model(MuseVovodadConfiguration::decode(tinyMuseConfig()));
  // Two images share one batch of patches, 4 × 4 = 16 rows followed by 6 × 8 = 48. Merging 2 × 2
  // leaves 4 + 12 = 16 features, each four times as wide as a patch.
  Array out = (*model.visionTower)(tensor::random::normal({16 + 48, 24}), {THW(1, 4, 4), THW(1, 6, 8)});
  EXPECT_EQ(out.shape(), (tensor::Shape{16, 128}));
}

TEST(MuseVovodadText, CenteredNormAndDecoding) {
  // The stored weight is an offset from one: untouched, the norm equals a plain RMS norm, and a
  // weight of 1 doubles it.
  muse::CenteredRMSNorm norm(4, 1e-5f);
  Array x(std::vector<float>{1, -2, 3, 0.5f}, {1, 4});
  EXPECT_LT(maxAbsDiff(norm(x), tensor::fast::rmsNorm(x, std::nullopt, 1e-5f)), 1e-6f);
  norm.weight = Array(std::vector<float>{1, 1, 1, 1}, {4});
  EXPECT_LT(maxAbsDiff(norm(x), tensor::multiply(tensor::fast::rmsNorm(x, std::nullopt, 1e-5f), Array(2.0f))), 1e-5f);

  writeRandomCheckpoint(museMaker(), "muse.safetensors", 8);
  auto model = loadCheckpoint(museMaker(), "muse.safetensors");
  auto caches = model->newCache(GenerateParameters());
  EXPECT_EQ(caches.size(), 3u);
  // Twelve tokens through a window of four: sliding caches keep only the window.
  expectIncrementalMatchesFull(*model, decoderTestTokens(300));
  Array logits = fullLogits(*model, decoderTestTokens(300));
  // The logits are bounded in magnitude by 20, and the maximum is taken over all positions and all
  // vocabulary entries at once.
  EXPECT_LE(tensor::max(tensor::abs(logits)).item<float>(), 20.0f);
}

TEST(MuseVovodad, ImagePromptsAndPlaceholderMismatch) {
  writeRandomCheckpoint(museMaker(), "muse-image.safetensors", 5);
  auto model = std::dynamic_pointer_cast<MuseVovodad>(loadCheckpoint(museMaker(), "muse-image.safetensors"));
  // Id 290 is the image token. It appears four times because a 4 × 4 patch grid merged 2 × 2
  // yields four features.
  std::vector<std::int32_t> ids{10, 11, 290, 290, 290, 290, 12, 13};
  tensor::random::seed(6);
  LMInput input(LMInput::Text{Array(ids, {1, 8}), std::nullopt},
                LMInput::ProcessedImage{tensor::random::normal({16, 24}), std::nullopt, std::vector<THW>{THW(1, 4, 4)}});
  auto whole = model->newCache(GenerateParameters());
  PrepareResult one = model->prepare(input, whole, std::nullopt, PrefillParameters(64, PrefillParameters::Chunking::remainder));
  // A second set of caches is needed because prepare has already filled the first with this
  // prompt.
  auto parts = model->newCache(GenerateParameters());
  // Steps of three tokens cannot hold the run of four placeholders, so the image is split across
  // steps and each step must pick up the features where the last one stopped.
  PrepareResult chunked = model->prepare(input, parts, std::nullopt, PrefillParameters(3, PrefillParameters::Chunking::remainder));
  EXPECT_LT(maxAbsDiff(one.logits->logits, chunked.logits->logits), 1e-4f);
  EXPECT_EQ(model->toolCallFormat(), ToolCallFormat::zori);

  // Two placeholders against the same image, which still yields four features.
  LMInput wrong(LMInput::Text{Array(std::vector<std::int32_t>{290, 290}, {1, 2}), std::nullopt}, input.image);
  auto fresh = model->newCache(GenerateParameters());
  // The message is compared as well as the type, so the throw is caught by hand. FAIL returns from
  // the test if prepare comes back without throwing.
  try {
    model->prepare(wrong, fresh, std::nullopt, PrefillParameters());
    FAIL();
  } catch (const VLMError& e) {
    EXPECT_STREQ(e.what(), "Processing error: Image features and image tokens do not match: tokens=2, features=4");
  }
  // Published names are rearranged to the model's own: the decoder moves under
  // language_model.model, the head under language_model, the projection loses its leading
  // "model.", and rotary frequencies are dropped because they are not weights. The expected list
  // is in sorted order, not input order.
  EXPECT_EQ(sanitizedNames(*model, {"model.language_model.layers.0.mlp.up_proj.weight", "lm_head.weight",
                                    "model.vision_projection.weight", "model.layers.0.rotary_emb.inv_freq"}),
            (std::vector<std::string>{"language_model.lm_head.weight", "language_model.model.layers.0.mlp.up_proj.weight",
                                      "vision_projection.weight"}));
}

// Sides become multiples of 28 while the number of 28 × 28 groups stays within the limit. A side
// of 42 is exactly one and a half groups, so both 28 and 56 are candidates, which is what the tie
// cases exercise.
TEST(MuseVovodadProcessor, SmartResizeAndExpansion) {
  // 1000 / 28 is about 35.7 and 750 / 28 about 26.8, giving 36 × 27 = 972 groups, well under 4096.
  EXPECT_EQ(museSmartResize(1000, 750, 28, 4096), std::make_pair(std::int64_t(1008), std::int64_t(756)));
  // Plain rounding would give 143 × 107 = 15301 groups, so the picture shrinks to 73 × 55 = 4015.
  EXPECT_EQ(museSmartResize(4000, 3000, 28, 4096), std::make_pair(std::int64_t(2044), std::int64_t(1540)));
  // A side smaller than one group grows to a full group and does not round down to zero.
  EXPECT_EQ(museSmartResize(10, 10, 28, 4096), std::make_pair(std::int64_t(28), std::int64_t(28)));
  // Ratios that tie exactly (1/3 and 2/3 around 1/2) are compared in single precision, where the
  // first candidate stays ahead.
  for (const auto& [height, width, expectedHeight, expectedWidth] :
       {std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>{42, 84, 28, 84}, {42, 140, 56, 140},
        {42, 168, 28, 168}, {42, 252, 56, 252}})
    EXPECT_EQ(museSmartResize(height, width, 28, 4096), std::make_pair(expectedHeight, expectedWidth))
        << height << " x " << width;

  EXPECT_EQ(MuseVovodadProcessorConfiguration::decode(json::object()).encode(),
            MuseVovodadProcessorConfiguration::decode(json{{"image_processor", json::object()}}).encode());
  auto tokenizer = VisionTokenizer::make();
  tokenizer->add("<|patch|>", true);
  tokenizer->add("<|image_start|>", true);
  tokenizer->add("<|image_end|>", true);
  tokenizer->imagePlaceholder = "<|patch|>";
  json config{{"image_processor", {{"patch_size", 2}, {"merge_size", 2}, {"max_image_tokens", 64}}}};
  MuseVovodadProcessor processor(MuseVovodadProcessorConfiguration::decode(config), tokenizer);
  // Width comes first, then height, with four bytes a pixel.
  Bitmap picture{8, 12, std::vector<std::uint8_t>(8 * 12 * 4, 100)};
  const LMInput prepared = processor.prepare(UserInput("see", {UserInputImage::bitmap(picture)}));
  ASSERT_TRUE(prepared.image);
  EXPECT_EQ(prepared.image->frames->front(), THW(1, 6, 4)); // 12 × 8 pixels in groups of 4
  const auto ids = prepared.text.tokens.toVector<std::int64_t>();
  // The 6 × 4 patch grid merged 2 × 2 gives 24 / 4 = 6 image tokens, all grown from the prompt's
  // single placeholder.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), tokenizer->id("<|patch|>")), 6);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), tokenizer->id("<|image_start|>")), 1);
  // Temporal copies of a patch row are identical.
  const auto row = tensor::slice(prepared.image->pixels, 0, 0, 1).toVector<float>();
  // One copy is 2 × 2 pixels of 3 channels, 12 values, so the second dozen must repeat the first.
  EXPECT_TRUE(std::equal(row.begin(), row.begin() + 12, row.begin() + 12));

  EXPECT_THROW(processor.prepare(UserInput("clip", {}, {UserInputVideo::url("/none.mp4")})), VLMError);
  // The processor shares this tokenizer, so a change made after construction still shapes the next
  // prompt.
  tokenizer->imagePlaceholder = "";
  try {
    processor.prepare(UserInput("see", {UserInputImage::bitmap(picture)}));
    FAIL();
  } catch (const VLMError& e) {
    EXPECT_STREQ(e.what(), "Processing error: Prompt has 0 image placeholders but 1 images were supplied");
  }
}

} // namespace
} // namespace pellucor

#include "PellucorVLM/VLMModelFactory.h"
#include "PellucorCommon/Loading/OnDemandComponent.h"
#include "Tensor/io/Safetensors.h"

#include <filesystem>
#include <fstream>

namespace pellucor {
namespace {

// Ids depend on the order of the add calls. Separate instances therefore agree on them, which lets
// the factory test take an id from one tokenizer and use it with another.
std::shared_ptr<VisionTokenizer> museTokenizer() {
  auto tokenizer = VisionTokenizer::make();
  tokenizer->add("<|patch|>", true);
  tokenizer->add("<|image_start|>", true);
  tokenizer->add("<|image_end|>", true);
  tokenizer->imagePlaceholder = "<|patch|>";
  return tokenizer;
}

// Ignores the directory it is given, so the model directory needs no tokenizer files.
class MuseTokenizerLoader : public TokenizerLoader {
public:
  std::shared_ptr<Tokenizer> load(const std::filesystem::path&) const override { return museTokenizer(); }
};

TEST(MuseVovodad, VisionLoadsOnFirstUseThroughTheFactory) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(decoderScratch("muse-model"));
  // Files left by an earlier run would otherwise be loaded along with the new ones.
  fs::remove_all(dir);
  fs::create_directories(dir);
  json config = tinyMuseConfig();
  config["model_type"] = "muse_vovodad";
  // The prompt here is built by the processor, so the model must look for the id that this
  // tokenizer gives the placeholder.
  config["image_token_id"] = museTokenizer()->id("<|patch|>");
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before the factory reads it.
  std::ofstream(dir / "config.json") << config.dump();
  std::ofstream(dir / "preprocessor_config.json")
      << R"({"processor_class": "MuseVovodadProcessor", "image_processor": {"patch_size": 2, "merge_size": 2, "max_image_tokens": 64}})";
  tensor::random::seed(3);
  tensor::nn::ArrayMap weights;
  for (auto& [key, w] : std::make_shared<MuseVovodad>(MuseVovodadConfiguration::decode(config))->parameters())
  {
    // The published layout: "model.language_model.<layer>", "model.vision_tower.…", "lm_head".
    std::string name = "model." + key;
    // The cuts are prefix lengths: "language_model." has 15 characters and "language_model.model."
    // has 21. So "language_model.model.norm.weight" is stored as
    // "model.language_model.norm.weight", while the tower and projection keep the plain "model."
    // prefix.
    if (key.rfind("language_model.lm_head", 0) == 0) name = key.substr(15);
    else if (key.rfind("language_model.model.", 0) == 0) name = "model.language_model." + key.substr(21);
    weights[name] = tensor::multiply(tensor::random::normal(w.shape()), Array(0.2f));
  }
  tensor::saveSafetensors((dir / "model.safetensors").string(), weights);

  const ModelContext context = VLMModelFactory::shared().load(dir.string(), MuseTokenizerLoader());
  auto* model = dynamic_cast<MuseVovodad*>(context.model.get());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->visionTower, nullptr); // deferred: not read at load time
  EXPECT_EQ(context.configuration.toolCallFormat, ToolCallFormat::zori);
  Bitmap picture{8, 8, std::vector<std::uint8_t>(8 * 8 * 4, 100)};
  const LMInput prepared = context.processor->prepare(UserInput("see", {UserInputImage::bitmap(picture)}));
  auto caches = context.model->newCache(GenerateParameters());
  PrepareResult result = context.model->prepare(prepared, caches, std::nullopt, PrefillParameters());
  // Preparing the image prompt is what triggers the load, so the flag is read after it.
  EXPECT_TRUE(model->onDemandVision->isLoaded());
  // A NaN or infinity in any logit carries through the sum, so one value covers them all.
  EXPECT_TRUE(std::isfinite(tensor::sum(result.logits->logits).item<float>()));

  // Excluded at load: text works, the first image fails with the component's error.
  ResolvedModelConfiguration textOnly = ResolvedModelConfiguration::forDirectory(dir.string());
  // The exclusion has to be set before the load, which reads it from this configuration.
  textOnly.excludedComponents = {ModelComponent::vision()};
  const ModelContext lean = VLMModelFactory::shared().load(textOnly, MuseTokenizerLoader());
  auto leanCaches = lean.model->newCache(GenerateParameters());
  EXPECT_NO_THROW(lean.model->prepare(lean.processor->prepare(UserInput("hello")), leanCaches, std::nullopt,
                                      PrefillParameters()));
  auto imageCaches = lean.model->newCache(GenerateParameters());
  try {
    // The prompt prepared by the first model can be reused, since it carries just token ids and
    // pixels.
    lean.model->prepare(prepared, imageCaches, std::nullopt, PrefillParameters());
    FAIL();
  } catch (const OnDemandComponentError& e) {
    EXPECT_STREQ(e.what(), "The model was loaded without its vision component.");
  }

  // The same files as transformers names them load the same model and processor.
  config["model_type"] = "muse_glimmer";
  // Opening the stream again truncates the old file. The weights stay as they are, so the load
  // differs only in the two type names.
  std::ofstream(dir / "config.json") << config.dump();
  std::ofstream(dir / "preprocessor_config.json")
      << R"({"processor_class": "MuseGlimmerProcessor", "image_processor": {"patch_size": 2, "merge_size": 2, "max_image_tokens": 64}})";
  const ModelContext published = VLMModelFactory::shared().load(dir.string(), MuseTokenizerLoader());
  ASSERT_NE(dynamic_cast<MuseVovodad*>(published.model.get()), nullptr);
  const LMInput again = published.processor->prepare(UserInput("see", {UserInputImage::bitmap(picture)}));
  ASSERT_TRUE(again.image && prepared.image);
  EXPECT_EQ(again.image->frames, prepared.image->frames);
  EXPECT_EQ(again.image->pixels.shape(), prepared.image->pixels.shape());
}

} // namespace

// Pairs a model with a prompt that fits it: four placeholders for a 4 × 4 patch grid. Members of
// the braced list are evaluated left to right, so the checkpoint is loaded before the pixels are
// drawn.
testing::PictureCase testing::musePictureCase() {
  writeRandomCheckpoint(museMaker(), "muse-picture.safetensors", 5);
  tensor::random::seed(6);
  return {loadCheckpoint(museMaker(), "muse-picture.safetensors"),
          LMInput(LMInput::Text{Array(std::vector<std::int32_t>{10, 11, 290, 290, 290, 290, 12, 13}, {1, 8}), std::nullopt},
                  LMInput::ProcessedImage{tensor::random::normal({16, 24}), std::nullopt, std::vector<THW>{THW(1, 4, 4)}})};
}

} // namespace pellucor

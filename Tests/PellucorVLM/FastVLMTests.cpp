/*
 * Tests FastVLM from configuration to logits on tiny models with random or formula weights, so
 * results are checked as shapes, error texts and agreement between two ways of computing the same
 * thing. Configuration tests edit a small JSON document and decode it; model tests write a
 * checkpoint, load it and compare a whole prompt pass with a chunked one. The processor tests
 * follow a chat message and a bitmap to token ids with -200 at the image position, and the factory
 * test joins both halves from a folder on disk. The last function gives the same kind of model and
 * prompt to callers elsewhere in the tests.
 */
#include "PellucorVLM/Models/FastVLM.h"
#include "PellucorVLM/Models/FastVLMProcessor.h"
#include "PellucorVLM/VLMError.h"
#include "PellucorVLM/VLMModelFactory.h"
#include "VLMTestSupport.h"

#include "../PellucorLLM/DecoderTestSupport.h"

#include "PellucorCommon/Loading/DecodingError.h"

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

std::shared_ptr<VisionTokenizer> fastTokenizer() {
  auto tokenizer = VisionTokenizer::make();
  tokenizer->add("<image>", true);
  tokenizer->imagePlaceholder = "<image>";
  return tokenizer;
}

/// Random batch-norm variances must stay positive.
void positiveVariances(tensor::nn::Module& model) {
  // The map holds the variances alone, so the update runs without verification; a strict one would
  // object to the parameters left out. A drawn value of -0.3 becomes 0.3 + 0.5 = 0.8, and nothing
  // ends below 0.5, which keeps the square root in batch normalisation away from NaN.
  tensor::nn::ArrayMap fixed;
  for (auto& [key, value] : model.parameters())
    if (key.find("running_var") != std::string::npos) fixed[key] = tensor::add(tensor::abs(value), Array(0.5f));
  model.update(fixed, tensor::nn::Verify::none);
}

// Returns a factory rather than a model because the helpers need fresh instances, for example one
// to write and another to load into. `tied` is captured by value, so the factory can outlive this
// call.
ModelMaker fastMaker(bool tied = true) {
  return [tied] { return std::make_shared<FastVLM>(FastVLMConfiguration::decode(tinyFastVLMConfig(tied))); };
}

TEST(FastVLMConfiguration, DefaultsProjectorAndRefusals) {
  const auto c = FastVLMConfiguration::decode(tinyFastVLMConfig());
  EXPECT_EQ(c.baseConfiguration.imageTokenIndex(), -200);
  EXPECT_EQ(c.visionConfiguration.expandedChannels(), 128);
  // The comparison is made on the encoded JSON, so a field that encode() drops or writes in a
  // different form than decode() reads shows up as a difference.
  EXPECT_EQ(FastVLMConfiguration::decode(c.encode()).encode(), c.encode());
  // The number in the name is the count of linear layers. "MLP2X_GELU" gives 1 because the match
  // is case-sensitive and an unmatched name falls back to a single linear layer. Leading zeros are
  // harmless, and a run of nines too large for a signed 64-bit integer ends at the depth 2.
  for (auto [type, depth] : {std::pair{"mlp2x_gelu", 2}, {"mlp1x_gelu", 1}, {"linear", 1}, {"MLP2X_GELU", 1}, {"mlp3x_gelu", 3},
                             {"mlp00000000000000000003x_gelu", 3}, {"mlp99999999999999999999x_gelu", 2}}) {
    json j = tinyFastVLMConfig();
    j["mm_projector_type"] = type;
    FastVLM model(FastVLMConfiguration::decode(j));
    // An activation sits between neighbouring linear layers, so depth d gives d + (d - 1) entries:
    // 1 for depth 1, 3 for depth 2 and 5 for depth 3.
    EXPECT_EQ(model.mmProjector->layers.size(), size_t(2 * depth - 1)) << type;
  }

  // Applies one edit to a fresh copy of the tiny configuration, so edits never add up between
  // calls, and returns the error text. Comparing with "(nothing thrown)" therefore asks for some
  // DecodingError without fixing its words; an exception of another type escapes and fails the
  // test.
  auto refused = [](const std::function<void(json&)>& edit) {
    json j = tinyFastVLMConfig();
    edit(j);
    try {
      FastVLMConfiguration::decode(j);
    } catch (const DecodingError& e) {
      return std::string(e.what());
    }
    return std::string("(nothing thrown)");
  };
  EXPECT_EQ(refused([](json& j) { j["vision_config"]["token_mixers"][1] = "Attention"; }),
            "vision_config.token_mixers: Token mixer type: Attention not supported");
  EXPECT_NE(refused([](json& j) { j.erase("vision_config"); }).find("vision_config"), std::string::npos);
  EXPECT_NE(refused([](json& j) { j["vision_config"].erase("cls_ratio"); }).find("vision_config.cls_ratio"), std::string::npos);
  EXPECT_NE(refused([](json& j) { j.erase("mm_projector_type"); }).find("mm_projector_type"), std::string::npos);
  EXPECT_NE(refused([](json& j) { j["vision_config"]["embed_dims"] = {32, 100}; }), "(nothing thrown)"); // width 100 attention
  // The projector's input width has to agree with the tower's output, which is 128 channels here,
  // so 64 is refused. The same 64 is accepted further down, once the last stage is narrowed to 32.
  EXPECT_NE(refused([](json& j) { j["mm_hidden_size"] = 64; }), "(nothing thrown)");
  // Depth 0 and an enormous depth are both refused while decoding, before a projector of that many
  // layers could be built. The even longer run of nines in the table above takes the fallback
  // instead.
  EXPECT_NE(refused([](json& j) { j["mm_projector_type"] = "mlp0x_gelu"; }), "(nothing thrown)");
  EXPECT_NE(refused([](json& j) { j["mm_projector_type"] = "mlp1000000000000000000x_gelu"; }), "(nothing thrown)");
  // Three layer counts stand against two stage widths and two token mixers; the per-stage lists
  // must have the same length.
  EXPECT_NE(refused([](json& j) { j["vision_config"]["layers"] = {1, 1, 1}; }), "(nothing thrown)");
  // Sizes of parts the tower does not build are not checked: without a patch embedding between
  // stages the down-sampling kernel and stride may be 0, without a repmixer block its kernel too.
  json unused = tinyFastVLMConfig();
  unused["mm_hidden_size"] = 64;
  unused["vision_config"]["embed_dims"] = {32, 32};
  unused["vision_config"]["token_mixers"] = {"attention", "attention"};
  for (const char* key : {"down_patch_size", "down_stride", "repmixer_kernel_size"}) unused["vision_config"][key] = 0;
  FastVLM built(FastVLMConfiguration::decode(unused));
  EXPECT_EQ(built.visionTower->visionModel->network.size(), 3u); // stage, positional encoding, stage
  // The flag asks for a patch embedding even though both stages are 32 wide, so the kernel size
  // that was ignored a moment ago is now used and checked.
  unused["vision_config"]["downsamples"] = {true, false}; // now a patch embedding of kernel 0 is built
  // The edit replaces the whole fresh copy with `unused`, so the changes made to it so far are
  // what gets decoded.
  EXPECT_EQ(refused([&](json& j) { j = unused; }), "vision_config.down_patch_size: must be at least 1, got 0");
  // Down-sampling is switched off again first; otherwise the zero patch kernel would still be an
  // error and could hide the one about the repmixer kernel.
  unused["vision_config"]["downsamples"] = {false, false};
  unused["vision_config"]["token_mixers"] = {"attention", "repmixer"};
  EXPECT_NE(refused([&](json& j) { j = unused; }).find("repmixer_kernel_size"), std::string::npos);

  // The text keys the file leaves out take Qwen2Config's defaults, which this configuration
  // extends; the decoder has no multimodal rotary sections.
  json bare = tinyFastVLMConfig();
  for (const char* key : {"hidden_size", "num_hidden_layers", "intermediate_size", "num_attention_heads",
                          "num_key_value_heads", "vocab_size"})
    bare.erase(key);
  // Only the configuration is decoded here. No model is built from it, so widths such as 4096 and
  // 22016 cost no memory.
  const auto t = FastVLMConfiguration::decode(bare).textConfiguration;
  EXPECT_EQ(std::vector<std::int64_t>({t.hiddenSize, t.hiddenLayers, t.intermediateSize, t.attentionHeads, t.kvHeads,
                                       t.vocabularySize}),
            std::vector<std::int64_t>({4096, 32, 22016, 32, 32, 151936}));
  EXPECT_FLOAT_EQ(t.ropeTheta(), 10000.0f);
  EXPECT_FLOAT_EQ(t.rmsNormEps(), 1e-6f);
  EXPECT_FALSE(t.ropeScaling);
}

TEST(FastViTHD, NetworkLayoutAndShapes) {
  auto vision = FastVLMConfiguration::VisionConfiguration::decode(tinyFastViT());
  vision.layers = {2, 2};
  vision.embedDimensions = {64, 128};
  // A patch embedding is added between two stages when their widths differ or when the
  // down-sampling flag is set. From 64 to 128 the list has 4 entries; with equal widths it falls
  // to 3, and setting the flag brings it back to 4.
  EXPECT_EQ(fastvlm::buildFastViTNetwork(vision).size(), 4u); // stage, patch embedding, encoding, stage
  vision.embedDimensions = {64, 64};
  EXPECT_EQ(fastvlm::buildFastViTNetwork(vision).size(), 3u);
  vision.downSamples = {true, false};
  EXPECT_EQ(fastvlm::buildFastViTNetwork(vision).size(), 4u);
  vision.layers = {0, 1};
  vision.tokenMixers = {"nothing", "attention"}; // a stage without blocks never checks its mixer
  EXPECT_NO_THROW(fastvlm::buildFastViTNetwork(vision));
  // Heads are 32 channels wide, so 96 channels give 96 / 32 = 3 heads, and the attention scale is
  // 1 / √32 ≈ 0.17678.
  EXPECT_EQ(fastvlm::MHSA(96).numHeads, 3);
  EXPECT_FLOAT_EQ(fastvlm::MHSA(96).scale, 0.17677669f);

  fastvlm::FastViTHDModel tower(FastVLMConfiguration::VisionConfiguration::decode(tinyFastViT()));
  // The tower takes images channels-last. A side of 32 pixels is 8 in the first recorded state, a
  // reduction by 4, and 4 in the final features, a reduction by 8. That 4 × 4 grid is where the 16
  // image positions in the prompt tests come from.
  auto out = tower(tensor::random::normal({1, 32, 32, 3}), true);
  EXPECT_EQ(out.features.shape(), (tensor::Shape{1, 4, 4, 128}));
  EXPECT_EQ(out.head.shape(), (tensor::Shape{1, 16}));
  EXPECT_EQ(out.hiddenStates.size(), 5u);
  EXPECT_EQ(out.hiddenStates.front().shape(), (tensor::Shape{1, 8, 8, 32}));
}

TEST(FastVLM, SplittingAndTruncation) {
  using fastvlm::splitTextTokensForMultimodal;
  const std::vector<std::int64_t> ids{1, 2, -200, 3, 4};
  using Parts = std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>;
  // The limit counts image features and text together: 6 - 4 leaves room for two text tokens.
  // "right" cuts from the end and keeps 1 and 2, while "Left", accepted despite its capital, cuts
  // from the front and keeps 3 and 4. With a limit of 7 a third token, 3, survives, and a limit of
  // 0 means no cutting.
  EXPECT_EQ(splitTextTokensForMultimodal(ids, -200, 4, 6, "right"), (Parts{{1, 2}, {}}));
  EXPECT_EQ(splitTextTokensForMultimodal(ids, -200, 4, 6, "Left"), (Parts{{}, {3, 4}}));
  EXPECT_EQ(splitTextTokensForMultimodal(ids, -200, 4, 7, "right"), (Parts{{1, 2}, {3}}));
  EXPECT_EQ(splitTextTokensForMultimodal(ids, -200, 4, 0, "right"), (Parts{{1, 2}, {3, 4}}));
  auto message = [](const std::function<void()>& run) {
    try {
      run();
    } catch (const VLMError& e) {
      return std::string(e.what());
    }
    return std::string("(nothing thrown)");
  };
  // Image features are never cut. When they alone exceed the limit, 4 against 3, the call throws
  // instead of returning a partial image.
  EXPECT_EQ(message([&] { splitTextTokensForMultimodal(ids, -200, 4, 3, "right"); }),
            "Processing error: FastVLM image features (4) exceed tokenizer_model_max_length (3).");
  EXPECT_EQ(message([&] { splitTextTokensForMultimodal({1, 2}, -200, 4, 0, "right"); }),
            "Processing error: FastVLM prompt is missing image token -200.");
}

TEST(FastVLM, SanitizeNames) {
  FastVLM tied(FastVLMConfiguration::decode(tinyFastVLMConfig(true)));
  // A numeric part after the network index becomes "layers.N", as in network.3.1 to
  // network.3.layers.1, and layer_scale_2 becomes layerScale2. network.7.reparam_conv has no
  // number there and stays, as do names that merely resemble the tower's prefix. The tied model
  // loses its lm_head weight. The expected list is sorted, so its order differs from the input's.
  EXPECT_EQ(sanitizedNames(tied, {"vision_tower.vision_model.network.3.1.token_mixer.qkv.weight",
                                  "vision_tower.vision_model.network.4.0.layer_scale_2",
                                  "vision_tower.vision_model.network.7.reparam_conv.weight",
                                  "vision_model.network.0.0.layer_scale", "language_model.model.norm.weight",
                                  "tower_vision_model.network.3.1.w", "mm_projector.0.weight", "mm_projector.layers.2.bias", "language_model.lm_head.weight",
                                  "language_model.model.embed_tokens.weight"}),
            (std::vector<std::string>{"language_model.model.embed_tokens.weight", "language_model.model.norm.weight",
                                      "mm_projector.layers.0.weight",
                                      "mm_projector.layers.2.bias", "tower_vision_model.network.3.1.w",
                                      "vision_model.network.0.0.layer_scale",
                                      "vision_tower.vision_model.network.3.layers.1.token_mixer.qkv.weight",
                                      "vision_tower.vision_model.network.4.layers.0.layerScale2",
                                      "vision_tower.vision_model.network.7.reparam_conv.weight"}));
  // With untied embeddings the head is a tensor of its own, so dropping it as above would leave
  // the model without its output weights.
  FastVLM untied(FastVLMConfiguration::decode(tinyFastVLMConfig(false)));
  EXPECT_EQ(sanitizedNames(untied, {"language_model.lm_head.weight"}),
            (std::vector<std::string>{"language_model.lm_head.weight"}));
}

// The text half against transformers' Qwen2 decoder, whose configuration FastVLM's extends, from
// the config.json transformers 5 writes (its keys at the top level beside the vision ones).
TEST(FastVLM, TextLogitsAreThePublishedDecoders) {
  expectFixtureLogits("Tests/PellucorVLM/fixtures/fastvlm-text-reference.json", [](const json& family, const Array& ids) {
    json config = tinyFastVLMConfig();
    config.update(family["config"]);
    // Set after the update, so that these two values win over whatever the fixture's configuration
    // holds under the same keys.
    config["model_type"] = "llava_qwen2";
    config["eos_token_id"] = 2; // a published FastVLM names its own
    fastvlm::LanguageModel model(FastVLMConfiguration::decode(config).textConfiguration);
    model.update(formulaCheckpoint(family["tensors"]));
    return model(ids, nullptr);
  });
}

// A call with neither token ids nor input embeddings is the caller's mistake: the process stops
// with the reason.
TEST(FastVLMDeathTest, TextModelWithoutIdsOrEmbeddingsStopsTheProcess) {
  // The model is built outside the death assertion, so a failure in construction cannot pass for
  // the expected stop. EXPECT_DEATH runs its statement in a child process and matches the text
  // against that child's error output, which lets the test program carry on.
  fastvlm::LanguageModel model(FastVLMConfiguration::decode(tinyFastVLMConfig()).textConfiguration);
  EXPECT_DEATH(model(std::nullopt, nullptr, std::nullopt), "one of inputs or inputEmbedding must be non-nil");
}

TEST(FastVLM, TextAndImagePromptsDecodeConsistently) {
  writeRandomCheckpoint(fastMaker(), "fastvlm.safetensors", 3);
  auto model = loadCheckpoint(fastMaker(), "fastvlm.safetensors");
  // This must come before the first forward pass, since the loaded variances are random and may be
  // negative.
  positiveVariances(*model);
  expectIncrementalMatchesFull(*model, decoderTestTokens(300));
  expectQuantizedCloseToFloat(fastMaker(), *model, decoderTestTokens(300), "fastvlm");

  auto& fast = dynamic_cast<FastVLM&>(*model);
  // The mask hides the padding token 7 at the front. What remains is 10, 11, the image and 12, 13,
  // and the image id is replaced by 16 feature rows. Without the mask, token 7 stays and the
  // length grows from 20 to 21.
  Array ids(std::vector<std::int32_t>{7, 10, 11, -200, 12, 13}, {1, 6});
  Array mask(std::vector<std::int32_t>{0, 1, 1, 1, 1, 1}, {1, 6});
  tensor::random::seed(4);
  Array pixels = tensor::random::normal({1, 3, 32, 32});
  EXPECT_EQ(fast.inputEmbeddings(ids, pixels, mask).shape(), (tensor::Shape{1, 20, 64})); // 2 + 16 + 2
  EXPECT_EQ(fast.inputEmbeddings(ids, pixels, std::nullopt).shape(), (tensor::Shape{1, 21, 64}));
  // A mask of zeros removes the image id together with the text, leaving no place for the
  // features.
  EXPECT_THROW(fast.inputEmbeddings(ids, pixels, Array(std::vector<std::int32_t>(6, 0), {1, 6})), VLMError);
  EXPECT_THROW(fast.inputEmbeddings(ids, std::nullopt, std::nullopt), VLMError); // -200 without an image

  LMInput input(LMInput::Text{ids, mask}, LMInput::ProcessedImage{pixels, std::nullopt, std::nullopt});
  auto caches = model->newCache(GenerateParameters());
  PrepareResult one = model->prepare(input, caches, std::nullopt, PrefillParameters());
  // The cache advances by the merged length of 20, not by the 6 ids of the prompt; positions of
  // later tokens depend on this.
  EXPECT_EQ(caches[0]->offset(), 20);
  const Array next(std::vector<std::int32_t>{20}, {1, 1});
  Array stepOne = model->forward(LMInput::Text{next, std::nullopt}, caches).logits;
  auto chunked = model->newCache(GenerateParameters());
  // Chunks of 3 cut the 20 positions inside the block of 16 image rows. Comparing one further step
  // as well tests what the two caches hold, which the prompt's logits alone would not show.
  PrepareResult many = model->prepare(input, chunked, std::nullopt, PrefillParameters(3, PrefillParameters::Chunking::remainder));
  EXPECT_LT(maxAbsDiff(one.logits->logits, many.logits->logits), 1e-4f);
  EXPECT_LT(maxAbsDiff(stepOne, model->forward(LMInput::Text{next, std::nullopt}, chunked).logits), 1e-4f);
}

TEST(FastVLMProcessor, SplicesTheImageIdAndPadsToSquare) {
  auto tokenizer = fastTokenizer();
  const json config{{"image_mean", {0.5, 0.5, 0.5}}, {"image_std", {0.25, 0.25, 0.25}}, {"crop_size", {{"width", 30}, {"height", 30}}}};
  FastVLMProcessor processor(FastVLMProcessorConfiguration::decode(config), tokenizer);

  const LMInput text = processor.prepare(UserInput("hi"));
  // Without an image the prompt is encoded as one string and carries no mask. With an image,
  // below, the text on each side of the placeholder is encoded separately and -200 goes between
  // the parts.
  EXPECT_EQ(text.text.tokens.toVector<std::int64_t>(), tokenizer->encode("user: hi\n", false));
  EXPECT_FALSE(text.text.mask);

  // The picture is 30 wide and 20 high, so squaring it adds 10 rows of black. Row 0 falls in that
  // padding and row 15 in the white picture, which is why these two rows are sampled.
  Bitmap picture{30, 20, std::vector<std::uint8_t>(30 * 20 * 4, 255)};
  const LMInput image = processor.prepare(UserInput("hi", {UserInputImage::bitmap(picture)}));
  std::vector<std::int64_t> expected = tokenizer->encode("user: ", true);
  expected.push_back(-200);
  for (auto id : tokenizer->encode("hi\n", true)) expected.push_back(id);
  EXPECT_EQ(image.text.tokens.toVector<std::int64_t>(), expected);
  ASSERT_TRUE(image.text.mask);
  ASSERT_TRUE(image.image);
  EXPECT_EQ(image.image->pixels.shape(), (tensor::Shape{1, 3, 30, 30}));
  // The black band above the picture normalises to (0 − 0.5) / 0.25; the middle is white.
  EXPECT_NEAR(tensor::slice(tensor::slice(tensor::slice(image.image->pixels, 1, 0, 1), 2, 0, 1), 3, 15, 16).item<float>(),
              -2.0f, 1e-3f);
  EXPECT_NEAR(tensor::slice(tensor::slice(tensor::slice(image.image->pixels, 1, 0, 1), 2, 15, 16), 3, 15, 16).item<float>(),
              2.0f, 1e-2f);

  // A placeholder at the start leaves no image id; two adjacent ones give one.
  tokenizer->imagePlaceholder = "<image><image>";
  // The processor shares this tokenizer, so the placeholder changed after construction is already
  // in effect here.
  auto adjacent = processor.prepare(UserInput("x", {UserInputImage::bitmap(picture)})).text.tokens.toVector<std::int64_t>();
  EXPECT_EQ(std::count(adjacent.begin(), adjacent.end(), -200), 1);
  try {
    processor.prepare(UserInput("x", {UserInputImage::bitmap(picture), UserInputImage::bitmap(picture)}));
    FAIL();
  } catch (const VLMError& e) {
    // The kind of error is checked rather than its text, because preparing a prompt can throw
    // VLMError for other reasons too.
    EXPECT_EQ(e.kind(), VLMError::Case::singleImageAllowed);
  }
  EXPECT_THROW(FastVLMProcessorConfiguration::decode(json{{"image_mean", {0.5}}, {"image_std", {1, 1, 1}},
                                                          {"crop_size", {{"width", 2}, {"height", 2}}}}),
               DecodingError);

  // Empty system messages are left out; others stay.
  const auto messages = FastVLMMessageGenerator().generate(
      std::vector<Chat::Message>{Chat::Message::system(""), Chat::Message::user("a"), Chat::Message::system("s")});
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_EQ(messages[1]["content"][0]["text"], "s");
}

class FastTokenizerLoader : public TokenizerLoader {
public:
  // The path is ignored: the folder in the factory test contains no tokenizer files.
  std::shared_ptr<Tokenizer> load(const fs::path&) const override { return fastTokenizer(); }
};

TEST(FastVLM, LoadsAFolderThroughTheFactory) {
  const fs::path dir = fs::path(decoderScratch("fastvlm-folder"));
  // Files left by an earlier run would otherwise be loaded along with the new ones.
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before the factory reads it.
  std::ofstream(dir / "config.json") << tinyFastVLMConfig().dump();
  std::ofstream(dir / "preprocessor_config.json")
      << R"({"processor_class": "FastVLMProcessor", "image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5],
            "crop_size": {"width": 32, "height": 32}})";
  tensor::random::seed(6);
  tensor::nn::ArrayMap weights;
  for (auto& [key, w] : fastMaker()()->parameters()) {
    std::string name = key;
    // Writes the names as a checkpoint stores them, so that loading has to rename them back. The
    // prefix "mm_projector.layers." is 20 characters long, which turns mm_projector.layers.2.bias
    // into mm_projector.2.bias.
    if (name.rfind("mm_projector.layers.", 0) == 0) name = "mm_projector." + name.substr(20);
    for (const char* stage : {"network.1.layers.0.", "network.3.layers.0."})
      if (auto at = name.find(stage); at != std::string::npos) name.replace(at + 10, 7, "");
    // "network.1." takes 10 characters and "layers." the next 7, so network.1.layers.0. is written
    // as network.1.0. in the file.
    Array value = tensor::multiply(tensor::random::normal(w.shape()), Array(0.1f));
    if (name.find("running_var") != std::string::npos) value = tensor::add(tensor::abs(value), Array(0.5f));
    weights[name] = value;
  }
  tensor::saveSafetensors((dir / "model.safetensors").string(), weights);

  const ModelContext context = VLMModelFactory::shared().load(dir.string(), FastTokenizerLoader());
  ASSERT_NE(dynamic_cast<FastVLM*>(context.model.get()), nullptr);
  Bitmap picture{40, 24, std::vector<std::uint8_t>(40 * 24 * 4, 120)};
  const LMInput prepared = context.processor->prepare(UserInput("What is it?", {UserInputImage::bitmap(picture)}));
  auto caches = context.model->newCache(GenerateParameters());
  PrepareResult result = context.model->prepare(prepared, caches, std::nullopt, PrefillParameters());
  EXPECT_EQ(result.logits->logits.shape(), (tensor::Shape{1, 1, 300}));
  // One NaN or infinity among the 300 logits makes the sum non-finite, so a single value checks
  // the whole row.
  EXPECT_TRUE(std::isfinite(tensor::sum(result.logits->logits).item<float>()));
}

} // namespace

// Defined outside the unnamed namespace so that other test sources can link to it. The checkpoint
// has a file name of its own, which keeps it apart from the one the decoding test writes, and the
// seed is set after loading, so the pixels do not depend on random numbers drawn before.
testing::PictureCase testing::fastVLMPictureCase() {
  writeRandomCheckpoint(fastMaker(), "fastvlm-picture.safetensors", 3);
  auto model = loadCheckpoint(fastMaker(), "fastvlm-picture.safetensors");
  positiveVariances(*model);
  tensor::random::seed(4);
  return {model, LMInput(LMInput::Text{Array(std::vector<std::int32_t>{7, 10, 11, -200, 12, 13}, {1, 6}),
                                       Array(std::vector<std::int32_t>{0, 1, 1, 1, 1, 1}, {1, 6})},
                         LMInput::ProcessedImage{tensor::random::normal({1, 3, 32, 32}), std::nullopt, std::nullopt})};
}

} // namespace pellucor

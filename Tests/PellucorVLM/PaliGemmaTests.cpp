/*
 * Exercises PaliGemma from configuration to logits on a tiny model: decoding and refusals, the
 * merge of image features into text embeddings, attention over the prompt, name clean-up, the
 * processor and the factory. The fixture writes and reloads a random checkpoint before each of its
 * tests, and the reference test compares with logits stored in a JSON file. The tiny sizes depend
 * on each other: the tower yields four features, so full prompts carry four tokens of id 256,
 * which is also the tokenizer's image token. Caches are filled by each prepare or forward call, so
 * tests that compare runs take new ones unless they mean to continue.
 */
#include "PellucorVLM/Models/PaliGemma.h"
#include "PellucorVLM/Models/PaliGemmaProcessor.h"
#include "PellucorVLM/VLMError.h"
#include "PellucorVLM/VLMModelFactory.h"
#include "VLMTestSupport.h"

#include "../PellucorLLM/DecoderTestSupport.h"

#include "PellucorLLM/Models/Gemma.h"

#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/io/Safetensors.h"
#include "PictureEncodingSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;
using namespace pellucor::testing;

/// Bytes, then "<image>" (id 256) and "<bos>" (id 257) as special tokens.
std::shared_ptr<VisionTokenizer> paliTokenizer(bool withBos = true) {
  auto t = std::make_shared<VisionTokenizer>();
  // Each byte becomes a token whose id is the byte's value, so ids 0 to 255 are taken before the
  // special tokens and 65 is simply "A".
  for (int b = 0; b < 256; ++b) t->add(std::string(1, static_cast<char>(b)));
  t->add("<image>", true);
  const TokenId bos = t->add("<bos>", true);
  // The "<bos>" token exists either way, which keeps the ids the same. What changes is whether the
  // tokenizer reports it as its beginning-of-sequence token.
  if (withBos) t->bos_ = bos;
  return t;
}

/// Text width 16 (two heads of 8, one key-value head), two layers, vocabulary 300; a tower of
/// width 8 over 8 × 8 images in patches of 4: Q = 4 features.
json tinyPaliGemmaConfig() {
  // Sizes that must agree: projection_dim equals the text hidden_size of 16, the vocabulary of 300
  // covers ids 256 and 257, and 8 / 4 = 2 patches a side give the four features.
  return json{{"model_type", "paligemma"},
              {"vocab_size", 300},
              {"ignore_index", -100},
              {"image_token_index", 256},
              {"hidden_size", 16},
              {"pad_token_id", 0},
              {"text_config",
               {{"model_type", "gemma"},
                {"hidden_size", 16},
                {"num_hidden_layers", 2},
                {"intermediate_size", 32},
                {"num_attention_heads", 2},
                {"num_key_value_heads", 1},
                {"head_dim", 8},
                {"vocab_size", 300}}},
              {"vision_config",
               {{"model_type", "siglip_vision_model"},
                {"hidden_size", 8},
                {"num_hidden_layers", 1},
                {"intermediate_size", 16},
                {"num_attention_heads", 2},
                {"patch_size", 4},
                {"projection_dim", 16},
                {"image_size", 8}}}};
}

// Every call of the maker builds a new model, as writing a checkpoint and loading it back need
// two.
ModelMaker paliMaker() {
  return [] { return std::make_shared<PaliGemma>(PaliGemmaConfiguration::decode(tinyPaliGemmaConfig())); };
}

// A batch of one row, so positions run along axis 1 in the slices of the tests below.
Array paliGemmaPrompt(std::vector<std::int32_t> ids) { return Array(ids, {1, std::int64_t(ids.size())}, tensor::int32); }

// Carries a mask of ones because prepare refuses an image prompt without one. Pixels are
// channels-first, and no frames are given.
LMInput paliGemmaImagePrompt(std::vector<std::int32_t> ids, const Array& pixels) {
  Array tokens = paliGemmaPrompt(std::move(ids));
  return LMInput(LMInput::Text{tokens, tensor::ones(tokens.shape(), tensor::int8)},
                 LMInput::ProcessedImage{pixels, std::nullopt, std::nullopt});
}

TEST(PaliGemmaConfiguration, OptionalKeysAndRefusals) {
  const auto c = PaliGemmaConfiguration::decode(tinyPaliGemmaConfig());
  // The tiny configuration leaves these keys out, so the values checked here are the decoder's
  // defaults.
  EXPECT_FLOAT_EQ(c.textConfiguration.rmsNormEps(), 1e-6f);
  EXPECT_FLOAT_EQ(c.textConfiguration.ropeTheta(), 10000.0f);
  EXPECT_FALSE(c.textConfiguration.ropeTraditional());
  EXPECT_EQ(c.visionConfiguration.channels(), 3);
  EXPECT_FLOAT_EQ(c.visionConfiguration.layerNormEps(), 1e-6f);
  // A defaulted key is not written back, so encoding does not turn a default into an explicit
  // setting. Decoding the result and encoding it again must change nothing.
  EXPECT_FALSE(c.encode()["text_config"].contains("rope_theta"));
  EXPECT_EQ(PaliGemmaConfiguration::decode(c.encode()).encode(), c.encode());

  PaliGemma model(c);
  // One entry for each of the two decoder layers, both with the single key-value head of the
  // configuration.
  EXPECT_EQ(model.kvHeads(), (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ(model.loraLayers().size(), 2u);
  // The defaulted epsilon has to reach the built layers too, not just the configuration's
  // accessor.
  EXPECT_FLOAT_EQ(model.visionTower->visionModel->postLayerNorm->eps, 1e-6f);
  EXPECT_FLOAT_EQ(model.visionTower->visionModel->encoder->layers[0]->layerNorm1->eps, 1e-6f);
  // One position for each of the four patches, each as wide as the tower.
  EXPECT_EQ(model.visionTower->visionModel->embeddings->positionEmbedding->weight.shape(), (tensor::Shape{4, 8}));

  // A record of nothing but its type, read as transformers' PaliGemmaConfig builds it: PaliGemma
  // 3B's text model and tower, the tower projecting to the top-level 2048.
  const auto bare = PaliGemmaConfiguration::decode(json{{"model_type", "paligemma"}});
  EXPECT_EQ(std::vector<std::int64_t>({bare.vocabularySize, bare.imageTokenIndex, bare.hiddenSize, bare.ignoreIndex,
                                       bare.padTokenId}),
            std::vector<std::int64_t>({257152, 256000, 2048, -100, 0}));
  const auto& bt = bare.textConfiguration;
  EXPECT_EQ(std::vector<std::int64_t>({bt.hiddenSize, bt.hiddenLayers, bt.intermediateSize, bt.attentionHeads,
                                       bt.kvHeads, bt.headDim(), bt.vocabularySize}),
            std::vector<std::int64_t>({2048, 18, 16384, 8, 1, 256, 257152}));
  const auto& bv = bare.visionConfiguration;
  EXPECT_EQ(std::vector<std::int64_t>({bv.hiddenSize, bv.hiddenLayers, bv.intermediateSize, bv.attentionHeads,
                                       bv.patchSize, bv.imageSize, bv.projectionDimensions}),
            std::vector<std::int64_t>({1152, 27, 4096, 16, 14, 224, 2048}));
  // A tower record without its keys: SiglipVisionConfig's defaults.
  json tower = tinyPaliGemmaConfig();
  // Replacing the whole section drops every size. The projection width is given because it must
  // still match the text width of 16.
  tower["vision_config"] = json{{"projection_dim", 16}};
  tower["image_token_index"] = 1;
  const auto tv = PaliGemmaConfiguration::decode(tower).visionConfiguration;
  EXPECT_EQ(tv.modelType, "siglip_vision_model");
  EXPECT_EQ(std::vector<std::int64_t>({tv.hiddenSize, tv.hiddenLayers, tv.intermediateSize, tv.attentionHeads,
                                       tv.patchSize, tv.imageSize}),
            std::vector<std::int64_t>({768, 12, 3072, 12, 16, 224}));
  // The top-level projection width is the tower's, over its own.
  json projection = tinyPaliGemmaConfig();
  // A width of 12 is refused when it stands alone, as the cases at the end of this test show, so
  // decoding succeeds here just because the top-level 16 replaces it.
  projection["vision_config"]["projection_dim"] = 12;
  projection["projection_dim"] = 16;
  EXPECT_EQ(PaliGemmaConfiguration::decode(projection).visionConfiguration.projectionDimensions, 16);
  json alias = tinyPaliGemmaConfig();
  alias.erase("image_token_index");
  alias["image_token_id"] = 7;
  EXPECT_EQ(PaliGemmaConfiguration::decode(alias).imageTokenIndex, 7);
  // A text_config without sizes: transformers' GemmaConfig defaults, Gemma2Config's under "gemma2".
  struct Bare {
    const char* type;
    std::int64_t hidden, layers, intermediate, heads, kvHeads;
  };
  for (const Bare& b : {Bare{nullptr, 3072, 28, 24576, 16, 16}, Bare{"gemma2", 2304, 26, 9216, 8, 4}}) {
    json bare = tinyPaliGemmaConfig();
    bare["text_config"] = b.type ? json{{"model_type", b.type}} : json::object();
    bare["vision_config"]["projection_dim"] = b.hidden; // the projector feeds the text width
    const auto t = PaliGemmaConfiguration::decode(bare).textConfiguration;
    EXPECT_EQ(t.modelType, b.type ? b.type : "gemma");
    EXPECT_EQ(t.hiddenSize, b.hidden);
    EXPECT_EQ(t.hiddenLayers, b.layers);
    EXPECT_EQ(t.intermediateSize, b.intermediate);
    EXPECT_EQ(t.attentionHeads, b.heads);
    EXPECT_EQ(t.kvHeads, b.kvHeads);
    // This is a default of its own and not a quotient: 3072 / 16 would be 192 and 2304 / 8 would
    // be 288.
    EXPECT_EQ(t.headDim(), 256);
    EXPECT_EQ(t.vocabularySize, 256000);
  }
  // Without head_dim the heads are the published 256 wide, not hidden_size / num_attention_heads;
  // written null, the key is refused, as the published configurations refuse it.
  json headless = tinyPaliGemmaConfig();
  headless["text_config"].erase("head_dim");
  PaliGemma wideHeads(PaliGemmaConfiguration::decode(headless));
  // Two heads of 256 make 512 output rows over a text width of 16. Dividing the width by the heads
  // would give 2 × 8 = 16 rows.
  EXPECT_EQ(wideHeads.languageModel->model->layers[0]->attention->wq->weight.shape(), (tensor::Shape{512, 16}));
  headless["text_config"]["head_dim"] = nullptr;
  // The error names the key by its dotted path, which shows that the null itself was refused and
  // not some later size check.
  EXPECT_EQ(decodingErrorPath([&] { PaliGemmaConfiguration::decode(headless); }), "text_config.head_dim");
  json nulled = tinyPaliGemmaConfig();
  // Absent and null differ for this key: left out it takes the default, as seen above, but written
  // as null it is refused.
  nulled["text_config"]["vocab_size"] = nullptr;
  EXPECT_EQ(decodingErrorPath([&] { PaliGemmaConfiguration::decode(nulled); }), "text_config.vocab_size");
  nulled = tinyPaliGemmaConfig();
  nulled["vision_config"]["num_channels"] = nullptr; // optional: null is absent
  EXPECT_EQ(PaliGemmaConfiguration::decode(nulled).visionConfiguration.channels(), 3);

  // A given "head_dim" sets the head width, as the published Gemma decoder reads it.
  json wide = tinyPaliGemmaConfig();
  wide["text_config"]["head_dim"] = 4;
  PaliGemma narrowHeads(PaliGemmaConfiguration::decode(wide));
  // Two heads of 4 give 8 rows, so the heads together may be narrower than the hidden size.
  EXPECT_EQ(narrowHeads.languageModel->model->layers[0]->attention->wq->weight.shape(), (tensor::Shape{8, 16}));
  EXPECT_EQ(PaliGemmaConfiguration::decode(wide).encode()["text_config"]["head_dim"], 4);

  // One setting that must be refused. An empty section name puts the key at the top level, and the
  // refusal is a fragment expected somewhere in the error text.
  struct Case {
    const char* section;
    const char* key;
    json value;
    const char* refusal;
  };
  for (const auto& [section, key, value, refusal] : std::vector<Case>{
           {"vision_config", "model_type", "clip_vision_model", "unsupported vision model"},
           {"vision_config", "projection_dim", 12, "projection_dim"},
           {"vision_config", "num_attention_heads", 3, "divisible by the number of heads"},
           {"vision_config", "patch_size", 0, "patch_size"},
           {"text_config", "num_attention_heads", 0, "num_attention_heads"},
           {"text_config", "vocab_size", 0, "vocab_size"},
           {"text_config", "num_hidden_layers", -1, "num_hidden_layers"},
           {"", "image_token_index", 300, "image_token_index"}}) {
    // Each case starts from a valid configuration, so the single changed value is what causes the
    // refusal. Examples: width 8 does not divide into 3 heads, a projection of 12 misses the text
    // width of 16, and token 300 is one past the last id of a vocabulary of 300.
    json bad = tinyPaliGemmaConfig();
    (*section ? bad[section] : bad)[key] = value;
    EXPECT_NE(refusalText([&] { PaliGemmaConfiguration::decode(bad); }).find(refusal), std::string::npos) << key;
  }
}

TEST(PaliGemmaVision, PatchGridAndFirstImageOnly) {
  json j = tinyPaliGemmaConfig();
  // The patches cover 8 of the 10 pixels on each side, and the remainder is not turned into
  // another patch.
  j["vision_config"]["image_size"] = 10; // 10 / 4 = 2 patches per side: Q = 4
  PaliGemma model(PaliGemmaConfiguration::decode(j));
  tensor::random::seed(2);
  // The tower takes channels last, while inputEmbeddings takes channels first, hence the transpose
  // below for the same pictures.
  Array two = tensor::random::normal({2, 10, 10, 3});
  EXPECT_EQ((*model.visionTower)(two).shape(), (tensor::Shape{2, 4, 8}));
  const Array pixels = tensor::transpose(two, {0, 3, 1, 2});
  const Array ids = paliGemmaPrompt({256, 256, 256, 256, 257, 65, 10});
  // Passing two pictures or just the first must give exactly the same embeddings, so the second
  // has no influence.
  EXPECT_EQ(maxAbsDiff(model.inputEmbeddings(ids, pixels), model.inputEmbeddings(ids, tensor::slice(pixels, 0, 0, 1))),
            0.0f);
  // The pixels must have the configured side of 10. A 12 × 12 picture would produce more patches
  // than the tower has positions for.
  EXPECT_THROW(model.inputEmbeddings(ids, tensor::zeros({1, 3, 12, 12})), VLMError);
}

// GoogleTest builds a new fixture object for every test, so each one gets its own model, loaded
// from a newly written checkpoint, and the same pixels.
class PaliGemmaCheckpoint : public ::testing::Test {
protected:
  void SetUp() override {
    writeRandomCheckpoint(paliMaker(), "paligemma.safetensors", 7);
    // The unchecked cast holds because paliMaker builds nothing but PaliGemma models.
    model = std::static_pointer_cast<PaliGemma>(loadCheckpoint(paliMaker(), "paligemma.safetensors"));
    // Seeding after the load makes the pixels independent of whatever was drawn while the weights
    // were made.
    tensor::random::seed(8);
    pixels = tensor::random::normal({1, 3, 8, 8});
  }
  std::shared_ptr<PaliGemma> model;
  Array pixels;
};

TEST_F(PaliGemmaCheckpoint, MergePlacesTheNthFeatureAtTheNthPlaceholder) {
  // Repeats the model's image path by hand: pixels to channels last, tower, projector, then
  // division by 4, the square root of the text width of 16.
  const Array features = tensor::divide(
      (*model->multiModalProjector)((*model->visionTower)(tensor::transpose(pixels, {0, 2, 3, 1}))), Array(4.0f));
  const Array text = model->languageModel->embedTokens()(paliGemmaPrompt({256, 256, 256, 256, 0, 70, 71, 256}));
  // Five placeholders for four features, with a pad and two text tokens between the fourth and the
  // fifth.
  Array merged = model->inputEmbeddings(paliGemmaPrompt({256, 256, 256, 256, 0, 70, 71, 256}), pixels);
  // The first four positions hold the features themselves, with nothing of the placeholder's own
  // embedding mixed in.
  EXPECT_LT(maxAbsDiff(tensor::slice(merged, 1, 0, 4), features), 1e-6f);
  EXPECT_EQ(maxAbsDiff(tensor::slice(merged, 1, 4, 7), tensor::slice(text, 1, 4, 7)), 0.0f); // a pad's too
  // The fifth placeholder has no feature left and becomes a zero vector, neither repeating a
  // feature nor keeping its token embedding.
  EXPECT_EQ(tensor::sum(tensor::abs(tensor::slice(merged, 1, 7, 8))).item<float>(), 0.0f); // past the features

  // Placeholders after a beginning-of-sequence token take the features in order from the first.
  Array shifted = model->inputEmbeddings(paliGemmaPrompt({257, 256, 256, 256, 256, 70}), pixels);
  EXPECT_LT(maxAbsDiff(tensor::slice(shifted, 1, 1, 5), features), 1e-6f);
  EXPECT_EQ(maxAbsDiff(tensor::slice(shifted, 1, 0, 1), model->languageModel->embedTokens()(paliGemmaPrompt({257}))),
            0.0f);

  // A lone placeholder at position 2 takes feature 0; the others are dropped.
  Array sparse = model->inputEmbeddings(paliGemmaPrompt({70, 0, 256, 71, 72}), pixels);
  EXPECT_LT(maxAbsDiff(tensor::slice(sparse, 1, 2, 3), tensor::slice(features, 1, 0, 1)), 1e-6f);
  // A prompt shorter than the features keeps the first ones.
  Array shorter = model->inputEmbeddings(paliGemmaPrompt({256, 256, 9}), pixels);
  EXPECT_LT(maxAbsDiff(tensor::slice(shorter, 1, 0, 2), tensor::slice(features, 1, 0, 2)), 1e-6f);
}

TEST_F(PaliGemmaCheckpoint, FeedForwardTakesTheTanhGelu) {
  const auto& mlp = *model->languageModel->model->layers[0]->mlp;
  tensor::random::seed(9);
  // Near zero the exact and the tanh form of GELU both come close to v / 2. Larger inputs spread
  // the gate values to where the two differ more.
  const Array x = tensor::multiply(tensor::random::normal({1, 3, 16}), Array(20.0f));
  const Array gate = (*mlp.gate)(x);
  std::vector<float> g = gate.toVector<float>();
  // The tanh form written out: 0.7978845608 is the square root of 2 / π. It is applied to plain
  // floats so that the check does not rest on the library's own activation.
  for (float& v : g) v = 0.5f * v * (1.0f + std::tanh(0.7978845608f * (v + 0.044715f * v * v * v)));
  // The activated gate scales the up projection element by element before the down projection
  // brings it back to the text width.
  const Array expected = (*mlp.down)(tensor::multiply(Array(g, gate.shape()), (*mlp.up)(x)));
  EXPECT_LT(maxAbsDiff(mlp(x), expected), 1e-5f);
}

TEST_F(PaliGemmaCheckpoint, PrefixAttendsBothWaysAndDecodingIsCausal) {
  const std::vector<std::int32_t> ids{256, 256, 256, 256, 257, 72, 73, 10};
  // Sends a prompt through prepare with a step size of two and returns the logits. The last
  // progress report must equal the length of this prompt, whatever the caches held before. The
  // callback writes to a local variable by reference, so it must not be called after prepare
  // returns.
  auto run = [&](std::vector<std::int32_t> tokens, std::vector<KVCachePtr>& caches) {
    std::int64_t reported = 0;
    PrefillParameters prefill(2, PrefillParameters::Chunking::remainder, [&](std::int64_t done, std::int64_t) { reported = done; });
    PrepareResult result = model->prepare(paliGemmaImagePrompt(tokens, pixels), caches, std::nullopt, prefill);
    EXPECT_EQ(reported, std::int64_t(tokens.size()));
    return result.logits->logits;
  };
  auto caches = model->newCache(GenerateParameters());
  Array logits = run(ids, caches);
  // The logits cover all eight prompt positions and not just the last, which the comparisons below
  // rely on.
  EXPECT_EQ(logits.shape(), (tensor::Shape{1, 8, 300}));
  // The second layer's cache holds the eight prompt tokens, so the next step starts at position 8.
  EXPECT_EQ(caches[1]->offset(), 8);

  // The last prompt token reaches position 0 in the prompt pass but not in a plain causal pass.
  std::vector<std::int32_t> changed = ids;
  // Just the last token differs, so a change in row 0 can come from nothing but attention to a
  // later position.
  changed.back() = 11;
  auto other = model->newCache(GenerateParameters());
  EXPECT_GT(maxAbsDiff(tensor::slice(run(changed, other), 1, 0, 1), tensor::slice(logits, 1, 0, 1)), 1e-6f);
  // An empty cache list makes forward run without caches, so both calls begin at position 0 and
  // leave nothing behind.
  std::vector<KVCachePtr> none;
  EXPECT_EQ(maxAbsDiff(tensor::slice(model->forward({paliGemmaPrompt(ids), std::nullopt}, none).logits, 1, 0, 1),
                       tensor::slice(model->forward({paliGemmaPrompt(changed), std::nullopt}, none).logits, 1, 0, 1)),
            0.0f);

  // A decode step after the prompt equals one uncached pass over prompt and step, the prompt
  // rows seeing the whole prompt and the step seeing everything.
  const Array next = paliGemmaPrompt({74, 75});
  // Continues on the caches the prompt filled and takes them from 8 to 10 tokens.
  Array step = model->forward({next, std::nullopt}, caches).logits;
  const auto& decoder = *model->languageModel->model;
  // The reference works on embeddings, because the image features have no token ids that could be
  // passed in.
  Array all = tensor::concatenate({model->inputEmbeddings(paliGemmaPrompt(ids), pixels), (*decoder.embedTokens)(next)}, 1);
  std::vector<std::uint8_t> visible(10 * 10, 1);
  // Column j is visible from row i if it belongs to the prompt (j < 8) or does not lie ahead. Rows
  // 0 to 7 see columns 0 to 7, row 8 sees 0 to 8 and row 9 sees 0 to 9.
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 10; ++j) visible[size_t(i * 10 + j)] = j < 8 || j <= i;
  Array mask = tensor::asType(Array(std::vector<std::int32_t>(visible.begin(), visible.end()), {10, 10}, tensor::int32), tensor::bool_);
  // The embedding table also serves as the output layer, so the decoder's hidden states become
  // logits through it.
  Array reference = decoder.embedTokens->asLinear(decoder.fromEmbeddings(all, nullptr, MaskMode::array(mask)));
  // Rows 8 and 9 check the cached step and rows 0 to 7 the prompt pass, both against the same
  // uncached run.
  EXPECT_LT(maxAbsDiff(tensor::slice(reference, 1, 8, 10), step), 1e-4f);
  EXPECT_LT(maxAbsDiff(tensor::slice(reference, 1, 0, 8), logits), 1e-4f);

  // A second prompt on warm caches is causal after what they hold.
  EXPECT_NO_THROW(run(ids, caches));
  // The caches held 8 + 2 tokens and this prompt adds 8 more.
  EXPECT_EQ(caches[0]->offset(), 18);
}

// transformers' PaliGemma and PaliGemma 2 on the same weights (fixtures/make_paligemma_reference.py):
// a prompt of four image tokens and text with a pad token, one bidirectional prefix, then two
// decoding steps; PaliGemma 2's Gemma 2 text model has four norms a block, soft-capped scores and
// logits, and a window of four that the steps reach past.
TEST(PaliGemma, LogitsAsThePublishedModel) {
  std::ifstream file(std::filesystem::path(BRINDLE_SOURCE_DIR) / "Tests/PellucorVLM/fixtures/paligemma-reference.json");
  // The test stops here if the fixture cannot be opened, since parsing an unopened stream would
  // fail with a less helpful error.
  ASSERT_TRUE(file) << "missing fixture";
  const json reference = json::parse(file);
  const auto ids = reference["ids"].get<std::vector<std::int32_t>>();
  const auto columns = reference["columns"].get<std::vector<std::int32_t>>();
  // The fixture stores a choice of vocabulary columns and not whole rows, so the model's logits
  // are reduced to the same columns before they are compared.
  const Array picked(columns, {std::int64_t(columns.size())}, tensor::int32);
  // Pixels and weights come from formulaValues, given a name and a count, so they need not be
  // stored. The stored logits match only while the script that made them uses the same formula and
  // the same names.
  const Array pixels = tensor::multiply(Array(formulaValues("pixels", 3 * 8 * 8), {1, 3, 8, 8}, tensor::float32), Array(2.0f));
  // The top-level "hidden_size" is not read by the published model: PaliGemma 2 configurations
  // carry 2048 there whatever their text width.
  for (const auto& [kind, topHiddenSize] : {std::pair<const char*, int>{"gemma", 0}, {"gemma2", 0}, {"gemma2", 2048}}) {
    SCOPED_TRACE(std::string(kind) + " top-level hidden_size " + std::to_string(topHiddenSize));
    json config = reference[kind]["config"];
    // Zero leaves the fixture's configuration as it is.
    if (topHiddenSize) config["hidden_size"] = topHiddenSize;
    auto model = std::make_shared<PaliGemma>(PaliGemmaConfiguration::decode(config));
    tensor::nn::ArrayMap weights;
    for (auto& [key, w] : model->parameters()) {
      tensor::Shape shape = w.shape();
      // The model keeps this kernel as {out, height, width, in} and the published layout is {out,
      // in, height, width}. The values are laid out in the published order because the formula
      // fills the flat array, and sanitize then transposes them. Filling the model's own shape
      // would put the values at other places.
      if (key.ends_with("patch_embedding.weight")) shape = {shape[0], shape[3], shape[1], shape[2]};
      weights[key] = Array(formulaValues(key, w.size()), shape, tensor::float32);
    }
    // Sanitize has to run before update, since the weights are still in the published layout.
    model->update(model->sanitize(std::move(weights)));
    auto caches = model->newCache(GenerateParameters());
    // The prompt's rows come first and each decoding step adds one. The steps run one after
    // another on the same caches, so their order matters.
    std::vector<Array> rows{
        model->prepare(paliGemmaImagePrompt(ids, pixels), caches, std::nullopt, PrefillParameters()).logits->logits};
    for (std::int32_t step : reference["steps"].get<std::vector<std::int32_t>>())
      rows.push_back(model->forward({paliGemmaPrompt({step}), std::nullopt}, caches).logits);
    const std::vector<float> got = tensor::take(tensor::concatenate(rows, 1), picked, 2).toVector<float>();
    std::vector<float> expected;
    // Flattened row after row, the same order as the picked logits above.
    for (const auto& row : reference[kind]["logits"]) for (float v : row.get<std::vector<float>>()) expected.push_back(v);
    // A length mismatch must stop the test, because the loop below indexes both vectors with one
    // counter.
    ASSERT_EQ(got.size(), expected.size());
    float worst = 0;
    // Remembers the row of the largest error: a flat index divided by the number of picked columns
    // is the position in the prompt or a step after it.
    size_t at = 0;
    for (size_t i = 0; i < got.size(); ++i)
      if (std::fabs(got[i] - expected[i]) > worst) worst = std::fabs(got[i] - expected[i]), at = i / columns.size();
    EXPECT_LT(worst, 1e-4f) << "worst at row " << at;
  }
}

TEST_F(PaliGemmaCheckpoint, PromptErrorsAndSanitize) {
  auto caches = model->newCache(GenerateParameters());
  // Checks the kind of error and not just its type, since both refusals are a VLMError. FAIL
  // leaves the lambda only, so a later call still runs.
  auto expectCase = [&](const LMInput& input, VLMError::Case kind) {
    try {
      model->prepare(input, caches, std::nullopt, PrefillParameters());
      FAIL();
    } catch (const VLMError& e) {
      EXPECT_EQ(e.kind(), kind) << e.what();
    }
  };
  expectCase(LMInput::fromTokens(paliGemmaPrompt({1, 2})), VLMError::Case::imageRequired);
  expectCase(LMInput(LMInput::Text{paliGemmaPrompt({256, 256, 256, 256, 9}), std::nullopt},
                     LMInput::ProcessedImage{pixels, std::nullopt, std::nullopt}),
             VLMError::Case::maskRequired);
  // Both refusals come before any token reaches the caches, so the caller can use them again.
  EXPECT_EQ(caches[0]->offset(), 0);

  // Position ids and rotary frequencies are buffers the model computes for itself and are dropped.
  // The other names already match and pass through unchanged.
  EXPECT_EQ(sanitizedNames(*model, {"vision_tower.vision_model.embeddings.position_ids",
                                    "language_model.model.layers.0.self_attn.rotary_emb.inv_freq",
                                    "multi_modal_projector.linear.weight", "language_model.model.norm.weight"}),
            (std::vector<std::string>{"language_model.model.norm.weight", "multi_modal_projector.linear.weight"}));
  // A channels-first kernel is transposed, and one already channels-last stays, so sanitizing
  // twice does no harm. For 4 × 4 × 4 the shape cannot tell the two layouts apart, and the kernel
  // is left alone.
  for (const auto& [in, out] : std::vector<std::pair<tensor::Shape, tensor::Shape>>{
           {{8, 3, 4, 4}, {8, 4, 4, 3}}, {{8, 4, 4, 3}, {8, 4, 4, 3}}, {{8, 4, 4, 4}, {8, 4, 4, 4}}}) {
    auto sanitized = model->sanitize({{"vision_tower.vision_model.embeddings.patch_embedding.weight", tensor::zeros(in)}});
    EXPECT_EQ(sanitized.begin()->second.shape(), out);
  }
}

// ---- Processor ----------------------------------------------------------------------------------

json paliProcessorJson() {
  // The 8 × 8 size and the sequence length of 4 fit the tiny model. Tests that need other values
  // change their own copy.
  return json{{"image_mean", {0.5, 0.5, 0.5}}, {"image_std", {0.5, 0.5, 0.5}}, {"size", {{"width", 8}, {"height", 8}}},
              {"image_seq_length", 4}};
}

TEST(PaliGemmaProcessor, PromptStringAndImage) {
  auto tokenizer = paliTokenizer();
  json config = paliProcessorJson();
  // The number of placeholders comes from this value and not from the picture or its patches,
  // which is why 3 works without a matching model.
  config["image_seq_length"] = 3;
  config["size"] = {{"width", 8}, {"height", 6}};
  PaliGemmaProcessor processor(PaliGemmaProcessorConfiguration::decode(config), tokenizer);
  Bitmap picture{40, 40, std::vector<std::uint8_t>(40 * 40 * 4, 60)};
  UserInput input("caption", {UserInputImage::bitmap(picture)});
  // The request's own resize is not used: the pixels come out 6 high and 8 wide, as the
  // configuration says.
  input.processing.resize = UserInputProcessing::Size{10, 5};
  const LMInput prepared = processor.prepare(input);
  const auto ids = prepared.text.tokens.toVector<std::int32_t>();
  // One beginning-of-sequence token, after the placeholders: the tokenizer adds none in front.
  EXPECT_EQ(tokenizer->decode(std::vector<TokenId>(ids.begin(), ids.end())), "<image><image><image><bos>caption\n");
  // The processor supplies the mask, without which prepare would refuse the prompt.
  EXPECT_EQ(prepared.text.mask->dtype(), tensor::int8);
  EXPECT_EQ(prepared.image->pixels.shape(), (tensor::Shape{1, 3, 6, 8}));
  EXPECT_FALSE(prepared.image->frames);

  // Which text is the prompt.
  auto chat = UserInput::fromChat({Chat::Message::system("sys"), Chat::Message::user("q"), Chat::Message::assistant("last")});
  // The last message is the prompt whatever its role, even an assistant's, and the earlier
  // messages are left out.
  EXPECT_EQ(PaliGemmaProcessor::promptText(chat), "last");
  // Content that is not a string gives an empty prompt and not an error, as does an empty message
  // list further down.
  EXPECT_EQ(PaliGemmaProcessor::promptText(UserInput::fromMessages({json{{"role", "user"}, {"content", 5}}})), "");
  EXPECT_EQ(PaliGemmaProcessor::promptText(UserInput::fromMessages({json{{"role", "user"}, {"content", "a"}},
                                                                    json{{"role", "user"}, {"content", "b"}}})),
            "b");
  EXPECT_EQ(PaliGemmaProcessor::promptText(UserInput::fromMessages({})), "");

  // Without a beginning-of-sequence token the placeholders run into the prompt; an empty prompt
  // still ends in the line feed; no placeholders at all with a length of 0.
  config["image_seq_length"] = 0;
  auto bare = paliTokenizer(false);
  PaliGemmaProcessor plain(PaliGemmaProcessorConfiguration::decode(config), bare);
  const auto plainIds = plain.prepare(UserInput("", {UserInputImage::bitmap(picture)})).text.tokens.toVector<std::int32_t>();
  EXPECT_EQ(bare->decode(std::vector<TokenId>(plainIds.begin(), plainIds.end())), "\n");

  // Exactly one image, checked first.
  for (const auto& [images, kind] : std::vector<std::pair<std::size_t, VLMError::Case>>{
           {0, VLMError::Case::imageRequired}, {2, VLMError::Case::singleImageAllowed}}) {
    try {
      // The vector holds the same picture zero or two times, so the count is what separates the
      // two error kinds.
      processor.prepare(UserInput("x", std::vector<UserInputImage>(images, UserInputImage::bitmap(picture))));
      FAIL();
    } catch (const VLMError& e) {
      EXPECT_EQ(e.kind(), kind);
    }
  }

  for (const auto& [key, value, path] : std::vector<std::tuple<const char*, json, const char*>>{
           {"image_std", json{0.5, 0.5}, "image_std"},
           {"image_seq_length", -2, "image_seq_length"},
           {"size", json{{"width", 8}}, "size.height"},
           {"size", json{{"width", 0}, {"height", 8}}, "size.width"}}) {
    // A new copy for each case. The expected path names the exact key at fault, so a size without
    // a height is reported as size.height and not as size.
    json bad = paliProcessorJson();
    bad[key] = value;
    EXPECT_EQ(decodingErrorPath([&] { PaliGemmaProcessorConfiguration::decode(bad); }), path) << key;
  }
}

// ---- Factory ------------------------------------------------------------------------------------

class PaliTokenizerLoader : public TokenizerLoader {
public:
  // The directory is ignored, so the test does not have to write tokenizer files.
  std::shared_ptr<Tokenizer> load(const std::filesystem::path&) const override { return paliTokenizer(); }
};

TEST(PaliGemma, LoadsThroughTheFactoryAndAnswersAnImage) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(decoderScratch("paligemma-model"));
  // Starts from an empty directory so that files of an earlier run cannot take part in the load.
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The temporary stream closes with the statement, so the file is fully written before the load.
  std::ofstream(dir / "config.json") << tinyPaliGemmaConfig().dump();
  json processor = paliProcessorJson();
  processor["processor_class"] = "PaliGemmaProcessor";
  std::ofstream(dir / "preprocessor_config.json") << processor.dump();
  // The published layout: a channels-first patch kernel and the tower's position ids buffer.
  tensor::random::seed(6);
  // The model has no parameter of this name, so loading works only if sanitize drops it.
  tensor::nn::ArrayMap weights{{"vision_tower.vision_model.embeddings.position_ids", tensor::zeros({1, 4}, tensor::int64)}};
  // The first call yields the maker and the second the model, which is used for its parameter
  // names and shapes while the values are drawn anew.
  for (auto& [key, w] : paliMaker()()->parameters()) {
    Array value = tensor::multiply(tensor::random::normal(w.shape()), Array(0.2f));
    // Turns an 8 × 4 × 4 × 3 kernel into 8 × 3 × 4 × 4, which the load has to turn back.
    if (key.find("patch_embedding.weight") != std::string::npos) value = tensor::transpose(value, {0, 3, 1, 2});
    weights[key] = value;
  }
  tensor::saveSafetensors((dir / "model.safetensors").string(), weights);

  const ModelContext context = VLMModelFactory::shared().load(dir.string(), PaliTokenizerLoader());
  ASSERT_NE(dynamic_cast<PaliGemma*>(context.model.get()), nullptr);
  // Neither square nor of the tower's size, so the processor has to bring it to 8 × 8 first.
  Bitmap picture{12, 9, std::vector<std::uint8_t>(12 * 9 * 4, 90)};
  const LMInput prepared = context.processor->prepare(UserInput("caption en", {UserInputImage::bitmap(picture)}));
  auto caches = context.model->newCache(GenerateParameters());
  PrepareResult result = context.model->prepare(prepared, caches, std::nullopt, PrefillParameters());
  ASSERT_TRUE(result.logits);
  EXPECT_EQ(result.logits->logits.shape(-1), 300);
  // One sum is enough, since any NaN or infinity among the logits would carry into it.
  EXPECT_TRUE(std::isfinite(tensor::sum(result.logits->logits).item<float>()));
  // Continues on the caches the prompt filled. One token in gives one row of 300 logits.
  LMOutput step = context.model->nextTokenLogits(LMInput::Text{paliGemmaPrompt({70}), std::nullopt}, caches, std::nullopt);
  EXPECT_EQ(step.logits.shape(), (tensor::Shape{1, 1, 300}));
}

} // namespace

// Joins a loaded model with a prompt of four placeholders and five text tokens, so every image
// feature has a place. The seed fixes the pixels, and the checkpoint has its own file name so that
// it does not overwrite the fixture's.
testing::PictureCase testing::paliGemmaPictureCase() {
  writeRandomCheckpoint(paliMaker(), "paligemma-picture.safetensors", 3);
  tensor::random::seed(8);
  return {loadCheckpoint(paliMaker(), "paligemma-picture.safetensors"),
          paliGemmaImagePrompt({256, 256, 256, 256, 70, 71, 72, 73, 74}, tensor::random::normal({1, 3, 8, 8}))};
}

} // namespace pellucor

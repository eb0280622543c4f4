/*
 * Checks the Idefics3 model, which also serves SmolVLM checkpoints, from its configuration record
 * to a directory loaded through the factory, together with its tiling and plain processors. A
 * byte-level tokenizer and a tiny configuration keep prompts readable and shapes easy to work out
 * by hand. The rule running through the tests is that image tokens in the prompt must equal the
 * feature rows the vision tower and connector produce: processors write the tokens, the merge step
 * counts them. Text logits and picture logits are also compared with stored reference values. One
 * table-driven test covers how eight model families choose a tied or separate output head.
 */
#include "PellucorVLM/Models/FastVLM.h"
#include "PellucorVLM/Models/GlmOcr.h"
#include "PellucorVLM/Models/Idefics3.h"
#include "PellucorVLM/Models/LFM2VL.h"
#include "PellucorVLM/Models/MuseVovodad.h"
#include "PellucorVLM/Models/Qwen25VL.h"
#include "PellucorVLM/Models/Qwen2VL.h"
#include "PellucorVLM/Models/Qwen3VL.h"
#include "PellucorVLM/Models/Idefics3Processor.h"
#include "PellucorVLM/Models/SmolVLMProcessor.h"
#include "PellucorVLM/VLMError.h"
#include "PellucorVLM/VLMModelFactory.h"
#include "PellucorVLM/VLMProcessorTypeRegistry.h"
#include "VLMTestSupport.h"
#include "PublishedLogitsSupport.h"

#include "../PellucorLLM/DecoderTestSupport.h"

#include "PellucorCommon/Loading/DecodingError.h"

#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/io/Safetensors.h"
#include "PictureEncodingSupport.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace pellucor {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using nlohmann::json;
using namespace pellucor::testing;

/// Bytes plus the SmolVLM specials; the template writes "User: " (role capitalised), then
/// "<image>" per image part and the text, one line per message.
class SmolTokenizer : public VisionTokenizer {
public:
  using FakeTokenizer::applyChatTemplate;
  // The 256 byte tokens are added first, so a byte's id is its own value; tests further down rely
  // on this when they compare ids with characters such as 'a'. The specials come after them, and
  // the vocabulary of 300 in the tiny configuration leaves room for them.
  static std::shared_ptr<SmolTokenizer> make() {
    auto t = std::make_shared<SmolTokenizer>();
    for (int b = 0; b < 256; ++b) t->add(std::string(1, static_cast<char>(b)));
    for (const char* special : {"<image>", "<fake_token_around_image>", "<global-img>"}) t->add(special, true);
    return t;
  }
  // Tools and extra context are ignored. A message's "content" must be a list of part objects. One
  // user message "Hi" gives "User: Hi" and a newline, encoded without added special tokens so that
  // the string can be compared exactly.
  std::vector<TokenId> applyChatTemplate(const json& messages, const json*, const json*) const override {
    std::string text;
    for (const auto& m : messages) {
      std::string role = m.value("role", "");
      // The cast to unsigned char is required: toupper is undefined for negative values, which a
      // plain char can hold. An empty role is skipped because it has no first character.
      if (!role.empty()) role[0] = char(std::toupper(static_cast<unsigned char>(role[0])));
      text += role + ": ";
      for (const auto& part : m["content"]) {
        const std::string type = part.value("type", "");
        // Parts of another type, such as a video, add nothing to the text. A processor that needs
        // tokens for them has to rewrite the parts before it calls the template.
        if (type == "image") text += "<image>";
        else if (type == "text") text += part.value("text", "");
      }
      text += "\n";
    }
    return encode(text, false);
  }
};

/// A tiny "config.json": text hidden 64 over two Llama blocks, a tower of width 32 on 16 × 16
/// images with 4-pixel patches (16 positions), scale factor 2 (4 rows per image).
json tinyIdefics3Config(bool tied = false) {
  // The image token's id is read from the tokenizer, so prompts built by a processor and the
  // model's merge step agree on it. Text heads are 64 / 4 = 16 wide. Each call builds a new
  // object, which lets tests edit their copy freely.
  return json{{"model_type", "smolvlm"},
              {"vocab_size", 300},
              {"scale_factor", 2},
              {"image_token_id", SmolTokenizer::make()->id("<image>")},
              {"text_config",
               {{"model_type", "llama"},
                {"hidden_size", 64},
                {"num_hidden_layers", 2},
                {"intermediate_size", 96},
                {"num_attention_heads", 4},
                {"num_key_value_heads", 2},
                {"rms_norm_eps", 1e-5},
                {"vocab_size", 300},
                {"rope_theta", 10000.0},
                {"tie_word_embeddings", tied}}},
              {"vision_config",
               {{"model_type", "idefics3_vision"},
                {"hidden_size", 32},
                {"num_hidden_layers", 2},
                {"intermediate_size", 48},
                {"num_attention_heads", 2},
                {"patch_size", 4},
                {"image_size", 16}}}};
}

// A factory for fresh models, as the checkpoint helpers need: one instance supplies the parameters
// that are written, another receives them on loading.
ModelMaker idefics3Maker(bool tied = false) {
  return [tied] { return std::make_shared<Idefics3>(Idefics3Configuration::decode(tinyIdefics3Config(tied))); };
}

// The text half against transformers' Llama decoder, which the published model builds from
// "text_config" as transformers 5 writes it (the tensors below "model." there, at the top here).
TEST(Idefics3, TextLogitsAreThePublishedDecoders) {
  expectFixtureLogits("Tests/PellucorVLM/fixtures/idefics3-text-reference.json", [](const json& family, const Array& ids) {
    json config = tinyIdefics3Config();
    // Only the text record is replaced by the fixture's; the vision half stays tiny and is merely
    // decoded, since just the language model is built here.
    config["text_config"] = family["config"];
    idefics3::LanguageModel model(Idefics3Configuration::decode(config).textConfig);
    tensor::nn::ArrayMap weights;
    // Six characters is the length of "model.": "model.norm.weight" becomes "norm.weight", and a
    // name without the prefix is kept as it is.
    for (auto& [name, value] : formulaCheckpoint(family["tensors"]))
      weights.emplace(name.starts_with("model.") ? name.substr(6) : name, value);
    model.update(weights);
    return model(ids, nullptr);
  });
}

TEST(Idefics3Configuration, DefaultsLenientIntegersAndRefusals) {
  json j = tinyIdefics3Config();
  for (const char* key : {"vocab_size", "image_token_id"}) j.erase(key);
  // A string where an integer belongs is neither parsed nor refused here: the expected scale
  // factor is the default 2, not 3. The text record is stricter, as the "rope_theta" check below
  // shows.
  j["scale_factor"] = "3";
  j["text_config"].erase("num_hidden_layers");
  for (const char* key : {"num_hidden_layers", "intermediate_size"}) j["vision_config"].erase(key);
  const auto c = Idefics3Configuration::decode(j);
  EXPECT_EQ(c.scaleFactor, 2);
  EXPECT_EQ(c.vocabSize, 128259);
  EXPECT_EQ(c.imageTokenId, 49153);
  // No "image_token_index" was given, so the index follows the image token id, which is itself a
  // default here.
  EXPECT_EQ(c.imageTokenIndex, 49153);
  EXPECT_EQ(c.ignoreIndex, -100);
  EXPECT_EQ(c.textConfig.numHiddenLayers(), 32);
  EXPECT_FALSE(c.textConfig.ropeTraditional());
  EXPECT_EQ(c.visionConfig.numHiddenLayers(), 12);
  EXPECT_EQ(c.visionConfig.intermediateSize(), 3072);
  EXPECT_EQ(c.visionConfig.numChannels(), 3);
  EXPECT_FLOAT_EQ(c.visionConfig.layerNormEps(), 1e-6f);
  EXPECT_EQ(Idefics3Configuration::decode(c.encode()).encode(), c.encode());

  // The index falls back to the id, 7, until it is given a value of its own, 9, which then takes
  // precedence.
  json index = tinyIdefics3Config();
  index["image_token_id"] = 7;
  EXPECT_EQ(Idefics3Configuration::decode(index).imageTokenIndex, 7);
  index["image_token_index"] = 9;
  EXPECT_EQ(Idefics3Configuration::decode(index).imageTokenIndex, 9);

  Idefics3 model(Idefics3Configuration::decode(tinyIdefics3Config()));
  EXPECT_EQ(model.vocabularySize(), 300);
  // One entry for each text layer, so the two-block model reports two key-value heads twice. Cache
  // construction depends on the length of this list as well as on its values.
  EXPECT_EQ(model.kvHeads(), (std::vector<std::int64_t>{2, 2}));
  EXPECT_EQ(model.headDim(), 16);
  // 16 pixels over 4-pixel patches give a 4 × 4 grid; folding it by 2 leaves 2 × 2 = 4 rows, the
  // number of image tokens a prompt needs for each image.
  EXPECT_EQ(model.config.imageRows(), 4);

  // A bare text_config: transformers' LlamaConfig defaults, as Idefics3Config builds it.
  json bareText = tinyIdefics3Config();
  bareText["text_config"] = json::object();
  const auto text = Idefics3Configuration::decode(bareText).textConfig;
  EXPECT_EQ(text.modelType, "llama");
  EXPECT_EQ(text.hiddenSize, 4096);
  EXPECT_EQ(text.numHiddenLayers(), 32);
  EXPECT_EQ(text.intermediateSize, 11008);
  EXPECT_EQ(text.numAttentionHeads, 32);
  EXPECT_EQ(text.numKeyValueHeads, 32);
  EXPECT_FLOAT_EQ(text.rmsNormEps, 1e-6f);
  EXPECT_EQ(text.vocabSize, 32000);
  EXPECT_FLOAT_EQ(text.ropeTheta, 10000.0f);
  // A mistyped number in the text record is an error, and its path includes the enclosing record
  // so that a user can find the key.
  json mistyped = tinyIdefics3Config();
  mistyped["text_config"]["rope_theta"] = "fast";
  EXPECT_EQ(decodingErrorPath([&] { Idefics3Configuration::decode(mistyped); }), "text_config.rope_theta");
  // The image size has no default, unlike the layer count and the intermediate size of the same
  // record, which were erased above without an error.
  json vision = tinyIdefics3Config();
  vision["vision_config"].erase("image_size");
  EXPECT_EQ(decodingErrorPath([&] { Idefics3Configuration::decode(vision); }), "vision_config.image_size");
  json grid = tinyIdefics3Config();
  grid["scale_factor"] = 3; // a 4 × 4 grid does not fold by 3
  EXPECT_THROW(Idefics3Configuration::decode(grid), DecodingError);
  // A width of 32 does not divide among five heads, so this is refused at decoding and not at the
  // first attention step.
  json heads = tinyIdefics3Config();
  heads["vision_config"]["num_attention_heads"] = 5;
  EXPECT_THROW(Idefics3Configuration::decode(heads), DecodingError);
  // 2^60 rows of 64 values would be 2^66 elements, more than a 64-bit count can hold. Decoding
  // must refuse the size before a shape is computed from it.
  json huge = tinyIdefics3Config();
  huge["text_config"]["vocab_size"] = std::int64_t(1) << 60;
  EXPECT_THROW(Idefics3Configuration::decode(huge), DecodingError);
}

TEST(Idefics3Connector, PixelShuffleOrder) {
  // Patch p of a 4 × 4 grid holds features (10p, 10p + 1).
  std::vector<float> values;
  // The values encode their origin: 61 can only be the second feature of patch 6. A wrong order of
  // rows, columns or channels therefore shows in the numbers.
  for (int p = 0; p < 16; ++p) values.insert(values.end(), {float(10 * p), float(10 * p + 1)});
  Array shuffled = idefics3::Connector::pixelShuffle(Array(values, {1, 16, 2}), 2);
  ASSERT_EQ(shuffled.shape(), (tensor::Shape{1, 4, 8}));
  // Output row 1 is the top right 2 × 2 block. Its patches are 2, 3, 6 and 7, taken row by row
  // with the two features of each kept together, which gives the eight channels.
  EXPECT_EQ(tensor::slice(shuffled, 1, 1, 2).toVector<float>(),
            (std::vector<float>{20, 21, 30, 31, 60, 61, 70, 71})); // patches (0,2), (0,3), (1,2), (1,3)
  // 729 patches are a 27 × 27 grid; folding by 3 gives 9 × 9 = 81 rows, and the channels grow
  // ninefold, from 5 to 45. The 15 patches below form no square grid and are refused.
  EXPECT_EQ(idefics3::Connector::pixelShuffle(tensor::zeros({1, 729, 5}), 3).shape(), (tensor::Shape{1, 81, 45}));
  EXPECT_THROW(idefics3::Connector::pixelShuffle(tensor::zeros({1, 15, 2}), 2), VLMError);
}

// Every image token takes the next feature row, as in the published model; a token count that
// differs from the feature rows is refused, where it silently left the image out of the answer.
TEST(Idefics3, MergeFillsEveryImageTokenOrRefuses) {
  const std::int64_t image = 7;
  // The features count from 1 to 8, so image one holds 1 to 4 and image two 5 to 8. Each merged
  // value thus names the row it was taken from.
  Array features = tensor::add(tensor::zeros({2, 4, 1}), tensor::reshape(tensor::arange(1.0, 9.0, 1.0), {2, 4, 1}));
  struct Case {
    std::vector<std::int32_t> ids;
    std::int64_t images;
    std::vector<float> merged; // empty: refused
  };
  // In the second row the image tokens come in runs of two and six, not four and four. Features
  // are handed out in reading order across the runs, so 3 and 4 land in the second run; only the
  // total has to match.
  const std::vector<Case> cases{
      {{1, 7, 7, 7, 7, 2}, 1, {-1, 1, 2, 3, 4, -1}},
      {{7, 7, 1, 7, 7, 7, 7, 7, 7}, 2, {1, 2, -1, 3, 4, 5, 6, 7, 8}},
      {{1, 7, 7, 7, 2}, 1, {}},                       // too few tokens for the image
      {{7, 7, 7, 7, 7, 7, 7, 7, 7}, 2, {}},           // one token past the features
      {std::vector<std::int32_t>(8, 7), 1, {}},       // two images' tokens, one image
      {{1, 2, 3}, 1, {}},                             // an image without tokens
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    const auto l = std::int64_t(c.ids.size());
    // Text positions are filled with -1, a value no feature has, so a position that should have
    // been left alone is easy to tell from one that was replaced.
    Array embeddings = tensor::multiply(tensor::ones({1, l, 1}), Array(-1.0f));
    auto merge = [&] {
      return idefics3::mergeImageFeatures(tensor::slice(features, 0, 0, c.images), embeddings, Array(c.ids, {1, l}), image)
          .toVector<float>();
    };
    // The slicing, merging and reading of values happen inside the lambda, so an error raised at
    // whichever of these steps is caught by the expectation.
    if (c.merged.empty()) EXPECT_THROW(merge(), VLMError);
    else EXPECT_EQ(merge(), c.merged);
  }
}

TEST(Idefics3Vision, ShapesAndRefusals) {
  Idefics3 model(Idefics3Configuration::decode(tinyIdefics3Config()));
  EXPECT_EQ((*model.visionModel)(tensor::random::normal({2, 16, 16, 3})).shape(), (tensor::Shape{2, 16, 32}));
  // 18 × 18 drops its last two rows and columns, like the 384 / 14 case.
  EXPECT_EQ((*model.visionModel)(tensor::zeros({1, 18, 18, 3})).shape(), (tensor::Shape{1, 16, 32}));
  // 24 × 16 pixels make 6 × 4 = 24 patches against 16 learned positions, so the tower refuses the
  // size. The next line does the same for a fourth channel.
  EXPECT_THROW((*model.visionModel)(tensor::zeros({1, 24, 16, 3})), VLMError);
  EXPECT_THROW((*model.visionModel)(tensor::zeros({1, 16, 16, 4})), VLMError);

  // The final norm takes the record's epsilon, and float pixels run a half-precision kernel's
  // tower in half precision.
  json eps = tinyIdefics3Config();
  eps["vision_config"]["layer_norm_eps"] = 0.25;
  // A second model differs in this one key. Checking both, 0.25 here and the default in the first,
  // shows that the value is read from the record and is not a constant.
  Idefics3 other(Idefics3Configuration::decode(eps));
  EXPECT_FLOAT_EQ(other.visionModel->postLayerNorm->eps, 0.25f);
  EXPECT_FLOAT_EQ(model.visionModel->postLayerNorm->eps, 1e-6f);
  tensor::nn::ArrayMap half;
  // The parameters are converted while the pixels below stay in single precision. Unless the tower
  // casts its input to the kernel's type, type promotion would carry the output back to single
  // precision.
  for (const auto& [name, value] : model.visionModel->parameters()) half[name] = tensor::asType(value, tensor::bfloat16);
  model.visionModel->update(half);
  EXPECT_EQ((*model.visionModel)(tensor::random::normal({1, 16, 16, 3})).dtype(), tensor::bfloat16);
}

TEST(Idefics3, TextAndImagePromptsDecodeConsistently) {
  writeRandomCheckpoint(idefics3Maker(), "idefics3.safetensors", 3);
  auto model = loadCheckpoint(idefics3Maker(), "idefics3.safetensors");
  expectIncrementalMatchesFull(*model, decoderTestTokens(300));
  expectQuantizedCloseToFloat(idefics3Maker(), *model, decoderTestTokens(300), "idefics3");

  // The cast is by reference, so a factory that built another class would throw here and not lead
  // to a null access later.
  auto& idefics = dynamic_cast<Idefics3&>(*model);
  const auto image = std::int32_t(idefics.config.imageTokenIndex);
  // Four image tokens, equal to the rows one 16 × 16 image gives. They start at index 2, so chunks
  // of three cannot line up with the run and the image is split between chunks.
  Array ids(std::vector<std::int32_t>{10, 11, image, image, image, image, 12, 13, 14}, {1, 9});
  tensor::random::seed(4);
  Array pixels = tensor::random::normal({1, 16, 16, 3});
  LMInput input(LMInput::Text{ids, std::nullopt}, LMInput::ProcessedImage{pixels, std::nullopt, std::nullopt});
  const Array next(std::vector<std::int32_t>{20}, {1, 1});

  // The image changes the answer; the one-pass and chunked prompts agree.
  Array embeddings = idefics.inputEmbeddings(ids, pixels);
  // A reference run without a cache: token ids are omitted because the embeddings already contain
  // the image features. Its last position is what both prefill routes are compared with.
  Array whole = (*idefics.languageModel)(std::nullopt, nullptr, embeddings);
  Array textOnly = fullLogits(*model, ids, false);
  // A lower bound, unlike the other comparisons: if the features were dropped, the picture prompt
  // would give the same last logits as the text alone and pass the agreement checks unnoticed.
  EXPECT_GT(maxAbsDiff(tensor::slice(whole, 1, 8, 9), tensor::slice(textOnly, 1, 8, 9)), 1e-3f);

  auto caches = model->newCache(GenerateParameters());
  PrepareResult one = model->prepare(input, caches, std::nullopt, PrefillParameters());
  EXPECT_LT(maxAbsDiff(one.logits->logits, tensor::slice(whole, 1, 8, 9)), 1e-4f);
  // No state is handed on. Positions here follow the cache length alone, since an image token
  // advances them by one like a text token.
  Array stepOne = model->nextTokenLogits(LMInput::Text{next, std::nullopt}, caches, std::nullopt).logits;

  auto chunkedCaches = model->newCache(GenerateParameters());
  std::int64_t reported = 0;
  PrefillParameters small(3, PrefillParameters::Chunking::remainder,
                          [&](std::int64_t done, std::int64_t total) { reported = done == total ? total : reported; });
  PrepareResult many = model->prepare(input, chunkedCaches, std::nullopt, small);
  EXPECT_EQ(reported, 9);
  EXPECT_EQ(chunkedCaches[0]->offset(), 9);
  EXPECT_LT(maxAbsDiff(one.logits->logits, many.logits->logits), 1e-4f);
  Array stepMany = model->nextTokenLogits(LMInput::Text{next, std::nullopt}, chunkedCaches, std::nullopt).logits;
  EXPECT_LT(maxAbsDiff(stepOne, stepMany), 1e-4f);

  // A one-token prompt runs no chunk.
  auto single = model->newCache(GenerateParameters());
  // The ids have shape {1}, with no batch axis, and there is no image. The prompt must still be
  // accepted and leave exactly one token in the cache.
  model->prepare(LMInput(LMInput::Text{Array(std::vector<std::int32_t>{5}, {1}), std::nullopt}), single,
                 std::nullopt, PrefillParameters());
  EXPECT_EQ(single[0]->offset(), 1);
}

TEST(Idefics3, SanitizeMapsPublishedNames) {
  // Both spellings of the text prefix are present, with and without a leading "model.". The last
  // name is a rotary buffer and not a weight, so six names give five.
  const std::vector<std::string> published{"model.text_model.layers.0.self_attn.q_proj.weight",
                                           "text_model.norm.weight",
                                           "model.vision_model.encoder.layers.1.mlp.fc1.bias",
                                           "model.connector.modality_projection.proj.weight",
                                           "lm_head.weight",
                                           "model.text_model.layers.0.self_attn.rotary_emb.inv_freq"};
  Idefics3 untied(Idefics3Configuration::decode(tinyIdefics3Config(false)));
  EXPECT_EQ(sanitizedNames(untied, published),
            (std::vector<std::string>{"connector.modality_projection.proj.weight", "language_model.layers.0.self_attn.q_proj.weight",
                                      "language_model.lm_head.weight", "language_model.norm.weight",
                                      "vision_model.encoder.layers.1.mlp.fc1.bias"}));
  // A tied head that copies the embedding is dropped.
  Idefics3 tied(Idefics3Configuration::decode(tinyIdefics3Config(true)));
  // Adding the embedding makes seven names. The tied head and the rotary buffer are dropped, which
  // leaves five; the head can go because the embedding stands in for it.
  auto withEmbedding = published;
  withEmbedding.push_back("model.text_model.embed_tokens.weight");
  auto names = sanitizedNames(tied, withEmbedding);
  EXPECT_EQ(std::count(names.begin(), names.end(), "language_model.lm_head.weight"), 0);
  EXPECT_EQ(names.size(), 5u);
}

// Each instantiation is an ordinary function of JSON, so it can be passed as a plain function
// pointer whatever the model and configuration types are.
template <class Model, class Configuration> std::shared_ptr<LanguageModel> decoded(const json& j) {
  return std::make_shared<Model>(Configuration::decode(j));
}

// `base` with "tie_word_embeddings" only at its top level, as given (absent when unset).
ModelMaker topLevelTie(json base, std::optional<bool> tie, std::shared_ptr<LanguageModel> (*make)(const json&)) {
  // The key is erased from both levels first, so the tiny configurations' own setting cannot
  // decide the outcome. The record is taken by value, and the returned factory keeps its own copy.
  base.erase("tie_word_embeddings");
  if (base.contains("text_config")) base["text_config"].erase("tie_word_embeddings");
  if (tie) base["tie_word_embeddings"] = *tie;
  // The record is captured by value and decoded on each call, so several models with the same tie
  // setting can be made from one factory.
  return [base, make] { return make(base); };
}

// The vision-language models tie the head by the top-level "tie_word_embeddings" as the published
// loaders read it (untied when absent; FastVLM's top-level text keys tied), and a tied checkpoint's
// own head that differs from the embedding is used all the same.
TEST(VisionLanguageOutputHead, ChosenAsPublished) {
  // A row for each family. The lambdas capture nothing, which lets them convert to the function
  // pointer stored here. The embedding's parameter name differs for "smolvlm", whose language
  // model has no inner "model" level.
  const struct {
    const char* family;
    ModelMaker (*make)(std::optional<bool> tie);
    std::int64_t vocabulary;
    bool tiedByDefault;
    const char *embedding, *head;
  } families[] = {
      {"smolvlm",
       [](std::optional<bool> tie) { return topLevelTie(tinyIdefics3Config(), tie, decoded<Idefics3, Idefics3Configuration>); },
       300, false, "language_model.embed_tokens", "language_model.lm_head"},
      {"qwen2_vl", [](std::optional<bool> tie) { return topLevelTie(tinyQwen2VLConfig(), tie, decoded<Qwen2VL, Qwen2VLConfiguration>); },
       300, false, "language_model.model.embed_tokens", "language_model.lm_head"},
      {"qwen2_5_vl",
       [](std::optional<bool> tie) { return topLevelTie(tinyQwen25VLConfig(), tie, decoded<Qwen25VL, Qwen25VLConfiguration>); },
       300, false, "language_model.model.embed_tokens", "language_model.lm_head"},
      {"glm_ocr", [](std::optional<bool> tie) { return topLevelTie(tinyGlmOcrConfig(), tie, decoded<GlmOcr, GlmOcrConfiguration>); },
       300, false, "language_model.model.embed_tokens", "language_model.lm_head"},
      {"llava_qwen2 (FastVLM)",
       [](std::optional<bool> tie) { return topLevelTie(tinyFastVLMConfig(), tie, decoded<FastVLM, FastVLMConfiguration>); },
       300, true, "language_model.model.embed_tokens", "language_model.lm_head"},
      {"qwen3_vl", [](std::optional<bool> tie) { return topLevelTie(tinyQwen3VLConfig(), tie, decoded<Qwen3VL, Qwen3VLConfiguration>); },
       300, true, "language_model.model.embed_tokens", "language_model.lm_head"},
      {"lfm2_vl", [](std::optional<bool> tie) { return topLevelTie(tinyLFM2VLRecord(), tie, decoded<LFM2VL, LFM2VLConfiguration>); },
       300, true, "language_model.model.embed_tokens", "language_model.lm_head"},
      {"muse_vovodad",
       [](std::optional<bool> tie) { return topLevelTie(tinyMuseConfig(), tie, decoded<MuseVovodad, MuseVovodadConfiguration>); },
       300, false, "language_model.model.embed_tokens", "language_model.lm_head"},
  };
  for (const auto& f : families) {
    SCOPED_TRACE(f.family);
    // An exception from one family is recorded under its name, and the families after it are still
    // checked.
    try {
      expectOutputHeadAsPublished(f.make, f.vocabulary, f.tiedByDefault, f.embedding, f.head);
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

// The hub's own SmolVLM checkpoints keep the patch kernel channels-first ([out, in, p, p], as
// PyTorch writes it); converted ones have it channels-last. Both must load.
TEST(Idefics3, SanitizeTurnsAChannelsFirstPatchKernelChannelsLast) {
  Idefics3 model(Idefics3Configuration::decode(tinyIdefics3Config()));
  std::vector<float> values(32 * 3 * 4 * 4);
  // Distinct values at each place make a wrong permutation visible; with constant values the shape
  // check alone could pass.
  for (size_t i = 0; i < values.size(); ++i) values[i] = float(i);
  const Array channelsFirst(values, tensor::Shape{32, 3, 4, 4}, tensor::float32);
  const Array channelsLast = tensor::transpose(channelsFirst, {0, 2, 3, 1});
  // {32, 3, 4, 4} has to be turned and {32, 4, 4, 3} left alone, and both must end up equal.
  // Turning the second one as well would break converted checkpoints.
  for (const Array& kernel : {channelsFirst, channelsLast}) {
    auto out = model.sanitize({{"model.vision_model.embeddings.patch_embedding.weight", kernel}});
    const Array& loaded = out.at("vision_model.embeddings.patch_embedding.weight");
    ASSERT_EQ(loaded.shape(), (tensor::Shape{32, 4, 4, 3}));
    EXPECT_EQ(maxAbsDiff(loaded, channelsLast), 0.0f);
  }
}

// ---- Processors ----------------------------------------------------------------------------------

json smolProcessorConfig(std::int64_t tile = 32, std::int64_t cap = 128) {
  // Two image tokens per view keep the expected prompt strings short. The count is unrelated to
  // the tiny model's four rows, so tests that also run the model set their own value.
  return json{{"processor_class", "SmolVLMProcessor"},
              {"image_mean", {0.5, 0.5, 0.5}},
              {"image_std", {0.5, 0.5, 0.5}},
              {"size", {{"longest_edge", cap}}},
              {"max_image_size", {{"longest_edge", tile}}},
              {"video_sampling", {{"fps", 1}, {"max_frames", 8}}},
              {"image_seq_len", 2}};
}

Bitmap solid(std::int64_t w, std::int64_t h, std::uint8_t value) {
  Bitmap b{w, h, std::vector<std::uint8_t>(size_t(w * h * 4), value)};
  // Starts at byte 3 and steps by 4, which is the alpha byte of each RGBA pixel, so the picture is
  // opaque and its colour is not affected by transparency.
  for (size_t i = 3; i < b.rgba.size(); i += 4) b.rgba[i] = 255;
  return b;
}

TEST(SmolVLMProcessor, SizingTilingAndPromptString) {
  using P = SmolVLMProcessor;
  struct Case {
    MediaSize size;
    double edge;
    MediaSize expected;
  };
  // The longer side goes to the edge, then both sides are rounded up to a multiple of 384. For
  // edge 1000, 1000 × 500 needs 3 × 2 multiples, so 1152 × 768; for edge 100 both sides rise to
  // one multiple.
  for (const Case& c : {Case{{1000, 500}, 1536, {1536, 768}}, Case{{1000, 500}, 1000, {1152, 768}},
                        Case{{100, 100}, 100, {384, 384}}, Case{{500, 1000}, 1000, {768, 1152}}})
    EXPECT_EQ(P::aspectRatioSize(c.size, c.edge, 384.0), c.expected) << c.size.width << "x" << c.size.height;
  // Without a multiple the aspect ratio is kept exactly and nothing is rounded up to a tile.
  EXPECT_EQ(P::aspectRatioSize({1000, 500}, 500, std::nullopt), (MediaSize{500, 250}));
  // 52 / 10 is 5.2 seconds and prints as 6, so a fraction of a second is rounded up. 3725 seconds
  // is one hour, two minutes and five seconds.
  EXPECT_EQ(P::formatTimestamp(MediaTime{52, 10}), "0:00:06");
  EXPECT_EQ(P::formatTimestamp(MediaTime{3725, 1}), "1:02:05");

  auto tokenizer = SmolTokenizer::make();
  SmolVLMProcessor processor(SmolVLMProcessorConfiguration::decode(smolProcessorConfig()), tokenizer);
  // One row of two tiles. Each view opens with the marker token, the last row is followed by a
  // blank line, and one more marker closes the global view.
  EXPECT_EQ(processor.imagePromptString(1, 2),
            "<fake_token_around_image><row_1_col_1><image><image><fake_token_around_image><row_1_col_2><image><image>\n\n"
            "<fake_token_around_image><global-img><image><image><fake_token_around_image>");

  // 80 × 40 with tiles of 32 and a cap of 128: the longer side goes to the cap, 128 × 64, two rows
  // of four tiles plus the global view.
  const LMInput prepared = processor.prepare(UserInput("Describe", {UserInputImage::bitmap(solid(80, 40, 128))}));
  ASSERT_TRUE(prepared.image);
  EXPECT_EQ(prepared.image->pixels.shape(), (tensor::Shape{9, 32, 32, 3}));
  ASSERT_TRUE(prepared.text.mask);
  EXPECT_EQ(prepared.text.mask->shape(), prepared.text.tokens.shape());
  const auto ids = prepared.text.tokens.toVector<std::int64_t>();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), tokenizer->id("<image>")), 18); // 9 views × 2
  const std::string text = tokenizer->decode(std::vector<TokenId>(ids.begin(), ids.end()), false);
  EXPECT_NE(text.find("<row_2_col_4><image><image>\n\n<fake_token_around_image><global-img>"), std::string::npos);
  // A small picture is enlarged to the cap and tiled like a large one, as the published processor
  // does it (transformers: a 100 × 100 picture, cap 2048 and tiles of 512, gives 16 tiles and the
  // global view).
  EXPECT_EQ(processor.prepare(UserInput("Describe", {UserInputImage::bitmap(solid(10, 10, 128))})).image->pixels.shape(),
            (tensor::Shape{17, 32, 32, 3}));
  // Searching backwards from position 0 can match only at the start, so this asks whether the
  // prompt begins with the template's role prefix.
  EXPECT_EQ(text.rfind("User: ", 0), 0u);
  // A cap no larger than a tile leaves one tile, which is not split: the global view alone, with
  // its run of image tokens and no tile marker.
  SmolVLMProcessor single(SmolVLMProcessorConfiguration::decode(smolProcessorConfig(32, 32)), tokenizer);
  const LMInput one = single.prepare(UserInput("Describe", {UserInputImage::bitmap(solid(80, 40, 128))}));
  EXPECT_EQ(one.image->pixels.shape(), (tensor::Shape{1, 32, 32, 3}));
  const auto oneIds = one.text.tokens.toVector<std::int64_t>();
  const std::string oneText = tokenizer->decode(std::vector<TokenId>(oneIds.begin(), oneIds.end()), false);
  EXPECT_NE(oneText.find("<fake_token_around_image><global-img><image><image><fake_token_around_image>"), std::string::npos);
  EXPECT_EQ(oneText.find("<row_"), std::string::npos);

  // Portrait: the first tile is the top-left corner of the picture.
  Bitmap portrait = solid(40, 80, 0);
  for (std::int64_t y = 0; y < 8; ++y)
    for (std::int64_t x = 0; x < 8; ++x) portrait.rgba[size_t((y * 40 + x) * 4)] = 255;
  const auto tiled = processor.tiles(MediaProcessing::inSRGBToneCurveSpace(MediaImage::fromBitmap(portrait)));
  EXPECT_EQ(tiled.rows, 4);
  EXPECT_EQ(tiled.cols, 2);
  // The three slices pick row 0, column 0 and the red channel of a tile. With a mean and deviation
  // of 0.5, full red is (1 - 0.5) / 0.5 = 1 and black is -1, so the thresholds leave room for
  // resampling.
  EXPECT_GT(tensor::slice(tensor::slice(tensor::slice(tiled.views[0], 1, 0, 1), 2, 0, 1), 3, 0, 1).item<float>(), 0.5f);
  EXPECT_LT(tensor::slice(tensor::slice(tensor::slice(tiled.views[1], 1, 0, 1), 2, 0, 1), 3, 0, 1).item<float>(), -0.5f);

  // Text only: the template's ids, no mask.
  const LMInput text2 = processor.prepare(UserInput("Hi"));
  EXPECT_EQ(text2.text.tokens.shape(0), 1);
  EXPECT_FALSE(text2.text.mask);
  EXPECT_FALSE(text2.image);
}

TEST(SmolVLMProcessor, VideoFramesAndRequestErrors) {
  auto tokenizer = SmolTokenizer::make();
  SmolVLMProcessor processor(SmolVLMProcessorConfiguration::decode(smolProcessorConfig()), tokenizer);
  std::vector<UserInputVideoFrame> frames;
  // Three frames one second apart, at 0, 1 and 2 seconds. A rate of one per second and a limit of
  // eight frames keep them all, and the last timestamp agrees with the length of 0:00:02 in the
  // prompt.
  for (int i = 0; i < 3; ++i)
    frames.push_back({UserInputImage::bitmap(solid(20, 10, std::uint8_t(60 * i))), MediaTime{i, 1}});
  const LMInput video = processor.prepare(UserInput("What happens?", {}, {UserInputVideo::frames(frames)}));
  ASSERT_TRUE(video.image);
  // Three views for three frames: a video frame is not tiled, although a single picture of the
  // same shape would be enlarged to the cap and split.
  EXPECT_EQ(video.image->pixels.shape(), (tensor::Shape{3, 32, 32, 3}));
  EXPECT_EQ(video.image->frames->back(), THW(2, 32, 32));
  const auto ids = video.text.tokens.toVector<std::int64_t>();
  const std::string text = tokenizer->decode(std::vector<TokenId>(ids.begin(), ids.end()), false);
  // The request has no system message, so the processor puts its default one first; the
  // tokenizer's template writes its role as "System: ".
  EXPECT_EQ(text.rfind(std::string("System: ") + SmolVLMProcessor::defaultVideoSystemMessage, 0), 0u);
  EXPECT_NE(text.find("User: You are provided the following series of 3 frames from a 0:00:02 [H:MM:SS] video.\n"
                      "\nFrame from 0:00:00:<fake_token_around_image><global-img><image><image><fake_token_around_image>"),
            std::string::npos);
  EXPECT_NE(text.find("<fake_token_around_image>\n\nWhat happens?"), std::string::npos);

  // FAIL returns from the lambda and not from the test, so a request that is wrongly accepted is
  // reported and the remaining kinds are still tried.
  auto expectError = [&](const UserInput& input, VLMError::Case kind) {
    try {
      processor.prepare(input);
      FAIL();
    } catch (const VLMError& e) {
      EXPECT_EQ(e.kind(), kind);
    }
  };
  const auto picture = UserInputImage::bitmap(solid(8, 8, 1));
  expectError(UserInput("", {picture, picture}), VLMError::Case::singleImageAllowed);
  expectError(UserInput("", {picture}, {UserInputVideo::frames(frames)}), VLMError::Case::singleMediaTypeAllowed);
  expectError(UserInput("", {}, {UserInputVideo::frames(frames), UserInputVideo::frames(frames)}),
              VLMError::Case::singleVideoAllowed);
}

TEST(SmolVLMProcessor, ConfigurationKeys) {
  json j = smolProcessorConfig();
  j.erase("image_seq_len");
  EXPECT_EQ(SmolVLMProcessorConfiguration::decode(j).imageSequenceLength(), 64);
  // The default of 64 must not be written out on encoding; otherwise a record that never stated a
  // length would come back claiming one.
  EXPECT_FALSE(SmolVLMProcessorConfiguration::decode(j).encode().contains("image_seq_len"));
  j["image_sequence_len"] = 81;
  EXPECT_EQ(SmolVLMProcessorConfiguration::decode(j).imageSequenceLength(), 81);
  j["image_sequence_length"] = 5; // the earlier key wins
  EXPECT_EQ(SmolVLMProcessorConfiguration::decode(j).imageSequenceLength(), 5);
  // The zero is read ahead of the two longer spellings, which still hold 5 and 81. It has to be
  // refused under its own key, not skipped in favour of the next one.
  j["image_seq_len"] = 0;
  try {
    SmolVLMProcessorConfiguration::decode(j);
    FAIL();
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.codingPath(), "image_seq_len");
    EXPECT_EQ(e.description(), "image sequence length must be positive");
  }
  json missing = smolProcessorConfig();
  // The sampling record as a whole may be absent, as the hub configuration below shows for the
  // other processor name, but one that is present here must have its frame limit.
  missing["video_sampling"].erase("max_frames");
  EXPECT_EQ(decodingErrorPath([&] { SmolVLMProcessorConfiguration::decode(missing); }), "video_sampling.max_frames");
  // A tile side of zero would be a divisor when rows and columns are counted, so it is refused at
  // decoding.
  json tile = smolProcessorConfig(0);
  EXPECT_THROW(SmolVLMProcessorConfiguration::decode(tile), DecodingError);
}

// The hub's SmolVLM checkpoints name "Idefics3Processor" with a tiling configuration (and no
// video sampling): they chat through the template and tile the image; a configuration without
// the tile side keeps the plain processor.
TEST(Idefics3Processor, TheHubsSmolVLMConfigurationChatsAndTiles) {
  auto tokenizer = SmolTokenizer::make();
  auto& registry = VLMProcessorTypeRegistry::shared();
  json hub{{"processor_class", "Idefics3Processor"}, {"image_mean", {0.5, 0.5, 0.5}}, {"image_std", {0.5, 0.5, 0.5}},
           {"size", {{"longest_edge", 128}}}, {"max_image_size", {{"longest_edge", 32}}}, {"image_seq_len", 2}};
  // The registry is asked for the name the file carries, and the tile side in the record decides
  // which behaviour is returned. Text alone shows it: the role prefix comes from the chat
  // template.
  auto smol = registry.createModel(hub.dump(), "Idefics3Processor", tokenizer);
  const auto ids = smol->prepare(UserInput("Hi")).text.tokens.toVector<std::int64_t>();
  EXPECT_EQ(tokenizer->decode(std::vector<TokenId>(ids.begin(), ids.end()), false), "User: Hi\n");
  const LMInput tiled = smol->prepare(UserInput("Hi", {UserInputImage::bitmap(solid(64, 32, 9))}));
  ASSERT_TRUE(tiled.image);
  EXPECT_EQ(tiled.image->pixels.shape(), (tensor::Shape{9, 32, 32, 3})); // 2 × 4 tiles and the global view

  json plain{{"image_mean", {0.5, 0.5, 0.5}}, {"image_std", {0.5, 0.5, 0.5}}, {"size", {{"longest_edge", 384}}}};
  auto idefics = registry.createModel(plain.dump(), "Idefics3Processor", tokenizer);
  // With no "max_image_size" the same name gives the plain processor: the ids are the bare
  // characters, with no role and no newline.
  EXPECT_EQ(idefics->prepare(UserInput("Hi")).text.tokens.toVector<std::int64_t>(), (std::vector<std::int64_t>{'H', 'i'}));
}

TEST(Idefics3Processor, PlainPromptAndStretchedImage) {
  auto tokenizer = SmolTokenizer::make();
  json config{{"image_mean", {0.5, 0.5, 0.5}}, {"image_std", {0.5, 0.5, 0.5}}, {"size", {{"longest_edge", 384}}}};
  // Built before "image_seq_len" is added to the shared record, so this one keeps the default
  // length; swapping the two steps would give both processors a run of four.
  Idefics3Processor plain(Idefics3ProcessorConfiguration::decode(config), tokenizer);
  config["image_seq_len"] = 4;
  Idefics3Processor processor(Idefics3ProcessorConfiguration::decode(config), tokenizer);

  const auto picture = UserInputImage::bitmap(solid(1000, 500, 100));
  try {
    processor.prepare(UserInput("", {picture, picture}));
    FAIL();
  } catch (const VLMError& e) {
    EXPECT_EQ(e.kind(), VLMError::Case::singleImageAllowed);
  }
  const LMInput one = processor.prepare(UserInput("abcd", {picture}));
  ASSERT_TRUE(one.image);
  // A 1000 × 500 picture comes out as a 384 × 384 square, so the aspect ratio is not kept and no
  // tiles are made.
  EXPECT_EQ(one.image->pixels.shape(), (tensor::Shape{1, 384, 384, 3}));
  // The prompt's ids are split in half and the image run goes between them: "abcd" becomes a, b,
  // the run, c, d. The id 49153 is the default one and not the tokenizer's "<image>", as this
  // record names no image token.
  EXPECT_EQ(one.text.tokens.toVector<std::int64_t>(),
            (std::vector<std::int64_t>{'a', 'b', 49153, 49153, 49153, 49153, 'c', 'd'}));
  // Without "image_seq_len" the run is the published processor's default of 169.
  const auto plainIds = plain.prepare(UserInput("abcd", {picture})).text.tokens.toVector<std::int64_t>();
  ASSERT_EQ(plainIds.size(), 4u + 169u);
  EXPECT_EQ(std::count(plainIds.begin(), plainIds.end(), 49153), 169);
  EXPECT_EQ(plainIds[2], 49153);
  // The run starts at index 2 and is 169 long, so the second half of the text resumes at 2 + 169 =
  // 171.
  EXPECT_EQ(plainIds[171], 'c');

  // The last chat message is the whole prompt, whatever its role; a video is not read.
  UserInput chat = UserInput::fromChat({Chat::Message::user("first"), Chat::Message::assistant("xy")});
  const LMInput text = processor.prepare(chat);
  EXPECT_EQ(text.text.tokens.toVector<std::int64_t>(), (std::vector<std::int64_t>{'x', 'y'}));
  EXPECT_TRUE(text.text.mask);
  EXPECT_FALSE(processor.prepare(UserInput("v", {}, {UserInputVideo::url("/nonexistent.mp4")})).image);

  json missing = config;
  missing.erase("size");
  EXPECT_THROW(Idefics3ProcessorConfiguration::decode(missing), DecodingError);
}

// ---- Factory ---------------------------------------------------------------------------------------

class SmolTokenizerLoader : public TokenizerLoader {
public:
  // The directory is ignored, so the folder written below needs no tokenizer files.
  std::shared_ptr<Tokenizer> load(const fs::path&) const override { return SmolTokenizer::make(); }
};

// The folder as a converter writes it (every processor key in "preprocessor_config.json") and as
// the hub lays it out: the image processor's keys there, the processor's own "image_seq_len" in
// "processor_config.json", which transformers reads beside it. The sequence length was taken from
// the first file alone, so the hub's layout prompted 64 tokens a view and the model refused them.
TEST(Idefics3, LoadsASmolVLMDirectoryThroughTheFactory) {
  const fs::path dir = fs::path(decoderScratch("smolvlm-folder"));
  for (const bool hubLayout : {false, true}) {
    SCOPED_TRACE(hubLayout ? "hub layout" : "one file");
    // Both layouts use the same path. Without clearing it, files of the previous pass or of an
    // earlier run could supply keys that the layout under test is meant to lack.
    fs::remove_all(dir);
    fs::create_directories(dir);
    json config = tinyIdefics3Config();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the factory reads it.
    std::ofstream(dir / "config.json") << config.dump();
    // Tile and cap are both 16 because the tower takes 16 × 16 images; the sequence length is set
    // to 4 further down to match its four rows. Other values would be refused by the tower or by
    // the merge step.
    json processorConfig = smolProcessorConfig(16, 16);
    processorConfig.erase("image_seq_len");
    if (hubLayout) {
      processorConfig["processor_class"] = "Idefics3Processor";
      processorConfig.erase("video_sampling");
      std::ofstream(dir / "processor_config.json") << json{{"image_seq_len", 4}, {"processor_class", "Idefics3Processor"}}.dump();
    } else {
      processorConfig["image_seq_len"] = 4;
    }
    std::ofstream(dir / "preprocessor_config.json") << processorConfig.dump();
    tensor::random::seed(5);
    tensor::nn::ArrayMap weights;
    for (auto& [key, w] : idefics3Maker()()->parameters()) {
      std::string published = key;
      // Renames the model's own parameters the way a published checkpoint has them, so loading
      // must undo it. "language_model." is 15 characters long. The head has to be tested first,
      // since it also matches the wider prefix but belongs at the top level with no "model." in
      // front.
      if (published.rfind("language_model.lm_head", 0) == 0) published = published.substr(15);
      else if (published.rfind("language_model.", 0) == 0) published = "model.text_model." + published.substr(15);
      else published = "model." + published;
      weights[published] = tensor::multiply(tensor::random::normal(w.shape()), Array(0.2f));
    }
    tensor::saveSafetensors((dir / "model.safetensors").string(), weights);

    const ModelContext context = VLMModelFactory::shared().load(dir.string(), SmolTokenizerLoader());
    // The factory chose the class from "model_type", which is "smolvlm" here. The assertion stops
    // the test before a wrong model is given the prompt.
    ASSERT_NE(dynamic_cast<Idefics3*>(context.model.get()), nullptr);
    const LMInput prepared = context.processor->prepare(UserInput("What is it?", {UserInputImage::bitmap(solid(30, 20, 90))}));
    ASSERT_TRUE(prepared.image);
    // 30 × 20 capped at 16: 16 × 11 → one 16 × 16 tile, so the global view alone, 4 tokens.
    EXPECT_EQ(prepared.image->pixels.shape(), (tensor::Shape{1, 16, 16, 3}));
    const auto ids = prepared.text.tokens.toVector<std::int64_t>();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), SmolTokenizer::make()->id("<image>")), 4);
    auto caches = context.model->newCache(GenerateParameters());
    // This is where the two halves meet: the processor's count of image tokens must equal the
    // model's feature rows, or the merge throws.
    PrepareResult result = context.model->prepare(prepared, caches, std::nullopt, PrefillParameters());
    ASSERT_TRUE(result.logits);
    EXPECT_EQ(result.logits->logits.shape(), (tensor::Shape{1, 1, 300}));
    // A sum is finite only if no logit is NaN or infinite, so one number checks the whole output.
    EXPECT_TRUE(std::isfinite(tensor::sum(result.logits->logits).item<float>()));
  }
}

// transformers' Idefics3 on a tiny checkpoint as transformers saves it
// (fixtures/make_idefics3_reference.py), built through the vision-language table: the logits of a
// prompt with two 8 × 8 pictures of 2 × 2 patches, each shuffled 2 × 2 into four placeholders.
TEST(Idefics3, PictureLogitsAreThePublishedModels) {
  const json reference = publishedFixture("idefics3-reference.json");
  auto model = publishedFormulaModel(reference, "idefics3");
  const std::int64_t pictures = reference["pictures"], side = reference["side"];
  expectPublishedPromptLogits(*model,
                              LMInput(publishedPrompt(reference),
                                      LMInput::ProcessedImage{Array(formulaValues("pixels", pictures * side * side * 3, 0.5),
                                                                    {pictures, side, side, 3})}),
                              reference);
}

} // namespace

// Two pictures in one prompt with text between the runs: 2 × 4 feature rows for eight image
// tokens, 14 ids in total. The model is loaded before the seed is set, so nothing drawn while
// loading can alter the pixels.
testing::PictureCase testing::idefics3PictureCase() {
  writeRandomCheckpoint(idefics3Maker(), "idefics3-picture.safetensors", 3);
  auto model = loadCheckpoint(idefics3Maker(), "idefics3-picture.safetensors");
  const auto image = std::int32_t(dynamic_cast<Idefics3&>(*model).config.imageTokenIndex);
  std::vector<std::int32_t> ids{10, 11, image, image, image, image, 12, 13, 14, image, image, image, image, 15};
  tensor::random::seed(5);
  return {model, LMInput(LMInput::Text{Array(ids, {1, 14}), std::nullopt},
                         LMInput::ProcessedImage{tensor::random::normal({2, 16, 16, 3}), std::nullopt, std::nullopt})};
}

} // namespace pellucor

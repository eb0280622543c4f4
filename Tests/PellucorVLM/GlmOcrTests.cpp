/*
 * Checks the GLM-OCR model and its prompt processor on a tiny configuration: decoding of the
 * record, rotary arithmetic, three-axis positions, prefill and decoding with a cache, weight
 * renaming and placeholder expansion. A maker decodes the configuration and builds a fresh model,
 * so a random checkpoint can be written from one instance and loaded into another. The grid of an
 * image ties the parts together: it sets the number of placeholder tokens, the positions they take
 * and the offset that later tokens need. That offset travels in the state returned by a prefill,
 * and the next decoding step must be given it. The last function, outside the unnamed namespace,
 * offers the same model and image prompt to other test sources.
 */
#include "PellucorVLM/Models/GlmOcr.h"
#include "PellucorVLM/Models/GlmOcrProcessor.h"
#include "PellucorVLM/VLMError.h"
#include "VLMTestSupport.h"

#include "../PellucorLLM/DecoderTestSupport.h"

#include "PellucorCommon/Loading/DecodingError.h"

#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "PictureEncodingSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;
using namespace pellucor::testing;

// Returns a factory, not a model: each call decodes the configuration again and builds a new
// instance. The flag is captured by value, so the factory stays valid after this function has
// returned.
ModelMaker glmMaker(bool tied = false) {
  return [tied] { return std::make_shared<GlmOcr>(GlmOcrConfiguration::decode(tinyGlmOcrConfig(tied))); };
}

TEST(GlmOcrConfiguration, DefaultsAndRefusals) {
  json j = tinyGlmOcrConfig();
  // These three go from the top level alone. The text record keeps its own vocabulary size, so the
  // 59392 expected below is the base record's default and does not come from the text model.
  for (const char* key : {"image_token_id", "video_token_id", "vocab_size"}) j.erase(key);
  j["text_config"]["rope_parameters"].erase("partial_rotary_factor");
  j["text_config"].erase("tie_word_embeddings");
  const auto c = GlmOcrConfiguration::decode(j);
  EXPECT_EQ(c.baseConfiguration.imageTokenId(), 59280);
  EXPECT_EQ(c.baseConfiguration.videoTokenId(), 59281);
  EXPECT_EQ(c.baseConfiguration.vocabularySize(), 59392);
  EXPECT_FLOAT_EQ(c.textConfiguration.ropeParameters.partialRotaryFactor(), 1.0f);
  EXPECT_FLOAT_EQ(c.textConfiguration.ropeTheta(), 10000.0f);
  EXPECT_FALSE(c.textConfiguration.tieWordEmbeddings());
  EXPECT_EQ(c.visionConfiguration.inChannels(), 3);
  // Defaults filled in by the first decode must survive a round trip: encoding, decoding and
  // encoding again has to give the same JSON, even though several keys were absent from the input.
  EXPECT_EQ(GlmOcrConfiguration::decode(c.encode()).encode(), c.encode());

  // The vocabulary is the text record's, 59392 when it has none, as transformers' GlmOcrTextConfig
  // reads it: a top-level "vocab_size" does not size it.
  json missing = tinyGlmOcrConfig();
  missing["text_config"].erase("vocab_size");
  missing["vocab_size"] = 300;
  EXPECT_EQ(GlmOcrConfiguration::decode(missing).textConfiguration.vocabularySize, 59392);
  // The opposite conflict: 320 at the top and 300 in the text record. The built model must report
  // 300, since its embedding and head are sized by the text record.
  json top = tinyGlmOcrConfig();
  top["vocab_size"] = 320;
  EXPECT_EQ(GlmOcr(GlmOcrConfiguration::decode(top)).vocabularySize(), 300);
  // Records without their keys: GlmOcrConfig's defaults (a 1024-wide text model of 16 layers, a
  // 24-block tower); sizes written null are refused, as its types refuse them.
  for (const json& records : {json::object(), json{{"text_config", json::object()}, {"vision_config", json::object()}}}) {
    json bare{{"model_type", "glm_ocr"}};
    // The first pass merges an empty object, so both records stay absent; the second adds them as
    // empty objects. Both spellings must decode to the same defaults.
    bare.update(records);
    const auto d = GlmOcrConfiguration::decode(bare);
    const auto& t = d.textConfiguration;
    EXPECT_EQ(std::vector<std::int64_t>({t.hiddenSize, t.hiddenLayers, t.intermediateSize, t.attentionHeads, t.kvHeads,
                                         t.headDim, t.vocabularySize}),
              std::vector<std::int64_t>({1024, 16, 4096, 16, 8, 64, 59392}))
        << records.dump();
    // The default sections add up to 32, which is half the default head width of 64: one frequency
    // for each rotated pair of channels.
    EXPECT_EQ(t.ropeParameters.mropeSection, std::vector<std::int64_t>({8, 12, 12}));
    EXPECT_FLOAT_EQ(t.ropeTheta(), 10000.0f);
    const auto& v = d.visionConfiguration;
    EXPECT_EQ(std::vector<std::int64_t>({v.depth, v.hiddenSize, v.intermediateSize, v.numHeads, v.patchSize,
                                         v.outHiddenSize, v.spatialMergeSize, v.temporalPatchSize, v.inChannels()}),
              std::vector<std::int64_t>({24, 1024, 4096, 16, 14, 1536, 2, 2, 3}));
  }
  // A null is not the same as a missing key. Erasing "vocab_size" above gave the default, while
  // null must raise an error whose path names the key inside "text_config".
  for (const char* key : {"num_key_value_heads", "vocab_size"}) {
    json nulled = tinyGlmOcrConfig();
    nulled["text_config"][key] = nullptr;
    EXPECT_EQ(decodingErrorPath([&] { GlmOcrConfiguration::decode(nulled); }), std::string("text_config.") + key);
  }
  json sections = tinyGlmOcrConfig();
  sections["text_config"]["rope_parameters"]["mrope_section"] = {4, 4, 2}; // 8 > 6 frequencies
  EXPECT_THROW(GlmOcrConfiguration::decode(sections), DecodingError);
  // A rotated share this large would ask for far more channels than a head has, so decoding must
  // refuse it before a size is computed from it.
  json factor = tinyGlmOcrConfig();
  factor["text_config"]["rope_parameters"]["partial_rotary_factor"] = 1e30;
  EXPECT_THROW(GlmOcrConfiguration::decode(factor), DecodingError);
  json heads = tinyGlmOcrConfig();
  heads["vision_config"]["num_heads"] = 0;
  EXPECT_THROW(GlmOcrConfiguration::decode(heads), DecodingError);
  // An activation no published model has is refused rather than run as another.
  for (const char* record : {"text_config", "vision_config"}) {
    json activation = tinyGlmOcrConfig();
    activation[record]["hidden_act"] = "relu6";
    EXPECT_EQ(decodingErrorPath([&] { GlmOcrConfiguration::decode(activation); }), std::string(record) + ".hidden_act");
  }
}

// Keys the published configuration does without, and where it finds the tie; expectations from
// transformers' GlmOcrConfig and the head width and sections its text model builds.
TEST(GlmOcrConfiguration, PublishedDefaultsAndTheTopLevelTie) {
  // One row of the table: an edit to the configuration and the three decoded values it should lead
  // to. The edit runs after the text record's own tie key has been removed.
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::int64_t headDim;
    std::vector<std::int64_t> sections;
    bool tied;
  };
  // The row without sections also widens the head to 64. The new rope record has no partial
  // factor, so the full head rotates and has 32 frequencies, which the default 8 + 12 + 12 fills
  // exactly; the tiny head of 16 channels would have 8 at most. The last row sets false at the top
  // and true in the text record, and the true one must win.
  const std::vector<Case> cases{
      {"as saved", [](json&) {}, 16, {2, 2, 2}, false},
      {"no head_dim", [](json& j) { j["text_config"].erase("head_dim"); }, 16, {2, 2, 2}, false},
      {"no mrope_section",
       [](json& j) {
         j["text_config"].update({{"hidden_size", 256}, {"head_dim", 64}});
         j["text_config"]["rope_parameters"] = json{{"rope_theta", 10000.0}, {"rope_type", "default"}};
       },
       64, {8, 12, 12}, false},
      {"tied at the top", [](json& j) { j["tie_word_embeddings"] = true; }, 16, {2, 2, 2}, true},
      {"tied in text_config only",
       [](json& j) {
         j["tie_word_embeddings"] = false;
         j["text_config"]["tie_word_embeddings"] = true;
       },
       16, {2, 2, 2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json j = tinyGlmOcrConfig();
    // Removed before the edit so that a tie can come only from the top level or from the edit
    // itself. Left in place, the text record's false would blur what the "tied at the top" row
    // proves.
    j["text_config"].erase("tie_word_embeddings");
    c.edit(j);
    // Catching here keeps the table going: a row whose decode throws is recorded as a failure
    // under its trace name, and the rows after it still run.
    try {
      const auto t = GlmOcrConfiguration::decode(j).textConfiguration;
      EXPECT_EQ(t.headDim, c.headDim);
      EXPECT_EQ(t.ropeParameters.mropeSection, c.sections);
      EXPECT_EQ(t.tieWordEmbeddings(), c.tied);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// Each neighbouring pair (a, b) becomes (-b, a), so 1, 2, 3, 4 gives -2, 1, -4, 3. Repeating each
// angle twice, 1, 2 to 1, 1, 2, 2, lines it up with both channels of its pair. The two helpers
// must agree on this layout, or cosine and sine would meet the wrong channels.
TEST(GlmOcrLanguage, InterleavedPartialRotary) {
  EXPECT_EQ(glmocr::rotateHalfInterleaved(Array(std::vector<float>{1, 2, 3, 4})).toVector<float>(),
            (std::vector<float>{-2, 1, -4, 3}));
  EXPECT_EQ(glmocr::repeatInterleave(Array(std::vector<float>{1, 2}), 2, -1).toVector<float>(),
            (std::vector<float>{1, 1, 2, 2}));

  // Equal streams and the whole head rotated: a standard pair-interleaved rotary.
  json j = tinyGlmOcrConfig();
  // With the factor at 1 the head's 16 channels have 8 frequencies, while the tiny sections 2 + 2
  // + 2 name six. Decoding accepts the smaller sum, and the match with the reference requires the
  // remaining two frequencies to be rotated as well.
  j["text_config"]["rope_parameters"]["partial_rotary_factor"] = 1.0;
  const auto full = GlmOcrConfiguration::decode(j).textConfiguration;
  glmocr::RotaryEmbedding rotary(full);
  tensor::random::seed(1);
  Array q = tensor::random::normal({1, 2, 5, 16}), k = tensor::random::normal({1, 2, 5, 16});
  std::vector<std::int32_t> pos{7, 8, 9, 10, 11};
  // One stream has shape {1, 1, 5}; joining three copies on the first axis gives {3, 1, 5}, the
  // time, height and width positions. Equal streams make the split into sections irrelevant, which
  // is what allows a comparison with a one-axis rotary.
  Array one(pos, {1, 1, 5}, tensor::int32);
  auto [cos, sin] = rotary(tensor::float32, tensor::concatenate({one, one, one}, 0));
  auto [qr, kr] = glmocr::applyRotaryPosEmb(q, k, cos, sin);
  // The reference counts from offset 7 over five tokens, so it covers the same positions 7 to 11
  // as the explicit list above.
  Array reference = tensor::fast::rope(q, 16, true, 10000.0f, 1.0f, 7);
  EXPECT_LT(maxAbsDiff(qr, reference), 1e-4f);

  // Partial rotation: channels past R = 12 pass unchanged.
  glmocr::RotaryEmbedding partial(GlmOcrConfiguration::decode(tinyGlmOcrConfig()).textConfiguration);
  auto [pc, ps] = partial(tensor::float32, tensor::concatenate({one, one, one}, 0));
  EXPECT_EQ(pc.shape(), (tensor::Shape{1, 5, 12}));
  auto [qp, kp] = glmocr::applyRotaryPosEmb(q, k, pc, ps);
  // The difference must be exactly zero, not merely small: the four tail channels are to be copied
  // through, not multiplied by a cosine that is close to one.
  EXPECT_EQ(maxAbsDiff(tensor::slice(qp, 3, 12, 16), tensor::slice(q, 3, 12, 16)), 0.0f);
}

TEST(GlmOcr, RopeIndexOfTheWorkedExample) {
  GlmOcr model(GlmOcrConfiguration::decode(tinyGlmOcrConfig()));
  const auto image = std::int32_t(VisionTokenizer::make()->id("<|image|>"));
  // A 4 × 4 patch grid merged 2 × 2 leaves 2 × 2 cells, hence the four image tokens. A run of
  // another length would not match the grid.
  Array ids(std::vector<std::int32_t>{1, 2, 3, image, image, image, image, 4, 5}, {1, 9});
  auto [positions, delta] = model.getRopeIndex(ids, std::vector<THW>{THW(1, 4, 4)}, 0);
  // Three rows of nine, for time, height and width. Text takes 0, 1, 2 on each axis; the image
  // starts at 3, with time 3, 3, 3, 3, height 3, 3, 4, 4 and width 3, 4, 3, 4. The text after it
  // resumes one past the largest value, at 5 and 6.
  EXPECT_EQ(positions.toVector<std::int32_t>(),
            (std::vector<std::int32_t>{0, 1, 2, 3, 3, 3, 3, 5, 6, 0, 1, 2, 3, 3, 4, 4, 5, 6, 0, 1, 2, 3, 4, 3, 4, 5, 6}));
  // The next position is 7 while nine tokens have been read, so the offset is 7 - 9 = -2. With a
  // starting offset of 10 the same prompt gives 10 - 2 = 8.
  EXPECT_EQ(delta, -2);
  EXPECT_EQ(model.getRopeIndex(ids, std::vector<THW>{THW(1, 4, 4)}, 10).second, 8);
  auto [plain, plainDelta] = model.getRopeIndex(tensor::zeros({1, 5}, tensor::int32), std::nullopt, 3);
  // Without image grids the three axes are alike, so checking the width row is enough: five tokens
  // from offset 3 take 3 to 7, and the returned offset is the starting one.
  EXPECT_EQ(tensor::slice(plain, 0, 2, 3).toVector<std::int32_t>(), (std::vector<std::int32_t>{3, 4, 5, 6, 7}));
  EXPECT_EQ(plainDelta, 3);
  // A second frame without a placeholder run is ignored.
  EXPECT_EQ(model.getRopeIndex(ids, std::vector<THW>{THW(1, 4, 4), THW(1, 2, 2)}, 0).second, -2);
}

TEST(GlmOcr, TextAndImagePromptsDecodeConsistently) {
  writeRandomCheckpoint(glmMaker(), "glmocr.safetensors", 3);
  auto model = loadCheckpoint(glmMaker(), "glmocr.safetensors");
  expectIncrementalMatchesFull(*model, decoderTestTokens(300));

  const auto image = std::int32_t(VisionTokenizer::make()->id("<|image|>"));
  std::vector<std::int32_t> ids{10, 11, 12, image, image, image, image, 13, 14, 15};
  tensor::random::seed(4);
  // Sixteen pixel rows, one for each patch of the 1 × 4 × 4 grid; merged 2 × 2 they become four
  // features, one for each image token in the prompt.
  LMInput input(LMInput::Text{Array(ids, {1, 10}), std::nullopt},
                LMInput::ProcessedImage{tensor::random::normal({16, 24}), std::nullopt, std::vector<THW>{THW(1, 4, 4)}});
  const Array next(std::vector<std::int32_t>{20}, {1, 1});
  auto caches = model->newCache(GenerateParameters());
  PrepareResult one = model->prepare(input, caches, std::nullopt, PrefillParameters());
  EXPECT_TRUE(one.logits->state->contains("glmocr.precomputedPositionIds"));
  // The state from the prefill has to be handed on. Ten tokens are cached, but with the image's
  // offset of -2 this token belongs at position 8, not 10.
  Array stepOne = model->nextTokenLogits(LMInput::Text{next, std::nullopt}, caches, one.logits->state).logits;

  auto chunkedCaches = model->newCache(GenerateParameters());
  // A step of three cannot hold the run of four image tokens, so the image is cut by a chunk
  // boundary. Features and positions therefore have to be laid out for the whole prompt first and
  // then sliced.
  PrepareResult many = model->prepare(input, chunkedCaches, std::nullopt, PrefillParameters(3, PrefillParameters::Chunking::remainder));
  EXPECT_EQ(many.logits->state->contents().size(), 1u);
  // The one-pass result still has logits for each prompt position, so its last one is cut out; the
  // chunked result holds the last position alone.
  EXPECT_LT(maxAbsDiff(tensor::slice(one.logits->logits, 1, 9, 10), many.logits->logits), 1e-4f);
  Array stepMany = model->nextTokenLogits(LMInput::Text{next, std::nullopt}, chunkedCaches, many.logits->state).logits;
  EXPECT_LT(maxAbsDiff(stepOne, stepMany), 1e-4f);

  // A warm cache without the delta cannot be continued; the cache is left as it was.
  LMInput turn(LMInput::Text{next, std::nullopt});
  EXPECT_THROW(model->prepare(turn, caches, std::nullopt, PrefillParameters()), ContinuationStateError);
  // Ten prompt tokens and one decoded token. The count must still be 11 after the throw, which
  // means the state is checked before anything is written to the cache.
  EXPECT_EQ(caches[0]->offset(), 11);
}

TEST(GlmOcr, SanitizeMapsPublishedNames) {
  GlmOcr untied(GlmOcrConfiguration::decode(tinyGlmOcrConfig(false)));
  // Five names go in and four come out: the layer 2 projection is dropped, while layer 1 and the
  // untied head stay.
  EXPECT_EQ(sanitizedNames(untied, {"model.visual.blocks.0.attn.qkv.weight", "model.language_model.layers.1.mlp.down_proj.weight",
                                    "model.language_model.embed_tokens.weight", "lm_head.weight",
                                    "model.language_model.layers.2.self_attn.q_proj.weight"}),
            (std::vector<std::string>{"language_model.lm_head.weight", "language_model.model.embed_tokens.weight",
                                      "language_model.model.layers.1.mlp.down_proj.weight",
                                      "vision_tower.blocks.0.attn.qkv.weight"}));
  // Convolution kernels arrive with channels in second place and must leave with them last: {1536,
  // 1024, 2, 2} becomes {1536, 2, 2, 1024}, and the five-axis patch kernel moves its 3 to the end.
  tensor::nn::ArrayMap conv{{"model.visual.downsample.weight", tensor::zeros({1536, 1024, 2, 2})},
                            {"model.visual.patch_embed.proj.weight", tensor::zeros({1024, 3, 2, 14, 14})}};
  auto out = untied.sanitize(conv);
  EXPECT_EQ(out.at("vision_tower.downsample.weight").shape(), (tensor::Shape{1536, 2, 2, 1024}));
  EXPECT_EQ(out.at("vision_tower.patch_embed.proj.weight").shape(), (tensor::Shape{1024, 2, 14, 14, 3}));
}

TEST(GlmOcrProcessor, ExpandsImagePlaceholders) {
  auto tokenizer = VisionTokenizer::make();
  tokenizer->imagePlaceholder = "<|begin_of_image|><|image|><|end_of_image|>";
  // The mean has four entries against three in the deviation; the fourth must not stop decoding or
  // the processing of a three-channel image.
  const json config{{"image_mean", {0.5, 0.5, 0.5, 0.1}}, {"image_std", {0.5, 0.5, 0.5}}, {"merge_size", 2},
                    {"patch_size", 2}, {"temporal_patch_size", 2}, {"size", {{"shortest_edge", 32}, {"longest_edge", 2048}}}};
  GlmOcrProcessor processor(GlmOcrProcessorConfiguration::decode(config), tokenizer);
  Bitmap picture{8, 8, std::vector<std::uint8_t>(8 * 8 * 4, 90)};
  const LMInput prepared = processor.prepare(UserInput("read", {UserInputImage::bitmap(picture)}));
  ASSERT_TRUE(prepared.image);
  // Eight pixels at two per patch give a 4 × 4 grid. Its 16 patches merge 2 × 2 into four tokens,
  // so the single image token in the placeholder has to grow to four.
  EXPECT_EQ(prepared.image->frames->front(), THW(1, 4, 4));
  const auto ids = prepared.text.tokens.toVector<std::int64_t>();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), tokenizer->id("<|image|>")), 4);
  // A GLM tokenizer adds "[gMASK]<sop>" in front of what it encodes with special tokens; the
  // placeholder and its expansion are encoded without them, as the published processor expands
  // the image token in the text: the same prompt, with no prefix inside it.
  {
    auto glm = VisionTokenizer::make();
    glm->imagePlaceholder = tokenizer->imagePlaceholder;
    glm->add("[gMASK]", true);
    glm->bos_ = glm->id("[gMASK]");
    GlmOcrProcessor prefixed(GlmOcrProcessorConfiguration::decode(config), glm);
    const LMInput same = prefixed.prepare(UserInput("read", {UserInputImage::bitmap(picture)}));
    // Comparing the whole list catches a prefix anywhere, whether in front of the placeholder,
    // inside its expansion or at the head of the prompt.
    EXPECT_EQ(same.text.tokens.toVector<std::int64_t>(), ids);
  }
  // Scale-up of small sides: a 2 × 2 picture becomes a whole merged patch.
  auto [rows, grid] = processor.preprocess({MediaImage(2, 2, std::vector<float>(12, 0.5f))}, std::nullopt);
  EXPECT_EQ(grid, THW(1, 2, 2));
  // Videos are not processed but still give a batched prompt with a mask.
  const LMInput video = processor.prepare(UserInput("clip", {}, {UserInputVideo::url("/nonexistent.mp4")}));
  EXPECT_EQ(video.text.tokens.ndim(), 2);
  EXPECT_FALSE(video.image);

  json missing = config;
  missing["size"].erase("longest_edge");
  EXPECT_THROW(GlmOcrProcessorConfiguration::decode(missing), DecodingError);
  // The processor shares this tokenizer, so the change reaches it after construction. It has to
  // come last, because the checks above need a placeholder with a single image token.
  tokenizer->imagePlaceholder = "<|begin_of_image|><|image|><|end_of_image|><|begin_of_image|><|image|><|end_of_image|>";
  try {
    processor.prepare(UserInput("read", {UserInputImage::bitmap(picture)}));
    FAIL();
  } catch (const VLMError& e) {
    EXPECT_STREQ(e.what(), "Processing error: Number of placeholder tokens (2) does not match number of frames (1)");
  }
}

} // namespace

// Uses a checkpoint name of its own so that it does not overwrite the file of the test above.
// Braced values are evaluated in order: the model is loaded after seeding and before the pixels
// are drawn, so moving the load could change the pixel values.
testing::PictureCase testing::glmOcrPictureCase() {
  writeRandomCheckpoint(glmMaker(), "glmocr-picture.safetensors", 3);
  const auto image = std::int32_t(VisionTokenizer::make()->id("<|image|>"));
  std::vector<std::int32_t> ids{10, 11, 12, image, image, image, image, 13, 14, 15};
  tensor::random::seed(4);
  return {loadCheckpoint(glmMaker(), "glmocr-picture.safetensors"),
          LMInput(LMInput::Text{Array(ids, {1, 10}), std::nullopt},
                  LMInput::ProcessedImage{tensor::random::normal({16, 24}), std::nullopt, std::vector<THW>{THW(1, 4, 4)}})};
}

} // namespace pellucor

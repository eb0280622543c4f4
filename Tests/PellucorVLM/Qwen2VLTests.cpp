/*
 * Tests a Qwen2-VL model at toy size: its configuration, vision tower, three-axis positions,
 * prefill with and without a picture, weight names and quantisation. Most whole-model tests take
 * one path: tinyConfiguration feeds a maker, a checkpoint of random weights is written with it,
 * and the model is loaded back from that file. Image tests share one eleven-token prompt whose
 * pads, pixel rows and grid must agree. Prefill leaves a position delta in the returned state,
 * which has to be handed to the next decoding step. The last function offers the same model and
 * prompt outside this file's unnamed namespace.
 */
#include "PellucorVLM/Models/Qwen2VL.h"
#include "PellucorVLM/VLMError.h"
#include "PrefillTestSupport.h"
#include "VLMTestSupport.h"

#include "../PellucorLLM/DecoderTestSupport.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"

#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "PictureEncodingSupport.h"

#include <gtest/gtest.h>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;
using namespace pellucor::testing;

// Validation runs after decoding because the two refuse different things: decode throws
// DecodingError for unusable fields, while validateModelConfiguration throws ModelFactoryError for
// rope sections that don't suit the head.
Qwen2VLConfiguration tinyConfiguration(bool tied = true) {
  auto c = Qwen2VLConfiguration::decode(tinyQwen2VLConfig(tied));
  c.validateModelConfiguration();
  return c;
}

// Each call of the returned maker builds a new model. The flag is captured by value, so the maker
// may outlive this call. Write and load a checkpoint with the same flag, since a tied model has no
// lm_head weight of its own.
ModelMaker qwen2VLMaker(bool tied = true) {
  return [tied] { return std::make_shared<Qwen2VL>(tinyConfiguration(tied)); };
}

// Gives the refusal as text so that a case can compare the whole message. The fixed text at the
// end marks a configuration that was wrongly accepted, and it can't match an expected reason.
std::string validationError(json config) {
  try {
    Qwen2VLConfiguration::decode(config).validateModelConfiguration();
  } catch (const ModelFactoryError& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

TEST(Qwen2VLConfiguration, DefaultsAndRefusals) {
  json j = tinyQwen2VLConfig();
  // These keys are optional: without them decoding must still succeed and the accessors must
  // supply the defaults.
  for (const char* key : {"rms_norm_eps", "rope_theta", "tie_word_embeddings"}) j.erase(key);
  const auto c = Qwen2VLConfiguration::decode(j);
  EXPECT_FLOAT_EQ(c.textConfiguration.ropeTheta(), 1e6f);
  EXPECT_EQ(c.textConfiguration.maxpPositionEmbeddings(), 32768);
  EXPECT_EQ(c.visionConfiguration.inChannels(), 3);
  EXPECT_EQ(c.visionConfiguration.mlpHiddenSize(), 64);
  // A default is supplied when the value is read and isn't stored, so encoding a decoded
  // configuration doesn't add keys that its source lacked.
  EXPECT_EQ(c.textConfiguration.encode().count("rope_theta"), 0u);
  EXPECT_EQ(c.encode().size(), 1u); // only vision_config

  const std::string prefix = "Invalid model configuration: Qwen2VLConfiguration.text_config.rope_scaling: ";
  struct Case {
    json scaling;
    std::string reason;
  };
  // The order of the checks shows in the reasons: type first, then three positive entries, then
  // the sum. For example {0, 4, 4} is refused for its zero, while {4, 4, 4} passes that check and
  // fails because 12 exceeds half the head width.
  const Case cases[] = {
      // Without sections the decoder splits in the published [16, 24, 24], too wide for this head.
      {json{{"type", "mrope"}}, "mrope_section must not add up to more than half the head width"},
      {json{{"mrope_section", "2,3,3"}}, "mrope_section must be an array of integers"},
      {json{{"mrope_section", {2, 3}}}, "mrope_section must contain three positive integers"},
      {json{{"mrope_section", {0, 4, 4}}}, "mrope_section must contain three positive integers"},
      {json{{"mrope_section", 16}}, "mrope_section must contain three positive integers"},
      {json{{"mrope_section", {4, 4, 4}}}, "mrope_section must not add up to more than half the head width"},
  };
  for (const auto& c : cases) {
    json config = tinyQwen2VLConfig();
    config["rope_scaling"] = c.scaling;
    EXPECT_EQ(validationError(config), prefix + c.reason) << c.scaling.dump();
  }
  // With no rope_scaling at all the default sections apply too, and 16 + 24 + 24 = 64 is too wide,
  // so the reason is that of the first case.
  json missing = tinyQwen2VLConfig();
  missing.erase("rope_scaling");
  EXPECT_EQ(validationError(missing), prefix + "mrope_section must not add up to more than half the head width");

  // The vision MLP runs the activation "hidden_act" names (quick_gelu when absent); a name no
  // published activation has is refused rather than run as another.
  EXPECT_EQ(c.visionConfiguration.hiddenAct(), "quick_gelu");
  json activation = tinyQwen2VLConfig();
  activation["vision_config"]["hidden_act"] = "relu6";
  // The path has to name the nested key, so that a reader of the error can find the field inside
  // vision_config.
  EXPECT_EQ(decodingErrorPath([&] { Qwen2VLConfiguration::decode(activation); }), "vision_config.hidden_act");
  json heads = tinyQwen2VLConfig();
  heads["vision_config"]["num_heads"] = 0;
  EXPECT_THROW(Qwen2VLConfiguration::decode(heads), DecodingError);
  // The merger's input width grows with the square of the merge size: 2^20 squared is 2^40, times
  // an embedding of 32 gives 2^45. Decoding refuses it before a layer of that size could be
  // allocated.
  json merge = tinyQwen2VLConfig();
  merge["vision_config"]["spatial_merge_size"] = 1 << 20; // a merger of 2^45 inputs
  EXPECT_THROW(Qwen2VLConfiguration::decode(merge), DecodingError);
  json ratio = tinyQwen2VLConfig();
  // The product with the embedding width would be far beyond what a 64-bit integer holds (about
  // 9.2e18), and converting such a double to an integer is undefined in C++.
  ratio["vision_config"]["mlp_ratio"] = 1e30;
  EXPECT_THROW(Qwen2VLConfiguration::decode(ratio), DecodingError);
  // The MLP width is the published tower's int(embed_dim * mlp_ratio) in double precision, which
  // single precision misses for large products and for ratios it cannot hold.
  struct Width {
    std::int64_t embed;
    double ratio;
    std::int64_t width;
  };
  // Single precision would give 83886096 for the first product, as floats near it are 8 apart. It
  // would give 503 and 1007 for the others, because 2.1f and 4.2f lie just below their decimal
  // values and the conversion truncates.
  for (const Width& w : {Width{16777220, 5, 83886100}, Width{240, 2.1, 504}, Width{240, 4.2, 1008}}) {
    const json vision{{"embed_dim", w.embed}, {"mlp_ratio", w.ratio}};
    EXPECT_EQ(Qwen2VLConfiguration::VisionConfiguration::decode(vision).mlpHiddenSize(), w.width) << w.embed << " " << w.ratio;
  }
}

// Seven rows, two heads, eight values a head. The boundaries {0, 4, 7} make segments of rows 0 to
// 3 and 4 to 6, and a row may attend only within its own segment.
TEST(Qwen2VLVision, SegmentedAttentionMatchesTheFrameMask) {
  tensor::random::seed(3);
  Array q = tensor::random::normal({7, 2, 8}), k = tensor::random::normal({7, 2, 8}), v = tensor::random::normal({7, 2, 8});
  Array segmented = qwen2vl::segmentedVisionAttention(q, k, v, 0.5f, {0, 4, 7});
  // Reference: one attention over the whole sequence with a block-diagonal additive mask.
  std::vector<float> mask(49, -1e9f);
  // Zero leaves a pair visible and -1e9 removes it in the softmax. Pairs on the same side of row 4
  // are opened: 16 + 9 = 25 of the 49.
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 7; ++j)
      if ((i < 4) == (j < 4)) mask[size_t(i * 7 + j)] = 0;
  // Brings [7, 2, 8] to the [batch, heads, rows, width] order the fused attention takes, here [1,
  // 2, 7, 8].
  auto heads = [](const Array& a) { return tensor::transpose(tensor::expandDims(a, 0), {0, 2, 1, 3}); };
  Array reference = tensor::fast::scaledDotProductAttention(heads(q), heads(k), heads(v), 0.5f,
                                                            tensor::fast::AttentionMask::array(Array(mask, {1, 1, 7, 7})));
  // Undoes that order and joins the two heads of a row, 2 × 8 = 16, to match the layout of the
  // segmented result.
  reference = tensor::reshape(tensor::transpose(reference, {0, 2, 1, 3}), {7, 16});
  EXPECT_LT(maxAbsDiff(segmented, reference), 1e-5f);
  // These boundaries stop at row 4 and leave three rows in no segment, which must be an error and
  // not a shorter result.
  EXPECT_THROW(qwen2vl::segmentedVisionAttention(q, k, v, 0.5f, {0, 4}), VLMError);
}

TEST(Qwen2VLVision, TowerShapes) {
  auto model = std::make_shared<Qwen2VL>(tinyConfiguration());
  tensor::random::seed(5);
  // One pixel row is a flattened patch: 3 channels × 2 frames × 2 × 2 pixels = 24 values.
  const std::int64_t row = 3 * 2 * 2 * 2;
  // Two images (1, 4, 4) and (1, 2, 6): 16 + 12 rows → 4 + 3 merged rows of the text width.
  Array out = (*model->visionModel)(tensor::random::normal({28, row}), {THW(1, 4, 4), THW(1, 2, 6)});
  EXPECT_EQ(out.shape(), (tensor::Shape{7, 64}));
  // A video of three temporal slices.
  EXPECT_EQ((*model->visionModel)(tensor::random::normal({48, row}), {THW(3, 4, 4)}).shape(), (tensor::Shape{12, 64}));
  // Rotary angles are made for patches before merging, so a 4 × 4 grid has 16 rows and not 4.
  EXPECT_EQ(model->visionModel->rotaryPositionEmbedding({THW(1, 4, 4)}).shape(), (tensor::Shape{16, 8}));
  // The grid accounts for 16 patches, but 20 rows are given.
  EXPECT_THROW((*model->visionModel)(tensor::random::normal({20, row}), {THW(1, 4, 4)}), VLMError);
  // The merger joins spatial_merge_size² rows, as transformers' PatchMerger is built: with 1, every
  // patch is a token of its own.
  json single = tinyQwen2VLConfig();
  single["vision_config"]["spatial_merge_size"] = 1;
  Qwen2VL unmerged(Qwen2VLConfiguration::decode(single));
  EXPECT_EQ((*unmerged.visionModel)(tensor::random::normal({6, row}), {THW(1, 2, 3)}).shape(), (tensor::Shape{6, 64}));
}

TEST(Qwen2VLLanguage, RopeIndexOfAnImagePrompt) {
  // t t V [4 pads of a (1, 4, 4) grid merged by 2] E t
  const std::int64_t pad = 50;
  // Text takes 0, 1, 2. The image starts at 3 and its 2 × 2 merged patches reach 4 in height and
  // width, so text resumes at 5, one past the largest position on any axis.
  Array ids(std::vector<std::int32_t>{1, 2, 3, 50, 50, 50, 50, 4, 5}, {1, 9});
  auto [positions, deltas] = qwenvl::getRopeIndex(ids, std::vector<THW>{THW(1, 4, 4)}, std::nullopt, 2, pad, 51,
                                                  std::nullopt, 0);
  EXPECT_EQ(positions.toVector<std::int32_t>(),
            (std::vector<std::int32_t>{0, 1, 2, 3, 3, 3, 3, 5, 6,   // temporal
                                       0, 1, 2, 3, 3, 4, 4, 5, 6,   // height
                                       0, 1, 2, 3, 4, 3, 4, 5, 6})); // width
  // The delta is the next free position less the token count: 7 - 9 = -2.
  EXPECT_EQ(deltas.toVector<std::int32_t>(), (std::vector<std::int32_t>{-2}));
  // Without grids the pads count as plain text, so positions run from the offset, 10 to 18, and
  // the delta is 19 - 9 = 10.
  auto [plain, offsetDeltas] = qwenvl::getRopeIndex(ids, std::nullopt, std::nullopt, 2, pad, 51, std::nullopt, 10);
  EXPECT_EQ(plain.toVector<std::int32_t>()[0], 10);
  EXPECT_EQ(offsetDeltas.toVector<std::int32_t>(), (std::vector<std::int32_t>{10}));
}

TEST(Qwen2VLLanguage, RopeIndexRefusesGridsAndMasksThatDoNotFit) {
  const std::int64_t pad = 50;
  Array ids(std::vector<std::int32_t>{1, 2, 3, 50, 50, 50, 50, 4, 5}, {1, 9});
  // A grid of 64 merged patches for a prompt of nine tokens, and one near the end of the row.
  EXPECT_THROW(qwenvl::getRopeIndex(ids, std::vector<THW>{THW(1, 16, 16)}, std::nullopt, 2, pad, 51, std::nullopt, 0),
               VLMError);
  // The grid needs four places, but only one is left from the pad at index 8, so filling it would
  // run past the row.
  Array late(std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 50}, {1, 9});
  EXPECT_THROW(qwenvl::getRopeIndex(late, std::vector<THW>{THW(1, 4, 4)}, std::nullopt, 2, pad, 51, std::nullopt, 0),
               VLMError);
  // An attention mask must be as long as the tokens; this one covers three of nine.
  EXPECT_THROW(qwenvl::getRopeIndex(ids, std::vector<THW>{THW(1, 4, 4)}, std::nullopt, 2, pad, 51,
                                    Array(std::vector<std::int32_t>{1, 1, 1}, {1, 3}), 0),
               VLMError);
}

TEST(Qwen2VL, TextForwardMatchesChunkedDecoding) {
  writeRandomCheckpoint(qwen2VLMaker(false), "qwen2vl.safetensors");
  auto model = loadCheckpoint(qwen2VLMaker(false), "qwen2vl.safetensors");
  expectIncrementalMatchesFull(*model, decoderTestTokens(300));
  expectShortCacheListRefused(*model, 300);
}

/// A prompt of text, four image pads and text, with the pixel rows of one (1, 4, 4) grid.
LMInput qwen2VLImagePrompt() {
  auto tokenizer = VisionTokenizer::make();
  const TokenId pad = tokenizer->id("<|image_pad|>");
  // The prompt has 3 + 4 + 4 = 11 tokens. The four pads match the 4 × 4 grid merged by 2, and the
  // tests below rely on the length of 11.
  std::vector<std::int32_t> ids{10, 11, int32_t(tokenizer->id("<|vision_start|>"))};
  for (int i = 0; i < 4; ++i) ids.push_back(std::int32_t(pad));
  for (int v : {int(tokenizer->id("<|vision_end|>")), 12, 13, 14}) ids.push_back(v);
  // Seeding here gives the same pixels on each call, so results from separate calls can be
  // compared.
  tensor::random::seed(11);
  const auto n = std::int64_t(ids.size());
  return LMInput(LMInput::Text{Array(ids, {1, n}), tensor::ones({1, n}, tensor::int8)},
                 LMInput::ProcessedImage{tensor::random::normal({16, 24}), std::nullopt, std::vector<THW>{THW(1, 4, 4)}});
}

TEST(Qwen2VL, ImagePromptInOnePassEqualsChunkedContinuation) {
  writeRandomCheckpoint(qwen2VLMaker(), "qwen2vl-image.safetensors", 7);
  auto model = loadCheckpoint(qwen2VLMaker(), "qwen2vl-image.safetensors");
  const LMInput input = qwen2VLImagePrompt();
  const Array next(std::vector<std::int32_t>{20}, {1, 1});

  auto caches = model->newCache(GenerateParameters());
  PrepareResult whole = model->prepare(input, caches, std::nullopt, PrefillParameters());
  ASSERT_TRUE(whole.logits);
  ASSERT_TRUE(whole.logits->state);
  EXPECT_TRUE(whole.logits->state->contains("qwen2vl.ropeDeltas"));
  EXPECT_FALSE(whole.logits->state->contains("qwen2vl.positionIds")); // consumed by the pass
  // Index 10 is the last of the eleven prompt tokens, whose logits predict the token that follows.
  Array lastWhole = tensor::slice(whole.logits->logits, 1, 10, 11);
  // The state must go along with the caches. The image takes two positions fewer than its tokens,
  // so the token after the prompt belongs at 11 - 2 = 9.
  Array stepWhole = model->nextTokenLogits(LMInput::Text{next, std::nullopt}, caches, whole.logits->state).logits;

  expectChunkedPrefillMatches(*model, input, 11, next, lastWhole, stepWhole);

  // The image changes the answer; without the stored delta the next position would differ too.
  auto plainCaches = model->newCache(GenerateParameters());
  model->prepare(input, plainCaches, std::nullopt, PrefillParameters());
  Array stepWithoutDelta = model->nextTokenLogits(LMInput::Text{next, std::nullopt}, plainCaches, std::nullopt).logits;
  EXPECT_GT(maxAbsDiff(stepWhole, stepWithoutDelta), 1e-4f);
}

TEST(Qwen2VL, PadTokensMustMatchTheFeatures) {
  auto model = std::make_shared<Qwen2VL>(tinyConfiguration());
  LMInput input = qwen2VLImagePrompt();
  input.image->frames = std::vector<THW>{THW(1, 2, 8)}; // same rows, same pads: fine
  auto caches = model->newCache(GenerateParameters());
  EXPECT_NO_THROW(model->prepare(input, caches, std::nullopt, PrefillParameters()));
  // Rows and grid still agree here, 4 × 8 = 32, so the only mismatch left is between the features
  // and the pads.
  input.image->pixels = tensor::zeros({32, 24});
  input.image->frames = std::vector<THW>{THW(1, 4, 8)}; // eight features for four pads
  auto fresh = model->newCache(GenerateParameters());
  EXPECT_THROW(model->prepare(input, fresh, std::nullopt, PrefillParameters()), VLMError);
}

TEST(Qwen2VL, SanitizeMovesPublishedNames) {
  const std::vector<std::string> published{"visual.blocks.0.attn.qkv.weight", "model.layers.0.mlp.up_proj.weight",
                                           "lm_head.weight", "language_model.model.norm.weight",
                                           "vision_tower.merger.ln_q.weight", "visual.blocks.0.position_ids"};
  Qwen2VL untied(tinyConfiguration(false));
  // The expected names are in sorted order. position_ids is missing from them because sanitize
  // drops it, and names already in the target layout pass unchanged.
  EXPECT_EQ(sanitizedNames(untied, published),
            (std::vector<std::string>{"language_model.lm_head.weight", "language_model.model.layers.0.mlp.up_proj.weight",
                                      "language_model.model.norm.weight", "vision_tower.blocks.0.attn.qkv.weight",
                                      "vision_tower.merger.ln_q.weight"}));
  // The names of transformers' modules (model.visual, model.language_model) load as the hub's do.
  EXPECT_EQ(sanitizedNames(untied, {"model.visual.blocks.0.attn.qkv.weight", "model.language_model.embed_tokens.weight",
                                    "model.language_model.layers.0.mlp.up_proj.weight", "lm_head.weight"}),
            (std::vector<std::string>{"language_model.lm_head.weight", "language_model.model.embed_tokens.weight",
                                      "language_model.model.layers.0.mlp.up_proj.weight",
                                      "vision_tower.blocks.0.attn.qkv.weight"}));
  Qwen2VL tied(tinyConfiguration(true));
  // A tied head that copies the embedding is dropped.
  EXPECT_EQ(sanitizedNames(tied, {"lm_head.weight", "model.embed_tokens.weight", "model.norm.weight"}),
            (std::vector<std::string>{"language_model.model.embed_tokens.weight", "language_model.model.norm.weight"}));
  // Both names map to the same target, so one weight would silently replace the other; this has to
  // be refused.
  EXPECT_THROW(sanitizedNames(tied, {"visual.merger.ln_q.weight", "vision_tower.merger.ln_q.weight"}), VLMError);
  // The convolution's channels move from second to last place, as the tensor library's
  // convolutions expect.
  tensor::nn::ArrayMap conv{{"visual.patch_embed.proj.weight", tensor::zeros({32, 3, 2, 14, 14})}};
  EXPECT_EQ(tied.sanitize(conv).at("vision_tower.patch_embed.proj.weight").shape(), (tensor::Shape{32, 2, 14, 14, 3}));
}

TEST(Qwen2VL, QuantizedCloseToFloat) {
  writeRandomCheckpoint(qwen2VLMaker(), "qwen2vl-q.safetensors", 4);
  auto model = loadCheckpoint(qwen2VLMaker(), "qwen2vl-q.safetensors");
  expectQuantizedCloseToFloat(qwen2VLMaker(), *model, decoderTestTokens(300), "qwen2vl");
}

} // namespace

// Defined outside the unnamed namespace so that other test sources can link to it, while it still
// uses the maker and prompt above. Its checkpoint has a file name of its own, so it doesn't
// overwrite one written by another test here.
testing::PictureCase testing::qwen2VLPictureCase() {
  writeRandomCheckpoint(qwen2VLMaker(), "qwen2vl-picture.safetensors", 7);
  return {loadCheckpoint(qwen2VLMaker(), "qwen2vl-picture.safetensors"), qwen2VLImagePrompt()};
}

} // namespace pellucor

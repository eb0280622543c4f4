/*
 * Checks the Qwen3VL vision-language model layer by layer: configuration decoding, rotary
 * positions, vision tower, full model, weight renaming, chat messages, picture processor and
 * factory loading. Models come from one tiny configuration, either built directly or written as a
 * random checkpoint and read back through the same maker. The central path turns patches and a
 * (time, height, width) grid into feature rows, puts those rows at the placeholder tokens, and
 * numbers positions from the same grid. Those numbers fall behind the token count, so the
 * difference travels as model state and must accompany the cache into the next call. Tests draw
 * random data from the shared generator, which they seed themselves where the values matter.
 */
#include "PellucorVLM/Models/GlmOcr.h"
#include "PellucorVLM/Models/Qwen3VL.h"
#include "PellucorVLM/Models/Qwen3VLProcessor.h"
#include "PellucorVLM/VLMError.h"
#include "PellucorVLM/VLMModelFactory.h"
#include "PellucorVLM/VLMProcessorTypeRegistry.h"
#include "PellucorVLM/VLMTypeRegistry.h"
#include "PrefillTestSupport.h"
#include "VLMTestSupport.h"

#include "../PellucorLLM/DecoderTestSupport.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"

#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/io/Safetensors.h"
#include "Tensor/nn/Activations.h"
#include "PictureEncodingSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;
using namespace pellucor::testing;

// Returns a builder rather than a model, so that one test can build the same architecture twice,
// once to write a checkpoint and once to load it. Both calls must use the same value of tied,
// because an untied model has a separate lm_head weight.
ModelMaker qwen3VLMaker(bool tied = true) {
  return [tied] { return std::make_shared<Qwen3VL>(Qwen3VLConfiguration::decode(tinyQwen3VLConfig(tied))); };
}

// Converts to int32 first, so the result does not depend on which numeric type the array holds.
// The values come out flat in row order: for a (3, batch, length) position array that means all
// time values, then all heights, then all widths.
std::vector<std::int32_t> qwen3VLInts(const Array& a) { return tensor::asType(a, tensor::int32).toVector<std::int32_t>(); }

// ---- Configuration -------------------------------------------------------------------------------

TEST(Qwen3VLConfiguration, DefaultsRoundTripAndErrors) {
  // Starts from a complete record and removes keys one at a time, so each default checked below is
  // caused by a known absence and the remaining keys still decode.
  json j = tinyQwen3VLConfig();
  j.erase("image_token_id");
  j["video_token_id"] = nullptr; // null counts as missing
  for (const char* key : {"rope_theta", "tie_word_embeddings", "rope_scaling"})
    j["text_config"].erase(key);
  j["vision_config"].erase("deepstack_visual_indexes");
  const auto c = Qwen3VLConfiguration::decode(j);
  EXPECT_EQ(c.imageTokenIndex(), 151655);
  EXPECT_EQ(c.videoTokenIndex(), 151656);
  EXPECT_EQ(c.visionEndTokenId(), 151653);
  EXPECT_EQ(c.ignoreIndex(), -100);
  EXPECT_EQ(c.vocabSize(), 300);
  // The end token has no default: when the record lacks it, the accessor gives an empty optional
  // instead of a number.
  EXPECT_FALSE(c.eosTokenId());
  const auto& t = c.textConfiguration;
  EXPECT_DOUBLE_EQ(t.ropeTheta(), 500000.0);
  EXPECT_DOUBLE_EQ(t.rmsNormEps(), 1e-6);
  EXPECT_EQ(t.hiddenAct(), "silu");
  EXPECT_TRUE(t.tieWordEmbeddings());
  EXPECT_TRUE(t.normTopKProb());
  EXPECT_FALSE(t.attentionBias());
  EXPECT_EQ(c.visionConfiguration.inChannels(), 3);
  EXPECT_EQ(c.visionConfiguration.hiddenAct(), "gelu_pytorch_tanh");
  EXPECT_EQ(c.visionConfiguration.deepstackVisualIndexes(), std::vector<std::int64_t>({8, 16, 24}));
  // Encoding writes only what was read.
  const json encoded = c.encode();
  EXPECT_FALSE(encoded.contains("image_token_id"));
  EXPECT_FALSE(encoded.contains("video_token_id"));
  EXPECT_FALSE(encoded["text_config"].contains("rope_theta"));
  EXPECT_FALSE(encoded["vision_config"].contains("in_channels"));
  // Decoding the encoded form and encoding again must give the same JSON. Together with the absent
  // keys above, this shows that defaults live in the accessors and are not written back into the
  // record.
  EXPECT_EQ(json(Qwen3VLConfiguration::decode(encoded).encode()), encoded);
  // The top-level vocabulary overrides only through the accessor.
  json top = tinyQwen3VLConfig();
  top["vocab_size"] = 320;
  EXPECT_EQ(Qwen3VLConfiguration::decode(top).vocabSize(), 320);
  EXPECT_EQ(Qwen3VLConfiguration::decode(top).textConfiguration.vocabSize, 300);
  // A rotary section with only "mrope_section" keeps the others absent.
  EXPECT_FALSE(Qwen3VLConfiguration::decode(tinyQwen3VLConfig()).textConfiguration.ropeScaling()->type);

  // A record of nothing but its type, read as transformers' Qwen3VLConfig builds it: the text and
  // vision records are the defaults of their types (top-level text keys are not read).
  const auto bare = Qwen3VLConfiguration::decode(json{{"model_type", "qwen3_vl"}, {"hidden_size", 64}});
  const auto& bt = bare.textConfiguration;
  // Compares many fields as one vector, so the order here must match the order of the expected
  // numbers. A failure prints both lists, and the index of the difference identifies the field.
  EXPECT_EQ(std::vector<std::int64_t>({bt.hiddenSize, bt.intermediateSize, bt.numHiddenLayers, bt.numAttentionHeads,
                                       bt.numKeyValueHeads(), bt.headDim, bt.maxPositionEmbeddings, bt.vocabSize}),
            std::vector<std::int64_t>({4096, 22016, 32, 32, 32, 128, 128000, 151936}));
  EXPECT_DOUBLE_EQ(bt.ropeTheta(), 500000.0);
  EXPECT_DOUBLE_EQ(bt.rmsNormEps(), 1e-6);
  const auto& bv = bare.visionConfiguration;
  EXPECT_EQ(std::vector<std::int64_t>({bv.depth, bv.hiddenSize, bv.intermediateSize, bv.outHiddenSize, bv.numHeads,
                                       bv.patchSize, bv.spatialMergeSize, bv.temporalPatchSize, bv.numPositionEmbeddings,
                                       bv.inChannels()}),
            std::vector<std::int64_t>({27, 1152, 4304, 3584, 16, 16, 2, 2, 2304, 3}));
  EXPECT_EQ(bv.deepstackVisualIndexes(), std::vector<std::int64_t>({8, 16, 24}));
  EXPECT_EQ(bare.imageTokenId(), 151655);
  // Key-value heads: absent, the published 32 (which four query heads cannot share); null, the
  // query heads.
  json kv = tinyQwen3VLConfig();
  // The tiny text record has 4 query heads. With the default of 32 key-value heads, 4 is not a
  // multiple of 32, so decoding fails on a key that is not even present in the record.
  kv["text_config"].erase("num_key_value_heads");
  EXPECT_EQ(decodingErrorPath([&] { Qwen3VLConfiguration::decode(kv); }), "text_config.num_key_value_heads");
  kv["text_config"]["num_key_value_heads"] = nullptr;
  EXPECT_EQ(Qwen3VLConfiguration::decode(kv).textConfiguration.numKeyValueHeads(), 4);
  struct Case {
    const char* record;
    const char* key;
    json value;
    const char* path;
  };
  // Each row breaks one key of a valid record and names the path the error must carry. 3 key-value
  // heads do not divide 4 query heads, and 3 vision heads do not divide a width of 32. Null is an
  // error for these keys even where an absent key would get a default, as with
  // deepstack_visual_indexes. The 1 is widened before the shift because shifting a plain int by 60
  // would be undefined.
  const Case cases[] = {
      {"text_config", "head_dim", nullptr, "text_config.head_dim"},
      {"text_config", "head_dim", 15, "text_config.head_dim"},
      {"text_config", "num_key_value_heads", 3, "text_config.num_key_value_heads"},
      {"text_config", "rope_theta", "big", "text_config.rope_theta"},
      {"vision_config", "num_heads", 3, "vision_config.num_heads"},
      {"vision_config", "spatial_merge_size", 0, "vision_config.spatial_merge_size"},
      {"vision_config", "num_position_embeddings", nullptr, "vision_config.num_position_embeddings"},
      {"vision_config", "deepstack_visual_indexes", nullptr, "vision_config.deepstack_visual_indexes"},
      {"text_config", "hidden_size", nullptr, "text_config.hidden_size"},
      {"vision_config", "out_hidden_size", std::int64_t(1) << 60, "vision_config.out_hidden_size"},
  };
  for (const auto& k : cases) {
    // A fresh copy for every case keeps one broken key from hiding the next, since decoding
    // reports a single path.
    json bad = tinyQwen3VLConfig();
    bad[k.record][k.key] = k.value;
    EXPECT_EQ(decodingErrorPath([&] { Qwen3VLConfiguration::decode(bad); }), k.path) << k.key;
  }
  json shortSection = tinyQwen3VLConfig();
  // Two entries cannot serve three position streams (time, height, width). This surfaces as a
  // ModelFactoryError rather than a DecodingError, and the type registry must report it the same
  // way when it builds the model from text.
  shortSection["text_config"]["rope_scaling"]["mrope_section"] = {2, 2};
  EXPECT_THROW(Qwen3VLConfiguration::decode(shortSection).validateModelConfiguration(), ModelFactoryError);
  EXPECT_THROW(VLMTypeRegistry::shared().createModel(shortSection.dump(), "qwen3_vl"), ModelFactoryError);
}

// ---- Positions -----------------------------------------------------------------------------------

TEST(Qwen3VLLanguage, InterleavedRotaryLayout) {
  // A head width of 128 gives 64 frequencies, and no section list is passed, so the default split
  // applies.
  qwen3vl::RotaryEmbedding rope(128, 1e6, std::nullopt);
  std::vector<int> height, width, time;
  // Sorts each of the 64 frequencies by the stream that drives it: 1 is height, 2 is width,
  // anything else is time. Heights sit at 1, 4, ..., 58 and widths at 2, 5, ..., 59, twenty each.
  // Time takes 0, 3, ..., 57 and also the tail 60 to 63, which makes 24.
  for (int i = 0; i < 64; ++i) (rope.mropeIndices[size_t(i)] == 1 ? height : rope.mropeIndices[size_t(i)] == 2 ? width : time).push_back(i);
  EXPECT_EQ(height.size(), 20u);
  EXPECT_EQ(height.front(), 1);
  EXPECT_EQ(height.back(), 58);
  EXPECT_EQ(width.size(), 20u);
  EXPECT_EQ(width.back(), 59);
  EXPECT_EQ(time, (std::vector<int>{0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33, 36, 39, 42, 45, 48, 51, 54, 57, 60, 61, 62, 63}));
  // Equal position numbers give the plain rotary table of that position.
  auto [cos, sin] = rope(Array(std::vector<std::int32_t>{0, 7}, {1, 2}), tensor::float32);
  EXPECT_EQ(cos.shape(), (tensor::Shape{1, 2, 128}));
  // Reads position 7 at channel 0. The first frequency is base to the power 0, which is 1 whatever
  // the base, so the angle is exactly 7.
  EXPECT_NEAR(tensor::slice(sin, {0, 1, 0}, {1, 2, 1}).item<float>(), std::sin(7.0f), 1e-5f);
}

TEST(Qwen3VLLanguage, RopeIndexWorkedExamples) {
  const std::int64_t vs = 7, pad = 50, video = 51;
  // t t VS [4 pads of a (1, 4, 4) grid] VE t
  Array ids(std::vector<std::int32_t>{1, 2, 7, 50, 50, 50, 50, 4, 5}, {1, 9});
  // The merge size 2 turns the 4 × 4 patch grid into 2 × 2 cells, one per pad. Text takes 0, 1, 2,
  // and the image then starts at 3 in all three streams, with rows 3, 3, 4, 4 and columns 3, 4, 3,
  // 4. The text after it resumes one past the largest number used, at 5.
  auto [positions, deltas] = qwen3vl::getRopeIndex(ids, std::vector<THW>{THW(1, 4, 4)}, std::nullopt, 2, pad, video, vs,
                                                   std::nullopt, 0);
  EXPECT_EQ(qwen3VLInts(positions), (std::vector<std::int32_t>{0, 1, 2, 3, 3, 3, 3, 5, 6,   // time
                                                        0, 1, 2, 3, 3, 4, 4, 5, 6,   // height
                                                        0, 1, 2, 3, 4, 3, 4, 5, 6})); // width
  // The delta is the largest position plus one, minus the token count: 6 + 1 - 9 = -2. Adding it
  // to a token's index gives the position of tokens that follow this prompt.
  EXPECT_EQ(qwen3VLInts(deltas), (std::vector<std::int32_t>{-2}));

  // No grids: plain positions from the offset.
  auto [plain, plainDeltas] = qwen3vl::getRopeIndex(ids, std::nullopt, std::nullopt, 2, pad, video, vs, std::nullopt, 100);
  EXPECT_EQ(qwen3VLInts(plain)[0], 100);
  EXPECT_EQ(qwen3VLInts(plain)[8], 108);
  // The same formula applies with an offset: the last position is 108, and 108 + 1 - 9 = 100.
  EXPECT_EQ(qwen3VLInts(plainDeltas), (std::vector<std::int32_t>{100}));

  // A vision start as the last token: every position stays 1, delta 0.
  Array trailing(std::vector<std::int32_t>{1, 2, 7}, {1, 3});
  auto [kept, zero] = qwen3vl::getRopeIndex(trailing, std::vector<THW>{THW(1, 4, 4)}, std::nullopt, 2, pad, video, vs,
                                            std::nullopt, 0);
  // Nine values, for three streams of three tokens. The grid passed in is never used, because no
  // pad follows the vision start.
  EXPECT_EQ(qwen3VLInts(kept), std::vector<std::int32_t>(9, 1));
  EXPECT_EQ(qwen3VLInts(zero), (std::vector<std::int32_t>{0}));

  // A video (2, 8, 8) as the processor writes it: each of its two groups after its time (token 3)
  // between its own vision start (7) and end (9); each group is placed as a (1, 8, 8) grid, the
  // second one past the text between them, as the published model places them.
  std::vector<std::int32_t> v;
  // Each group is 19 tokens: time, start, 16 pads (an 8 × 8 grid merged by 2 is 4 × 4), end. Two
  // groups and the closing token make 39, the row length that the index arithmetic below relies
  // on.
  for (int group = 0; group < 2; ++group) {
    v.insert(v.end(), {3, 7});
    v.insert(v.end(), 16, 51);
    v.push_back(9);
  }
  v.push_back(4);
  auto [vp, vd] = qwen3vl::getRopeIndex(Array(v, {1, 39}), std::nullopt, std::vector<THW>{THW(2, 8, 8)}, 2, pad, video,
                                        vs, std::nullopt, 0);
  const auto vpos = qwen3VLInts(vp);
  // Positions are flattened stream by stream, so token j of a stream lies at stream * 39 + j, with
  // streams ordered time, height, width.
  auto at = [&](int stream, int j) { return vpos[size_t(stream * 39 + j)]; };
  EXPECT_EQ((std::vector<std::int32_t>{at(0, 2), at(1, 2), at(2, 2)}), (std::vector<std::int32_t>{2, 2, 2}));
  // Token 17 is the last pad of the first group. Time stays at 2 across the group, while row and
  // column have advanced by 3 in the 4 × 4 cells, from 2 to 5. The end token then takes 6.
  EXPECT_EQ((std::vector<std::int32_t>{at(0, 17), at(1, 17), at(2, 17)}), (std::vector<std::int32_t>{2, 5, 5}));
  EXPECT_EQ(at(0, 18), 6); // the end of the first group
  // After the end token at 6, the next time token and vision start take 7 and 8, so the second
  // group begins at 9. Its cells reach 12, its end token takes 13 and the final text token 14.
  EXPECT_EQ((std::vector<std::int32_t>{at(0, 21), at(1, 21), at(2, 21)}), (std::vector<std::int32_t>{9, 9, 9}));
  EXPECT_EQ(at(0, 38), 14);
  EXPECT_EQ(qwen3VLInts(vd), (std::vector<std::int32_t>{14 + 1 - 39}));
  // A 2 × 2 grid merges to a single cell and advances the count by one, exactly as text does. This
  // is why both grids used, or only the first, give the same numbers 0 to 4 here.
  Array two(std::vector<std::int32_t>{7, 50, 7, 50, 3}, {1, 5});
  auto [tp, td] = qwen3vl::getRopeIndex(two, std::vector<THW>{THW(1, 2, 2), THW(1, 2, 2)}, std::nullopt, 2, pad, video,
                                        vs, std::nullopt, 0);
  const auto twoImages = qwen3VLInts(tp);
  EXPECT_EQ(std::vector<std::int32_t>(twoImages.begin(), twoImages.begin() + 5), (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
  // Grids used up: the rest of the row counts as text.
  auto [up, ud] = qwen3vl::getRopeIndex(two, std::vector<THW>{THW(1, 2, 2)}, std::nullopt, 2, pad, video, vs, std::nullopt, 0);
  const auto usedUp = qwen3VLInts(up);
  EXPECT_EQ(std::vector<std::int32_t>(usedUp.begin(), usedUp.begin() + 5), (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
  // A grid larger than the pads that follow cannot be placed.
  EXPECT_THROW(qwen3vl::getRopeIndex(two, std::vector<THW>{THW(1, 8, 8)}, std::nullopt, 2, pad, video, vs, std::nullopt, 0),
               VLMError);
}

// ---- Vision tower --------------------------------------------------------------------------------

TEST(Qwen3VLVision, ShapesPositionsAndSanitize) {
  auto model = std::make_shared<Qwen3VL>(Qwen3VLConfiguration::decode(tinyQwen3VLConfig()));
  // A reference into the model, which must therefore stay alive for the whole test. Although it is
  // const, its layers are held through pointers, so the table weight can still be replaced below.
  const auto& tower = *model->visionModel;
  EXPECT_EQ(tower.numGridPerSide, 4);
  tensor::random::seed(5);
  // The patches of both pictures are stacked in one array: 16 + 12 = 28 rows of 24 values, being 3
  // channels times 2 × 2 × 2 for time, height and width. Merging by 2 × 2 leaves 4 + 3 = 7 feature
  // rows, and every deep-stack level has the same row count.
  auto out = tower(tensor::random::normal({28, 24}), {THW(1, 4, 4), THW(1, 2, 6)});
  EXPECT_EQ(out.features.shape(), (tensor::Shape{7, 64}));
  ASSERT_EQ(out.deepstack.size(), 1u);
  EXPECT_EQ(out.deepstack[0].shape(), (tensor::Shape{7, 64}));
  EXPECT_EQ(tower(tensor::random::normal({48, 24}), {THW(3, 4, 4)}).features.shape(), (tensor::Shape{12, 64}));
  // Two separate refusals: first 20 patches against a grid that asks for 16, then a grid whose
  // count of 12 is right but whose height of 3 cannot be cut into merge windows of 2.
  EXPECT_THROW(tower(tensor::random::normal({20, 24}), {THW(1, 4, 4)}), VLMError);
  EXPECT_THROW(tower(tensor::random::normal({12, 24}), {THW(1, 3, 4)}), VLMError);

  // Corners of the 4 × 4 table, in merge-window order: a (1, 2, 4) grid reads rows 0 and 3 of
  // the table and every column.
  tower.posEmbed->weight = tensor::reshape(tensor::arange(0.0, 16.0 * 32.0, 1.0), {16, 32});
  Array rows = tensor::slice(tower.positionalEmbeddings({THW(1, 2, 4)}), 1, 0, 1);
  // The first window covers columns 0 and 1 of table rows 0 and 3, giving 0, 1, 12, 13. The second
  // covers columns 2 and 3, giving 2, 3, 14, 15. Plain reading order would give 0, 1, 2, 3 first
  // and pair patches with the wrong merge window.
  EXPECT_EQ(tensor::asType(tensor::divide(tensor::reshape(rows, {8}), Array(32.0f)), tensor::int32).toVector<std::int32_t>(),
            (std::vector<std::int32_t>{0, 1, 12, 13, 2, 3, 14, 15}));
  EXPECT_EQ(tower.positionalEmbeddings({}).shape(), (tensor::Shape{0, 32}));
  // A bfloat16 table: the four corners are weighed and summed in float32 and rounded once, as
  // the published tower sums them, not rounded after every product and sum.
  tower.posEmbed->weight = tensor::asType(tensor::random::normal({16, 32}), tensor::bfloat16);
  // A second tower holding the same table widened to float32 supplies the reference: interpolate
  // in full precision, then round the result once. The comparison is exact, so even one extra
  // rounding in the bfloat16 path can show.
  qwen3vl::VisionModel wide(model->config.visionConfiguration);
  wide.posEmbed->weight = tensor::asType(tower.posEmbed->weight, tensor::float32);
  // 6 × 10 does not line up with the 4 × 4 table, so most patches fall between its entries and
  // really need the weighted sum.
  const std::vector<THW> resized{THW(1, 6, 10)};
  EXPECT_EQ(tower.positionalEmbeddings(resized).dtype(), tensor::bfloat16);
  EXPECT_EQ(tensor::asType(tower.positionalEmbeddings(resized), tensor::float32).toVector<float>(),
            tensor::asType(tensor::asType(wide.positionalEmbeddings(resized), tensor::bfloat16), tensor::float32)
                .toVector<float>());

  // 2304 positions: a 48-wide table.
  json big = tinyQwen3VLConfig();
  big["vision_config"]["num_position_embeddings"] = 2304;
  EXPECT_EQ(qwen3vl::VisionModel(Qwen3VLConfiguration::decode(big).visionConfiguration).numGridPerSide, 48);

  const auto& vc = model->config.visionConfiguration;
  tensor::nn::ArrayMap weights{{"patch_embed.proj.weight", tensor::zeros({32, 3, 2, 2, 2})},
                               {"pos_embed.position_ids", tensor::zeros({16})},
                               {"blocks.0.norm1.weight", tensor::zeros({32})}};
  // The stored position_ids entry is dropped, leaving two of the three keys, and the patch kernel
  // moves its channel axis from second to last.
  auto clean = qwen3vl::VisionModel::sanitize(weights, vc);
  EXPECT_EQ(clean.size(), 2u);
  EXPECT_EQ(clean.at("patch_embed.proj.weight").shape(), (tensor::Shape{32, 2, 2, 2, 3}));
  // Weights that already have the channel axis last must pass through unchanged, so a converted
  // checkpoint can be loaded again without being transposed twice.
  EXPECT_EQ(qwen3vl::VisionModel::sanitize(clean, vc).at("patch_embed.proj.weight").shape(), (tensor::Shape{32, 2, 2, 2, 3}));
  EXPECT_THROW(qwen3vl::VisionModel::sanitize({{"patch_embed.proj.weight", tensor::zeros({32, 24})}}, vc), VLMError);

  // The tower's MLP runs the activation "hidden_act" names, as transformers' ACT2FN does; a name
  // it has no activation for is refused rather than run as another.
  tensor::random::seed(8);
  const Array x = tensor::random::normal({3, 32});
  for (const auto& [name, activation] : std::vector<std::pair<const char*, Array (*)(const Array&)>>{
           {"gelu_pytorch_tanh", &tensor::nn::geluApprox}, {"gelu_new", &tensor::nn::geluApprox},
           {"gelu_fast", &tensor::nn::geluApprox},         {"quick_gelu", &tensor::nn::geluFastApprox},
           {"gelu", &tensor::nn::gelu},                    {"silu", &tensor::nn::silu}}) {
    json named = tinyQwen3VLConfig();
    named["vision_config"]["hidden_act"] = name;
    const auto mlp = qwen3vl::VisionBlock(Qwen3VLConfiguration::decode(named).visionConfiguration).mlp;
    // Rebuilds the result from the block's own two linear layers with the expected activation in
    // between. Any weights will do, since both sides share them and only the activation can make
    // them differ.
    EXPECT_LT(maxAbsDiff((*mlp)(x), (*mlp->linear2)(activation((*mlp->linear1)(x)))), 1e-6f) << name;
  }
  json relu = tinyQwen3VLConfig();
  relu["vision_config"]["hidden_act"] = "relu";
  EXPECT_EQ(decodingErrorPath([&] { Qwen3VLConfiguration::decode(relu); }), "vision_config.hidden_act");
}

TEST(Qwen3VLLanguage, DeepstackAddsAtTheVisualPositions) {
  Array h = tensor::zeros({1, 5, 2});
  // The rows {1, 2} and {3, 4} go to tokens 1 and 3 of five, and the others stay at zero. Row k
  // belongs to the k-th index, so both arrays must keep the same order.
  Array out = qwen3vl::Model::applyDeepstack(h, Array(std::vector<std::int32_t>{1, 3}, {2}),
                                             Array(std::vector<float>{1, 2, 3, 4}, {2, 2}));
  EXPECT_EQ(out.toVector<float>(), (std::vector<float>{0, 0, 1, 2, 0, 0, 3, 4, 0, 0}));
}

// ---- Model ---------------------------------------------------------------------------------------

/// Text, four image pads of one (1, 4, 4) grid, text: eleven tokens.
LMInput qwen3VLImagePrompt() {
  auto tokenizer = VisionTokenizer::make();
  const TokenId pad = tokenizer->id("<|image_pad|>");
  std::vector<std::int32_t> ids{10, 11, std::int32_t(tokenizer->id("<|vision_start|>"))};
  for (int i = 0; i < 4; ++i) ids.push_back(std::int32_t(pad));
  for (int v : {int(tokenizer->id("<|vision_end|>")), 12, 13, 14}) ids.push_back(v);
  // Seeding right before the pixels are drawn makes every call return the same prompt, so separate
  // tests and the shared picture case see equal input. It also resets the generator for whatever
  // the caller draws afterwards.
  tensor::random::seed(11);
  const auto n = std::int64_t(ids.size());
  // The 16 rows are the patches of the 4 × 4 grid, which merge to 4 features, one for each of the
  // four pads. Changing the grid, the pixel rows or the pad count alone makes the prompt
  // inconsistent.
  return LMInput(LMInput::Text{Array(ids, {1, n}), tensor::ones({1, n}, tensor::int8)},
                 LMInput::ProcessedImage{tensor::random::normal({16, 24}), std::nullopt, std::vector<THW>{THW(1, 4, 4)}});
}

TEST(Qwen3VL, TextForwardMatchesChunkedDecoding) {
  // Uses the untied form, so the separate output head is written, loaded and run as well.
  writeRandomCheckpoint(qwen3VLMaker(false), "qwen3vl.safetensors");
  auto model = loadCheckpoint(qwen3VLMaker(false), "qwen3vl.safetensors");
  expectIncrementalMatchesFull(*model, decoderTestTokens(300));
  expectShortCacheListRefused(*model, 300);
}

TEST(Qwen3VL, ImagePromptInOnePassEqualsChunkedPrefill) {
  writeRandomCheckpoint(qwen3VLMaker(), "qwen3vl-image.safetensors", 7);
  auto model = loadCheckpoint(qwen3VLMaker(), "qwen3vl-image.safetensors");
  const LMInput input = qwen3VLImagePrompt();
  const Array next(std::vector<std::int32_t>{20}, {1, 1});

  auto caches = model->newCache(GenerateParameters());
  PrepareResult whole = model->prepare(input, caches, std::nullopt, PrefillParameters());
  ASSERT_TRUE(whole.logits && whole.logits->state);
  auto deltas = whole.logits->state->get(LMOutputKey<Array>("qwen35vl.ropeDeltas"));
  ASSERT_TRUE(deltas);
  // The prompt's positions run 0 to 2, then 3 and 4 in the image, then 5 to 8 for the last four
  // tokens. The largest is 8, so the delta is 8 + 1 - 11 = -2.
  EXPECT_EQ(qwen3VLInts(*deltas), (std::vector<std::int32_t>{-2}));
  Array lastWhole = tensor::slice(whole.logits->logits, 1, 10, 11);
  // Must come after prepare, which filled these caches and produced the state. With 11 tokens
  // cached and a delta of -2, the new token belongs at position 9, directly after 8; without the
  // state that correction would be lost.
  Array stepWhole = model->nextTokenLogits(LMInput::Text{next, std::nullopt}, caches, whole.logits->state).logits;

  // Chunks of 3 split the image's pads (positions 3 ..< 7) between two chunks.
  expectChunkedPrefillMatches(*model, input, 11, next, lastWhole, stepWhole);

  // The deep-stack rows change the answer: the same prompt without them differs.
  auto plain = std::dynamic_pointer_cast<Qwen3VL>(model);
  ASSERT_TRUE(plain);
  auto v = plain->visionInputs(input);
  ASSERT_TRUE(v.deepstackEmbeds && v.visualIndices);
  EXPECT_EQ(*v.visualIndices, (std::vector<std::int64_t>{3, 4, 5, 6}));
  // Runs the same image embeddings at the same positions and leaves out only the deep-stack rows.
  // The last logits must then move by more than 1e-4, which shows that the equal results above do
  // not come from rows being ignored in both paths.
  Array without = plain->languageModel->logits(plain->languageModel->model->run(
      *v.inputEmbeddings, nullptr, qwen3vl::getRopeIndex(input.text.tokens, v.imageGridTHW, std::nullopt, 2,
                                                         plain->config.imageTokenIndex(), plain->config.videoTokenIndex(),
                                                         plain->config.visionStartTokenId(), std::nullopt, 0).first,
      std::nullopt, nullptr));
  EXPECT_GT(maxAbsDiff(tensor::slice(without, 1, 10, 11), lastWhole), 1e-4f);
}

TEST(Qwen3VL, VideoRowsFillTheVideoPlaceholdersWhereverTheyStand) {
  // A video before an image in the prompt: each kind takes its own rows, as the published model
  // scatters images and videos by their own masks (the tower gives the image rows first).
  writeRandomCheckpoint(qwen3VLMaker(), "qwen3vl-order.safetensors", 13);
  auto model = std::dynamic_pointer_cast<Qwen3VL>(loadCheckpoint(qwen3VLMaker(), "qwen3vl-order.safetensors"));
  ASSERT_TRUE(model);
  auto tokenizer = VisionTokenizer::make();
  const auto vs = std::int32_t(tokenizer->id("<|vision_start|>")), ve = std::int32_t(tokenizer->id("<|vision_end|>"));
  // Fourteen tokens: the video pads stand at 2 to 5 and the image pads at 8 to 11, the reverse of
  // the order in which the tower returns their rows.
  std::vector<std::int32_t> ids{10, vs};
  ids.insert(ids.end(), 4, std::int32_t(tokenizer->id("<|video_pad|>")));
  ids.insert(ids.end(), {ve, vs});
  ids.insert(ids.end(), 4, std::int32_t(tokenizer->id("<|image_pad|>")));
  ids.insert(ids.end(), {ve, 12});
  // Two different random pictures with equal grids. Since their row counts match, swapped rows
  // would raise no size error and only the values can reveal them.
  tensor::random::seed(5);
  const Array imagePixels = tensor::random::normal({16, 24}), videoPixels = tensor::random::normal({16, 24});
  LMInput input(LMInput::Text{Array(ids, {1, 14}), std::nullopt},
                LMInput::ProcessedImage{imagePixels, std::nullopt, std::vector<THW>{THW(1, 4, 4)}});
  input.video = LMInput::ProcessedVideo{videoPixels, std::nullopt, std::vector<THW>{THW(1, 4, 4)}};
  const auto v = model->visionInputs(input);
  ASSERT_TRUE(v.inputEmbeddings && v.deepstackEmbeds);
  // Runs the tower directly, image first, to get the reference: rows 0 to 3 belong to the image
  // and rows 4 to 7 to the video.
  const auto tower = (*model->visionModel)(tensor::concatenate({imagePixels, videoPixels}, 0),
                                           std::vector<THW>{THW(1, 4, 4), THW(1, 4, 4)});
  const Array embedded = tensor::squeeze(*v.inputEmbeddings, 0);
  // Tokens 2 to 5 must hold tower rows 4 to 7, and tokens 8 to 11 must hold rows 0 to 3. Filling
  // the pads simply in tower order would exchange the two.
  EXPECT_LT(maxAbsDiff(tensor::slice(embedded, 0, 2, 6), tensor::slice(tower.features, 0, 4, 8)), 1e-6f);
  EXPECT_LT(maxAbsDiff(tensor::slice(embedded, 0, 8, 12), tensor::slice(tower.features, 0, 0, 4)), 1e-6f);
  // The deep-stack rows follow the visual positions in the same way.
  EXPECT_LT(maxAbsDiff(tensor::slice(v.deepstackEmbeds->front(), 0, 0, 4), tensor::slice(tower.deepstack.front(), 0, 4, 8)),
            1e-6f);
}

TEST(Qwen3VL, WarmCacheContinuesWithItsState) {
  writeRandomCheckpoint(qwen3VLMaker(), "qwen3vl-turns.safetensors", 9);
  auto model = loadCheckpoint(qwen3VLMaker(), "qwen3vl-turns.safetensors");
  const LMInput first = qwen3VLImagePrompt();
  const Array second(std::vector<std::int32_t>{30, 31, 32}, {1, 3});
  // Reference: both turns in one pass.
  LMInput both = first;
  both.text.tokens = tensor::concatenate({first.text.tokens, second}, 1);
  // The mask of the first turn covers 11 tokens, while the joined prompt has 14, so it is removed
  // rather than left at the wrong length.
  both.text.mask = std::nullopt;
  auto caches = model->newCache(GenerateParameters());
  Array reference = tensor::slice(model->prepare(both, caches, std::nullopt, PrefillParameters()).logits->logits, 1, 13, 14);

  auto warm = model->newCache(GenerateParameters());
  PrepareResult one = model->prepare(first, warm, std::nullopt, PrefillParameters());
  const LMInput next(LMInput::Text{second, std::nullopt});
  try {
    model->prepare(next, warm, std::nullopt, PrefillParameters());
    // FAIL records the failure and returns from the test; it does not throw, so the handler below
    // runs only for a real ContinuationStateError.
    FAIL();
  } catch (const ContinuationStateError& e) {
    EXPECT_EQ(e, ContinuationStateError::missingState("Qwen3VL", "qwen35vl.ropeDeltas"));
    EXPECT_STREQ(e.what(), "Qwen3VL cannot continue a warm prompt cache without the model state key "
                           "'qwen35vl.ropeDeltas'. Restore the cache with loadPromptCacheSnapshot(url:) and pass "
                           "the snapshot to ChatSession(_:promptCache:); a file saved without model state must be "
                           "rebuilt.");
  }
  EXPECT_EQ(warm.front()->offset(), 11); // nothing changed
  // An empty state object is refused just like no state at all, so the check looks for the key
  // itself and also covers the plain forward call.
  EXPECT_THROW(model->forward(LMInput::Text{second, std::nullopt}, warm, LMOutputState()), ContinuationStateError);
  // Continues on the very cache that the two refused calls were given. Matching the one-pass
  // reference therefore also shows that those refusals left it usable.
  PrepareResult two = model->prepare(next, warm, one.logits->state, PrefillParameters());
  EXPECT_LT(maxAbsDiff(two.logits->logits, reference), 1e-4f);
}

TEST(Qwen3VL, FeatureRowsMustMatchThePlaceholders) {
  auto model = std::make_shared<Qwen3VL>(Qwen3VLConfiguration::decode(tinyQwen3VLConfig()));
  LMInput input = qwen3VLImagePrompt();
  // Pixels and grid agree with each other, 1 × 4 × 8 = 32 patches, so the tower has nothing to
  // refuse. Only the comparison of 32 / 4 = 8 rows with the 4 pads in the text can fail.
  input.image->pixels = tensor::zeros({32, 24});
  input.image->frames = std::vector<THW>{THW(1, 4, 8)}; // eight rows for four pads
  auto caches = model->newCache(GenerateParameters());
  try {
    model->prepare(input, caches, std::nullopt, PrefillParameters());
    FAIL();
  } catch (const Qwen3VLError& e) {
    EXPECT_EQ(e.expected, 4);
    EXPECT_EQ(e.actual, 8);
  }
  // The mismatch must be found before any token enters the cache; otherwise a caller who repeats
  // the call would continue from a half-filled one.
  EXPECT_EQ(caches.front()->offset(), 0);
}

TEST(Qwen3VL, SanitizeMapsThePublishedLayout) {
  for (bool tied : {true, false}) {
    auto model = std::make_shared<Qwen3VL>(Qwen3VLConfiguration::decode(tinyQwen3VLConfig(tied)));
    // Mixes three kinds of key: published names with the model. prefix, the bare lm_head, and one
    // that already has this model's own name and must stay as it is.
    tensor::nn::ArrayMap published{
        {"model.visual.blocks.0.attn.qkv.weight", tensor::zeros({96, 32})},
        {"model.visual.patch_embed.proj.weight", tensor::zeros({32, 3, 2, 2, 2})},
        {"model.language_model.layers.0.mlp.up_proj.weight", tensor::zeros({96, 64})},
        {"lm_head.weight", tensor::zeros({300, 64})},
        {"model.language_model.embed_tokens.weight", tensor::zeros({300, 64})}, // the head copies it
        {"language_model.model.norm.weight", tensor::zeros({64})},
    };
    auto clean = model->sanitize(published);
    std::vector<std::string> names;
    for (const auto& [k, v] : clean) names.push_back(k);
    std::vector<std::string> expected{"language_model.model.embed_tokens.weight",
                                      "language_model.model.layers.0.mlp.up_proj.weight", "language_model.model.norm.weight",
                                      "vision_tower.blocks.0.attn.qkv.weight", "vision_tower.patch_embed.proj.weight"};
    // With tied embeddings the separate head is dropped. Untied, it belongs at the front, because
    // the names are compared in sorted order and lm_head comes before model.
    if (!tied) expected.insert(expected.begin(), "language_model.lm_head.weight");
    EXPECT_EQ(names, expected) << tied;
    EXPECT_EQ(clean.at("vision_tower.patch_embed.proj.weight").shape(), (tensor::Shape{32, 2, 2, 2, 3}));
  }
}

TEST(Qwen3VL, MessagesKeepReasoningApart) {
  Chat::Message thought = Chat::Message::assistant("<think>plan</think>Answer");
  auto map = Qwen3VLMessageGenerator().generate(thought);
  EXPECT_EQ(map["content"], json::parse(R"([{"type": "text", "text": "Answer"}])"));
  EXPECT_EQ(map["reasoning_content"], "plan");
  // Without a closing tag the text is not split: all of it stays in the content, tag included, and
  // no reasoning key is added.
  Chat::Message open = Chat::Message::assistant("<think>plan");
  map = Qwen3VLMessageGenerator().generate(open);
  EXPECT_EQ(map["content"], json::parse(R"([{"type": "text", "text": "<think>plan"}])"));
  EXPECT_FALSE(map.contains("reasoning_content"));
  Chat::Message prefilled = Chat::Message::assistant("a</think>b");
  // Here the opening tag was part of the prompt, so the message itself holds only the closing one.
  // The recorded delimiter allows the split, and "a" becomes the reasoning.
  prefilled.prefilledReasoningStartDelimiter = "<think>";
  EXPECT_EQ(Qwen3VLMessageGenerator().generate(prefilled)["reasoning_content"], "a");
  // The split applies to assistant messages; a user who types the same tags keeps them as ordinary
  // text.
  Chat::Message user = Chat::Message::user("<think>x</think>y");
  EXPECT_FALSE(Qwen3VLMessageGenerator().generate(user).contains("reasoning_content"));
}

// ---- Processor -----------------------------------------------------------------------------------

json qwen3VLProcessorJSON() {
  return json{{"image_mean", {0.5, 0.5, 0.5}}, {"image_std", {0.5, 0.5, 0.5}},
              {"size", {{"longest_edge", 16777216}, {"shortest_edge", 65536}}},
              {"merge_size", 2}, {"patch_size", 16}, {"temporal_patch_size", 2},
              {"image_processor_type", "Qwen2VLImageProcessorFast"}};
}

TEST(Qwen3VLProcessor, BudgetsAndTheQwen35Fallback) {
  auto c = Qwen3VLProcessorConfiguration::decode(qwen3VLProcessorJSON());
  EXPECT_EQ(c.maxPixels(), 16777216);
  EXPECT_EQ(c.minPixels(), 65536);
  json top = qwen3VLProcessorJSON();
  // The size section is still present, so this also fixes the precedence: top-level limits win
  // over shortest_edge and longest_edge.
  top["min_pixels"] = 1024;
  top["max_pixels"] = 2048;
  EXPECT_EQ(Qwen3VLProcessorConfiguration::decode(top).size().maxPixels, 2048);
  EXPECT_EQ(Qwen3VLProcessorConfiguration::decode(top).size().minPixels, 1024);
  json none = qwen3VLProcessorJSON();
  none.erase("size");
  EXPECT_EQ(Qwen3VLProcessorConfiguration::decode(none).maxPixels(), 12845056);
  EXPECT_EQ(Qwen3VLProcessorConfiguration::decode(none).minPixels(), 3136);
  EXPECT_EQ(Qwen3VLProcessorConfiguration::decode(c.encode()).encode(), c.encode());
  json noType = qwen3VLProcessorJSON();
  noType.erase("image_processor_type");
  EXPECT_THROW(Qwen3VLProcessorConfiguration::decode(noType), DecodingError);

  const auto vision = Qwen3VLConfiguration::decode(tinyQwen3VLConfig()).visionConfiguration;
  // Without a processor file, the settings can be derived from the vision record: patch, merge and
  // temporal sizes come from it, here 2 each. The pixel limits are written at top level, with no
  // size section.
  const json fallback = Qwen3VLProcessorConfiguration(vision).encode();
  EXPECT_EQ(fallback, json::parse(R"({"image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5], "min_pixels": 65536,
      "max_pixels": 16777216, "merge_size": 2, "patch_size": 2, "temporal_patch_size": 2,
      "image_processor_type": "Qwen2VLImageProcessorFast"})"));

  for (const char* name : {"Qwen3VLProcessor", "Qwen3_5VLProcessor", "Qwen3_5_VLProcessor", "Qwen3_8VLProcessor",
                           "Qwen3_8_VLProcessor"})
    EXPECT_NE(dynamic_cast<Qwen3VLProcessor*>(
                  VLMProcessorTypeRegistry::shared().createModel(qwen3VLProcessorJSON().dump(), name, VisionTokenizer::make()).get()),
              nullptr)
        << name;
}

TEST(Qwen3VLProcessor, ImagesWidenTheirPlaceholders) {
  auto tokenizer = VisionTokenizer::make();
  Qwen3VLProcessor processor(Qwen3VLProcessorConfiguration::decode(qwen3VLProcessorJSON()), tokenizer);
  struct Case {
    std::int64_t width, height;
    THW grid;
  };
  // Budget 1310720 pixels (32 × 32 × 1280) and at least 65536.
  for (const Case& k : {Case{1000, 800, THW(1, 50, 62)}, Case{1920, 1080, THW(1, 52, 94)}}) {
    Bitmap picture{k.width, k.height, std::vector<std::uint8_t>(size_t(k.width * k.height * 4), 90)};
    const LMInput prepared = processor.prepare(UserInput("Describe", {UserInputImage::bitmap(picture)}));
    ASSERT_TRUE(prepared.image);
    EXPECT_EQ(prepared.image->frames->front(), k.grid);
    // One row per patch, each with 3 channels × 2 frames × 16 × 16 = 1536 values. The single
    // placeholder in the text grows to a quarter of the rows: 50 * 62 / 4 = 775 for the first
    // picture.
    EXPECT_EQ(prepared.image->pixels.shape(), (tensor::Shape{k.grid.product(), 1536}));
    const auto ids = prepared.text.tokens.toVector<std::int64_t>();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), tokenizer->id("<|image_pad|>")), k.grid.product() / 4);
    EXPECT_EQ(prepared.text.tokens.shape(0), 1);
  }
  // A side shorter than the factor is brought up to the pixel minimum; past 200 : 1 it is refused.
  Bitmap thin{500, 31, std::vector<std::uint8_t>(500 * 31 * 4, 90)};
  const LMInput widened = processor.prepare(UserInput("x", {UserInputImage::bitmap(thin)}));
  ASSERT_TRUE(widened.image);
  // 4 × 66 patches of 16 pixels are 64 × 1056 = 67584 pixels, just above the minimum of 65536.
  // Sides are rounded up when enlarging, because rounding down could land below the minimum again.
  EXPECT_EQ(widened.image->frames->front(), THW(1, 4, 66));
  // 6500 / 31 is about 210, past the limit of 200, whereas the thin picture above is only about 16
  // to 1.
  Bitmap sliver{6500, 31, std::vector<std::uint8_t>(6500 * 31 * 4, 90)};
  EXPECT_THROW(processor.prepare(UserInput("x", {UserInputImage::bitmap(sliver)})), VLMError);
  // Text alone keeps the batch axis, without a mask; no image at all is refused by name.
  const LMInput text = processor.prepare(UserInput("just text"));
  EXPECT_EQ(text.text.tokens.ndim(), 2);
  EXPECT_EQ(text.text.tokens.shape(0), 1);
  EXPECT_FALSE(text.text.mask);
  try {
    processor.preprocess(std::vector<MediaImage>{}, std::nullopt);
    ADD_FAILURE() << "an empty image list was taken";
  } catch (const VLMError& e) {
    EXPECT_STREQ(e.what(), "Failed to process the image: No image provided");
  }
}

// ---- Factory -------------------------------------------------------------------------------------

class Qwen3VLFixedTokenizerLoader : public TokenizerLoader {
public:
  // Ignores the folder, so the factory test needs no tokenizer files and shares the token ids that
  // the other tests use.
  std::shared_ptr<Tokenizer> load(const std::filesystem::path&) const override { return VisionTokenizer::make(); }
};

TEST(Qwen3VL, LoadsAPublishedFolderThroughTheFactory) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(decoderScratch("factory-qwen3vl"));
  // Clears what an earlier run left behind, so the factory sees only the files written here.
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the factory reads it.
  std::ofstream(dir / "config.json") << tinyQwen3VLConfig(false).dump();
  std::ofstream(dir / "preprocessor_config.json")
      << R"({"processor_class": "Qwen3VLProcessor", "image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5],
             "merge_size": 2, "patch_size": 2, "temporal_patch_size": 2, "min_pixels": 64, "max_pixels": 4096,
             "image_processor_type": "Qwen2VLImageProcessorFast"})";
  tensor::random::seed(2);
  tensor::nn::ArrayMap weights;
  for (auto& [key, w] : qwen3VLMaker(false)()->parameters()) {
    std::string published = key;
    // Undoes the renaming that sanitize performs, to produce a folder with published names. The
    // longer prefix language_model.model. must be tested before language_model., or the layer
    // weights would take the last branch and lose their language_model part. That branch is left
    // with the head, which becomes lm_head.weight. The numbers 13, 21 and 15 are the prefix
    // lengths.
    if (published.rfind("vision_tower.", 0) == 0) published = "model.visual." + published.substr(13);
    else if (published.rfind("language_model.model.", 0) == 0) published = "model.language_model." + published.substr(21);
    else if (published.rfind("language_model.", 0) == 0) published = published.substr(15);
    Array value = tensor::multiply(tensor::random::normal(w.shape()), Array(0.2f));
    // Moves the channel axis back to second place, from (32, 2, 2, 2, 3) to (32, 3, 2, 2, 2), so
    // that loading has to transpose it again.
    if (published.find("patch_embed.proj.weight") != std::string::npos) value = tensor::transpose(value, {0, 4, 1, 2, 3});
    weights[published] = value;
  }
  tensor::saveSafetensors((dir / "model.safetensors").string(), weights);
  const ModelContext context = VLMModelFactory::shared().load(dir.string(), Qwen3VLFixedTokenizerLoader());
  ASSERT_NE(dynamic_cast<Qwen3VL*>(context.model.get()), nullptr);
  ASSERT_NE(dynamic_cast<const Qwen3VLProcessor*>(context.processor.get()), nullptr);
  Bitmap picture{28, 20, std::vector<std::uint8_t>(28 * 20 * 4, 200)};
  const LMInput prepared = context.processor->prepare(UserInput("What is this?", {UserInputImage::bitmap(picture)}));
  auto caches = context.model->newCache(GenerateParameters());
  PrepareResult result = context.model->prepare(prepared, caches, std::nullopt, PrefillParameters());
  ASSERT_TRUE(result.logits);
  EXPECT_EQ(result.logits->logits.shape(-1), 300);
  // A single NaN or infinity among the logits makes the sum non-finite, so one number checks them
  // all.
  EXPECT_TRUE(std::isfinite(tensor::sum(result.logits->logits).item<float>()));
}

} // namespace

// Gives tests in other sources a loaded model with a matching prompt. It stands outside the
// unnamed namespace so that it can be linked from there, and it writes a checkpoint under its own
// name, so it does not depend on any test here having run first.
testing::PictureCase testing::qwen3VLPictureCase() {
  writeRandomCheckpoint(qwen3VLMaker(), "qwen3vl-picture.safetensors", 7);
  return {loadCheckpoint(qwen3VLMaker(), "qwen3vl-picture.safetensors"), qwen3VLImagePrompt()};
}

} // namespace pellucor

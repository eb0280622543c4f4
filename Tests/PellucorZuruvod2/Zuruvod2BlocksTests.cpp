/*
 * Checks the model's building blocks one at a time, mostly on inputs small enough to work the
 * result out by hand. Clips, convolutions, depth readout and gates come first, then attention
 * distances and windows, expert formats and routing, and finally the vision tower and how its rows
 * enter the text embeddings. Where no closed result exists, a test compares two runs that must
 * agree, such as an image encoded alone and beside another. Random weights and inputs are seeded
 * where a threshold depends on them.
 */
#include "Zuruvod2TestSupport.h"

#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorVLM/VLMError.h"
#include "PellucorZuruvod2/Zuruvod2Vision.h"
#include "../PellucorVLM/PictureEncodingSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Converts to float32 first, so that results of another element type can be read as floats too.
std::vector<float> zuruvod2BlocksValues(const Array& a) { return tensor::asType(a, tensor::float32).toVector<float>(); }

// The size assertion leaves only this helper, which keeps the loop within both vectors; the
// calling test carries on. The index is printed because a failure is reported at this line, not at
// the caller's.
void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance = 1e-5f) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << i;
}

TEST(Zuruvod2Blocks, ClipsGatesAndActivation) {
  Array one(1.0f), scale = tensor::ones({2});
  // {0.6, 0.8} has length 1, exactly the limit, and passes unchanged. {3, 4} has length 5 and is
  // divided by 5, giving the same vector.
  expectNear(zuruvod2BlocksValues(l2Clip(Array(std::vector<float>{0.6f, 0.8f}), scale, one)), {0.6f, 0.8f});
  expectNear(zuruvod2BlocksValues(l2Clip(Array(std::vector<float>{3, 4}), scale, one)), {0.6f, 0.8f}, 1e-4f);
  // A zero vector has no length to divide by and must stay zero, not turn into NaN.
  expectNear(zuruvod2BlocksValues(l2Clip(Array(std::vector<float>{0, 0}), scale, one)), {0, 0});
  // The last factor multiplies the clipped vector: 2 · {0.6, 0.8}.
  expectNear(zuruvod2BlocksValues(l2ClipScaled(Array(std::vector<float>{3, 4}), scale, one, Array(2.0f))), {1.2f, 1.6f}, 1e-4f);
  auto act = softcappedSwiGLU(10, 10);
  // A gate of zero closes the unit whatever the other input is.
  expectNear(zuruvod2BlocksValues(act(Array(std::vector<float>{0, 0}), Array(std::vector<float>{5, -3}))), {0, 0});
  // SiLU leaves 100 practically unchanged, and the cap squeezes it to 10 · tanh(10), about 10. The
  // second input is capped without SiLU to 10 · tanh(0.1), about 0.997.
  EXPECT_NEAR(zuruvod2BlocksValues(act(Array(std::vector<float>{100}), Array(std::vector<float>{1})))[0],
              10 * std::tanh(10.0f) * 10 * std::tanh(0.1f), 1e-3f);
  // A negative cap c caps as |c| does: c·tanh(v / c) is the same function.
  EXPECT_NEAR(zuruvod2BlocksValues(softcappedSwiGLU(-10, -10)(Array(std::vector<float>{100}), Array(std::vector<float>{30})))[0],
              10 * std::tanh(10.0f) * 10 * std::tanh(3.0f), 1e-3f);
  // A zero cap means no cap (no division by zero).
  EXPECT_NEAR(zuruvod2BlocksValues(softcappedSwiGLU(0, 0)(Array(std::vector<float>{2}), Array(std::vector<float>{3})))[0],
              2 / (1 + std::exp(-2.0f)) * 3, 1e-5f);
  // Division is by the root mean square, 2 here. Dividing by the Euclidean length 4 would give
  // 0.5.
  expectNear(zuruvod2BlocksValues(valueNorm(Array(std::vector<float>{2, 2, 2, 2}))), {1, 1, 1, 1}, 1e-5f);
}

TEST(Zuruvod2Blocks, ShortConvolutionsAndStates) {
  Zuruvod2ShortConvolution conv(1, 4);
  conv.conv1d->weight = tensor::ones({1, 4, 1});
  // Missing state counts as three zero rows. With unit taps the positions sum 1, 2 and 3 ones, the
  // skip adds one more, and √5 scales four taps plus the skip. The returned window is those 3 rows
  // and the 3 tokens.
  auto [out, window] = conv(tensor::ones({1, 3, 1}), std::nullopt, std::nullopt);
  const float r5 = std::sqrt(5.0f);
  expectNear(zuruvod2BlocksValues(out), {2 / r5, 3 / r5, 4 / r5});
  EXPECT_EQ(window.shape(), (tensor::Shape{1, 6, 1}));
  // A masked token contributes zeros but gets an output of its own.
  Array mask = tensor::asType(Array(std::vector<int32_t>{1, 0, 1}, {1, 3}), tensor::bool_);
  // The mask removes a token from the tap sums but not from its own skip. The middle output is 1
  // from the first token plus its skip 1, so 2 / √5; the last is 1 + 0 + 1 plus 1, so 3 / √5.
  expectNear(zuruvod2BlocksValues(conv(tensor::ones({1, 3, 1}), std::nullopt, mask).first), {2 / r5, 2 / r5, 3 / r5});

  // The dynamic form with zero taps equals the static one with reversed rows, over √9.
  Zuruvod2DynamicShortConvolution dynamic(8, 2, 4, 1);
  // Row 0 weighs the current token and later rows reach further back. For inputs 1 and 2, position
  // 0 gives 1·1 plus the skip 1, and position 1 gives 1·2 + 2·1 plus the skip 2, before the
  // division by 3.
  dynamic.staticWeight = Array(std::vector<float>{1, 1, 2, 2, 3, 3, 4, 4}, {4, 2});
  Array x = Array(std::vector<float>{1, 1, 2, 2, 3, 3}, {1, 3, 2});
  auto [y, w2] = dynamic(x, tensor::zeros({1, 3, 4}), std::nullopt, std::nullopt);
  // Position 2: 1·3 + 2·2 + 3·1 plus the skip 3, over 3.
  expectNear(zuruvod2BlocksValues(y), {2 / 3.0f, 2 / 3.0f, 6 / 3.0f, 6 / 3.0f, 13 / 3.0f, 13 / 3.0f});

  // Next states from a window of 3 + 5 rows: per-row lengths, clipped.
  Array win = tensor::reshape(tensor::arange(0, 16), {2, 8, 1});
  auto rows = [&](const std::optional<Array>& lengths) { return tensor::asType(convolutionState(win, lengths, 3), tensor::int32).toVector<int32_t>(); };
  // A length counts the row's real tokens, and the state is the three rows that end at the last of
  // them. Length 5 starts at row 5; length 2 in the second batch row starts at 8 + 2 = 10.
  EXPECT_EQ(rows(Array(std::vector<int32_t>{5, 2})), (std::vector<int32_t>{5, 6, 7, 10, 11, 12}));
  // -4 is clipped to 0, which returns the old state, and 9 to 5, which returns the last three
  // rows. Unclipped, the indices would leave the window.
  EXPECT_EQ(rows(Array(std::vector<int32_t>{-4, 9})), (std::vector<int32_t>{0, 1, 2, 13, 14, 15}));
  EXPECT_EQ(rows(std::nullopt), (std::vector<int32_t>{5, 6, 7, 13, 14, 15}));
}

TEST(Zuruvod2Blocks, DepthReadoutAndMessageGate) {
  Array partial = Array(std::vector<float>{1, 2, 3, 4}, {1, 4});
  Array queries = tensor::random::normal({3, 4});
  // With no finished block the partial state is the softmax's only candidate and gets weight 1, so
  // even random queries must return it unchanged.
  Array alone = zuruvod2DepthReadout(std::nullopt, partial, queries);
  EXPECT_EQ(alone.shape(), (tensor::Shape{1, 3, 4}));
  for (int q = 0; q < 3; ++q) expectNear(zuruvod2BlocksValues(tensor::slice(alone, 1, q, q + 1)), {1, 2, 3, 4});
  // Equal logits mix block and partial evenly.
  Array mixed = zuruvod2DepthReadout(tensor::zeros({1, 1, 4}), partial, tensor::zeros({1, 4}));
  expectNear(zuruvod2BlocksValues(mixed), {0.5f, 1, 1.5f, 2});

  Zuruvod2MessageGate gate(4, 2);
  gate.forgetProj->weight = tensor::zeros({4, 2});
  gate.gainProj->weight = tensor::zeros({4, 2});
  // Zero forget and gain projections make the gate an identity, so the message of ones leaves no
  // trace.
  expectNear(zuruvod2BlocksValues(gate(partial, tensor::ones({1, 4}))), {1, 2, 3, 4});
}

TEST(Zuruvod2Attention, DistancesAndRingState) {
  Zuruvod2DecodeMasks masks;
  // Five keys, next write slot 2, one pinned slot, 7 evicted tokens. Slot 1 was written last and
  // has distance 0, while slot 2 is the oldest in the ring with 3. Pinned slot 0 lies 4 back in
  // the buffer, plus the 7 evicted between: 11.
  EXPECT_EQ(masks.distance(5, 1, 2, 1, 7).toVector<int32_t>(), (std::vector<int32_t>{11, 0, 3, 2, 1}));
  // Without a ring the two queries are the last two of four keys. The -1 marks a key that lies
  // after the first query.
  EXPECT_EQ(masks.distance(4, 2, std::nullopt, 0, 0).toVector<int32_t>(), (std::vector<int32_t>{2, 1, 0, -1, 3, 2, 1, 0}));
  EXPECT_EQ(masks.distance(8, 1, 3, 0, 0).toVector<int32_t>(), (std::vector<int32_t>{2, 1, 0, 7, 6, 5, 4, 3}));
  // Slot 2 is one of four pinned ones: 9 - 2 = 7 steps back, plus 100 evicted tokens.
  EXPECT_EQ(masks.distance(10, 1, std::nullopt, 4, 100).toVector<int32_t>()[2], 107);
  // Repeats an earlier call. Results are stored by their arguments, so four entries remain after
  // five calls; a missing ring appears as -1 in the key.
  masks.distance(4, 2, std::nullopt, 0, 0);
  EXPECT_EQ(masks.distances.size(), 4u);
  EXPECT_TRUE(masks.distances.count("10:1:-1:4:100"));

  // A rotating cache that wrapped reports its write slot; before wrapping, temporal order.
  RotatingKVCache cache(4, 0, 2, 0);
  // Four updates only fill the cache. The fifth is the first to overwrite, in slot 0, so the write
  // slot reported below is 1.
  for (int i = 0; i < 4; ++i) cache.update(tensor::zeros({1, 1, 1, 2}), tensor::zeros({1, 1, 1, 2}));
  EXPECT_FALSE(zuruvod2RingState(&cache, 4).first);
  auto [keys, valuesOut] = cache.update(tensor::zeros({1, 1, 1, 2}), tensor::zeros({1, 1, 1, 2}));
  auto [ring, keep] = zuruvod2RingState(&cache, keys.shape(2));
  ASSERT_TRUE(ring);
  EXPECT_EQ(*ring, 1);
  EXPECT_EQ(keep, 0);
  EXPECT_FALSE(zuruvod2RingState(nullptr, 4).first);
}

// Replaces one token at a time and watches which outputs move. The convolution taps are set to
// zero because they mix earlier tokens into a key: with them, token 1 would still reach query 5
// through key 2 and hide a window error.
TEST(Zuruvod2Attention, SlidingWindowAndSinks) {
  auto config = Zuruvod2Configuration::decode(testing::zuruvodConfig()).textConfiguration;
  // Layer 1 is local: window 4. Six tokens without a cache: query 5 sees keys 2…5 only.
  Zuruvod2Attention attention(config, true);
  tensor::random::seed(5);
  tensor::nn::ArrayMap random;
  for (auto& [key, w] : attention.parameters()) random[key] = tensor::multiply(tensor::random::normal(w.shape()), Array(0.3f));
  attention.update(random);
  // Without convolution taps each key and value depends on its own token only.
  attention.keyConvolution->conv1d->weight = tensor::zeros({32, 4, 1});
  attention.valueConvolution->conv1d->weight = tensor::zeros({32, 4, 1});
  Array x = tensor::random::normal({1, 6, 64});
  auto run = [&](const Array& input) {
    // Fresh masks for each run, so that no stored distances carry over between the runs compared.
    Zuruvod2DecodeMasks masks;
    return attention(input, input, input, nullptr, std::nullopt, std::nullopt, std::nullopt, masks).output;
  };
  Array full = run(x);
  for (int64_t changed : {0, 1, 2}) {
    Array y = tensor::concatenate({tensor::slice(x, 1, 0, changed), tensor::random::normal({1, 1, 64}),
                                   tensor::slice(x, 1, changed + 1, 6)}, 1);
    Array out = run(y);
    const float diff = testing::maxAbsDiff(tensor::slice(out, 1, 5, 6), tensor::slice(full, 1, 5, 6));
    // Tokens 0 and 1 lie outside query 5's window and may not move its output. Token 2 is the
    // oldest one inside and must, which also shows that the window isn't too narrow.
    if (changed < 2) EXPECT_LT(diff, 1e-6f) << changed;
    else EXPECT_GT(diff, 1e-5f);
    // Query 0 sees only key 0.
    if (changed > 0) {
      EXPECT_LT(testing::maxAbsDiff(tensor::slice(out, 1, 0, 1), tensor::slice(full, 1, 0, 1)), 1e-6f);
    }
  }
}

TEST(Zuruvod2Experts, FormatDetection) {
  // Builds tensors for 2 experts with 4 output rows and 64 inputs. The bits follow from the packed
  // 32-bit words, 6 · 32 / 64 = 3, and the group size from the number of scales, 64 / 2 = 32.
  auto detect = [](int64_t packed, int64_t groups, bool biases, bool global, tensor::Dtype dtype = tensor::uint32) {
    tensor::nn::ArrayMap w{{"p.weight", tensor::zeros({2, 4, packed}, dtype)}, {"p.scales", tensor::zeros({2, 4, groups})}};
    if (biases) w["p.biases"] = tensor::zeros({2, 4, groups});
    if (global) w["p.global_scale"] = tensor::ones({2});
    return Zuruvod2ExpertFormat::detect("p", w, 64);
  };
  using M = tensor::QuantizationMode;
  EXPECT_EQ(detect(6, 2, true, false), (Zuruvod2ExpertFormat{M::affine, 3, 32, false}));
  // Biases mark the affine mode. Without them only particular pairs of bits and group size name a
  // format, and 3 bits in groups of 32 is not among them.
  EXPECT_FALSE(detect(6, 2, false, false));
  EXPECT_FALSE(detect(16, 4, false, false)); // 8 bits in groups of 16
  EXPECT_EQ(detect(8, 4, false, true), (Zuruvod2ExpertFormat{M::nvfp4, 4, 16, true}));
  EXPECT_EQ(detect(8, 4, false, false), (Zuruvod2ExpertFormat{M::nvfp4, 4, 16, false}));
  // The global scale is part of a format's identity, so two formats that differ only in it must
  // not compare equal.
  EXPECT_NE(*detect(8, 4, false, false), *detect(8, 4, false, true));
  EXPECT_EQ(detect(16, 2, false, false), (Zuruvod2ExpertFormat{M::mxfp8, 8, 32, false}));
  EXPECT_EQ(detect(8, 2, false, false), (Zuruvod2ExpertFormat{M::mxfp4, 4, 32, false}));
  // Zero groups can't divide the 64 inputs, and 65 groups would leave a group size of 0. Both have
  // to give no format.
  EXPECT_FALSE(detect(8, 0, true, false));
  EXPECT_FALSE(detect(8, 65, true, false));
  EXPECT_FALSE(detect(8, 2, true, false, tensor::uint8));
}

TEST(Zuruvod2Experts, RouterPicksByBiasAndWeighsByScore) {
  json text = testing::zuruvodTextConfig();
  text["route_scale"] = 2.0;
  auto config = Zuruvod2Configuration::decode(testing::zuruvodConfig(text)).textConfiguration;
  Zuruvod2Router router(config);
  // Logits 0 for every expert (scores 0.5); a bias on expert 3 selects it.
  router.bias = Array(std::vector<float>{0, 0.1f, 0, 1}, {4});
  // The bias only selects. Experts 3 and 1 win, yet both weigh 0.5 / (0.5 + 0.5) · 2 = 1. If the
  // bias leaked into the weights, they would be about 1.43 and 0.57.
  auto [indices, weights] = router(tensor::zeros({1, 64}));
  auto chosen = tensor::asType(indices, tensor::int32).toVector<int32_t>();
  // The order of the chosen experts isn't part of this check.
  std::sort(chosen.begin(), chosen.end());
  EXPECT_EQ(chosen, (std::vector<int32_t>{1, 3}));
  expectNear(zuruvod2BlocksValues(weights), {1.0f, 1.0f}, 1e-5f);
}

TEST(Zuruvod2Experts, SortedAndUnsortedPairsAgree) {
  auto model = testing::loadZuruvod(testing::zuruvodWeights(*testing::makeZuruvod()));
  const auto& bank = *model->languageModel->layers[0]->mlp->experts;
  tensor::random::seed(9);
  Array x = tensor::random::normal({1, 32, 64});
  Array indices = tensor::asType(tensor::random::randInt(0, 4, {1, 32, 2}), tensor::uint32);
  Array all = bank(x, indices); // 64 pairs: sorted
  Array part = bank(tensor::slice(x, 1, 0, 31), tensor::slice(indices, 1, 0, 31)); // 62 pairs: unsorted
  // The sorted path has to put its results back in token order; otherwise the 31 shared tokens
  // would hold other tokens' outputs.
  EXPECT_LT(testing::maxAbsDiff(tensor::slice(all, 1, 0, 31), part), 1e-5f);
}

TEST(Zuruvod2Vision, PositionsTapsAndShapes) {
  // Patches run through one 2 × 2 merge block after another, not along whole rows, so the four
  // patches that are merged lie next to each other.
  auto [row, col] = gridPositions(2, 4, 2);
  EXPECT_EQ(row.toVector<int32_t>(), (std::vector<int32_t>{0, 0, 1, 1, 0, 0, 1, 1}));
  EXPECT_EQ(col.toVector<int32_t>(), (std::vector<int32_t>{0, 1, 0, 1, 2, 3, 2, 3}));
  // Each position gives two neighbouring grid indices and their weights. At the last position the
  // upper neighbour is clamped to 3, with weight 0.
  auto [indices, weights] = bilinearTaps(Array(std::vector<int32_t>{0, 3}), 4, 4);
  EXPECT_EQ(indices.toVector<int32_t>(), (std::vector<int32_t>{0, 1, 3, 3}));
  expectNear(zuruvod2BlocksValues(weights), {1, 0, 1, 0});
  auto [edge, edgeWeights] = bilinearTaps(Array(std::vector<int32_t>{0}), 2, 4); // u = 0.5
  EXPECT_EQ(edge.toVector<int32_t>(), (std::vector<int32_t>{0, 1}));
  expectNear(zuruvod2BlocksValues(edgeWeights), {0.5f, 0.5f});

  Zuruvod2VisionConfiguration c;
  c.hiddenSize = 32;
  c.hiddenLayers = 2;
  c.attentionHeads = 2;
  c.patchSize = 2;
  c.mergeSize = 2;
  c.positionGridSize = 4;
  c.projectionHiddenSize = 48;
  c.projectorBias = true;
  Zuruvod2VisionModel tower(c, 64);
  tensor::random::seed(4);
  Array pixels = tensor::random::normal({4 + 8 + 3, 12});
  // An image takes height · width patches: 4 and 8 here. The leading 2 of the second grid adds
  // none, and the last 3 of the 15 patches stay unused. Merging four patches into one row gives 1
  // + 2 = 3 rows.
  Array both = tower.encode(pixels, {THW(1, 2, 2), THW(2, 2, 4)});
  EXPECT_EQ(both.shape(), (tensor::Shape{3, 64}));
  Array second = tower.encode(tensor::slice(pixels, 0, 4, 12), {THW(1, 2, 4)});
  // An image's rows must not depend on the other images in the batch.
  EXPECT_LT(testing::maxAbsDiff(tensor::slice(both, 0, 1, 3), second), 1e-5f);
  try {
    // This grid needs 16 patches and only 15 are there.
    tower.encode(pixels, {THW(1, 4, 4)});
    ADD_FAILURE() << "too few patches were accepted";
  } catch (const VLMError& e) {
    EXPECT_STREQ(e.what(), "Processing error: The image grids need more patches than were given");
  }
}

TEST(Zuruvod2Vision, RefusesSizesNoTowerCanBeBuiltFrom) {
  struct Case { json vision; const char* key; };
  const std::vector<Case> cases{
      {{{"hidden_size", 36}, {"num_attention_heads", 4}}, "num_attention_heads"}, // head width 9
      {{{"hidden_size", 32}, {"num_attention_heads", 2}, {"mlp_ratio", 0.0}}, "mlp_ratio"},
      // A head width of 2^27 would claim 128 MiB of rotary frequencies before any weight is read.
      {{{"hidden_size", int64_t(1) << 27}, {"num_attention_heads", 1}, {"mlp_ratio", 1.0}}, "num_attention_heads"},
  };
  for (const auto& k : cases) {
    json config = testing::zuruvodConfig();
    // Replaces the whole vision section, so keys a case doesn't name take their defaults. The
    // message must contain the key at fault, which tells the expected refusal from an unrelated
    // one.
    config["vision_config"] = k.vision;
    EXPECT_NE(testing::refusalText([&] { testing::makeZuruvod(config); }).find(k.key), std::string::npos)
        << k.vision.dump();
  }
}

TEST(Zuruvod2Vision, ImageRowsReplaceTheImageTokens) {
  json config = testing::zuruvodConfig();
  config["vision_config"] = {{"hidden_size", 32}, {"num_hidden_layers", 1}, {"num_attention_heads", 2},
                             {"native_patch_size", 2}, {"posemb_grid_size", 4}, {"projection_hidden_dim", 48}};
  auto model = testing::makeZuruvod(config);
  Array ids(std::vector<int32_t>{5, 79, 79, 6}, {1, 4});
  // Eight patches merge into two rows, one for each of the two 79 tokens in the prompt.
  LMInput::ProcessedImage image{tensor::random::normal({8, 12}), std::nullopt, std::vector<THW>{THW(1, 2, 4)}};
  Array plain = model->inputEmbeddings(ids, std::nullopt);
  Array withImage = model->inputEmbeddings(ids, image);
  EXPECT_LT(testing::maxAbsDiff(tensor::slice(withImage, 1, 0, 1), tensor::slice(plain, 1, 0, 1)), 1e-6f);
  EXPECT_LT(testing::maxAbsDiff(tensor::slice(withImage, 1, 3, 4), tensor::slice(plain, 1, 3, 4)), 1e-6f);
  Array rows = model->visionTower->encode(image.pixels, *image.frames);
  // The rows must arrive in order and unscaled, exactly as the tower returns them.
  EXPECT_LT(testing::maxAbsDiff(tensor::slice(withImage, 1, 1, 3), tensor::expandDims(rows, 0)), 1e-6f);
  try {
    model->inputEmbeddings(Array(std::vector<int32_t>{79, 6}, {1, 2}), image);
    ADD_FAILURE() << "a count mismatch was accepted";
  } catch (const VLMError& e) {
    EXPECT_STREQ(e.what(), "Processing error: Image features and image tokens do not match: tokens=1, features=2");
  }
  // Loaded without its tower and with no component armed: the on-demand loader's error.
  EXPECT_EQ(model->onDemandComponents().size(), 1u);
  EXPECT_EQ(model->modelComponents().at(ModelComponent::vision())[0].namespaces,
            (std::vector<std::string>{"vision_tower", "model.vision_tower", "model.visual"}));
  // Removes the tower while the configuration still declares one. This has to follow the encodings
  // above, which use it.
  model->visionTower.reset();
  try {
    model->inputEmbeddings(ids, image);
    ADD_FAILURE() << "a detached tower was used";
  } catch (const OnDemandComponentError& e) {
    EXPECT_STREQ(e.what(), "The model was loaded without its vision component.");
  }
  // A configuration without a vision section has nothing to load on demand, so the same call ends
  // in a different error type.
  auto textOnly = testing::makeZuruvod();
  EXPECT_TRUE(textOnly->onDemandComponents().empty());
  try {
    textOnly->inputEmbeddings(ids, image);
    ADD_FAILURE() << "an image without a tower was accepted";
  } catch (const VLMError& e) {
    EXPECT_STREQ(e.what(), "Failed to process the image: no vision tower");
  }
}

} // namespace
} // namespace pellucor

namespace pellucor {
namespace {

// A picture's encoding comes before the prompt's chunks, told and stoppable, as in every vision
// family.
TEST(Zuruvod2Vision, APicturesEncodingIsToldBeforeThePromptAndStopsOnRequest) {
  json config = testing::zuruvodConfig();
  config["vision_config"] = {{"hidden_size", 32}, {"num_hidden_layers", 1}, {"num_attention_heads", 2},
                             {"native_patch_size", 2}, {"posemb_grid_size", 4}, {"projection_hidden_dim", 48}};
  auto model = testing::loadZuruvod(testing::zuruvodWeights(*testing::makeZuruvod(config)), config);
  // Seeded after the weights are loaded, so the picture's values don't depend on how many random
  // numbers building the model used up.
  tensor::random::seed(3);
  testing::expectPictureEncodedFirst(
      {model, LMInput(LMInput::Text{Array(std::vector<int32_t>{5, 7, 8, 79, 79, 6, 9, 10, 11}, {1, 9}), std::nullopt},
                      LMInput::ProcessedImage{tensor::random::normal({8, 12}), std::nullopt, std::vector<THW>{THW(1, 2, 4)}})});
}

} // namespace
} // namespace pellucor

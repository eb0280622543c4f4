/*
 * Runs the vision and audio towers of EmbeddingGemma2 on a tiny configuration, from raw pixels and
 * audio features through projection to the normalised vector. The first test feeds tower output
 * back into embed as soft tokens, once alone and once beside a padded text row. The second covers
 * a model built without towers and the preparation of tower weights. The last writes one model
 * folder and loads it three ways: at once, on first use, and with vision excluded.
 */
#include "EmbeddingTestSupport.h"

#include "PellucorCommon/Loading/LoadWeights.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"

#include <gtest/gtest.h>

namespace pellucor {
namespace {

using tensor::Array;
using namespace pellucor::testing;

// Shapes a flat token list into [rows, tokens]. The division is integral, so the length must be a
// multiple of rows: 18 values in 2 rows give [2, 9].
Array embeddingGemma2MediaIds(std::vector<int32_t> values, int64_t rows = 1) {
  return Array(values, {rows, int64_t(values.size()) / rows});
}

TEST(EmbeddingGemma2Media, TowersGiveProjectedFeaturesThatEmbedAloneAndInABatch) {
  auto model = randomCore(tinyConfig(true));
  EXPECT_EQ(model->supportedComponents(), (std::set<ModelComponent>{ModelComponent::vision(), ModelComponent::audio()}));
  ASSERT_TRUE(model->visionTower && model->embedVision && model->audioTower && model->embedAudio);

  tensor::random::seed(3);
  Array pixels = tensor::random::uniform({2, 3, 8, 8});
  auto image = model->imageFeatures(pixels);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->shape(), (tensor::Shape{2, 1, 32}));
  Array audioInput = tensor::random::normal({1, 12, 8});
  auto audio = model->audioFeatures(audioInput);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->shape(0), 1);
  EXPECT_EQ(audio->shape(2), 32);
  const int64_t audioTokens = audio->shape(1);

  // One sequence holding both images and the audio clip.
  std::vector<int32_t> sequence{1, int32_t(beginImage), int32_t(imageToken), int32_t(imageToken), int32_t(endImage),
                                int32_t(beginAudio)};
  // The number of placeholders is read from the audio tower's output, so there is one placeholder
  // for each feature row whatever length the tower produces.
  sequence.insert(sequence.end(), size_t(audioTokens), int32_t(audioToken));
  sequence.insert(sequence.end(), {int32_t(endAudio), 20, 2});
  const int64_t n = int64_t(sequence.size());
  // Soft rows are consumed in placeholder order, so the two image rows must come before the audio
  // rows. Both outputs are flattened to [tokens, 32] first, which lets them be joined along axis
  // 0.
  Array soft = tensor::concatenate({tensor::reshape(*image, {2, 32}), tensor::reshape(*audio, {audioTokens, 32})}, 0);
  Array alone = model->embed(embeddingGemma2MediaIds(sequence), std::nullopt, soft);
  ASSERT_EQ(alone.shape(), (tensor::Shape{1, 48}));
  EXPECT_NEAR(tensor::sum(tensor::square(alone)).item<float>(), 1.0f, 1e-4f);

  // The features matter: other pixels give another vector.
  Array other = model->embed(embeddingGemma2MediaIds(sequence), std::nullopt,
                             tensor::concatenate({tensor::zeros({2, 32}), tensor::reshape(*audio, {audioTokens, 32})}, 0));
  EXPECT_GT(maxDifference(alone.toVector<float>(), other.toVector<float>()), 1e-3f);

  // In a batch after a shorter, padded text row, the media row keeps its vector.
  std::vector<int32_t> batch(size_t(n), 0);
  // Ones for both rows to begin with; the loop below clears only positions 4 to n − 1 of row 0, so
  // the media row stays fully visible.
  std::vector<int32_t> mask(size_t(2 * n), 1);
  for (int64_t i = 0; i < 4; ++i) batch[size_t(i)] = int32_t(10 + i);
  for (int64_t i = 4; i < n; ++i) mask[size_t(i)] = 0;
  batch.insert(batch.end(), sequence.begin(), sequence.end());
  // Row 0 holds no placeholder, so the same soft rows must all land in row 1 although that row is
  // second in the batch.
  Array together = model->embed(embeddingGemma2MediaIds(batch, 2), Array(mask, {2, n}), soft);
  EXPECT_LT(maxDifference(tensor::slice(together, 0, 1, 2).toVector<float>(), alone.toVector<float>()), 1e-4f);
  Array textAlone = model->embed(embeddingGemma2MediaIds({10, 11, 12, 13}), std::nullopt, std::nullopt);
  EXPECT_LT(maxDifference(tensor::slice(together, 0, 0, 1).toVector<float>(), textAlone.toVector<float>()), 1e-4f);
}

TEST(EmbeddingGemma2Media, TextOnlyModelsHaveNoTowersAndCheckpointsAdaptToThem) {
  auto textOnly = randomCore(tinyConfig(false));
  EXPECT_TRUE(textOnly->supportedComponents().empty());
  // A model without the tower answers with an empty optional instead of throwing.
  EXPECT_FALSE(textOnly->imageFeatures(tensor::zeros({1, 3, 8, 8})));
  EXPECT_FALSE(textOnly->audioFeatures(tensor::zeros({1, 12, 8})));
  EXPECT_TRUE(textOnly->onDemandComponents().empty());

  // A channel-first kernel of a tower is turned channel-last; a 2-D tensor of another shape is
  // left for the loader to reject.
  auto model = std::make_shared<EmbeddingGemma2>(EmbeddingGemma2Configuration::decode(tinyConfig(true)));
  EXPECT_EQ(model->onDemandComponents().size(), 2u);
  std::string kernel;
  tensor::Shape expected;
  // Axes 1 and 3 must differ: only then does moving the last axis to position 1 surely change the
  // shape, so that the final comparison can tell whether the kernel was turned back.
  for (const auto& [key, value] : model->parameters())
    if (value.ndim() == 4 && key.rfind("audio_tower.", 0) == 0 && value.shape(1) != value.shape(3)) {
      kernel = key;
      expected = value.shape();
      break;
    }
  ASSERT_FALSE(kernel.empty());
  Array channelFirst = tensor::moveAxis(tensor::zeros(expected, tensor::float16), -1, 1);
  auto prepared = model->sanitize({{"model." + kernel, channelFirst},
                                   {"embed_vision.embedding_projection.weight", tensor::zeros({5, 7})}});
  ASSERT_EQ(prepared.count(kernel), 1u);
  EXPECT_EQ(prepared.at(kernel).shape(), expected);
  EXPECT_EQ(prepared.at(kernel).dtype(), tensor::float32);
  EXPECT_EQ(prepared.at("embed_vision.embedding_projection.weight").shape(), (tensor::Shape{5, 7}));

  // A malformed encoder section is refused when the model is built.
  auto config = EmbeddingGemma2Configuration::decode(tinyConfig(true));
  // The encoder section is kept as JSON text. Decoding has already succeeded here, so the bad text
  // is met by the constructor.
  config.audio->encoder = "{not json";
  EXPECT_THROW(EmbeddingGemma2{config}, ModelFactoryError);
}

TEST(EmbeddingGemma2Media, TowersLoadOnFirstUseOrStayUnavailable) {
  const auto dir = writeModelFolder("media", tinyConfig(true));
  auto eager = std::make_shared<EmbeddingGemma2>(EmbeddingGemma2Configuration::decode(tinyConfig(true)));
  LoadWeightsOptions now;
  now.componentLoading = ComponentLoading::immediate;
  loadWeights(dir.string(), *eager, now);
  EXPECT_TRUE(eager->visionTower);
  tensor::random::seed(4);
  Array pixels = tensor::random::uniform({1, 3, 8, 8});
  Array reference = *eager->imageFeatures(pixels);

  LoadWeightsOptions later;
  later.componentLoading = ComponentLoading::onFirstUse;
  auto lazy = std::make_shared<EmbeddingGemma2>(EmbeddingGemma2Configuration::decode(tinyConfig(true)));
  loadWeights(dir.string(), *lazy, later);
  // After a deferred load the tower is still absent while vision already counts as supported, so
  // support must not be inferred from the tower pointer.
  EXPECT_FALSE(lazy->visionTower);
  EXPECT_EQ(lazy->supportedComponents().count(ModelComponent::vision()), 1u);
  lazy->loadMediaComponents({ModelComponent::vision()});
  EXPECT_TRUE(lazy->onDemandVision->isLoaded());
  EXPECT_LT(maxDifference(lazy->imageFeatures(pixels)->toVector<float>(), reference.toVector<float>()), 1e-5f);

  LoadWeightsOptions without;
  without.excludedComponents = {ModelComponent::vision()};
  auto excluded = std::make_shared<EmbeddingGemma2>(EmbeddingGemma2Configuration::decode(tinyConfig(true)));
  loadWeights(dir.string(), *excluded, without);
  EXPECT_EQ(excluded->supportedComponents(), std::set<ModelComponent>{ModelComponent::audio()});
  excluded->loadMediaComponents({ModelComponent::vision()});
  // Asking to load an excluded component is accepted quietly; the error comes from the first use.
  // The exception is caught by hand so that its message can be compared.
  try {
    excluded->imageFeatures(pixels);
    FAIL();
  } catch (const OnDemandComponentError& e) {
    EXPECT_STREQ(e.what(), "The model was loaded without its vision component.");
  }
}

} // namespace
} // namespace pellucor

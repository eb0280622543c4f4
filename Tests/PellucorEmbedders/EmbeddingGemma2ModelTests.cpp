/*
 * Checks the text side of EmbeddingGemma2 from its attention spans up to the finished vector. The
 * span tests hold the windowed form of sliding attention against a dense mask and pin the length
 * at which one replaces the other. The model tests then use tiny random models to compare batched
 * with single sequences, follow pooling, soft tokens and layer scaling, and trace checkpoints
 * through sanitize or prepareCheckpoint and applyCheckpoint in several precisions. The last test
 * compares whole embeddings with stored reference values.
 */
#include "EmbeddingTestSupport.h"
#include "../PellucorLLM/DecoderTestSupport.h"

#include "PellucorCommon/Loading/ApplyCheckpoint.h"
#include "PellucorCommon/Models/EmbeddingGemma2/EmbeddingGemma2.h"
#include "PellucorCommon/Models/EmbeddingGemma2/EmbeddingGemma2Span.h"

#include <gtest/gtest.h>

namespace pellucor::testing {
namespace {

using tensor::Array;

// Largest elementwise difference. Both sides are widened to float32 first, so results held in a
// narrower type can be compared with float32 ones.
float maxAbs(const Array& a, const Array& b) {
  return tensor::max(tensor::abs(tensor::subtract(tensor::asType(a, tensor::float32), tensor::asType(b, tensor::float32))))
      .item<float>();
}

// Builds a right-padded mask, 1 for real tokens and 0 for padding. Lengths {2, 0} at width 3 give
// the rows 1 1 0 and 0 0 0.
Array embeddingGemma2ModelPaddingMask(const std::vector<int64_t>& lengths, int64_t width) {
  std::vector<int32_t> values;
  for (int64_t length : lengths)
    for (int64_t i = 0; i < width; ++i) values.push_back(i < length ? 1 : 0);
  return Array(values, {int64_t(lengths.size()), width}, tensor::int32);
}

TEST(EmbeddingGemma2Span, WindowedEqualsDenseWithTheCombinedMask) {
  tensor::random::seed(3);
  // Lengths below, at and past the radius, one not a multiple of it; grouped-query heads; a
  // padded row, and a row without any real token.
  for (int64_t L : {1, 3, 7, 10}) {
    for (int64_t W : {1, 3}) {
      const int64_t B = 3;
      Array q = tensor::random::normal({B, 4, L, 8});
      // Two key/value heads against four query heads, so both forms have to share a key/value head
      // between two query heads.
      Array k = tensor::random::normal({B, 2, L, 8});
      Array v = tensor::random::normal({B, 2, L, 8});
      // For L = 7 the padded case has rows of 7, 4 and 0 real tokens. The dense side gets padding
      // and window merged into one mask, while the windowed side gets only the padding and applies
      // the radius itself.
      for (const auto& mask : std::vector<std::optional<Array>>{std::nullopt, embeddingGemma2ModelPaddingMask({L, (L + 1) / 2, 0}, L)}) {
        Array pattern = EmbeddingGemma2Masks::slidingWindowPattern(L, W);
        Array dense = EmbeddingGemma2Span::dense(EmbeddingGemma2Masks::combine(pattern, B, L, mask)).attention(q, k, v);
        Array windowed = EmbeddingGemma2Span::windowed(W, mask).attention(q, k, v);
        ASSERT_EQ(windowed.shape(), (tensor::Shape{B, 4, L, 8}));
        EXPECT_LT(maxAbs(dense, windowed), 1e-5f) << "L " << L << " W " << W << (mask ? " padded" : "");
        // A softmax over a fully masked row would yield NaN, so this guards the row without real
        // tokens.
        EXPECT_TRUE(tensor::all(tensor::isfinite(windowed)).item<bool>());
      }
    }
  }
}

TEST(EmbeddingGemma2Masks, BidirectionalLetsAnEmptyRowSeeEverything) {
  EXPECT_FALSE(EmbeddingGemma2Masks::bidirectional(2, 3, std::nullopt));
  // The mask has one entry per key and broadcasts over heads and queries. Row 0 hides its third
  // position; row 1 has no real token and is opened completely instead of being masked everywhere.
  Array mask = *EmbeddingGemma2Masks::bidirectional(2, 3, embeddingGemma2ModelPaddingMask({2, 0}, 3));
  EXPECT_EQ(mask.shape(), (tensor::Shape{2, 1, 1, 3}));
  EXPECT_EQ(mask.toVector<bool>(), (std::vector<bool>{true, true, false, true, true, true}));
}

TEST(EmbeddingGemma2TextModel, SlidingSpanFollowsTheCostRule) {
  using Kind = EmbeddingGemma2Span::Kind;
  // The tested lengths fit a rule that takes the windowed form only if 3 · blocks · W² < L², with
  // blocks = L / W rounded up. Here 3 · 3 · 512² equals 1536² exactly, and a tie stays dense.
  EXPECT_EQ(EmbeddingGemma2TextModel::slidingSpan(1536, 512, 1, std::nullopt, std::nullopt).kind(), Kind::dense);
  EXPECT_EQ(EmbeddingGemma2TextModel::slidingSpan(1773, 512, 1, std::nullopt, std::nullopt).kind(), Kind::dense);
  // Four blocks cost 3 · 4 · 512² = 3,145,728. That lies between 1773² = 3,143,529 and 1774² =
  // 3,147,076, so this is the first length in the four-block range for which the window pays.
  EXPECT_EQ(EmbeddingGemma2TextModel::slidingSpan(1774, 512, 1, std::nullopt, std::nullopt).kind(), Kind::windowed);
  // A window covering the sequence takes the global mask (none here).
  const auto covering = EmbeddingGemma2TextModel::slidingSpan(5, 4, 1, std::nullopt, std::nullopt);
  EXPECT_EQ(covering.kind(), Kind::dense);
  EXPECT_FALSE(covering.mask());
  // The radius is inclusive: with W = 4, five positions are at most 4 apart and need no mask,
  // while the ends of six positions are 5 apart and must be hidden from each other.
  EXPECT_TRUE(EmbeddingGemma2TextModel::slidingSpan(6, 4, 1, std::nullopt, std::nullopt).mask());
  // The square of this length does not fit in 64 bits; the call has to throw rather than compare a
  // wrapped product.
  EXPECT_THROW(EmbeddingGemma2TextModel::slidingSpan(int64_t(1) << 62, 512, 1, std::nullopt, std::nullopt), std::length_error);
}

TEST(EmbeddingGemma2, PaddedBatchRowsMatchTheirSequencesAlone) {
  auto model = randomCore(tinyConfig());
  // Lengths 3 (within the window), 9 and 30 (the windowed form: 3·10·9 < 900) in one batch.
  const std::vector<int64_t> lengths{3, 9, 30};
  const int64_t width = 30;
  std::vector<int32_t> ids;
  std::vector<Array> alone;
  for (size_t row = 0; row < lengths.size(); ++row) {
    std::vector<int32_t> tokens;
    for (int64_t i = 0; i < lengths[row]; ++i) tokens.push_back(int32_t((7 * i + 3 * row + 1) % testVocabulary));
    // Alone, 9 tokens stay dense because 3 · 3 · 9 is not below 81, and 3 tokens fit inside the
    // window. In the batch both rows go through the windowed form chosen for width 30, so the
    // comparison covers the change of form as well as the padding.
    alone.push_back(model->embed(Array(tokens, {1, lengths[row]}, tensor::int32), std::nullopt, std::nullopt));
    tokens.resize(size_t(width), 0);
    ids.insert(ids.end(), tokens.begin(), tokens.end());
  }
  Array batch = model->embed(Array(ids, {3, width}, tensor::int32), embeddingGemma2ModelPaddingMask(lengths, width), std::nullopt);
  ASSERT_EQ(batch.shape(), (tensor::Shape{3, 48}));
  for (size_t row = 0; row < lengths.size(); ++row) {
    EXPECT_LT(maxAbs(tensor::slice(batch, 0, int64_t(row), int64_t(row) + 1), alone[row]), 2e-5f) << "row " << row;
    EXPECT_NEAR(tensor::sum(tensor::square(alone[row])).item<float>(), 1.0f, 1e-5f);
  }
  // A mask of all ones is the same as none.
  Array full = tensor::slice(Array(ids, {3, width}, tensor::int32), 0, 2, 3);
  EXPECT_LT(maxAbs(model->embed(full, embeddingGemma2ModelPaddingMask({30}, 30), std::nullopt), alone[2]), 1e-5f);
}

TEST(EmbeddingGemma2, MeanPoolingHonoursTheMask) {
  // Three positions of two features: (1, 2), (3, 4) and (101, 201). With the last one masked the
  // mean is (2, 3); without a mask it is (105 / 3, 207 / 3) = (35, 69).
  Array h(std::vector<float>{1, 2, 3, 4, 101, 201}, {1, 3, 2});
  EXPECT_EQ(EmbeddingGemma2::meanPooling(h, embeddingGemma2ModelPaddingMask({2}, 3)).toVector<float>(), (std::vector<float>{2, 3}));
  EXPECT_EQ(EmbeddingGemma2::meanPooling(h, std::nullopt).toVector<float>(), (std::vector<float>{35, 69}));
  // With no real token the divisor would be zero; the result must be zeros, not NaN.
  EXPECT_EQ(EmbeddingGemma2::meanPooling(h, embeddingGemma2ModelPaddingMask({0}, 3)).toVector<float>(), (std::vector<float>{0, 0}));
}

TEST(EmbeddingGemma2, SoftTokenRowsFillThePlaceholdersInOrder) {
  auto model = randomCore(tinyConfig(true));
  const int32_t I = int32_t(imageToken);
  Array ids(std::vector<int32_t>{1, I, I, 5, I, 2}, {1, 6}, tensor::int32);
  tensor::random::seed(11);
  Array rows = tensor::random::normal({3, 32});
  // The placeholders sit at positions 1, 2 and 4 and take rows 0, 1 and 2. This rotation hands
  // them rows 2, 0 and 1, so an implementation that ignored the order would give the same vector
  // twice.
  Array swapped = tensor::concatenate({tensor::slice(rows, 0, 2, 3), tensor::slice(rows, 0, 0, 2)}, 0);
  Array a = model->embed(ids, std::nullopt, rows);
  // Features given as [images, tokens, hidden] are read row by row the same way.
  EXPECT_LT(maxAbs(a, model->embed(ids, std::nullopt, tensor::reshape(rows, {1, 3, 32}))), 1e-6f);
  EXPECT_GT(maxAbs(a, model->embed(ids, std::nullopt, swapped)), 1e-3f);
  EXPECT_GT(maxAbs(a, model->embed(ids, std::nullopt, std::nullopt)), 1e-3f);
  // Soft tokens are ignored by a model without media ids.
  auto textOnly = randomCore(tinyConfig(false));
  EXPECT_LT(maxAbs(textOnly->embed(ids, std::nullopt, rows), textOnly->embed(ids, std::nullopt, std::nullopt)), 1e-6f);
}

TEST(EmbeddingGemma2, LayerScalarScalesTheWholeLayer) {
  auto model = randomCore(tinyConfig());
  Array x = tensor::random::normal({1, 4, 32});
  Array e = tensor::random::normal({1, 4, 8});
  auto& layer = *model->languageModel->layers[0];
  const auto span = EmbeddingGemma2Span::dense(std::nullopt);
  // Fixing the scalar at 1 makes the first output the unscaled layer. Halving it must halve the
  // complete output; were only the inner branches scaled, the residual x would remain at full
  // size.
  layer.layerScalar = tensor::ones({1});
  Array before = layer(x, e, span);
  layer.layerScalar = tensor::full({1}, Array(0.5f), tensor::float32);
  EXPECT_LT(maxAbs(layer(x, e, span), tensor::multiply(before, Array(0.5f))), 1e-5f);
}

TEST(EmbeddingGemma2, CheckpointPreparationRenamesFiltersAndWidens) {
  auto model = std::make_shared<EmbeddingGemma2>(EmbeddingGemma2Configuration::decode(tinyConfig(true)));
  tensor::nn::ArrayMap weights{
      {"model.layers.0.mlp.up_proj.weight", tensor::zeros({48, 32}, tensor::float16)},
      {"model.language_model.norm.weight", tensor::ones({32}, tensor::bfloat16)},
      {"embed_tokens.weight", tensor::zeros({testVocabulary, 32})},
      {"lm_head.weight", tensor::zeros({4})},
      {"vision_tower.encoder.weight", tensor::zeros({4})},
      {"model.vision_embedder.weight", tensor::zeros({4})},
  };
  const auto prepared = model->sanitize(weights);
  std::vector<std::string> names;
  for (const auto& [name, value] : prepared) names.push_back(name);
  // The comparison relies on the map yielding its keys in sorted order. Text weights end up under
  // "language_model." whether they came with "model.", "model.language_model." or no prefix, while
  // the output head and the vision embedder are dropped.
  EXPECT_EQ(names, (std::vector<std::string>{"language_model.embed_tokens.weight", "language_model.layers.0.mlp.up_proj.weight",
                                             "language_model.norm.weight", "vision_tower.encoder.weight"}));
  // Without a vision section the tower's tensors are dropped.
  auto textOnly = std::make_shared<EmbeddingGemma2>(EmbeddingGemma2Configuration::decode(tinyConfig(false)));
  EXPECT_EQ(textOnly->sanitize(weights).count("vision_tower.encoder.weight"), 0u);
  // Only float16 is widened; the bfloat16 norm below keeps its type.
  EXPECT_EQ(prepared.at("language_model.layers.0.mlp.up_proj.weight").dtype(), tensor::float32);
  EXPECT_EQ(prepared.at("language_model.norm.weight").dtype(), tensor::bfloat16);

  // Two names landing on one key are refused.
  EXPECT_THROW(model->sanitize({{"model.norm.weight", tensor::ones({32})}, {"language_model.norm.weight", tensor::ones({32})}}),
               ModelCheckpoint::MappingError);
}

TEST(EmbeddingGemma2, HalfPrecisionCheckpointRunsInFloat32) {
  auto reference = randomCore(tinyConfig());
  tensor::nn::ArrayMap half;
  for (const auto& [key, value] : reference->parameters()) half[key] = tensor::asType(value, tensor::float16);
  auto model = std::make_shared<EmbeddingGemma2>(EmbeddingGemma2Configuration::decode(tinyConfig()));
  applyCheckpoint(model->prepareCheckpoint(ModelCheckpoint(half, {}, {})), *model);
  for (const auto& [key, value] : model->parameters()) EXPECT_EQ(value.dtype(), tensor::float32) << key;
  Array ids(std::vector<int32_t>{1, 4, 9, 2}, {1, 4}, tensor::int32);
  EXPECT_LT(maxAbs(model->embed(ids, std::nullopt, std::nullopt), reference->embed(ids, std::nullopt, std::nullopt)), 2e-2f);
}

TEST(EmbeddingGemma2, BFloat16CheckpointRunsInBFloat16) {
  auto reference = randomCore(tinyConfig());
  tensor::nn::ArrayMap brain;
  for (const auto& [key, value] : reference->parameters()) brain[key] = tensor::asType(value, tensor::bfloat16);
  auto model = std::make_shared<EmbeddingGemma2>(EmbeddingGemma2Configuration::decode(tinyConfig()));
  applyCheckpoint(model->prepareCheckpoint(ModelCheckpoint(brain, {}, {})), *model);
  EXPECT_EQ(model->languageModel->embedTokens->weight.dtype(), tensor::bfloat16);
  Array ids(std::vector<int32_t>{1, 4, 9, 2, 7, 7, 3}, {1, 7}, tensor::int32);
  Array h = (*model->languageModel)(tensor::asType((*model->languageModel->embedTokens)(ids), tensor::bfloat16), std::nullopt);
  EXPECT_EQ(h.dtype(), tensor::bfloat16);
  Array v = model->embed(ids, std::nullopt, std::nullopt);
  EXPECT_EQ(v.dtype(), tensor::float32);
  // Both vectors have length 1, so the sum of products is their cosine. A cosine bound is used
  // because bfloat16 rounding is too coarse for the tight elementwise limits above.
  const float cosine = tensor::sum(tensor::multiply(v, reference->embed(ids, std::nullopt, std::nullopt))).item<float>();
  EXPECT_GT(cosine, 0.98f);
}

TEST(EmbeddingGemma2, ZeroProjectionStaysZero) {
  auto model = randomCore(tinyConfig());
  // The projection maps 32 hidden features to 48 outputs. With zero weights the normalisation
  // receives a zero vector and must not divide by its length, since NaN would fail the comparison
  // with 0.
  model->languageModel->embeddingProjection->weight = tensor::zeros({48, 32});
  Array v = model->embed(Array(std::vector<int32_t>{1, 2}, {1, 2}, tensor::int32), std::nullopt, std::nullopt);
  EXPECT_EQ(tensor::sum(tensor::abs(v)).item<float>(), 0.0f);
}

// transformers' Embedding Gemma 2 on a checkpoint as it saves it (fixtures in
// Tests/PellucorVLM/fixtures/make_gemma_cores_reference.py): the same mean-pooled, normalised
// vector over a prompt that takes the windowed sliding span, and over a prompt with a picture
// whose vision tower standardizes its features and clips its linears (bounds in the fixture).
TEST(EmbeddingGemma2, EmbeddingIsThePublishedModels) {
  std::ifstream file(std::filesystem::path(BRINDLE_SOURCE_DIR) / "Tests/PellucorVLM/fixtures/gemma-cores-reference.json");
  ASSERT_TRUE(file) << "missing fixture";
  const nlohmann::json fixture = nlohmann::json::parse(file);
  for (const char* name : {"embedding_gemma2", "embedding_gemma2_picture"}) {
    SCOPED_TRACE(name);
    const nlohmann::json& reference = fixture[name];
    // Catching inside the loop records an exception as a failure of the named case and still lets
    // the next case run.
    try {
      EmbeddingGemma2 model(EmbeddingGemma2Configuration::decode(reference["config"]));
      auto weights = testing::formulaCheckpoint(reference["tensors"]);
      // The bounds are scalars that travel as ordinary checkpoint entries. They have to be added
      // before the map is moved into ModelCheckpoint.
      if (reference.contains("bounds"))
        for (const auto& [key, bound] : reference["bounds"].items()) weights.emplace(key, Array(bound.get<float>()));
      applyCheckpoint(model.prepareCheckpoint(ModelCheckpoint(std::move(weights), {}, {})), model);
      // Stays empty for the text prompt, so embed then runs without soft tokens.
      std::optional<Array> features;
      if (reference.contains("picture")) {
        const std::int64_t height = reference["picture"][0], width = reference["picture"][1];
        features = model.imageFeatures(
            Array(testing::formulaValues("pixels", 3 * height * width, 0.5), {1, 3, height, width}, tensor::float32));
      }
      const auto ids = reference["ids"].get<std::vector<std::int32_t>>();
      const std::vector<float> got =
          model.embed(tensor::Array(ids, {1, std::int64_t(ids.size())}), std::nullopt, features).toVector<float>();
      ASSERT_EQ(got.size(), reference["embedding"][0].size());
      EXPECT_LT(testing::maxAbsDifference(got, reference["embedding"]), 2e-5f);
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

} // namespace
} // namespace pellucor::testing

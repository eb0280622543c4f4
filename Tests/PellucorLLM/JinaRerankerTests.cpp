// The listwise reranker: scores against a direct computation of the marker states' projected
// cosine similarities, the scoring errors, the cosine edge cases and the projector renaming.
#include "DecoderTestSupport.h"
#include "PellucorCommon/Reranking/RerankerError.h"
#include "PellucorLLM/Models/JinaReranker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Builds a tiny reranker with seeded random weights and holds its scores to an independent
// computation of the same cosines, then checks the messages it throws on bad prompts and the
// helper functions around it. Both marker ids sit at the top of the 40-entry vocabulary, so the
// ordinary tokens 1 to 8 in the prompts cannot be taken for markers. The builder reseeds on each
// call, so the tests start from equal weights and do not depend on the order they run in.
constexpr int64_t queryId = 38, documentId = 39;

// The seed is set before the first draw, and each parameter is then replaced by normal noise of
// its own shape scaled by 0.3. The new values reach the model only through update, since the loop
// changes the returned map.
std::shared_ptr<JinaRerankerModel> jinaRerankerRandomModel() {
  json config{{"model_type", "qwen3"},   {"hidden_size", 32},        {"num_hidden_layers", 2},
              {"intermediate_size", 48}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
              {"head_dim", 8},           {"rms_norm_eps", 1e-6},     {"vocab_size", 40},
              {"rope_theta", 10000.0},   {"tie_word_embeddings", true}};
  auto model = std::make_shared<JinaRerankerModel>(Qwen3Configuration::decode(config));
  tensor::random::seed(9);
  auto weights = model->parameters();
  for (auto& [key, w] : weights) w = tensor::multiply(tensor::random::normal(w.shape()), Array(0.3f));
  model->update(weights);
  return model;
}

std::vector<double> row(const Array& a, int64_t r) {
  // The cast and the evaluation must come before the raw float pointer is read. Row r starts at r
  // * n, so with a width of 4, row 1 is elements 4 to 7.
  Array x = tensor::asType(a, tensor::float32);
  x.eval();
  const int64_t n = x.shape(-1);
  return std::vector<double>(x.data<float>() + r * n, x.data<float>() + (r + 1) * n);
}

TEST(JinaReranker, ScoresAreTheProjectedCosineSimilaritiesInMarkerOrder) {
  auto model = jinaRerankerRandomModel();
  // Three documents, then the query: "d d d <embed> d d <embed> d <embed> q q <rerank>".
  std::vector<int64_t> ids{1, 2, 3, documentId, 4, 5, documentId, 6, documentId, 7, 8, queryId};
  // The markers are given as query first, document second. In the prompt the document markers
  // stand at positions 3, 6 and 8 and the query marker at 11.
  RerankerInput input{ids, std::nullopt, RerankerMarkerTokenIds{queryId, documentId}};
  auto scores = model->score(input, 3);
  ASSERT_EQ(scores.size(), 3u);

  // Directly: the final hidden states at the markers through linear1, ReLU, linear2, and the
  // cosine with the query's, in double.
  std::vector<int32_t> ids32(ids.begin(), ids.end());
  Array hidden = (*model->model)(Array(ids32, {1, 12}), nullptr);
  auto project = [&](int64_t position) {
    Array h = tensor::slice(hidden, 1, position, position + 1);
    // Weights are stored output by input, hence the transposes. No bias is added, so the
    // comparison holds only while both projector layers go without one.
    Array p = tensor::matmul(tensor::maximum(tensor::matmul(h, tensor::transpose(model->projector->linear1->weight)), Array(0.0f)),
                             tensor::transpose(model->projector->linear2->weight));
    return row(tensor::reshape(p, {1, -1}), 0);
  };
  auto q = project(11);
  std::vector<double> expected;
  // The scores must come back in prompt order, not sorted by relevance, so the expected values are
  // gathered by ascending marker position.
  for (int64_t position : {3, 6, 8}) {
    auto d = project(position);
    double dot = 0, nq = 0, nd = 0;
    for (size_t i = 0; i < d.size(); ++i) dot += d[i] * q[i], nq += q[i] * q[i], nd += d[i] * d[i];
    expected.push_back(dot / std::sqrt(nq * nd));
  }
  // The projection runs in the tensor library and only the cosine in double, so the two sides
  // agree to a tolerance rather than exactly.
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(scores[i], expected[i], 1e-4) << i;
  // The order the direct computation gives.
  auto order = [](const std::vector<double>& s) {
    std::vector<size_t> idx{0, 1, 2};
    std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return s[a] > s[b]; });
    return idx;
  };
  EXPECT_EQ(order(scores), order(expected));
}

TEST(JinaReranker, ScoringErrors) {
  auto model = jinaRerankerRandomModel();
  const RerankerMarkerTokenIds markers{queryId, documentId};
  // Turns a refusal into its text. An exception of another type is not caught here and fails the
  // test.
  auto message = [&](const RerankerInput& input, int64_t count) -> std::string {
    try {
      model->score(input, count);
    } catch (const RerankerError& e) {
      return e.what();
    }
    return "(nothing thrown)";
  };
  // Each input breaks one rule and keeps the rest valid, so the message shows which check fired.
  EXPECT_EQ(message({{}, std::nullopt, markers}, 1), "Reranker prompt is empty.");
  EXPECT_EQ(message({{1, documentId, queryId}, std::nullopt, std::nullopt}, 1),
            "Jina reranker input is missing marker token IDs.");
  EXPECT_EQ(message({{1, documentId}, std::nullopt, markers}, 1),
            "Unable to resolve required special token '<|rerank_token|>'.");
  EXPECT_EQ(message({{1, documentId, queryId, queryId}, std::nullopt, markers}, 1),
            "Expected exactly one <|rerank_token|>, found 2.");
  // One document marker is present while the caller asks for two documents, so the count passed to
  // score has to match the prompt.
  EXPECT_EQ(message({{1, documentId, 2, queryId}, std::nullopt, markers}, 2),
            "Unable to resolve required special token '<|embed_token|>'.");
  // Token 4000 lies beyond the 40-entry vocabulary. Only a fragment of the message is compared.
  EXPECT_NE(message({{1, 4000, documentId, queryId}, std::nullopt, markers}, 1).find("outside"), std::string::npos);
}

TEST(JinaReranker, CosineEdgesAndProjectorRenaming) {
  // Rows are compared pairwise. The first pair is parallel, 28 / sqrt(14 * 56) = 1, the second is
  // orthogonal and the third has a zero vector on the left.
  Array a(std::vector<float>{1, 2, 3, 1, 0, 0, 0, 0, 0}, {3, 3});
  Array b(std::vector<float>{2, 4, 6, 0, 1, 0, 1, 1, 1}, {3, 3});
  Array c = jinaCosineSimilarity(a, b);
  c.eval();
  EXPECT_NEAR(c.data<float>()[0], 1.0f, 1e-6f);
  EXPECT_EQ(c.data<float>()[1], 0.0f);
  EXPECT_EQ(c.data<float>()[2], 0.0f); // a zero vector: no division by zero

  auto model = jinaRerankerRandomModel();
  // Indices 0 and 2 are the two linear layers of a sequence with the ReLU between them, so 2 maps
  // to linear2. Names outside the projector pass through unchanged.
  EXPECT_EQ(testing::sanitizedNames(*model, {"projector.0.weight", "projector.2.weight", "model.norm.weight"}),
            (std::vector<std::string>{"model.norm.weight", "projector.linear1.weight", "projector.linear2.weight"}));
  // Bare layer names, without a prefix, have to land in the projector too.
  EXPECT_EQ(testing::sanitizedNames(*model, {"linear1.weight", "linear2.weight"}),
            (std::vector<std::string>{"projector.linear1.weight", "projector.linear2.weight"}));
  EXPECT_EQ(model->additionalWeightFiles(), std::vector<std::string>{"projector.safetensors"});
  // Stepped as a language model: logits through the tied embedding, incremental = full.
  testing::expectIncrementalMatchesFull(*model, testing::decoderTestTokens(40));
}

} // namespace
} // namespace pellucor

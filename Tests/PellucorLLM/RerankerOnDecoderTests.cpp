// Causal reranking on a real decoder of the zoo: the cached single-document path (chunked
// prefill through the text-model prepare step) and the padded batch path read the same scores.
#include "PellucorCommon/Reranking/RerankerScoring.h"
#include "PellucorLLM/Models/MiMo.h"
#include "../PellucorCommon/FakeTokenizer.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

TEST(RerankerOnDecoder, BatchedAndCachedScoresAgree) {
  auto tokenizer = testing::FakeTokenizer::withBytes();
  tokenizer->add("yes");
  tokenizer->add("no");
  tensor::random::seed(21);
  MiMoModel model(MiMoConfiguration::decode(
      nlohmann::json{{"hidden_size", 64}, {"num_hidden_layers", 2}, {"intermediate_size", 96},
                     {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"rms_norm_eps", 1e-5}, {"vocab_size", 260}}));
  auto params = model.parameters();
  for (auto& [key, w] : params) w = tensor::multiply(tensor::random::normal(w.shape()), tensor::Array(0.3f));
  model.update(params);
  const std::vector<std::string> documents{"a short one", "a somewhat longer document about rivers", "mid length"};
  RerankExecutionOptions single(1, 4096, 100, RerankTruncationPolicy::error);
  RerankExecutionOptions batched(8, 4096, 100, RerankTruncationPolicy::error);
  auto a = causalRerankerScores(model, *tokenizer, "rivers", documents, std::nullopt, 4096, single);
  auto b = causalRerankerScores(model, *tokenizer, "rivers", documents, std::nullopt, 4096, batched);
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_GT(a[i], 0.0);
    EXPECT_LT(a[i], 1.0);
    EXPECT_NEAR(a[i], b[i], 1e-4) << i;
  }
}

} // namespace
} // namespace pellucor

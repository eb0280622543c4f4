// Qwen3 as a hidden-state model: found through the mix-in from the plain model interface, its
// hidden states and head reproduce the logits, and the causal reranker scores through it (padded
// batches project only each row's last position) exactly as through the cached single path.
#include "PellucorCommon/Reranking/RerankerInputProcessor.h"
#include "PellucorCommon/Reranking/RerankerScoring.h"
#include "PellucorLLM/Models/Qwen3.h"
#include "../PellucorCommon/FakeTokenizer.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {
namespace {

using tensor::Array;

// Builds a small model whose weights depend only on the seed, so a failure can be repeated. The
// vocabulary of 260 has to stay above any token id the tests feed in or look up.
std::shared_ptr<Qwen3Model> randomQwen3(bool tied) {
  tensor::random::seed(tied ? 5 : 6);
  auto model = std::make_shared<Qwen3Model>(Qwen3Configuration::decode(nlohmann::json{
      {"model_type", "qwen3"}, {"hidden_size", 64}, {"num_hidden_layers", 2}, {"intermediate_size", 96},
      {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"head_dim", 32}, {"rms_norm_eps", 1e-6},
      {"vocab_size", 260}, {"rope_theta", 10000.0}, {"tie_word_embeddings", tied}}));
  auto params = model->parameters();
  // Changes just the map; the model keeps its initial weights until the update below.
  for (auto& [key, w] : params) w = tensor::multiply(tensor::random::normal(w.shape()), Array(0.3f));
  model->update(params);
  return model;
}

// Cuts out one element by slicing the three axes in turn, and casts it so that the logits' own
// type doesn't matter. The last index is a token id when a is a logits array.
float qwen3HiddenStateAt(const Array& a, int64_t row, int64_t position, int64_t token) {
  Array v = tensor::slice(tensor::slice(tensor::slice(a, 0, row, row + 1), 1, position, position + 1), 2, token, token + 1);
  return tensor::asType(v, tensor::float32).toVector<float>()[0];
}

TEST(Qwen3HiddenState, AdoptsTheMixInAndReproducesTheLogits) {
  for (bool tied : {false, true}) {
    SCOPED_TRACE(tied ? "tied" : "untied");
    auto model = randomQwen3(tied);
    LanguageModel& plain = *model;
    // Goes through the base reference on purpose: the mix-in must be discoverable at run time by
    // code that knows just the plain interface.
    auto* hidden = dynamic_cast<HiddenStateLanguageModel*>(&plain);
    ASSERT_NE(hidden, nullptr);
    Array ids(std::vector<int32_t>{3, 40, 41, 7, 200, 9}, {1, 6});
    // An empty list means no caching, so the whole sequence is processed in one pass.
    std::vector<KVCachePtr> none;
    Array h = hidden->hiddenStates(ids, none);
    ASSERT_EQ(h.shape(), (tensor::Shape{1, 6, 64}));
    Array viaHidden = hidden->projectLogits(h);
    Array direct = (*model)(ids);
    ASSERT_EQ(viaHidden.shape(), direct.shape());
    EXPECT_TRUE(tensor::allClose(viaHidden, direct, 1e-5, 1e-5));

    // Through caches: the prefix, then the rest, gives the same last hidden state.
    std::vector<KVCachePtr> caches = model->newCache(GenerateParameters());
    // The result is ignored because the call matters for its effect: it leaves the first 4
    // positions in the caches for the next call.
    hidden->hiddenStates(tensor::slice(ids, 1, 0, 4), caches);
    Array tail = hidden->hiddenStates(tensor::slice(ids, 1, 4, 6), caches);
    // The tail covers positions 4 and 5, so its index 1 lines up with index 5 of the full pass.
    EXPECT_TRUE(tensor::allClose(tensor::slice(tail, 1, 1, 2), tensor::slice(h, 1, 5, 6), 1e-4, 1e-4));
  }
}

TEST(Qwen3HiddenState, CausalRerankerScoresThroughQwen3) {
  auto tokenizer = testing::FakeTokenizer::withBytes();
  // Both answers must be single tokens in the vocabulary before scoring, since the score compares
  // exactly these two logits.
  tokenizer->add("yes");
  tokenizer->add("no");
  const auto yes = *tokenizer->convertTokenToId("yes");
  const auto no = *tokenizer->convertTokenToId("no");
  auto model = randomQwen3(false);
  // The lengths differ widely, so a shared batch has to pad the shorter prompts, and their last
  // real positions fall in different places.
  const std::vector<std::string> documents{"rivers run to the sea", "a", "the longest of the three documents here"};
  RerankExecutionOptions single(1, 4096, 16, RerankTruncationPolicy::error);
  // Differs from the single run just in its first argument, 8 instead of 1, which lets the three
  // documents share a batch.
  RerankExecutionOptions batched(8, 4096, 16, RerankTruncationPolicy::error);
  auto cached = causalRerankerScores(*model, *tokenizer, "rivers", documents, std::nullopt, 4096, single);
  auto padded = causalRerankerScores(*model, *tokenizer, "rivers", documents, std::nullopt, 4096, batched);
  ASSERT_EQ(cached.size(), documents.size());
  ASSERT_EQ(padded.size(), documents.size());
  for (size_t i = 0; i < documents.size(); ++i) {
    SCOPED_TRACE(i);
    // The score is the sigmoid of yes minus no at the last prompt position of a full forward pass.
    auto encoded = Qwen3RerankerInputProcessor().encode("rivers", documents[i], *tokenizer, std::nullopt,
                                                        RerankTruncationPolicy::error);
    std::vector<int32_t> narrow(encoded.tokenIds.begin(), encoded.tokenIds.end());
    const auto length = int64_t(narrow.size());
    Array logits = (*model)(Array(narrow, {1, length}));
    const double margin = double(qwen3HiddenStateAt(logits, 0, length - 1, yes)) - double(qwen3HiddenStateAt(logits, 0, length - 1, no));
    // Equal logits give 0.5, and a lead of 2 for yes gives about 0.88. This equals a softmax over
    // the two tokens alone.
    const double expected = 1.0 / (1.0 + std::exp(-margin));
    EXPECT_NEAR(cached[i], expected, 1e-4);
    // Both routes are held to the same uncached reference, so a padding or caching error shows up
    // in the route that has it.
    EXPECT_NEAR(padded[i], expected, 1e-4);
  }
}

} // namespace
} // namespace pellucor

// Causal and listwise reranker scoring over fake models: micro-batching, request order, the
// cached single-document path with chunked prefill, padded batches read at each row's last real
// token (through hidden states when the model offers them), classifier tokens, limits,
// cancellation and the listwise model check.
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/Reranking/ModelContainerReranking.h"
#include "PellucorCommon/Reranking/RerankerContainer.h"
#include "PellucorCommon/Reranking/RerankerError.h"
#include "PellucorCommon/Reranking/RerankerScoring.h"
#include "PellucorCommon/Utilities/CancellationError.h"
#include "FakeTokenizer.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pellucor {
namespace {

using tensor::Array;
using testing::FakeTokenizer;

// Scores documents with fake models whose "yes" logit is a formula of the tokens read so far, so
// the right score can be computed from the prompt alone. The formula depends on both the count of
// 'r' and the position, which exposes a wrong row, a padded position or a lost cache prefix. A
// plain model and one with separate hidden states share that arithmetic and record their passes,
// so the tests can tell which path ran. Later tests cover limits, cancellation, listwise scoring
// and the same operations through a model container.
constexpr int64_t kYes = 256, kNo = 257, kVocabulary = 258;

// The order of the two add() calls matters: ids follow the 256 byte tokens, so "yes" must come
// first to get 256. Both ids index the logit rows and must stay below kVocabulary.
std::shared_ptr<FakeTokenizer> tokenizer() {
  auto t = FakeTokenizer::withBytes();
  EXPECT_EQ(t->add("yes"), kYes);
  EXPECT_EQ(t->add("no"), kNo);
  return t;
}

/// The "yes" preference at a position: it grows with every 'r' seen so far and a little with
/// the position itself, so reading any other position of a row gives another value.
double yesLogit(int64_t rCount, int64_t position) { return 0.1 * double(rCount) + 0.001 * double(position + 1); }

/// Logits that depend only on the prefix of each row (causal); positions are counted by a cache
/// that stores the tokens seen.
class FakeScoringModel : public LanguageModel {
public:
  // Counted in features(), which both fake models go through, so zero means that no tokens were
  // processed at all.
  int forwards = 0;
  std::vector<int64_t> chunkSizes; // lengths of the cached passes
  const char* kind() const override { return "FakeScoringModel"; }

  std::vector<KVCachePtr> newCache(const GenerateParameters&) const override {
    return {std::make_shared<KVCacheSimple>()};
  }
  // Feeds the cache in chunks and leaves the rest for the caller's last forward pass. The strict
  // comparison keeps at least one token back from a non-empty prompt: with a step of 64, 200
  // tokens run as three chunks and leave 8, while 128 tokens run as one chunk and leave 64.
  // Without a remainder there would be no logits to read.
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const PrefillParameters& prefill) override {
    Array flat = tensor::reshape(input.text.tokens, {-1});
    const int64_t n = flat.size(), step = prefill.stepSize.value_or(512);
    int64_t pos = 0;
    while (n - pos > step) {
      forward(LMInput::Text{tensor::expandDims(tensor::slice(flat, 0, pos, pos + step), 0), std::nullopt}, caches);
      pos += step;
    }
    return PrepareResult{LMInput::Text{tensor::slice(flat, 0, pos, n), std::nullopt}, std::nullopt};
  }
  /// [B, L, 2]: the 'r' count and the position of every token.
  Array features(const Array& tokens, std::vector<KVCachePtr>& caches) {
    ++forwards;
    const int64_t b = tokens.shape(0), l = tokens.shape(1);
    auto ids = tensor::asType(tokens, tensor::int64).toVector<int64_t>();
    std::vector<int64_t> history;
    // An empty cache list marks the padded batch path, where rows start at position 0 with no
    // history. With a cache the fake supports a single row.
    if (!caches.empty()) {
      EXPECT_EQ(b, 1);
      chunkSizes.push_back(l);
      std::vector<float> asFloats(ids.begin(), ids.end());
      // The token ids themselves serve as keys and values, laid out with the length on the third
      // axis. Ids below 258 survive the trip through float exactly.
      Array kv(asFloats, {1, 1, l, 1});
      auto [keys, values] = caches[0]->update(kv, kv);
      for (float v : keys.toVector<float>()) history.push_back(int64_t(v));
      // update() returns the stored tokens including those just added, so the newest l are dropped
      // to avoid counting them twice. After 64 cached tokens, a pass of 8 returns 72 keys and
      // keeps 64 as history.
      history.resize(history.size() - size_t(l));
    }
    std::vector<float> out;
    for (int64_t r = 0; r < b; ++r) {
      // Count and position continue from the history, which makes a chunked run give the same
      // features as a single pass over the prompt.
      int64_t count = 0, position = int64_t(history.size());
      for (int64_t h : history) count += h == 'r';
      for (int64_t i = 0; i < l; ++i, ++position) {
        count += ids[size_t(r * l + i)] == 'r';
        out.push_back(float(count));
        out.push_back(float(position));
      }
    }
    return Array(out, {b, l, 2});
  }
  // Turns pairs of count and position into vocabulary rows. "yes" alone gets a value and "no"
  // stays at 0, so the difference of the two logits is yesLogit itself.
  static Array project(const Array& f) {
    auto v = f.toVector<float>();
    std::vector<float> logits;
    for (size_t i = 0; i < v.size(); i += 2) {
      std::vector<float> row(kVocabulary, 0.0f);
      row[kYes] = float(yesLogit(int64_t(v[i]), int64_t(v[i + 1])));
      logits.insert(logits.end(), row.begin(), row.end());
    }
    // Replacing just the last dimension lets the same code serve whole sequences [B, L, 2] and
    // selected positions [B, 2].
    tensor::Shape shape = f.shape();
    shape.back() = kVocabulary;
    return Array(logits, shape);
  }
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override {
    // The remainder returned by prepare() has one dimension, so a batch axis is added before the
    // features are computed.
    Array tokens = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
    return LMOutput(project(features(tokens, caches)));
  }
};

/// The same model with its hidden states and projection apart; records what it projects.
class FakeHiddenStateModel : public LanguageModel, public HiddenStateLanguageModel {
public:
  // Owns the pass counters for this model too, since the calls are delegated to it.
  FakeScoringModel inner;
  // Mutable because projectLogits() is const but has to record the shapes it receives.
  mutable std::vector<tensor::Shape> projected;
  const char* kind() const override { return "FakeHiddenStateModel"; }
  std::vector<KVCachePtr> newCache(const GenerateParameters& p) const override { return inner.newCache(p); }
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const PrefillParameters& prefill) override {
    return inner.prepare(input, caches, prefill);
  }
  // Projects inside the inner model and bypasses projectLogits(), so a scoring path that uses
  // forward() leaves the projected list empty.
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override {
    return inner.forward(input, caches);
  }
  Array hiddenStates(const Array& inputs, std::vector<KVCachePtr>& caches) override { return inner.features(inputs, caches); }
  Array projectLogits(const Array& hidden) const override {
    projected.push_back(hidden.shape());
    return FakeScoringModel::project(hidden);
  }
};

// Recomputes a score without a model: encode the same prompt, count its 'r' tokens, template
// included, and apply the sigmoid to the logit at the last token. A prompt of 300 tokens with 10
// of them 'r' gives 1.0 + 0.3 = 1.3 and a score of about 0.786.
double expectedScore(const Tokenizer& t, const std::string& query, const std::string& document) {
  auto ids = Qwen3RerankerInputProcessor().encode(query, document, t, std::nullopt, RerankTruncationPolicy::error).tokenIds;
  int64_t count = 0;
  for (auto id : ids) count += id == 'r';
  return 1.0 / (1.0 + std::exp(-yesLogit(count, int64_t(ids.size()) - 1)));
}

// The documents hold 6, 1, 0, 4 and 8 letters 'r' and differ in length, so a score stored at the
// wrong index or read from padding does not match.
const std::vector<std::string> kDocuments{"rrrr and more text here", "r", "no match", "brr rr", "a much longer document "
                                          "that runs on and on with several r letters, far longer than the rest"};

TEST(RerankerScoring, MicroBatches) {
  struct Case {
    std::vector<int64_t> counts;
    int64_t maxBatchSize, maxBatchTokens;
    std::vector<std::vector<size_t>> batches;
  };
  // A batch costs its longest row times its row count, not the sum of lengths. 5 + 5 + 50 = 60
  // would fit into 64, but padded it is 3 * 50 = 150, so the long row moves on. Reaching the limit
  // is allowed: 3 * 4 = 12 fits, 4 * 4 = 16 does not. A row that exceeds the limit alone still
  // gets its own batch.
  for (const Case& c : std::vector<Case>{
           {{5, 5, 50}, 8, 64, {{0, 1}, {2}}},
           {{5, 5, 50}, 8, 200, {{0, 1, 2}}},
           {{5, 5, 50}, 2, 200, {{0, 1}, {2}}},
           {{5, 5, 50}, 1, 200, {{0}, {1}, {2}}},
           {{500}, 8, 64, {{0}}},
           {{}, 8, 64, {}},
           {{3, 4, 4, 4}, 8, 12, {{0, 1, 2}, {3}}}}) {
    EXPECT_EQ(causalMicroBatches(c.counts, RerankExecutionOptions(c.maxBatchSize, c.maxBatchTokens, 16,
                                                                  RerankTruncationPolicy::truncate)),
              c.batches);
  }
}

TEST(RerankerScoring, CausalScoresInRequestOrderOnEveryPath) {
  auto t = tokenizer();
  std::vector<double> expected;
  for (const auto& d : kDocuments) expected.push_back(expectedScore(*t, "where are the r", d));
  // One at a time through the cache, several per padded batch, everything in one batch.
  for (auto [batchSize, batchTokens] : std::vector<std::pair<int64_t, int64_t>>{{1, 4096}, {2, 4096}, {8, 4096}}) {
    RerankExecutionOptions options(batchSize, batchTokens, 64, RerankTruncationPolicy::error);
    // Fresh models for each batch size keep the recorded passes and shapes from mixing between
    // configurations.
    FakeScoringModel plain;
    FakeHiddenStateModel hidden;
    for (LanguageModel* model : std::initializer_list<LanguageModel*>{&plain, &hidden}) {
      // The expected scores were encoded with the processor's default instruction, so the
      // instruction passed here has to be the same text.
      auto scores = causalRerankerScores(*model, *t, "where are the r", kDocuments,
                                         std::string(kDefaultRerankerInstruction), 4096, options);
      ASSERT_EQ(scores.size(), expected.size());
      for (size_t i = 0; i < scores.size(); ++i)
        EXPECT_NEAR(scores[i], expected[i], 1e-6) << "document " << i << ", batch size " << batchSize;
    }
    // A hidden-state model projects one position per row, never whole sequences.
    for (const auto& shape : hidden.projected) EXPECT_EQ(shape.size(), batchSize == 1 ? 3u : 2u);
    if (batchSize == 1) {
      // With one document per batch the model is run through forward() on a cache, so the separate
      // projection is not used.
      EXPECT_TRUE(hidden.projected.empty());
      // The single-document path prefills in chunks of the prefill step.
      for (int64_t size : plain.chunkSizes) EXPECT_LE(size, 64);
      // More passes than documents shows that prompts were split; one pass per document would meet
      // the size bound only for short prompts.
      EXPECT_GT(plain.chunkSizes.size(), kDocuments.size());
    }
  }
}

TEST(RerankerScoring, ClassifierTokensAndLimits) {
  RerankExecutionOptions options(4, 4096, 64, RerankTruncationPolicy::error);
  FakeScoringModel model;
  // "yes" spelled over three tokens.
  auto bytesOnly = FakeTokenizer::withBytes();
  std::string message;
  try {
    causalRerankerScores(model, *bytesOnly, "q", {"d"}, std::nullopt, 4096, options);
  } catch (const RerankerError& e) {
    message = e.what();
  }
  // The three ids are the bytes of 'y', 'e' and 's'. If nothing were thrown, the message would
  // still be empty and this comparison would fail.
  EXPECT_EQ(message, "Classifier token 'yes' must encode to exactly one token, but encoded to [121, 101, 115].");

  auto t = tokenizer();
  const std::string longDocument(400, 'r');
  const int64_t limit = 400;
  // The long document fills the limit of 400 by itself, so the template pushes its prompt over.
  EXPECT_THROW(causalRerankerScores(model, *t, "q", {"short", longDocument}, std::nullopt, limit, options), RerankerError);
  options.truncation = RerankTruncationPolicy::truncate;
  auto scores = causalRerankerScores(model, *t, "q", {"short", longDocument}, std::nullopt, limit, options);
  ASSERT_EQ(scores.size(), 2u);
  // What is left of the long document after the cut still holds more 'r' tokens than the single
  // one in "short".
  EXPECT_GT(scores[1], scores[0]);
  // The batch token limit caps every prompt as well.
  options.maxBatchTokens = 10;
  try {
    causalRerankerScores(model, *t, "q", {"d"}, std::nullopt, 4096, options);
  } catch (const RerankerError& e) {
    EXPECT_EQ(e.kind(), RerankerError::Case::tokenLimitTooSmall);
  }
  // The tiny batch limit is still set, but without documents there is no prompt to measure and the
  // result is simply empty.
  EXPECT_TRUE(causalRerankerScores(model, *t, "q", {}, std::nullopt, 4096, options).empty());
}

TEST(RerankerScoring, CancellationStopsBeforeTheModelRuns) {
  auto t = tokenizer();
  FakeScoringModel model;
  std::stop_source source;
  source.request_stop();
  RerankExecutionOptions options(4, 4096, 64, RerankTruncationPolicy::error);
  EXPECT_THROW(causalRerankerScores(model, *t, "q", kDocuments, std::nullopt, 4096, options, source.get_token()),
               CancellationError);
  // Zero passes shows that the stop is noticed before the first batch, not between batches.
  EXPECT_EQ(model.forwards, 0);
}

TEST(RerankerScoring, ScoreTransforms) {
  EXPECT_EQ(applyScoreTransform(RerankerScoreTransform::sigmoid, 0.0), 0.5);
  // exp(1000) overflows a double, so a formula that divides one such value by another would give
  // NaN. Exact 0 and 1 are required at the extremes.
  EXPECT_EQ(applyScoreTransform(RerankerScoreTransform::sigmoid, -1000.0), 0.0);
  EXPECT_EQ(applyScoreTransform(RerankerScoreTransform::sigmoid, 1000.0), 1.0);
  EXPECT_NEAR(applyScoreTransform(RerankerScoreTransform::sigmoid, -2.0), 1.0 / (1.0 + std::exp(2.0)), 1e-15);
  EXPECT_EQ(applyScoreTransform(RerankerScoreTransform::identity, -3.5), -3.5);
  EXPECT_EQ((RerankerLogits{2.5, 1.0}).difference(), 1.5);
  // Rows read at their own last position.
  Array x(std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {2, 3, 2});
  // The second argument holds lengths, not indices. Length 2 picks position 1 of the first row,
  // (2, 3), and length 3 picks position 2 of the second row, (10, 11).
  EXPECT_EQ(lastPositions(x, {2, 3}).toVector<float>(), (std::vector<float>{2, 3, 10, 11}));
}

/// A listwise model that records what it was given.
class FakeListwiseModel : public FakeScoringModel, public ListwiseRerankerModel {
public:
  // A copy of the input, kept so that the test can inspect it after scoring.
  RerankerInput seen;
  const char* kind() const override { return "FakeListwiseModel"; }
  // Sized by the document count it is told, so the result also shows that the right count was
  // passed on.
  std::vector<double> score(const RerankerInput& input, int64_t documentCount) override {
    seen = input;
    return std::vector<double>(size_t(documentCount), 0.25);
  }
};

TEST(RerankerScoring, Listwise) {
  auto t = tokenizer();
  t->add("<|rerank_token|>", true);
  t->add("<|embed_token|>", true);
  RerankExecutionOptions options(4, 4096, 64, RerankTruncationPolicy::error);
  FakeListwiseModel listwise;
  auto scores = listwiseRerankerScores(listwise, *t, "q", {"a", "b", "c"}, std::nullopt, 4096, 8, options);
  EXPECT_EQ(scores, (std::vector<double>{0.25, 0.25, 0.25}));
  ASSERT_TRUE(listwise.seen.markerTokenIds.has_value());
  EXPECT_EQ(listwise.seen.markerTokenIds->query, t->id("<|rerank_token|>"));

  FakeScoringModel plain;
  std::string message;
  try {
    listwiseRerankerScores(plain, *t, "q", {"a"}, std::nullopt, 4096, 8, options);
  } catch (const RerankerError& e) {
    message = e.what();
  }
  // The model is named by its kind(), and the missing listwise interface is reported as an error
  // instead of falling back to causal scoring.
  EXPECT_EQ(message, "FakeScoringModel does not expose listwise reranker scores.");
  try {
    // This model also lacks listwise scores, so getting the count message shows that the document
    // limit is checked first.
    listwiseRerankerScores(plain, *t, "q", {"a", "b", "c"}, std::nullopt, 4096, 2, options);
  } catch (const RerankerError& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "Reranker received 3 documents, exceeding the limit of 2.");
  EXPECT_EQ(plain.forwards, 0);
}

// Through a model container: the operations run with its model and tokenizer, and a reranker
// container built on them ranks and reports the container's memory.
TEST(RerankerScoring, ThroughTheModelContainer) {
  auto t = tokenizer();
  auto model = std::make_shared<FakeScoringModel>();
  auto container = ModelContainer::make(ModelContext(ModelConfiguration::directory("/models/judge"), model, nullptr, t));
  RerankExecutionOptions options(4, 4096, 64, RerankTruncationPolicy::error);
  RerankerContainer reranker(
      "judge", RerankScoreKind::normalizedRelevance, container,
      [&](const std::string& query, const std::vector<std::string>& documents, const std::optional<std::string>& instruction,
          const RerankExecutionOptions& o, std::stop_token stop) {
        // Forwards the stop token and uses the container by reference; the container is declared
        // earlier and so outlives the reranker.
        return causalRerankerScores(*container, query, documents, instruction, 4096, o, stop);
      });
  auto ranked = reranker.rerank("where are the r", kDocuments, std::nullopt, 2, std::nullopt, options);
  ASSERT_EQ(ranked.results.size(), 2u);
  // Document 4 has eight 'r' letters and is the longest, document 0 has six; those two fill the
  // requested places.
  EXPECT_EQ(ranked.results[0].index, 4);
  EXPECT_EQ(ranked.results[1].index, 0);
  EXPECT_GT(model->forwards, 0);
  ASSERT_TRUE(reranker.memory().has_value());
  // Built without a model container, a reranker has no memory to report.
  EXPECT_EQ(RerankerContainer("x", RerankScoreKind::logit, nullptr).memory(), std::nullopt);

  // Too many documents fail before the container is entered; a plain model has no listwise scores.
  const int before = model->forwards;
  // Two documents exceed the limit of 1 here; the next call is within it and fails because the
  // model has no listwise interface.
  EXPECT_THROW(listwiseRerankerScores(*container, "q", {"a", "b"}, std::nullopt, 4096, 1, options), RerankerError);
  EXPECT_THROW(listwiseRerankerScores(*container, "q", {"a"}, std::nullopt, 4096, 1, options), RerankerError);
  EXPECT_EQ(model->forwards, before);
}

} // namespace
} // namespace pellucor

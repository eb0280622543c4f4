// The reranking interface: request validation, the container's score checks, ranking with
// thresholds and top-k, identified documents, and the texts of the errors.
#include "PellucorCommon/Reranking/RerankerContainer.h"
#include "PellucorCommon/Reranking/RerankerError.h"
#include "PellucorCommon/Utilities/CancellationError.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pellucor {
namespace {

// Sends requests through the reranker interface and compares rankings and full error texts. Scores
// come either from a container whose callback returns preset values or from a scripted subclass
// that returns a preset response unchecked, so checks on the callback's scores and checks on a
// finished response are exercised apart. The preset callback counts its runs, which shows that an
// invalid, empty or cancelled request is turned away before scoring. A shared helper maps success
// to an empty string, so valid and invalid cases can sit in one table.
const RerankExecutionOptions kOptions(4, 256, 64, RerankTruncationPolicy::truncate);
const double kNaN = std::numeric_limits<double>::quiet_NaN();

/// A container whose scores are given in advance; counts its calls.
struct FixedScores {
  // Returned whatever the request holds, so a request succeeds when its document count equals the
  // number of values here.
  std::vector<double> values;
  int calls = 0;
  // The callback captures this object by pointer, so it must stay in place and outlive its
  // containers. Containers made from one object share both the values and the call counter.
  RerankerContainer container(RerankScoreKind kind = RerankScoreKind::normalizedRelevance) {
    return RerankerContainer("test-model", kind,
                             [this](const std::string&, const std::vector<std::string>&,
                                    const std::optional<std::string>&, const RerankExecutionOptions&, std::stop_token) {
                               ++calls;
                               return values;
                             });
  }
};

// An empty result means the body finished without a RerankerError. Other exceptions, such as a
// cancellation, are not caught here and fail the test.
std::string errorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const RerankerError& e) {
    return e.what();
  }
  return "";
}

std::vector<int64_t> indices(const RerankResponse& response) {
  std::vector<int64_t> out;
  for (const auto& r : response.results) out.push_back(r.index);
  return out;
}

TEST(RerankerInterface, RanksFiltersAndTrims) {
  FixedScores fixed{{0.2, 0.9, 0.5, 0.9}};
  auto reranker = fixed.container();
  const std::vector<std::string> docs{"a", "b", "c", "d"};
  // Equal scores keep request order.
  EXPECT_EQ(indices(reranker.rerank(RerankRequest("q", docs), kOptions)), (std::vector<int64_t>{1, 3, 2, 0}));
  // A threshold equal to a score keeps it; topK larger than the results keeps all of them.
  EXPECT_EQ(indices(reranker.rerank("q", docs, std::nullopt, 10, 0.5, kOptions)), (std::vector<int64_t>{1, 3, 2}));
  // The limit applies after sorting: documents 1 and 3 tie at 0.9 and both fit into the two
  // places.
  EXPECT_EQ(indices(reranker.rerank("q", docs, std::nullopt, 2, std::nullopt, kOptions)), (std::vector<int64_t>{1, 3}));
  // scores() neither sorts nor filters, so the indices come back in document order.
  auto all = reranker.scores("q", docs, std::nullopt, kOptions);
  EXPECT_EQ(indices(all), (std::vector<int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(all.modelID, "test-model");

  // No documents: an empty answer without scoring.
  int before = fixed.calls;
  // The preset holds four values, so scoring an empty request would also fail on the count; the
  // answer is given before that point.
  EXPECT_TRUE(reranker.rerank(RerankRequest("q", {}), kOptions).results.empty());
  EXPECT_EQ(fixed.calls, before);
}

TEST(RerankerInterface, RequestValidation) {
  // Two values mean that a valid request in the table below must carry two documents, as the
  // cosine case at -1.0 does.
  FixedScores fixed{{0.5, 0.5}};
  auto relevance = fixed.container();
  auto cosine = fixed.container(RerankScoreKind::cosineSimilarity);
  auto logit = fixed.container(RerankScoreKind::logit);
  struct Case {
    // Borrowed pointer to one of the three containers above, which outlive the table.
    Reranker* reranker;
    RerankRequest request;
    RerankExecutionOptions options;
    std::string error;
  };
  // The bad values are written into copies of valid options, so each case differs from a good
  // request in one field.
  RerankExecutionOptions noBatch = kOptions, noTokens = kOptions, noStep = kOptions;
  noBatch.maxBatchSize = 0;
  noTokens.maxBatchTokens = -3;
  noStep.prefillStepSize = 0;
  // Order matters where two faults meet: a blank query is reported ahead of blank documents, and
  // of the blank documents at 1 and 2 the first is named. NaN compares false with both bounds, so
  // a plain "below or above" test would let it pass. Bounds are inclusive, as cosine accepts -1.0.
  // For logits a finite threshold is unavailable, while an infinite one gets the finiteness
  // message first.
  std::vector<Case> cases{
      {&relevance, RerankRequest(" \n\t", {"", ""}), kOptions, "Reranker query must not be empty."},
      {&relevance, RerankRequest("q", {"ok", "\n ", " "}), kOptions, "Reranker document at index 1 must not be empty."},
      {&relevance, RerankRequest("q", {"a"}, std::nullopt, 0), kOptions, "topK must be greater than zero, but received 0."},
      {&relevance, RerankRequest("q", {"a"}), noBatch, "maxBatchSize must be greater than zero, but received 0."},
      {&relevance, RerankRequest("q", {"a"}), noTokens, "maxBatchTokens must be greater than zero, but received -3."},
      {&relevance, RerankRequest("q", {"a"}), noStep, "prefillStepSize must be greater than zero, but received 0."},
      {&relevance, RerankRequest("q", {"a"}, std::nullopt, std::nullopt, kNaN), kOptions,
       "minimumScore nan is outside the valid range 0.0...1.0."},
      {&relevance, RerankRequest("q", {"a"}, std::nullopt, std::nullopt, 1.5), kOptions,
       "minimumScore 1.5 is outside the valid range 0.0...1.0."},
      {&cosine, RerankRequest("q", {"a"}, std::nullopt, std::nullopt, -1.5), kOptions,
       "minimumScore -1.5 is outside the valid range -1.0...1.0."},
      {&cosine, RerankRequest("q", {"a", "b"}, std::nullopt, std::nullopt, -1.0), kOptions, ""},
      {&logit, RerankRequest("q", {"a"}, std::nullopt, std::nullopt, 3.0), kOptions,
       "minimumScore is unavailable for rerankers with unbounded logit scores."},
      {&logit, RerankRequest("q", {"a"}, std::nullopt, std::nullopt, -INFINITY), kOptions,
       "minimumScore must be finite, but received -inf."},
  };
  for (const auto& c : cases) {
    int before = fixed.calls;
    EXPECT_EQ(errorOf([&] { c.reranker->rerank(c.request, c.options); }), c.error) << c.error;
    // The valid case is left out because it does reach the callback and raises the counter.
    if (!c.error.empty()) {
      EXPECT_EQ(fixed.calls, before) << "scored an invalid request: " << c.error;
    }
  }
}

TEST(RerankerInterface, ContainerChecksTheScores) {
  struct Case {
    std::vector<double> scores;
    RerankScoreKind kind;
    std::string error;
  };
  // The unit range has no rounding tolerance: 1.0000001 fails, and the message keeps enough digits
  // to show why. Logits may take any finite value, so -40 and 12.5 pass while NaN is still
  // refused. Both ends of the cosine range are allowed.
  for (const Case& c : std::vector<Case>{
           {{0.1, 0.2, 0.3}, RerankScoreKind::normalizedRelevance, "Reranker returned 3 scores for 2 documents."},
           {{0.1, 1.0000001}, RerankScoreKind::normalizedRelevance, "Reranker score 1.0000001 for document 1 is outside 0.0...1.0."},
           {{kNaN, 0.5}, RerankScoreKind::logit, "Reranker returned non-finite score nan for document 0."},
           {{-40.0, 12.5}, RerankScoreKind::logit, ""},
           {{-1.0, 1.0}, RerankScoreKind::cosineSimilarity, ""}}) {
    // Declared before the container that points at it, so it is destroyed after that container.
    FixedScores fixed{c.scores};
    auto reranker = fixed.container(c.kind);
    EXPECT_EQ(errorOf([&] { reranker.rerank(RerankRequest("q", {"a", "b"}), kOptions); }), c.error) << c.error;
  }
  // A cancelled call never scores.
  FixedScores fixed{{0.5}};
  auto reranker = fixed.container();
  std::stop_source source;
  // The stop is requested before the call. One value for one document would otherwise be a valid
  // result, so the exception can come from the stop alone.
  source.request_stop();
  EXPECT_THROW(reranker.scores("q", {"a"}, std::nullopt, kOptions, source.get_token()), CancellationError);
  EXPECT_EQ(fixed.calls, 0);
}

/// A reranker whose responses are given: checks the response validation.
class ScriptedReranker : public Reranker {
public:
  // Handed back verbatim by scores(). Since rerank() is inherited from Reranker, the checks on
  // this response come from the base class and not from a container.
  RerankResponse response{"m", RerankScoreKind::normalizedRelevance, {}};
  // This identifier and the kind below are what the response metadata is compared with; a response
  // naming another model or kind fails even when its scores are in range.
  std::string modelID() const override { return "m"; }
  RerankScoreKind scoreKind() const override { return RerankScoreKind::normalizedRelevance; }
  RerankResponse scores(const std::string&, const std::vector<std::string>&, const std::optional<std::string>&,
                        const RerankExecutionOptions&, std::stop_token) override {
    return response;
  }
};

TEST(RerankerInterface, ResponseValidation) {
  struct Case {
    RerankResponse response;
    std::string error;
  };
  const auto kind = RerankScoreKind::normalizedRelevance;
  // Some responses break two rules, and the table fixes which is named. Index 2 at the second
  // place is also out of order, yet the range error wins, and a repeated 0 is reported as a
  // duplicate. The order message is left for {1, 0}, where the indices are valid and distinct.
  for (const Case& c : std::vector<Case>{
           {{"other", kind, {{0, 0.1}, {1, 0.2}}}, "Reranker response metadata does not match the loaded model."},
           {{"m", RerankScoreKind::logit, {{0, 0.1}, {1, 0.2}}}, "Reranker response metadata does not match the loaded model."},
           {{"m", kind, {{0, 0.1}}}, "Reranker returned 1 scores for 2 documents."},
           {{"m", kind, {{0, 0.1}, {2, 0.2}}}, "Reranker returned document index 2 for a request containing 2 documents."},
           {{"m", kind, {{0, 0.1}, {0, 0.2}}}, "Reranker returned document index 0 more than once."},
           {{"m", kind, {{1, 0.1}, {0, 0.2}}}, "scores must preserve document order; expected index 0, received 1."},
           {{"m", kind, {{0, INFINITY}, {1, 0.2}}}, "Reranker returned non-finite score inf for document 0."},
           {{"m", kind, {{0, 0.5}, {1, -0.25}}}, "Reranker score -0.25 for document 1 is outside 0.0...1.0."}}) {
    ScriptedReranker reranker;
    reranker.response = c.response;
    EXPECT_EQ(errorOf([&] { reranker.rerank(RerankRequest("q", {"a", "b"}), kOptions); }), c.error) << c.error;
  }
}

TEST(RerankerInterface, IdentifiedDocuments) {
  FixedScores fixed{{0.3, 0.8, 0.1}};
  auto reranker = fixed.container();
  // Two documents share a text, so results can be told apart by identifier but not by content.
  std::vector<RerankDocument> docs{{"x", "same", {{"k", "v"}}}, {"y", "same", {}}, {"z", "other", {}}};
  // The scores 0.3, 0.8 and 0.1 rank y, x, z, and the limit of 2 drops z.
  auto ranked = reranker.rerankDocuments("q", docs, std::nullopt, 2, std::nullopt, kOptions);
  ASSERT_EQ(ranked.results.size(), 2u);
  EXPECT_EQ(ranked.results[0].document.id, "y");
  // The whole document comes back, its metadata included, and index is its position in the
  // request, not its rank.
  EXPECT_EQ(ranked.results[1].document, docs[0]);
  EXPECT_EQ(ranked.results[1].index, 0);
  auto all = reranker.scoreDocuments("q", docs, std::nullopt, kOptions);
  ASSERT_EQ(all.results.size(), 3u);
  EXPECT_EQ(all.results[2].document.id, "z");
  EXPECT_DOUBLE_EQ(all.results[2].score, 0.1);

  // Duplicate identifiers fail first, even with an empty query.
  docs[2].id = "x";
  // The empty query would be an error of its own, so this text shows that identifiers are checked
  // ahead of the query.
  EXPECT_EQ(errorOf([&] { reranker.rerankDocuments("", docs, std::nullopt, std::nullopt, std::nullopt, kOptions); }),
            "Reranker document identifier 'x' is not unique.");
  EXPECT_EQ(errorOf([&] { reranker.scoreDocuments("q", docs, std::nullopt, kOptions); }),
            "Reranker document identifier 'x' is not unique.");
}

TEST(RerankerInterface, ErrorTexts) {
  EXPECT_EQ(std::string(RerankerError::classifierTokenIsNotSingleToken("yes", {2, 3}).what()),
            "Classifier token 'yes' must encode to exactly one token, but encoded to [2, 3].");
  // An empty shape prints as a bare pair of brackets.
  EXPECT_EQ(std::string(RerankerError::invalidLogitShape({}).what()),
            "Reranker logits must have shape [batch, labels], but received [].");
  EXPECT_EQ(std::string(RerankerError::tokenLimitTooSmall(4, 9).what()),
            "maxInputTokens (4) is too small for the reranker template (9 tokens).");
  EXPECT_EQ(RerankerError::emptyPrompt().kind(), RerankerError::Case::emptyPrompt);
  // A ".0" is added to whole numbers in plain notation alone; nan, infinities and exponent forms
  // stay as they are. The switch on the small side lies between 0.0001 and 1.5e-5.
  for (auto [value, text] : std::vector<std::pair<double, std::string>>{
           {1.0, "1.0"}, {0.1, "0.1"}, {-2.0, "-2.0"}, {1e300, "1e+300"}, {kNaN, "nan"}, {-INFINITY, "-inf"},
           // Whole numbers keep their ".0" however many zeros they end in; very large and very
           // small magnitudes take an exponent.
           {100000.0, "100000.0"}, {-2e6, "-2000000.0"}, {0.0001, "0.0001"}, {1.5e-5, "1.5e-05"},
           {1e16, "1e+16"}, {123456.75, "123456.75"}})
    EXPECT_EQ(rerankNumberText(value), text);
}

} // namespace
} // namespace pellucor

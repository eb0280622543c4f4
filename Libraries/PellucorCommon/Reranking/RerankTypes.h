#pragma once
// The vocabulary of document reranking: what a score means, what to do with over-long prompts,
// execution limits, requests, documents and ranked results.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellucor {

/// What a score means; fixes the range a score must lie in.
enum class RerankScoreKind { normalizedRelevance, cosineSimilarity, logit };

/// A closed range of scores.
struct RerankScoreRange {
  double lower;
  double upper;
  bool contains(double value) const { return value >= lower && value <= upper; }
  bool operator==(const RerankScoreRange&) const = default;
};

/// 0...1 for normalised relevance, -1...1 for cosine similarity, none (unbounded) for logits.
std::optional<RerankScoreRange> validRange(RerankScoreKind kind);

/// What an input processor does when a prompt exceeds the token limit.
enum class RerankTruncationPolicy { truncate, error };

struct RerankExecutionOptions {
  int64_t maxBatchSize;
  int64_t maxBatchTokens;
  int64_t prefillStepSize;
  RerankTruncationPolicy truncation;

  RerankExecutionOptions(int64_t maxBatchSize, int64_t maxBatchTokens, int64_t prefillStepSize,
                         RerankTruncationPolicy truncation)
      : maxBatchSize(maxBatchSize), maxBatchTokens(maxBatchTokens), prefillStepSize(prefillStepSize),
        truncation(truncation) {}
  bool operator==(const RerankExecutionOptions&) const = default;
};

struct RerankRequest {
  std::string query;
  std::vector<std::string> documents;
  std::optional<std::string> instruction;
  std::optional<int64_t> topK;
  std::optional<double> minimumScore;

  RerankRequest(std::string query, std::vector<std::string> documents,
                std::optional<std::string> instruction = std::nullopt, std::optional<int64_t> topK = std::nullopt,
                std::optional<double> minimumScore = std::nullopt)
      : query(std::move(query)), documents(std::move(documents)), instruction(std::move(instruction)), topK(topK),
        minimumScore(minimumScore) {}
};

/// A document with an identifier; `metadata` is carried back, never read.
struct RerankDocument {
  std::string id;
  std::string text;
  std::map<std::string, std::string> metadata;
  bool operator==(const RerankDocument&) const = default;
};

struct RerankResult {
  int64_t index; // position of the document in the request
  double score;
  bool operator==(const RerankResult&) const = default;
};

struct RerankResponse {
  std::string modelID;
  RerankScoreKind scoreKind;
  std::vector<RerankResult> results;
};

struct RerankedDocument {
  int64_t index;
  RerankDocument document;
  double score;
};

struct RerankDocumentsResponse {
  std::string modelID;
  RerankScoreKind scoreKind;
  std::vector<RerankedDocument> results;
};

} // namespace pellucor

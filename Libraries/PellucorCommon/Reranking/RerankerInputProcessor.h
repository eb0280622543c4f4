#pragma once
// What a reranking model reads, and the two kinds of processor that make it: pointwise ones
// encode one query-document pair, listwise ones put a query and all documents into one prompt.
// Processors always encode without the tokenizer's own special tokens and obey the caller's
// token limit and truncation policy; failures are RerankerErrors.
#include "PellucorCommon/Reranking/RerankTypes.h"
#include "PellucorCommon/Tokenizer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

/// The token ids of the listwise query and document markers.
struct RerankerMarkerTokenIds {
  int64_t query;
  int64_t document;
  bool operator==(const RerankerMarkerTokenIds&) const = default;
};

struct RerankerInput {
  std::vector<int64_t> tokenIds;
  std::optional<std::vector<int64_t>> tokenTypeIds; // segment ids of a sequence pair
  std::optional<RerankerMarkerTokenIds> markerTokenIds;
};

class RerankerInputProcessor {
public:
  virtual ~RerankerInputProcessor() = default;
  /// `maxInputTokens` absent: no limit.
  virtual RerankerInput encode(const std::string& query, const std::string& document, const Tokenizer& tokenizer,
                               std::optional<int64_t> maxInputTokens, RerankTruncationPolicy truncation) const = 0;
};

class ListwiseRerankerInputProcessor {
public:
  virtual ~ListwiseRerankerInputProcessor() = default;
  virtual RerankerInput encode(const std::string& query, const std::vector<std::string>& documents,
                               const Tokenizer& tokenizer, std::optional<int64_t> maxInputTokens,
                               RerankTruncationPolicy truncation) const = 0;
};

/// The token id of a marker or separator text: the vocabulary's id, else the single id the text
/// encodes to; otherwise RerankerError::missingSpecialToken.
int64_t resolveRerankerSpecialToken(const std::string& text, const Tokenizer& tokenizer);

/// The causal yes/no judge prompt of Qwen3-style rerankers.
struct Qwen3RerankerInputProcessor : RerankerInputProcessor {
  std::string instruction = "Given a web search query, retrieve relevant passages that answer the query";

  Qwen3RerankerInputProcessor() = default;
  explicit Qwen3RerankerInputProcessor(std::string instruction) : instruction(std::move(instruction)) {}
  RerankerInput encode(const std::string& query, const std::string& document, const Tokenizer& tokenizer,
                       std::optional<int64_t> maxInputTokens, RerankTruncationPolicy truncation) const override;
};

/// <s> query </s></s> document </s>, segment ids all 0.
struct XLMRobertaRerankerInputProcessor : RerankerInputProcessor {
  std::string bosToken = "<s>";
  std::string eosToken = "</s>";
  RerankerInput encode(const std::string& query, const std::string& document, const Tokenizer& tokenizer,
                       std::optional<int64_t> maxInputTokens, RerankTruncationPolicy truncation) const override;
};

/// [CLS] query [SEP] document [SEP], segment 0 for the query part and 1 for the document part.
struct BERTRerankerInputProcessor : RerankerInputProcessor {
  std::string clsToken = "[CLS]";
  std::string sepToken = "[SEP]";
  RerankerInput encode(const std::string& query, const std::string& document, const Tokenizer& tokenizer,
                       std::optional<int64_t> maxInputTokens, RerankTruncationPolicy truncation) const override;
};

/// The listwise prompt of Jina-style rerankers: the query and every document, each followed by
/// its marker token, whose hidden states the model reads. Over-long prompts cut every document
/// to one common length in characters.
struct JinaRerankerInputProcessor : ListwiseRerankerInputProcessor {
  std::optional<std::string> instruction;
  std::string queryEmbedToken = "<|rerank_token|>";
  std::string documentEmbedToken = "<|embed_token|>";

  explicit JinaRerankerInputProcessor(std::optional<std::string> instruction,
                                      std::string queryEmbedToken = "<|rerank_token|>",
                                      std::string documentEmbedToken = "<|embed_token|>")
      : instruction(std::move(instruction)), queryEmbedToken(std::move(queryEmbedToken)),
        documentEmbedToken(std::move(documentEmbedToken)) {}
  RerankerInput encode(const std::string& query, const std::vector<std::string>& documents, const Tokenizer& tokenizer,
                       std::optional<int64_t> maxInputTokens, RerankTruncationPolicy truncation) const override;

  std::string renderPromptPrefix(const std::string& query, size_t documentCount) const;
  std::string renderPrompt(const std::string& query, const std::vector<std::string>& documents) const;

private:
  std::vector<int64_t> renderTruncatedPromptTokens(const std::string& query, const std::vector<std::string>& documents,
                                                   const Tokenizer& tokenizer, int64_t maxInputTokens,
                                                   const RerankerMarkerTokenIds& markers) const;
  void checkMarkers(const std::vector<int64_t>& tokens, size_t documentCount,
                    const RerankerMarkerTokenIds& markers) const;
};

} // namespace pellucor

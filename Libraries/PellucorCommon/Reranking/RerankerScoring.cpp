/*
 * Turns a query and its documents into relevance scores by one of two routes. The causal route
 * encodes one prompt per document, sorts the prompts by length, groups them into micro-batches and
 * scores each batch with the language model; the saved request index then puts every score back in
 * document order. The listwise route encodes one prompt for the whole request and leaves the
 * scoring to the model. Both return an empty list for an empty request before touching the
 * tokenizer or the model, and both cap a prompt at the smaller of the two token limits.
 */
#include "PellucorCommon/Reranking/RerankerScoring.h"

#include "PellucorCommon/Reranking/RerankerError.h"
#include "PellucorCommon/Utilities/CancellationError.h"
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace pellucor {

using tensor::Array;

namespace {

void checkCancelled(const std::stop_token& stop) {
  if (stop.stop_requested()) throw CancellationError();
}

/// Token ids as the int32 array the models embed.
Array tokenArray(const std::vector<int64_t>& ids, tensor::Shape shape) {
  std::vector<int32_t> narrow;
  narrow.reserve(ids.size());
  for (int64_t id : ids) {
    // The cast below keeps only 32 bits, so an id that does not fit is refused here instead of
    // turning into a different token.
    if (id < 0 || id > INT32_MAX) throw RerankerError::unsupportedModel("Token id " + std::to_string(id) + " is out of range.");
    narrow.push_back(int32_t(id));
  }
  return Array(narrow, std::move(shape));
}

// Sorting by length moves these entries about, so the index is the only way from a score back to
// its document.
struct EncodedCausalDocument {
  size_t index; // position in the request
  RerankerInput input;
};

class CausalLMReranker {
public:
  CausalLMReranker(const Tokenizer& tokenizer, Qwen3RerankerInputProcessor processor, int64_t maxInputTokens,
                   const RerankExecutionOptions& options)
      : tokenizer_(tokenizer), processor_(std::move(processor)), maxInputTokens_(maxInputTokens), options_(options) {}

  RerankerInput encode(const std::string& query, const std::string& document) const {
    return processor_.encode(query, document, tokenizer_, std::min(options_.maxBatchTokens, maxInputTokens_),
                             options_.truncation);
  }

  /// One score per document of the batch, in batch order.
  std::vector<double> score(const std::vector<const EncodedCausalDocument*>& batch, LanguageModel& model) const {
    // Both ids are resolved before the model runs, so a tokenizer that lacks a single token for
    // either word fails without a forward pass for this batch.
    const int64_t yesId = resolveClassifierToken("yes");
    const int64_t noId = resolveClassifierToken("no");
    // The sigmoid of the difference equals a softmax over just these two tokens: logits 3 and 1
    // give sigmoid(2), about 0.88, and equal logits give 0.5.
    auto judge = [&](const Array& row) {
      return applyScoreTransform(RerankerScoreTransform::sigmoid, scalarLogit(row, yesId) - scalarLogit(row, noId));
    };
    // A lone prompt goes through the model's prepare step with a fresh cache and the prefill step
    // size; larger batches run as one pass without a cache.
    if (batch.size() == 1) {
      const auto& ids = batch[0]->input.tokenIds;
      std::vector<KVCachePtr> cache = model.newCache(GenerateParameters());
      LMInput input{LMInput::Text{tokenArray(ids, {int64_t(ids.size())}), std::nullopt}, {}, {}, {}};
      Array logits = nextTokenLogits(input, model, cache);
      // The last position predicts the token that follows the prompt. The slice keeps that axis
      // with size 1 and the squeeze removes it, leaving [1, V] for judge.
      Array row = tensor::squeeze(tensor::slice(logits, 1, logits.shape(1) - 1, logits.shape(1)), 1);
      return {judge(row)};
    }
    std::vector<int64_t> lengths;
    int64_t width = 0;
    for (const auto* document : batch) {
      lengths.push_back(int64_t(document->input.tokenIds.size()));
      width = std::max(width, lengths.back());
    }
    // Right padding with id 0; each row is read at its last real token, so no mask is needed.
    std::vector<int64_t> padded(batch.size() * size_t(width), 0);
    // Row r starts at r * width. Prompts of 2 and 3 tokens give width 3 and the rows [a b 0] and
    // [c d e]. Reading at the last real token works because a causal model's position does not
    // depend on the padding after it.
    for (size_t r = 0; r < batch.size(); ++r)
      std::copy(batch[r]->input.tokenIds.begin(), batch[r]->input.tokenIds.end(), padded.begin() + r * size_t(width));
    Array tokens = tokenArray(padded, {int64_t(batch.size()), width});
    std::vector<KVCachePtr> noCache;
    Array last;
    if (auto* hidden = dynamic_cast<HiddenStateLanguageModel*>(&model)) {
      // Only the last real position of each row is projected onto the vocabulary.
      last = hidden->projectLogits(lastPositions(hidden->hiddenStates(tokens, noCache), lengths));
    } else {
      last = lastPositions(model.forward(LMInput::Text{tokens, std::nullopt}, noCache, std::nullopt).logits, lengths);
    }
    tensor::eval({last});
    std::vector<double> scores;
    for (size_t r = 0; r < batch.size(); ++r) scores.push_back(judge(tensor::slice(last, 0, int64_t(r), int64_t(r) + 1)));
    return scores;
  }

private:
  // Runs the prompt through prepare, which may answer with logits at once or hand back tokens
  // still to be run. In the second case they get a leading batch axis, as does their mask, and one
  // forward pass on the same cache yields the logits.
  Array nextTokenLogits(const LMInput& input, LanguageModel& model, std::vector<KVCachePtr>& cache) const {
    PrefillParameters prefill(options_.prefillStepSize, PrefillParameters::Chunking::balanced);
    PrepareResult prepared = model.prepare(input, cache, std::nullopt, prefill);
    if (prepared.logits) return prepared.logits->logits;
    if (!prepared.tokens) throw RerankerError::emptyPrompt();
    const LMInput::Text& rest = *prepared.tokens;
    LMInput::Text batched{tensor::expandDims(rest.tokens, 0), std::nullopt};
    if (rest.mask) batched.mask = tensor::expandDims(*rest.mask, 0);
    return withPreparedCache(cache, rest.sequenceLengths(),
                             [&] { return model.forward(batched, cache, std::nullopt).logits; });
  }

  // The vocabulary entry wins. The fallback encodes without special tokens, because an added start
  // or end token would make a one-token word look like several.
  int64_t resolveClassifierToken(const std::string& text) const {
    if (auto id = tokenizer_.convertTokenToId(text)) return *id;
    std::vector<int64_t> ids = tokenizer_.encode(text, false);
    if (ids.empty()) throw RerankerError::missingClassifierToken(text);
    if (ids.size() > 1) throw RerankerError::classifierTokenIsNotSingleToken(text, ids);
    return ids[0];
  }

  /// The logit of one token from a row [V] or [1, V], widened to double.
  static double scalarLogit(const Array& row, int64_t tokenId) {
    // The vocabulary is the last axis in both accepted shapes. Flattening then lets one slice
    // serve both, and the range check must come first because tokenizer and model may disagree on
    // the vocabulary size.
    const int64_t vocabulary = row.shape(-1);
    if (tokenId < 0 || tokenId >= vocabulary)
      throw RerankerError::unsupportedModel("Classifier token id " + std::to_string(tokenId) +
                                            " is outside the model's vocabulary of " + std::to_string(vocabulary) + ".");
    Array flat = tensor::reshape(row, {-1});
    return double(tensor::asType(tensor::slice(flat, 0, tokenId, tokenId + 1), tensor::float32).item<float>());
  }

  // Held by reference, so the tokenizer must outlive this object; the processor and options are
  // its own copies.
  const Tokenizer& tokenizer_;
  Qwen3RerankerInputProcessor processor_;
  int64_t maxInputTokens_;
  RerankExecutionOptions options_;
};

} // namespace

double applyScoreTransform(RerankerScoreTransform transform, double x) {
  if (transform == RerankerScoreTransform::identity) return x;
  // Each branch gives exp an argument that is not positive, so it cannot overflow: 1000 yields 1
  // and -1000 yields 0. NaN fails this comparison, stays NaN through the second branch and is
  // caught by the finite check of the causal route.
  if (x >= 0) return 1.0 / (1.0 + std::exp(-x));
  const double e = std::exp(x);
  return e / (1.0 + e);
}

// Ascending input makes the newest document the longest, so it sets the padded width. With counts
// 10, 20, 30, 100 and limits of 8 rows and 100 tokens, the first three need 3 * 30 = 90 and share
// a batch; the fourth would need 4 * 100 = 400, so it starts its own.
std::vector<std::vector<size_t>> causalMicroBatches(const std::vector<int64_t>& sortedTokenCounts,
                                                    const RerankExecutionOptions& options) {
  std::vector<std::vector<size_t>> batches;
  std::vector<size_t> current;
  int64_t longest = 0;
  for (size_t i = 0; i < sortedTokenCounts.size(); ++i) {
    const int64_t length = sortedTokenCounts[i];
    if (!current.empty()) {
      // The padded size of the batch once this document joins it.
      int64_t padded;
      // An overflowed product cannot be compared with the limit, so overflow closes the batch just
      // as an exceeded limit does.
      const bool overflow =
          __builtin_mul_overflow(std::max(longest, length), int64_t(current.size()) + 1, &padded);
      if (int64_t(current.size()) >= options.maxBatchSize || overflow || padded > options.maxBatchTokens) {
        batches.push_back(std::move(current));
        // A moved-from vector has no guaranteed content; clearing it makes it a known empty batch
        // again.
        current.clear();
        longest = 0;
      }
    }
    current.push_back(i);
    longest = std::max(longest, length);
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

// For lengths 2 and 3 and x of shape [2, 3, V], the indices 1 and 2 are shaped [2, 1, 1],
// broadcast to [2, 1, V] and used to gather along axis 1; the squeeze leaves [2, V].
Array lastPositions(const Array& x, const std::vector<int64_t>& lengths) {
  std::vector<int32_t> index;
  for (int64_t length : lengths) {
    // A length of 0 would give index -1. The causal route rejects empty prompts before batching,
    // so it does not reach this.
    if (length < 1 || length - 1 > INT32_MAX) fatalError("lastPositions: a row length does not give a valid index");
    index.push_back(int32_t(length - 1));
  }
  const int64_t rows = int64_t(lengths.size());
  tensor::Shape shape{rows, 1};
  for (int axis = 2; axis < x.ndim(); ++axis) shape.push_back(1);
  Array indices = tensor::reshape(Array(index, {rows}), shape);
  tensor::Shape full = x.shape();
  full[1] = 1;
  return tensor::squeeze(tensor::takeAlong(x, tensor::broadcastTo(indices, full), 1), 1);
}

std::vector<double> causalRerankerScores(LanguageModel& model, const Tokenizer& tokenizer, const std::string& query,
                                         const std::vector<std::string>& documents,
                                         const std::optional<std::string>& instruction, int64_t maxInputTokens,
                                         const RerankExecutionOptions& options, std::stop_token stop) {
  if (documents.empty()) return {};
  CausalLMReranker reranker(tokenizer, Qwen3RerankerInputProcessor(instruction.value_or(kDefaultRerankerInstruction)),
                            maxInputTokens, options);
  std::vector<EncodedCausalDocument> encoded;
  encoded.reserve(documents.size());
  for (size_t i = 0; i < documents.size(); ++i) {
    checkCancelled(stop);
    RerankerInput input = reranker.encode(query, documents[i]);
    if (input.tokenIds.empty()) throw RerankerError::emptyPrompt();
    encoded.push_back(EncodedCausalDocument{i, std::move(input)});
  }
  // Shortest first, so that rows of similar length share a batch.
  std::stable_sort(encoded.begin(), encoded.end(), [](const auto& a, const auto& b) {
    // The stable sort keeps prompts of equal length in request order.
    return a.input.tokenIds.size() < b.input.tokenIds.size();
  });
  std::vector<int64_t> counts;
  for (const auto& document : encoded) counts.push_back(int64_t(document.input.tokenIds.size()));

  // An empty slot marks a missing score, which a plain 0 could not, since 0 is a valid result.
  std::vector<std::optional<double>> slots(documents.size());
  for (const auto& positions : causalMicroBatches(counts, options)) {
    checkCancelled(stop);
    std::vector<const EncodedCausalDocument*> batch;
    for (size_t p : positions) batch.push_back(&encoded[p]);
    std::vector<double> scores = reranker.score(batch, model);
    // Taking the smaller size keeps both lists in range; a document left without a score is
    // reported by the loop below.
    for (size_t i = 0; i < std::min(scores.size(), batch.size()); ++i) slots[batch[i]->index] = scores[i];
  }
  std::vector<double> scores;
  const auto filled = std::count_if(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); });
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) throw RerankerError::invalidScoreCount(int64_t(documents.size()), int64_t(filled));
    if (!std::isfinite(*slots[i])) throw RerankerError::nonFiniteScore(int64_t(i), *slots[i]);
    scores.push_back(*slots[i]);
  }
  return scores;
}

std::vector<double> listwiseRerankerScores(LanguageModel& model, const Tokenizer& tokenizer, const std::string& query,
                                           const std::vector<std::string>& documents,
                                           const std::optional<std::string>& instruction, int64_t maxInputTokens,
                                           int64_t maximumDocuments, const RerankExecutionOptions& options,
                                           std::stop_token stop) {
  if (documents.empty()) return {};
  if (int64_t(documents.size()) > maximumDocuments)
    throw RerankerError::tooManyDocuments(int64_t(documents.size()), maximumDocuments);
  checkCancelled(stop);
  // The model type is checked before the prompt is built, so an unsuitable model costs no
  // tokenization.
  auto* listwise = dynamic_cast<ListwiseRerankerModel*>(&model);
  if (!listwise)
    throw RerankerError::unsupportedModel(model.typeName() + " does not expose listwise reranker scores.");
  JinaRerankerInputProcessor processor(instruction, "<|rerank_token|>", "<|embed_token|>");
  RerankerInput input = processor.encode(query, documents, tokenizer, std::min(maxInputTokens, options.maxBatchTokens),
                                         options.truncation);
  // Prompt order is request order, so the model's scores are returned without reordering or a
  // transform.
  return listwise->score(input, int64_t(documents.size()));
}

} // namespace pellucor

/*
 * Turns a query and its documents into token ids in three ways: a judge prompt for one document, a
 * pair of sequences, and a listwise prompt holding all documents at once. Each encoder measures
 * its result against an optional limit; over it, the error policy throws and any other policy
 * shortens. The first two drop tokens from content that was encoded apart from the template. The
 * listwise one cuts the document text and encodes the whole prompt again, then checks that its
 * marker tokens are still there.
 */
#include "PellucorCommon/Reranking/RerankerInputProcessor.h"

#include "PellucorCommon/Reranking/RerankerError.h"
#include "PellucorCommon/Utilities/UnicodeText.h"

#include <algorithm>

namespace pellucor {

namespace {

// Query, document and template text all pass through here, so they are encoded with the same flag
// and their token counts can be added up against a limit.
std::vector<int64_t> encodePlain(const Tokenizer& tokenizer, const std::string& text) {
  return tokenizer.encode(text, false);
}

// Signed on purpose: limit minus fixed tokens may go below zero, which an unsigned size would turn
// into a huge number.
int64_t count(const std::vector<int64_t>& ids) { return int64_t(ids.size()); }

void append(std::vector<int64_t>& to, const std::vector<int64_t>& ids) { to.insert(to.end(), ids.begin(), ids.end()); }

std::string removingAll(std::string text, const std::string& needle) {
  // An empty needle is found at every position, and erasing nothing would loop forever.
  if (needle.empty()) return text;
  // Erasing moves the rest of the text down to the same position, so the search resumes there:
  // with needle AB, xABABy becomes xABy and then xy.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) text.erase(at, needle.size());
  return text;
}

/// The first `characters` user-perceived characters of the text (all of it when shorter).
std::string prefixCharacters(const std::string& text, size_t characters) {
  auto bounds = unicode::characterBoundaries(text);
  // The boundaries are read as one entry more than there are characters. Five characters give six
  // entries, so asking for 5 returns the whole text and asking for 4 cuts at entry 4. The test
  // also keeps the index below in bounds.
  if (characters + 1 >= bounds.size()) return text;
  return text.substr(0, bounds[characters]);
}

/// The two sequence-pair layouts share one algorithm; `bert` picks the BERT layout.
RerankerInput encodeSequencePair(const std::string& query, const std::string& document, const Tokenizer& tokenizer,
                                 std::optional<int64_t> limit, RerankTruncationPolicy truncation,
                                 const std::string& first, const std::string& second, bool bert) {
  const int64_t start = resolveRerankerSpecialToken(first, tokenizer);
  const int64_t sep = resolveRerankerSpecialToken(second, tokenizer);
  std::vector<int64_t> q = encodePlain(tokenizer, query), d = encodePlain(tokenizer, document);
  // The special tokens of the layout: start, query, separator, document, separator makes three;
  // the other layout doubles the middle separator and makes four. This must match the tokens
  // pushed below.
  const int64_t reserved = bert ? 3 : 4;
  if (limit) {
    const int64_t budget = *limit - reserved;
    // Tested before the content is measured and whatever the policy, so a limit equal to the
    // reserved count throws even for short texts.
    if (budget < 1) throw RerankerError::tokenLimitTooSmall(*limit, reserved);
    const int64_t content = count(q) + count(d);
    if (content > budget) {
      if (truncation == RerankTruncationPolicy::error) throw RerankerError::inputTooLong(content + reserved, *limit);
      // Shorten the longer side first; ties shorten the document.
      for (int64_t step = 0; step < content - budget; ++step) {
        // Each step drops exactly one token, and the step count stays fixed because content was
        // taken before the loop. With 3 query and 10 document tokens and a budget of 8, the
        // document alone shrinks to 5. With 6 and 6 and a budget of 9, the result is 5 and 4.
        if (!d.empty() && d.size() >= q.size()) d.pop_back();
        else if (!q.empty()) q.pop_back();
      }
    }
  }
  RerankerInput input;
  input.tokenIds.push_back(start);
  append(input.tokenIds, q);
  input.tokenIds.push_back(sep);
  if (!bert) input.tokenIds.push_back(sep);
  append(input.tokenIds, d);
  input.tokenIds.push_back(sep);
  if (bert) {
    // Type 0 covers the start token, the query and the first separator; type 1 covers the document
    // and the last separator. A query of 2 and a document of 3 tokens give four zeros and four
    // ones, matching the 8 token ids.
    std::vector<int64_t> types(q.size() + 2, 0);
    types.insert(types.end(), d.size() + 1, 1);
    input.tokenTypeIds = std::move(types);
  } else {
    input.tokenTypeIds = std::vector<int64_t>(input.tokenIds.size(), 0);
  }
  return input;
}

} // namespace

// Asks the vocabulary first and falls back to encoding the text, which counts only if it yields a
// single id. Several ids or none throw, since callers place or search for exactly one token.
int64_t resolveRerankerSpecialToken(const std::string& text, const Tokenizer& tokenizer) {
  if (auto id = tokenizer.convertTokenToId(text)) return *id;
  auto ids = encodePlain(tokenizer, text);
  if (ids.size() == 1) return ids[0];
  throw RerankerError::missingSpecialToken(text);
}

// ---- Causal judge prompt -------------------------------------------------------------------

RerankerInput Qwen3RerankerInputProcessor::encode(const std::string& query, const std::string& document,
                                                  const Tokenizer& tokenizer, std::optional<int64_t> limit,
                                                  RerankTruncationPolicy truncation) const {
  // The prefix and suffix are encoded apart from the middle, so shortening the middle cannot
  // damage the chat template.
  const std::vector<int64_t> prefix = encodePlain(
      tokenizer, "<|im_start|>system\nJudge whether the Document meets the requirements based on the Query and the "
                 "Instruct provided. Note that the answer can only be \"yes\" or \"no\".<|im_end|>\n<|im_start|>user\n");
  std::vector<int64_t> middle =
      encodePlain(tokenizer, "<Instruct>: " + instruction + "\n<Query>: " + query + "\n<Document>: " + document);
  const std::vector<int64_t> suffix =
      encodePlain(tokenizer, "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
  const int64_t fixed = count(prefix) + count(suffix);
  const int64_t total = fixed + count(middle);
  if (limit && total > *limit) {
    if (truncation == RerankTruncationPolicy::error) throw RerankerError::inputTooLong(total, *limit);
    // Unlike the pair layouts, this is reached only after the error policy has thrown
    // inputTooLong, so that policy reports a tiny limit as too long an input.
    if (*limit - fixed < 1) throw RerankerError::tokenLimitTooSmall(*limit, fixed);
    // The check above keeps the new size positive; a negative one would wrap in the cast. With 50
    // fixed tokens and a limit of 60, the middle keeps 10. If the cut is longer than the document,
    // it reaches into the query and then the instruction.
    middle.resize(size_t(*limit - fixed)); // the end of the document goes first
  }
  RerankerInput input;
  input.tokenIds = prefix;
  append(input.tokenIds, middle);
  append(input.tokenIds, suffix);
  return input;
}

// ---- Sequence pairs ------------------------------------------------------------------------

RerankerInput XLMRobertaRerankerInputProcessor::encode(const std::string& query, const std::string& document,
                                                       const Tokenizer& tokenizer, std::optional<int64_t> limit,
                                                       RerankTruncationPolicy truncation) const {
  return encodeSequencePair(query, document, tokenizer, limit, truncation, bosToken, eosToken, false);
}

RerankerInput BERTRerankerInputProcessor::encode(const std::string& query, const std::string& document,
                                                 const Tokenizer& tokenizer, std::optional<int64_t> limit,
                                                 RerankTruncationPolicy truncation) const {
  return encodeSequencePair(query, document, tokenizer, limit, truncation, clsToken, sepToken, true);
}

// ---- Listwise prompt -----------------------------------------------------------------------

std::string JinaRerankerInputProcessor::renderPromptPrefix(const std::string& query, size_t documentCount) const {
  std::string text =
      "<|im_start|>system\nYou are a search relevance expert who can determine a ranking of the passages based on "
      "how relevant they are to the query. If the query is a question, how relevant a passage is depends on how well "
      "it answers the question. If not, try to analyze the intent of the query and assess how well each passage "
      "satisfies the intent. If an instruction is provided, you should follow the instruction when determining the "
      "ranking.<|im_end|>\n<|im_start|>user\nI will provide you with ";
  text += std::to_string(documentCount);
  text += " passages, each indicated by a numerical identifier. Rank the passages based on their relevance to query: ";
  text += query + "\n";
  if (instruction) text += "<instruct>\n" + *instruction + "\n</instruct>\n";
  return text;
}

// Passage ids count from 0. Each document is followed by one document marker, and the query marker
// comes once, after the query is repeated at the end; checkMarkers relies on these counts.
std::string JinaRerankerInputProcessor::renderPrompt(const std::string& query,
                                                     const std::vector<std::string>& documents) const {
  std::string text = renderPromptPrefix(query, documents.size());
  for (size_t i = 0; i < documents.size(); ++i) {
    if (i) text += "\n";
    text += "<passage id=\"" + std::to_string(i) + "\">\n" + documents[i] + documentEmbedToken + "\n</passage>";
  }
  text += "\n<query>\n" + query + queryEmbedToken + "\n</query><|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
  return text;
}

// The query marker must occur at least once, but document markers must match the document count
// exactly, so an extra one fails just like a missing one.
void JinaRerankerInputProcessor::checkMarkers(const std::vector<int64_t>& tokens, size_t documentCount,
                                              const RerankerMarkerTokenIds& markers) const {
  if (std::find(tokens.begin(), tokens.end(), markers.query) == tokens.end())
    throw RerankerError::truncatedRequiredToken(queryEmbedToken);
  if (size_t(std::count(tokens.begin(), tokens.end(), markers.document)) != documentCount)
    throw RerankerError::truncatedRequiredToken(documentEmbedToken);
}

// Finds one character limit for all documents by binary search; shorter documents stay whole and
// the query is never cut. If the longest has 10 characters and 6 fit but 7 do not, it tries 5, 8,
// 6 and 7 and keeps the prompt for 6.
std::vector<int64_t> JinaRerankerInputProcessor::renderTruncatedPromptTokens(
    const std::string& query, const std::vector<std::string>& documents, const Tokenizer& tokenizer, int64_t limit,
    const RerankerMarkerTokenIds& markers) const {
  // The prompt with empty passages is the smallest possible result. If even that exceeds the
  // limit, no cut can help; otherwise it is the fallback when nothing longer fits.
  std::vector<int64_t> best =
      encodePlain(tokenizer, renderPrompt(query, std::vector<std::string>(documents.size(), std::string())));
  if (count(best) > limit) throw RerankerError::tokenLimitTooSmall(limit, count(best));
  // The longest common document length in characters that fits.
  int64_t low = 0, high = 0;
  for (const auto& document : documents) high = std::max<int64_t>(high, int64_t(unicode::characterCount(document)));
  while (low <= high) {
    const int64_t mid = low + (high - low) / 2;
    std::vector<std::string> cut;
    cut.reserve(documents.size());
    for (const auto& document : documents) cut.push_back(prefixCharacters(document, size_t(mid)));
    std::vector<int64_t> candidate = encodePlain(tokenizer, renderPrompt(query, cut));
    // The whole prompt is encoded anew for each length, because a cut can change how neighbouring
    // text is tokenized. Only a measured candidate that fits replaces best, so the result stays
    // within the limit.
    if (count(candidate) > limit) {
      high = mid - 1;
    } else {
      best = std::move(candidate);
      low = mid + 1;
    }
  }
  checkMarkers(best, documents.size(), markers);
  return best;
}

RerankerInput JinaRerankerInputProcessor::encode(const std::string& query, const std::vector<std::string>& documents,
                                                 const Tokenizer& tokenizer, std::optional<int64_t> limit,
                                                 RerankTruncationPolicy truncation) const {
  const RerankerMarkerTokenIds markers{resolveRerankerSpecialToken(queryEmbedToken, tokenizer),
                                       resolveRerankerSpecialToken(documentEmbedToken, tokenizer)};
  // Marker text inside a query or document would add marker tokens of its own and upset the count
  // in checkMarkers, so it is taken out before rendering.
  auto clean = [&](const std::string& text) {
    return removingAll(removingAll(text, queryEmbedToken), documentEmbedToken);
  };
  const std::string cleanQuery = clean(query);
  std::vector<std::string> cleanDocuments;
  cleanDocuments.reserve(documents.size());
  for (const auto& document : documents) cleanDocuments.push_back(clean(document));

  std::vector<int64_t> tokens = encodePlain(tokenizer, renderPrompt(cleanQuery, cleanDocuments));
  if (limit && count(tokens) > *limit) {
    if (truncation == RerankTruncationPolicy::error) throw RerankerError::inputTooLong(count(tokens), *limit);
    tokens = renderTruncatedPromptTokens(cleanQuery, cleanDocuments, tokenizer, *limit, markers);
  }
  // Also covers prompts that needed no shortening, where the tokenizer may still have failed to
  // produce the markers as single tokens.
  checkMarkers(tokens, documents.size(), markers);
  RerankerInput input;
  input.tokenIds = std::move(tokens);
  input.markerTokenIds = markers;
  return input;
}

} // namespace pellucor

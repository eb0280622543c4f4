// Reranker input processors over a byte-level fake tokenizer (one token per byte, markers and
// separators as special tokens): layouts, segment ids, token limits under both truncation
// policies, marker handling and the listwise common-length cut.
#include "PellucorCommon/Reranking/RerankerError.h"
#include "PellucorCommon/Reranking/RerankerInputProcessor.h"
#include "FakeTokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace pellucor {
namespace {

using testing::FakeTokenizer;

// Drives the pair, causal and listwise input processors and compares the token ids they produce
// with sequences assembled by hand. Because a plain text byte is one token, limits can be worked
// out from string sizes and decoded ids compared with the prompt text. The tokenizer built here
// registers the marker and separator texts as special tokens, so an expected layout can splice
// their single ids between byte runs. Failures go through a helper that turns a thrown error into
// its kind and message.
std::shared_ptr<FakeTokenizer> rerankerInputProcessorTokenizer() {
  auto t = FakeTokenizer::withBytes();
  for (const char* special : {"<s>", "</s>", "[CLS]", "[SEP]", "<|rerank_token|>", "<|embed_token|>"}) t->add(special, true);
  return t;
}

// Without an error this records a test failure and returns emptyPrompt, a kind none of these tests
// expects, so the caller's own comparison fails as well. The message is written on a throw alone;
// a reused string otherwise keeps its earlier text. Other exception types pass through to the test
// runner.
RerankerError::Case rerankerInputProcessorErrorCase(const std::function<void()>& body, std::string* message = nullptr) {
  try {
    body();
  } catch (const RerankerError& e) {
    if (message) *message = e.what();
    return e.kind();
  }
  ADD_FAILURE() << "no error";
  return RerankerError::Case::emptyPrompt;
}

// The loop variable is unsigned because a plain char may be signed, and a byte such as 0xC3 would
// then become a negative id instead of 195.
std::vector<int64_t> rerankerInputProcessorBytes(const std::string& text) {
  std::vector<int64_t> ids;
  for (unsigned char c : text) ids.push_back(c);
  return ids;
}

// A braced part such as {e, e} becomes a two-element vector, which lets one call mix marker ids
// and byte runs.
std::vector<int64_t> concat(std::initializer_list<std::vector<int64_t>> parts) {
  std::vector<int64_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(RerankerInputProcessor, SequencePairLayouts) {
  auto t = rerankerInputProcessorTokenizer();
  const int64_t s = t->id("<s>"), e = t->id("</s>"), cls = t->id("[CLS]"), sep = t->id("[SEP]");
  // Two separators stand between the texts in this layout, giving 1 + 3 + 2 + 2 + 1 = 9 tokens,
  // and the segment ids stay zero throughout.
  auto xlm = XLMRobertaRerankerInputProcessor().encode("abc", "de", *t, std::nullopt, RerankTruncationPolicy::error);
  EXPECT_EQ(xlm.tokenIds, concat({{s}, rerankerInputProcessorBytes("abc"), {e, e}, rerankerInputProcessorBytes("de"), {e}}));
  EXPECT_EQ(*xlm.tokenTypeIds, std::vector<int64_t>(9, 0));
  // The first segment covers [CLS], three query bytes and the middle [SEP], hence five zeros; the
  // two document bytes and the closing [SEP] give three ones.
  auto bert = BERTRerankerInputProcessor().encode("abc", "de", *t, std::nullopt, RerankTruncationPolicy::error);
  EXPECT_EQ(bert.tokenIds, concat({{cls}, rerankerInputProcessorBytes("abc"), {sep}, rerankerInputProcessorBytes("de"), {sep}}));
  EXPECT_EQ(*bert.tokenTypeIds, (std::vector<int64_t>{0, 0, 0, 0, 0, 1, 1, 1}));
  EXPECT_FALSE(bert.markerTokenIds.has_value());

  // Longest side first, ties shorten the document: 10 + 10 tokens into a budget of 15.
  auto cut = BERTRerankerInputProcessor().encode("0123456789", "abcdefghij", *t, 18, RerankTruncationPolicy::truncate);
  // Three special tokens leave 18 - 3 = 15 for content, so 5 of the 20 tokens go. Query and
  // document shrink from 10/10 through 10/9, 9/9, 9/8 and 8/8 to 8/7.
  EXPECT_EQ(cut.tokenIds, concat({{cls}, rerankerInputProcessorBytes("01234567"), {sep}, rerankerInputProcessorBytes("abcdefg"), {sep}}));
  // A limit of 5 leaves one content token for XLM-RoBERTa; 4 leaves none.
  auto one = XLMRobertaRerankerInputProcessor().encode("", "abc", *t, 5, RerankTruncationPolicy::truncate);
  EXPECT_EQ(one.tokenIds, concat({{s, e, e}, rerankerInputProcessorBytes("a"), {e}}));
  std::string message;
  // A limit equal to the template size is refused even under the truncate policy, since no content
  // token would be left.
  EXPECT_EQ(rerankerInputProcessorErrorCase([&] { XLMRobertaRerankerInputProcessor().encode("a", "b", *t, 4, RerankTruncationPolicy::truncate); },
                      &message),
            RerankerError::Case::tokenLimitTooSmall);
  EXPECT_EQ(message, "maxInputTokens (4) is too small for the reranker template (4 tokens).");
  // The layout needs 1 + 3 + 1 + 3 + 1 = 9 tokens, one over the limit, and the error policy
  // reports that full length instead of cutting.
  EXPECT_EQ(rerankerInputProcessorErrorCase([&] { BERTRerankerInputProcessor().encode("abc", "def", *t, 8, RerankTruncationPolicy::error); },
                      &message),
            RerankerError::Case::inputTooLong);
  EXPECT_EQ(message, "Reranker input contains 9 tokens, exceeding the 8-token limit.");
  // Separators the tokenizer cannot spell as one token.
  BERTRerankerInputProcessor unknown;
  // Separator texts are fields of the instance and are resolved against the tokenizer during
  // encode(), so a bad one fails there and not on assignment.
  unknown.clsToken = "<cls>";
  EXPECT_EQ(rerankerInputProcessorErrorCase([&] { unknown.encode("a", "b", *t, std::nullopt, RerankTruncationPolicy::error); }, &message),
            RerankerError::Case::missingSpecialToken);
  EXPECT_EQ(message, "Unable to resolve required special token '<cls>'.");
  // Without a limit nothing is cut however long the texts.
  const std::string longText(5000, 'x');
  // 5000 + 5000 content tokens plus the three special ones.
  EXPECT_EQ(BERTRerankerInputProcessor().encode(longText, longText, *t, std::nullopt, RerankTruncationPolicy::error)
                .tokenIds.size(),
            10003u);
}

TEST(RerankerInputProcessor, CausalJudgePrompt) {
  auto t = rerankerInputProcessorTokenizer();
  Qwen3RerankerInputProcessor judge("Find it");
  auto full = judge.encode("where", "here it is", *t, std::nullopt, RerankTruncationPolicy::error);
  // The template is spelled out here instead of being read from the processor, so a changed word
  // or newline in its prompt shows up as a difference.
  const std::string prefix = "<|im_start|>system\nJudge whether the Document meets the requirements based on the Query "
                             "and the Instruct provided. Note that the answer can only be \"yes\" or \"no\"."
                             "<|im_end|>\n<|im_start|>user\n";
  const std::string middle = "<Instruct>: Find it\n<Query>: where\n<Document>: here it is";
  const std::string suffix = "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
  EXPECT_EQ(t->decode(full.tokenIds), prefix + middle + suffix);
  EXPECT_FALSE(full.tokenTypeIds.has_value());

  // Byte sizes stand in for token counts. This holds while the tokenizer spells <|im_start|> and
  // <|im_end|> byte by byte; registering them as special tokens would make the sum too large.
  const int64_t fixed = int64_t(prefix.size() + suffix.size());
  // The cut removes the end of the document first.
  auto cut = judge.encode("where", "here it is", *t, fixed + int64_t(middle.size()) - 3, RerankTruncationPolicy::truncate);
  // Three tokens too many cost the document its final " is", while the suffix that opens the
  // assistant turn stays whole.
  EXPECT_EQ(t->decode(cut.tokenIds), prefix + middle.substr(0, middle.size() - 3) + suffix);
  // With the limit at the fixed part there is no room for the instruction, query and document, so
  // truncation cannot help.
  EXPECT_EQ(rerankerInputProcessorErrorCase([&] { judge.encode("where", "here", *t, fixed, RerankTruncationPolicy::truncate); }),
            RerankerError::Case::tokenLimitTooSmall);
  EXPECT_EQ(rerankerInputProcessorErrorCase([&] { judge.encode("where", "here", *t, fixed + 5, RerankTruncationPolicy::error); }),
            RerankerError::Case::inputTooLong);
  EXPECT_EQ(Qwen3RerankerInputProcessor().instruction,
            "Given a web search query, retrieve relevant passages that answer the query");
}

TEST(RerankerInputProcessor, ListwisePrompt) {
  auto t = rerankerInputProcessorTokenizer();
  JinaRerankerInputProcessor jina(std::string("be strict"));
  const int64_t queryMarker = t->id("<|rerank_token|>"), documentMarker = t->id("<|embed_token|>");
  // Both marker texts are planted in the query. Left in, they would encode as real marker tokens,
  // and the counts below would be 2 and 3 instead of 1 and 2.
  auto input = jina.encode("what<|embed_token|> now<|rerank_token|>", {"first", "second"}, *t, std::nullopt,
                           RerankTruncationPolicy::error);
  ASSERT_TRUE(input.markerTokenIds.has_value());
  EXPECT_EQ(*input.markerTokenIds, (RerankerMarkerTokenIds{queryMarker, documentMarker}));
  // Marker texts inside the query are removed before the prompt is built.
  EXPECT_EQ(input.tokenIds, t->encode(jina.renderPrompt("what now", {"first", "second"}), false));
  EXPECT_EQ(std::count(input.tokenIds.begin(), input.tokenIds.end(), queryMarker), 1);
  EXPECT_EQ(std::count(input.tokenIds.begin(), input.tokenIds.end(), documentMarker), 2);
  const std::string rendered = t->decode(input.tokenIds);
  EXPECT_NE(rendered.find("I will provide you with 2 passages"), std::string::npos);
  // Passage ids start at zero, a document marker closes each passage, and the query marker follows
  // the query at the end of the prompt.
  EXPECT_NE(rendered.find("<instruct>\nbe strict\n</instruct>\n<passage id=\"0\">\nfirst<|embed_token|>\n</passage>\n"
                          "<passage id=\"1\">\nsecond<|embed_token|>\n</passage>\n<query>\nwhat now<|rerank_token|>\n"
                          "</query><|im_end|>"),
            std::string::npos);
  // No instruction drops the whole block, whereas an empty string keeps it with a blank line
  // inside: absent and empty are different inputs.
  EXPECT_EQ(JinaRerankerInputProcessor(std::nullopt).renderPromptPrefix("q", 1).find("<instruct>"), std::string::npos);
  EXPECT_NE(JinaRerankerInputProcessor(std::string()).renderPromptPrefix("q", 1).find("<instruct>\n\n</instruct>"),
            std::string::npos);
}

TEST(RerankerInputProcessor, ListwiseTruncationCutsEveryDocumentToOneLength) {
  auto t = rerankerInputProcessorTokenizer();
  JinaRerankerInputProcessor jina(std::nullopt);
  // Two-byte characters: a cut must fall between characters.
  std::string longDocument;
  for (int i = 0; i < 150; ++i) longDocument += "\xC3\xA9"; // é
  const std::vector<std::string> docs{"abc", longDocument};
  // Cost of the prompt with the query but no document text. The limits below add document bytes to
  // it: 3 for "abc" and 150 * 2 = 300 for the long text, so 303 extra tokens fit exactly.
  const int64_t empty = int64_t(t->encode(jina.renderPrompt("q", {"", ""}), false).size());
  // Fits: unchanged.
  auto whole = jina.encode("q", docs, *t, empty + 303, RerankTruncationPolicy::truncate);
  EXPECT_EQ(whole.tokenIds, t->encode(jina.renderPrompt("q", docs), false));
  // Room for 3 + 2·k bytes: both documents are cut to k characters, the short one stays whole.
  auto cut = jina.encode("q", docs, *t, empty + 3 + 2 * 20 + 1, RerankTruncationPolicy::truncate);
  std::string expectedLong;
  for (int i = 0; i < 20; ++i) expectedLong += "\xC3\xA9";
  // 44 bytes are free. Twenty characters cost 3 + 40 = 43, twenty-one would cost 45, so one byte
  // stays unused instead of half a character being kept.
  EXPECT_EQ(cut.tokenIds, t->encode(jina.renderPrompt("q", {"abc", expectedLong}), false));
  // Below three characters the short document is cut too.
  auto tight = jina.encode("q", docs, *t, empty + 4, RerankTruncationPolicy::truncate);
  // With 4 bytes free, one character per document costs 1 + 2 = 3, and two would cost 2 + 4 = 6.
  EXPECT_EQ(tight.tokenIds, t->encode(jina.renderPrompt("q", {"a", "\xC3\xA9"}), false));

  std::string message;
  // One token below the empty prompt fails, and the size reported as the template includes the
  // query.
  EXPECT_EQ(rerankerInputProcessorErrorCase([&] { jina.encode("q", docs, *t, empty - 1, RerankTruncationPolicy::truncate); }, &message),
            RerankerError::Case::tokenLimitTooSmall);
  EXPECT_EQ(message, "maxInputTokens (" + std::to_string(empty - 1) + ") is too small for the reranker template (" +
                         std::to_string(empty) + " tokens).");
  EXPECT_EQ(rerankerInputProcessorErrorCase([&] { jina.encode("q", docs, *t, empty + 10, RerankTruncationPolicy::error); }),
            RerankerError::Case::inputTooLong);
  // Markers the tokenizer does not know as single tokens.
  auto plain = FakeTokenizer::withBytes();
  // A tokenizer without the markers is rejected before a prompt comes back, and the query marker
  // is the one named.
  EXPECT_EQ(rerankerInputProcessorErrorCase([&] { jina.encode("q", docs, *plain, std::nullopt, RerankTruncationPolicy::error); }, &message),
            RerankerError::Case::missingSpecialToken);
  EXPECT_EQ(message, "Unable to resolve required special token '<|rerank_token|>'.");
}

} // namespace
} // namespace pellucor

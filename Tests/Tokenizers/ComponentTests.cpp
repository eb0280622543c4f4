// Pipeline components on their own: split behaviours, pre-tokenizers and normalizers, observed
// through a word-level model whose vocabulary holds exactly the expected pieces.
#include "Fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace tokenizers;
using namespace tokenizers::testing;

namespace {

// The pieces `text` becomes under the given normalizer and pre-tokenizer ("<unk>" for a
// piece outside `expected`).
std::vector<std::string> pieces(const nlohmann::json& normalizer, const nlohmann::json& preTokenizer, const std::string& text,
                                const std::vector<std::string>& expected) {
    nlohmann::json vocab = {{"<unk>", 0}};
    for (auto& p : expected)
        if (!vocab.contains(p)) vocab[p] = vocab.size();
    nlohmann::json json = {{"normalizer", normalizer},
                           {"pre_tokenizer", preTokenizer},
                           {"model", {{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", "<unk>"}}}};
    auto tok = Tokenizer::fromFiles(json.dump());
    std::vector<std::string> out;
    for (auto id : tok->encode(text, false)) out.push_back(*tok->convertIdToToken(id));
    return out;
}

nlohmann::json split(const char* pattern, const char* behavior, bool invert = false, bool regex = false) {
    return {{"type", "Split"}, {"pattern", {{regex ? "Regex" : "String", pattern}}}, {"behavior", behavior}, {"invert", invert}};
}

TEST(Components, PreTokenizers) {
    using V = std::vector<std::string>;
    struct Case {
        const char* what;
        nlohmann::json pre;
        std::string text;
        V expected;
    } cases[] = {
        {"removed", split("-", "Removed"), "a-b--c", V{"a", "b", "c"}},
        {"isolated", split("-", "Isolated"), "a-b--c", V{"a", "-", "b", "-", "-", "c"}},
        {"merged with previous", split("-", "MergedWithPrevious"), "a-b--c", V{"a-", "b-", "-", "c"}},
        {"merged with next", split("-", "MergedWithNext"), "a-b--c", V{"a", "-b", "-", "-c"}},
        {"contiguous", split("-", "Contiguous"), "a-b--c", V{"a", "-", "b", "--", "c"}},
        {"inverted regex", split("\\d+", "Removed", true, true), "ab12cd345", V{"12", "345"}},
        {"metaspace", {{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"prepend_scheme", "always"}, {"split", true}}, "a  b",
         V{"\xE2\x96\x81" "a", "\xE2\x96\x81", "\xE2\x96\x81" "b"}},
        {"metaspace first", {{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"prepend_scheme", "never"}, {"split", false}}, "a b",
         V{"a\xE2\x96\x81" "b"}},
        {"punctuation", {{"type", "Punctuation"}, {"behavior", "Isolated"}}, "hi, there!", V{"hi", ",", " there", "!"}},
        {"digits", {{"type", "Digits"}, {"individual_digits", true}}, "a123", V{"a", "1", "2", "3"}},
        {"digit runs", {{"type", "Digits"}, {"individual_digits", false}}, "a123b", V{"a", "123", "b"}},
        {"whitespace", {{"type", "Whitespace"}}, "it's  ok", V{"it", "'", "s", "ok"}},
        {"whitespace split", {{"type", "WhitespaceSplit"}}, " it's\tok ", V{"it's", "ok"}},
        {"byte level", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"use_regex", true}}, "Hello world's",
         V{"\xC4\xA0Hello", "\xC4\xA0world", "'s"}},
        {"bert", {{"type", "BertPreTokenizer"}}, "Hi, you!", V{"Hi", ",", "you", "!"}},
    };
    for (auto& c : cases) EXPECT_EQ(pieces(nullptr, c.pre, c.text, c.expected), c.expected) << c.what;
}

TEST(Components, Normalizers) {
    struct Case {
        const char* what;
        nlohmann::json normalizer;
        std::string text, expected;
    } cases[] = {
        {"strip", {{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}}, " \t a b \n", "a b"},
        {"strip left", {{"type", "Strip"}, {"strip_left", true}, {"strip_right", false}}, "  a ", "a "},
        {"nfd", {{"type", "NFD"}}, "\xC3\xA9", "e\xCC\x81"},
        {"nfc", {{"type", "NFC"}}, "e\xCC\x81", "\xC3\xA9"},
        {"nfkc", {{"type", "NFKC"}}, "\xEF\xAC\x81", "fi"},
        {"nfkd", {{"type", "NFKD"}}, "\xE2\x91\xA0", "1"},
        {"lowercase", {{"type", "Lowercase"}}, "\xC3\x80" "B\xCE\xA3", "\xC3\xA0" "b\xCF\x83"},
        {"strip accents", {{"type", "Sequence"}, {"normalizers", {{{"type", "NFD"}}, {{"type", "StripAccents"}}}}}, "caf\xC3\xA9", "cafe"},
        {"prepend", {{"type", "Prepend"}, {"prepend", "\xE2\x96\x81"}}, "x", "\xE2\x96\x81x"},
        {"replace", {{"type", "Replace"}, {"pattern", {{"String", "ab"}}}, {"content", "X"}}, "abcab", "XcX"},
    };
    for (auto& c : cases) EXPECT_EQ(pieces(c.normalizer, nullptr, c.text, {c.expected}), std::vector<std::string>{c.expected}) << c.what;
}

// Replacements that feed each other, doubling the text twenty times over, make a text a million
// times larger on the first encode or decode (forty times, a terabyte): such a file fails with an
// error naming the normalizer or decoder.
TEST(Components, ReplacementsThatFeedEachOtherStopWithAnError) {
    nlohmann::json doubling = nlohmann::json::array();
    for (int i = 0; i < 20; ++i) doubling.push_back({{"type", "Replace"}, {"pattern", {{"String", "a"}}}, {"content", "aa"}});
    nlohmann::json model = {{"type", "WordLevel"}, {"vocab", {{"<unk>", 0}, {"a", 1}}}, {"unk_token", "<unk>"}};
    struct Case {
        const char* what;
        nlohmann::json file;
        const char* message;
    } cases[] = {
        {"normalizer", {{"model", model}, {"normalizer", {{"type", "Sequence"}, {"normalizers", doubling}}}}, "normalizer makes the text larger"},
        {"decoder", {{"model", model}, {"decoder", {{"type", "Sequence"}, {"decoders", doubling}}}}, "decoder makes the text larger"},
    };
    for (auto& c : cases) {
        auto tok = Tokenizer::fromFiles(c.file.dump());
        try {
            tok->encode("a", false);
            tok->decode(std::vector<int64_t>{1, 1}, false);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const TokenizerFileError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

// A Unigram file whose unknown id names an empty piece (which the vocabulary keeps as no token)
// loads, and unknown text still takes that id; reading the unknown token's text crashed.
TEST(Components, UnigramUnknownIdMayNameAnEmptyPiece) {
    auto tok = Tokenizer::fromFiles(R"({"model": {"type": "Unigram", "unk_id": 0, "vocab": [["", -1.0], ["a", -2.0]]}})");
    EXPECT_EQ(tok->encode("ab", false), (std::vector<int64_t>{1, 0}));
}

TEST(Components, PostProcessorsAndBpeAffixes) {
    // Roberta adds <s> and </s>; a sequence of processors applies each in turn.
    nlohmann::json json = {
        {"post_processor", {{"type", "Sequence"}, {"processors", {{{"type", "ByteLevel"}}, {{"type", "RobertaProcessing"}, {"cls", {"<s>", 0}}, {"sep", {"</s>", 2}}}}}}},
        {"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
        {"decoder", {{"type", "BPEDecoder"}, {"suffix", "</w>"}}},
        {"model", {{"type", "BPE"}, {"end_of_word_suffix", "</w>"}, {"unk_token", "<unk>"}, {"fuse_unk", true},
                   {"vocab", {{"<s>", 0}, {"<unk>", 1}, {"</s>", 2}, {"l", 3}, {"o", 4}, {"w</w>", 5}, {"lo", 6}, {"low</w>", 7}, {"o</w>", 8}}},
                   {"merges", {"l o", "lo w</w>"}}}},
    };
    auto tok = Tokenizer::fromFiles(json.dump());
    EXPECT_EQ(tok->encode("low lo", true), (std::vector<int64_t>{0, 7, 3, 8, 2}));
    EXPECT_EQ(tok->encode("lxyzo", false), (std::vector<int64_t>{3, 1, 8})); // unknowns fuse into one
    EXPECT_EQ(tok->decode(std::vector<int64_t>{7, 3, 8}, false), "low lo");
}

} // namespace

#include "Tokenizers/WordCache.h"

namespace {

// The BPE word cache grows its table as words come: every word stored since the last clearing
// is found with its own ids across the table's growth, and the cache is cleared when it holds
// its capacity of words.
TEST(Components, WordCacheKeepsEveryWordAcrossGrowthUntilFull) {
    const size_t capacity = 3000; // grows from its first table past 4096 slots
    WordCache cache(capacity);
    auto word = [](size_t i) { return "w" + std::to_string(i * 7919); };
    for (size_t i = 0; i < capacity; ++i) {
        cache.store(word(i), {int32_t(i), int32_t(i + 1)});
        if (i % 97 == 0 || i + 1 == capacity)
            for (size_t j = 0; j <= i; ++j) {
                std::vector<int32_t> ids;
                ASSERT_TRUE(cache.lookup(word(j), ids)) << i << " " << j;
                ASSERT_EQ(ids, (std::vector<int32_t>{int32_t(j), int32_t(j + 1)}));
            }
    }
    std::vector<int32_t> ids{42};
    EXPECT_FALSE(cache.lookup("absent", ids));
    EXPECT_EQ(ids, std::vector<int32_t>{42});
    cache.store("next", {5}); // past the capacity: the cache starts over
    EXPECT_FALSE(cache.lookup(word(0), ids));
    EXPECT_TRUE(cache.lookup("next", ids));
    EXPECT_EQ(ids, (std::vector<int32_t>{42, 5}));
}

} // namespace

// Encodes and decodes a table of texts with real hub tokenizer files and compares with the ids
// an independent tokenizer produced for the same files (fixtures/make_expected_ids.mjs).
#include "Fixtures.h"

#include "Tokenizers/Unicode.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace tokenizers;
using namespace tokenizers::testing;

namespace {

// Shared by both suites in this file; the top-level keys are their parameter names.
const nlohmann::json& expected() {
    static const nlohmann::json j = nlohmann::json::parse(readText(fixturePath("expected_ids.json")));
    return j;
}
const nlohmann::json& texts() {
    static const nlohmann::json j = nlohmann::json::parse(readText(fixturePath("texts.json")));
    return j;
}

// The parameter names both the fixture package and its entry in the expected ids.
class RealTokenizer : public ::testing::TestWithParam<std::string> {};

TEST_P(RealTokenizer, MatchesIndependentTokenizerOnTextTable) {
    auto tok = fixtureTokenizer(GetParam());
    // The macro returns from the test body, so it must stand before the first use of tok, which is
    // null when the package is missing.
    SKIP_WITHOUT_FIXTURE(tok, GetParam());
    auto& cases = expected().at(GetParam());
    ASSERT_EQ(cases.size(), texts().size());
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string text = texts()[i].get<std::string>();
        auto& c = cases[i];
        auto ids = tok->encode(text, true);
        auto plain = tok->encode(text, false);
        EXPECT_EQ(showIds(ids), showIds(c.at("ids").get<std::vector<int64_t>>())) << "text: " << text;
        EXPECT_EQ(showIds(plain), showIds(c.at("plain").get<std::vector<int64_t>>())) << "text: " << text;
        // Decoding starts from the ids encoded with `false`, so the stored decodings hold no
        // tokens that encoding with `true` would add.
        EXPECT_EQ(tok->decode(plain, false), c.at("decoded").get<std::string>()) << "text: " << text;
        EXPECT_EQ(tok->decode(plain, true), c.at("skipped").get<std::string>()) << "text: " << text;
    }
}

// GoogleTest expands parameterized tests at start-up, so this list also covers the RealTokenizer
// test defined further down.
INSTANTIATE_TEST_SUITE_P(Hub, RealTokenizer,
                         ::testing::Values("qwen3", "llama3", "gemma3", "llama2", "gptoss", "deepseek_v3"));

} // namespace

namespace {

const nlohmann::json& smallTexts() {
    static const nlohmann::json j = nlohmann::json::parse(readText(fixturePath("small_texts.json")));
    return j;
}

// Hand-made Unigram, WordPiece and WordLevel tokenizers (fixtures/*_tokenizer.json), against
// the independent tokenizer's ids for the same files.
class SmallTokenizer : public ::testing::TestWithParam<std::string> {};

TEST_P(SmallTokenizer, MatchesIndependentTokenizer) {
    auto tok = Tokenizer::fromFiles(readText(fixturePath(GetParam() + "_tokenizer.json")));
    auto& cases = expected().at(GetParam());
    std::vector<std::string> texts;
    for (auto& t : smallTexts()) texts.push_back(t.get<std::string>());
    // The word-level file has expected cases for the first and third texts only, in that order.
    // The braces copy both strings before the assignment replaces the vector.
    if (GetParam() == "wordlevel") texts = {texts[0], texts[2]};
    ASSERT_EQ(cases.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        auto& c = cases[i];
        auto plain = tok->encode(texts[i], false);
        EXPECT_EQ(showIds(tok->encode(texts[i], true)), showIds(c.at("ids").get<std::vector<int64_t>>())) << "text: " << texts[i];
        EXPECT_EQ(showIds(plain), showIds(c.at("plain").get<std::vector<int64_t>>())) << "text: " << texts[i];
        EXPECT_EQ(tok->decode(plain, false), c.at("decoded").get<std::string>()) << "text: " << texts[i];
    }
}

// Each name picks the file "<name>_tokenizer.json" and the expected entry of the same name.
INSTANTIATE_TEST_SUITE_P(Models, SmallTokenizer, ::testing::Values("unigram", "wordpiece", "wordlevel"));

} // namespace

namespace {

// Any bytes encode and decode without an error; byte-level models give back the text, with
// invalid UTF-8 shown as U+FFFD.
TEST_P(RealTokenizer, ArbitraryBytesRoundTrip) {
    auto tok = fixtureTokenizer(GetParam());
    SKIP_WITHOUT_FIXTURE(tok, GetParam());
    // A fixed seed, restarted for each model, gives the same bytes on every run, so a failure can
    // be repeated.
    uint64_t state = 12345;
    auto next = [&] {
        // A linear congruential step that relies on unsigned wrap-around at 64 bits. The top byte
        // is returned because the low bits of such a generator repeat after short periods.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<unsigned char>(state >> 56);
    };
    for (int round = 0; round < 20; ++round) {
        std::string bytes;
        for (int i = 0; i < 64; ++i) {
            unsigned char b = next();
            // Even rounds clear the high bit and so give plain ASCII, for instance 0xC3 becomes
            // 0x43, "C". Odd rounds keep the whole byte range, which brings in broken UTF-8
            // sequences.
            bytes.push_back(static_cast<char>(round % 2 ? b : (b & 0x7F)));
        }
        auto ids = tok->encode(bytes, true);
        // Skipping special tokens here takes out those that encoding with `true` added, which the
        // comparison below needs.
        std::string text = tok->decode(ids, true);
        // For the other models the round trip only has to finish, since an exception would fail
        // the test; their text isn't compared.
        if (GetParam() == "llama3" || GetParam() == "gptoss") {
            EXPECT_EQ(text, unicode::fromUtf8Lossy(bytes));
        }
    }
}

} // namespace

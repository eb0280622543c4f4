/*
 * Feeds token ids and text pieces by hand through a streaming detokenizer, the tokenizer
 * shorthands and a stop string filter, and checks what comes out after a step. The detokenizer
 * cases append an id and then ask for new text, so the order of the calls is what is being tested.
 * The filter cases mostly go through a helper that joins the released pieces and stops at the
 * first match.
 */
#include "FakeTokenizer.h"

#include "PellucorCommon/NaiveStreamingDetokenizer.h"
#include "PellucorCommon/StopStringFilter.h"

#include <gtest/gtest.h>

using namespace pellucor;
using pellucor::testing::FakeTokenizer;

namespace {

// The byte tokens take ids 0 to 255, so "Hello" is 256, "World" 257 and "<think>" 258.
std::shared_ptr<FakeTokenizer> wordTokenizer() {
    auto t = FakeTokenizer::withBytes();
    t->add("Hello");
    t->add("World");
    t->add("<think>", true);
    return t;
}

} // namespace

TEST(NaiveStreamingDetokenizer, HoldsIncompleteCharacterUntilComplete) {
    auto t = FakeTokenizer::withBytes();
    NaiveStreamingDetokenizer d(t);
    // "é" is C3 A9: split over two byte tokens.
    d.append(0xC3);
    EXPECT_EQ(d.next(), std::nullopt);
    d.append(0xA9);
    EXPECT_EQ(d.next(), std::optional<std::string>("\xC3\xA9"));
    // An empty string differs from nullopt: there is no new text, but nothing is being held back
    // either.
    EXPECT_EQ(d.next(), std::optional<std::string>(""));
}

TEST(NaiveStreamingDetokenizer, ReplacementNotAtEndIsReleasedAndFinishKeepsTrailingOne) {
    auto t = FakeTokenizer::withBytes();
    NaiveStreamingDetokenizer d(t);
    d.append(0xFF); // invalid byte: U+FFFD
    // At the end of the text a replacement character could still be a character waiting for its
    // remaining bytes, so it is held.
    EXPECT_EQ(d.next(), std::nullopt);
    d.append('a');
    // The literal is split because "a" is a hex digit and would otherwise be read as part of the
    // escape before it.
    EXPECT_EQ(d.next(), std::optional<std::string>("\xEF\xBF\xBD" "a"));
    d.append(0xE2);
    EXPECT_EQ(d.next(), std::nullopt);
    EXPECT_EQ(d.finish(), std::optional<std::string>("\xEF\xBF\xBD"));
    EXPECT_EQ(d.finish(), std::nullopt);
}

TEST(NaiveStreamingDetokenizer, LineFeedRestartsSegment) {
    auto t = wordTokenizer();
    NaiveStreamingDetokenizer d(t);
    d.append(t->id("Hello"));
    EXPECT_EQ(d.next(), std::optional<std::string>("Hello"));
    d.append(t->id("\n"));
    EXPECT_EQ(d.next(), std::optional<std::string>("\n"));
    // Two tokens were appended, but the segment starts again at the line feed and keeps one.
    EXPECT_EQ(d.segmentTokens().size(), 1u);
    d.append(t->id("World"));
    EXPECT_EQ(d.next(), std::optional<std::string>("World"));
}

TEST(Tokenizer, SingleTokenIdAndEosShorthands) {
    auto t = FakeTokenizer::withBytes();
    // Before the token is added, the text encodes to seven single-byte tokens, and there is no one
    // id to return.
    EXPECT_EQ(t->singleTokenID("<think>"), std::nullopt); // several byte tokens
    auto think = t->add("<think>", true);
    EXPECT_EQ(t->singleTokenID("<think>"), think);
    auto unk = t->add("<unk>", true);
    t->unk_ = unk;
    // A lone id that equals the unknown token counts as no match.
    EXPECT_EQ(t->singleTokenID("<unk>"), std::nullopt);
    EXPECT_EQ(t->eosTokenId(), std::nullopt);
    auto eos = t->add("</s>", true);
    t->eos_ = eos;
    EXPECT_EQ(t->eosTokenId(), eos);
}

TEST(Tokenizer, SpecialTokenNamesInImageLabels) {
    auto t = FakeTokenizer::withBytes();
    t->add("<image>", true);
    EXPECT_EQ(t->specialTokenNames("cat"), std::nullopt);
    auto names = t->specialTokenNames("<image>");
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"<image>"});
}

TEST(Tokenizer, MissingTemplateMessage) {
    // An empty vocabulary is enough, since the exception comes before any encoding.
    FakeTokenizer t;
    t.hasTemplate = false;
    try {
        t.applyChatTemplate(nlohmann::json::array());
        FAIL();
    } catch (const TokenizerError& e) {
        EXPECT_STREQ(e.what(), "This tokenizer does not have a chat template.");
    }
}

namespace {

struct FilterRun {
    std::string text;
    bool stopped = false;
};

FilterRun runFilter(const std::vector<std::string>& stops, const std::vector<std::string>& pieces) {
    StopStringFilter f(stops);
    FilterRun run;
    for (const auto& p : pieces) {
        auto r = f.process(p);
        // Text must be added before the stop check, because one result can carry both:
        // "abcSTOPdef" gives "abc" and the stop together.
        if (r.text) run.text += *r.text;
        if (r.stopped) {
            run.stopped = true;
            return run;
        }
    }
    // Without a match, a held prefix is still ordinary text, and finish hands it over.
    if (auto rest = f.finish()) run.text += *rest;
    return run;
}

} // namespace

TEST(StopStringFilter, Cases) {
    struct Case {
        std::vector<std::string> stops;
        std::vector<std::string> pieces;
        std::string text;
        bool stopped;
    } cases[] = {
        {{"END"}, {"E", "N", "D"}, "", true},
        {{"END"}, {"xE", "NQ"}, "xENQ", false},
        {{"STOP"}, {"abcSTOPdef"}, "abc", true},
        {{"BB", "A"}, {"xxBBxA"}, "xx", true},
        {{""}, {"a", "b"}, "ab", false},
        {{}, {"a", "b"}, "ab", false},
        {{"ST"}, {"aS"}, "aS", false}, // a held prefix is released at the end
        // Matches are of whole characters: a stop string inside a character does not stop.
        {{"e"}, {"cafe\xCC\x81!"}, "cafe\xCC\x81!", false},
        {{"e"}, {"e\xCC\x81 e!"}, "e\xCC\x81 ", true},
        {{"\xCC\x81"}, {"e\xCC\x81"}, "e\xCC\x81", false},
        {{"\xF0\x9F\x91\x8D"}, {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD ok"}, "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD ok", false},
        {{"ke", "o"}, {"xke\xCC\x81o"}, "xke\xCC\x81", true},
    };
    for (const auto& c : cases) {
        auto run = runFilter(c.stops, c.pieces);
        // The first piece labels a failing row, so a row needs at least one piece.
        EXPECT_EQ(run.text, c.text) << c.pieces.front();
        EXPECT_EQ(run.stopped, c.stopped) << c.pieces.front();
    }
}

TEST(StopStringFilter, ReleasesHeldTextAtOnceWhenItCannotMatch) {
    StopStringFilter f(std::vector<std::string>{"END"});
    auto r = f.process("xE");
    EXPECT_EQ(r.text, std::optional<std::string>("x"));
    EXPECT_EQ(f.buffer(), "E");
}

TEST(StopStringFilter, ResultIndependentOfSplitAndHoldsWholeCharacters) {
    // The stop string begins with "e" + combining acute; the text spells it split across pieces.
    const std::string stop = "e\xCC\x81X";
    const std::string text = "ab e\xCC\x81 cde\xCC\x81X tail";
    // The text has 18 bytes, which makes 190 pairs of cuts, including empty pieces and cuts
    // between the two bytes of the accent.
    for (std::size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
        for (std::size_t cut2 = cut1; cut2 <= text.size(); ++cut2) {
            auto run = runFilter({stop}, {text.substr(0, cut1), text.substr(cut1, cut2 - cut1), text.substr(cut2)});
            // The first accented "e" is followed by a space, so it is released; the second one
            // belongs to the match and is left out.
            EXPECT_EQ(run.text, "ab e\xCC\x81 cd");
            EXPECT_TRUE(run.stopped);
        }
    }
    StopStringFilter f(std::vector<std::string>{"\xC3\xA9X"});
    auto r = f.process("a\xC3\xA9");
    EXPECT_EQ(r.text, std::optional<std::string>("a"));
    // Both bytes stay together in the buffer, since an "X" may still follow and complete the stop
    // string.
    EXPECT_EQ(f.buffer(), "\xC3\xA9");
}

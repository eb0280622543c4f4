/*
 * Feeds made-up model replies to a filter that splits streamed text into reasoning and answer, and
 * compares what comes out. Each filter is stateful and serves one reply: chunks go through consume
 * in order, then finish or a cancel flush releases what was still held. The helper functions
 * replay a whole reply and join the pieces, so a table of cases can be run under many chunkings.
 * Later tests wrap the filter in a router and compare the ordered events it emits, and the last
 * one reads the stored on/off preference.
 */
#include "Engine/CatalogModel.h"
#include "Engine/ThinkTagFilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brindle;

namespace {

// The third value says whether a reply starts inside the reasoning without an open marker. Here it
// is false, so a filter starts undecided unless the second makeFilter argument says the prompt
// already opened the block.
const ThinkingConfig think{"<think>", "</think>", false, true};

// Starts undecided: the filter must first see whether the reply opens with the marker.
ThinkTagFilter thinkTagFilterPending() { return think.makeFilter(true, false); }
// Starts inside the reasoning, so an open marker in the text would be plain reasoning text.
ThinkTagFilter thinkTagFilterThinking() { return think.makeFilter(true, true); }

// Whole-reply result after all pieces are joined. The defaulted comparison covers all three
// members, so one EXPECT_EQ checks text and flag together.
struct Split {
    std::string thinking;
    std::string answer;
    bool reclassified = false;
    bool operator==(const Split&) const = default;
};

// GoogleTest finds this operator when a comparison fails and prints readable fields instead of raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Split& s) {
    return os << "{thinking: \"" << s.thinking << "\", answer: \"" << s.answer << "\", reclassified: " << s.reclassified
              << "}";
}

// Whether the bytes are well-formed UTF-8 (every sequence complete).
bool isCompleteUtf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: 0xE6 >> 4 is 14, so three bytes. A stray
        // continuation byte such as 0x97 matches no pattern and gives 0.
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        // Catches a sequence cut at the end: "\xE6\x97" needs three bytes but has two.
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// Takes the filter by value because a run uses up its state; callers pass a fresh one for each
// chunking.
Split thinkTagFilterRun(ThinkTagFilter filter, const std::vector<std::string>& chunks) {
    Split out;
    for (const auto& c : chunks) {
        auto o = filter.consume(c);
        // Checked for consume only. The final release may hold an incomplete character, when the
        // reply itself ends in one.
        EXPECT_TRUE(isCompleteUtf8(o.thinking) && isCompleteUtf8(o.answer)) << "a piece ends inside a character";
        out.thinking += o.thinking;
        out.answer += o.answer;
    }
    auto f = filter.finish();
    out.thinking += f.thinking;
    out.answer += f.answer;
    out.reclassified = f.reclassified;
    // On reclassification the finish answer repeats the whole reasoning, including parts already
    // streamed, so keeping both would count that text twice.
    if (f.reclassified) out.thinking.clear(); // the receiver drops what it collected as thinking
    return out;
}

// One chunk per byte is the harshest cut: each marker and each multi-byte character arrives in
// pieces.
std::vector<std::string> thinkTagFilterBytes(const std::string& text) {
    std::vector<std::string> out;
    for (char c : text) out.emplace_back(1, c);
    return out;
}

} // namespace

// The split of a reply must not depend on how it was cut into chunks: markers cut across chunks,
// characters cut inside their UTF-8 bytes.
TEST(ThinkTagFilter, SameSplitWhateverTheChunking) {
    // Markers with three-byte characters, so cuts also fall inside a marker's own characters.
    const ThinkingConfig cjk{"<思考>", "</思考>", false, true};
    struct Case {
        ThinkingConfig config;
        bool preopened;
        std::string text;
        Split expected;
    };
    // White space before the open marker is skipped, but any other text first makes the whole
    // reply an answer. The first close marker ends the reasoning; later or nested markers are
    // plain text. A combining mark joins a space before it and is skipped with it, but it cannot
    // join a line feed, so after "\n" it counts as answer text. No case has a line feed right
    // after the close marker, since that result does depend on the chunking.
    const std::vector<Case> cases = {
        {think, false, "<think>abc</think>Answer", {"abc", "Answer", false}},
        {think, false, "  \n<think>reasoning here</think>answer", {"reasoning here", "answer", false}},
        {think, false, "<think>never closed, long enough to release", {"", "never closed, long enough to release", true}},
        {think, false, "<think>a</think>b</think>c", {"a", "b</think>c", false}},
        {think, false, "<think>outer <think>inner</think> rest</think>tail", {"outer <think>inner", " rest</think>tail", false}},
        {think, false, "</think>Hi", {"", "</think>Hi", false}},
        {think, false, "Hello <think>x</think>", {"", "Hello <think>x</think>", false}},
        {think, false, "<thi", {"", "<thi", false}},
        {think, false, " \t\n ", {"", "", false}},
        {think, false, "\u3000<think>x</think>y", {"x", "y", false}},
        {think, false, " \u0301\u0301\n <think>x</think>y", {"x", "y", false}},
        {think, false, "\n\u0301<think>", {"", "\u0301<think>", false}},
        {think, false, "<think>e\u0301\r\n👩‍👩‍👧 ok</think>Ånswer 🇫🇷", {"e\u0301\r\n👩‍👩‍👧 ok", "Ånswer 🇫🇷", false}},
        {think, false, "<think></think>", {"", "", false}},
        {think, true, "thought</think>rest", {"thought", "rest", false}},
        {think, true, "<think>still thinking</think>done", {"<think>still thinking", "done", false}},
        {think, true, "ab", {"", "ab", true}},
        {cjk, false, "<思考>深い考え</思考>答え", {"深い考え", "答え", false}},
        {cjk, false, "<思考>閉じない考えはそのまま答えになる", {"", "閉じない考えはそのまま答えになる", true}},
        {cjk, false, "<思", {"", "<思", false}},
        {think, false, "naïve 日本 answer", {"", "naïve 日本 answer", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Builds a new filter for each run, since a used one would carry over its mode and held
        // text.
        auto make = [&] { return c.config.makeFilter(true, c.preopened); };
        EXPECT_EQ(thinkTagFilterRun(make(), {c.text}), c.expected);
        EXPECT_EQ(thinkTagFilterRun(make(), thinkTagFilterBytes(c.text)), c.expected);
        // Tries each cut into two non-empty pieces. The inner trace adds the byte offset of the
        // failing cut to the message.
        for (std::size_t i = 1; i < c.text.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(thinkTagFilterRun(make(), {c.text.substr(0, i), c.text.substr(i)}), c.expected);
        }
    }
}

// Line feeds right after the close marker are dropped with the chunk that ends the marker; those
// that come only with a later chunk belong to the answer.
TEST(ThinkTagFilter, LineFeedsAfterTheCloseMarkerGoOnlyWithItsChunk) {
    // With "</think>\n" then "\nAnswer", the first line feed goes with the marker's chunk and the
    // second stays in the answer.
    const struct {
        std::vector<std::string> chunks;
        std::string answer;
    } cases[] = {
        {{"<think>abc</think>\n\nAnswer"}, "Answer"},
        {{"<think>abc</th", "ink>\n\nAnswer"}, "Answer"},
        {{"<think>abc</think>", "\n\nAnswer"}, "\n\nAnswer"},
        {{"<think>abc</think>\n", "\nAnswer"}, "\nAnswer"},
        {{"<think>abc</think>\n\n", "Answer"}, "Answer"},
        {{"<think>e\u0301 ok</think>\n\n\n\u00C5nswer"}, "\u00C5nswer"},
        {{"<think></think>\n"}, ""},
        {{"<think></think>", "\n"}, "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunks.back());
        const auto split = thinkTagFilterRun(thinkTagFilterPending(), c.chunks);
        EXPECT_EQ(split.answer, c.answer);
        // A closed block is never reclassified, even when the reasoning is empty.
        EXPECT_FALSE(split.reclassified);
    }
}

TEST(ThinkTagFilter, PendingDecisions) {
    {
        auto f = thinkTagFilterPending();
        auto o = f.consume("  <think>abc</think>\n\nAnswer");
        EXPECT_EQ(o.thinking, "abc");
        EXPECT_EQ(o.answer, "Answer");
    }
    {
        auto f = thinkTagFilterPending();
        // "<th" may still become the open marker, so nothing is released yet.
        EXPECT_EQ(f.consume("<th"), (ThinkTagFilter::Output{}));
        EXPECT_EQ(f.consume("ink>Hello"), (ThinkTagFilter::Output{})); // five characters do not exceed eight
        EXPECT_EQ(f.mode(), ThinkTagFilter::Mode::thinking);
    }
    {
        auto f = thinkTagFilterPending();
        EXPECT_EQ(f.consume("<"), (ThinkTagFilter::Output{}));
        // The "b" rules the marker out, and the held "<" comes out together with the new text.
        EXPECT_EQ(f.consume("b>bold").answer, "<b>bold");
        EXPECT_EQ(f.mode(), ThinkTagFilter::Mode::content);
    }
    // While undecided, a close marker is ordinary text. Inside the reasoning the same input ends
    // it at once, with empty reasoning.
    EXPECT_EQ(thinkTagFilterPending().consume("</think>Hi").answer, "</think>Hi");
    auto t = thinkTagFilterThinking().consume("</think>Hi");
    EXPECT_EQ(t.answer, "Hi");
    EXPECT_EQ(t.thinking, "");
}

// The last eight characters are held because they could be the start of "</think>". "thought</th"
// has eleven characters, so 11 - 8 = 3 are released, "tho"; when the marker completes, "ught"
// follows and the marker itself is dropped.
TEST(ThinkTagFilter, HoldsBackTheCloseMarkerLengthInCharacters) {
    auto f = thinkTagFilterThinking();
    EXPECT_EQ(f.holdback(), 8u);
    EXPECT_EQ(f.consume("thought</th").thinking, "tho");
    auto o = f.consume("ink>rest");
    EXPECT_EQ(o.thinking, "ught");
    EXPECT_EQ(o.answer, "rest");

    // A family emoji of five code points and a CR LF pair each count as one character.
    auto g = thinkTagFilterThinking();
    EXPECT_EQ(g.consume("ab👩‍👩‍👧cdefghij").thinking, "ab👩‍👩‍👧");
    auto h = thinkTagFilterThinking();
    EXPECT_EQ(h.consume("x\r\nabcdefgh").thinking, "x\r\n");

    // The marker "</思考>" is nine bytes but five characters, and the holdback counts characters.
    EXPECT_EQ(ThinkingConfig({"<思考>", "</思考>", false, true}).makeFilter(true, true).holdback(), 5u);
    auto one = ThinkingConfig({"[", "]", false, true}).makeFilter(true, true);
    EXPECT_EQ(one.holdback(), 1u);
    EXPECT_EQ(one.consume("abc").thinking, "ab");
}

TEST(ThinkTagFilter, CancelAndFinishRelease) {
    {
        auto f = thinkTagFilterThinking();
        f.consume("abc</th");
        // The seven characters were all held. A cancel releases the reasoning and drops the
        // partial marker "</th".
        EXPECT_EQ(f.flushPartialOnCancel(), (ThinkTagFilter::Output{"abc", ""}));
    }
    {
        auto f = thinkTagFilterPending();
        f.consume("  <thi");
        // Cancelling while undecided drops the held text, while finish turns the same text into an
        // answer without its leading spaces.
        EXPECT_EQ(f.flushPartialOnCancel(), (ThinkTagFilter::Output{}));
        auto g = thinkTagFilterPending();
        g.consume("  <thi");
        EXPECT_EQ(g.finish(), (ThinkTagFilter::FinishOutput{"", "<thi", false}));
    }
    {
        auto w = thinkTagFilterPending();
        w.consume(" \n ");
        EXPECT_EQ(w.flushPartialOnCancel(), (ThinkTagFilter::Output{}));
    }
    {
        // An incomplete character at the end of the answer comes out at the end of the reply.
        auto f = thinkTagFilterPending();
        // The two bytes begin a three-byte character, so they wait for the third, which never
        // comes.
        EXPECT_EQ(f.consume("ok \xE6\x97").answer, "ok ");
        EXPECT_EQ(f.finish().answer, "\xE6\x97");
    }
}

TEST(ThinkTagFilter, DisabledPassesEverythingThrough) {
    // The disabled filter passes text through from the start, even though the call says the block
    // is already open, and it drops no line feeds.
    auto f = think.makeFilter(false, true);
    EXPECT_EQ(f.mode(), ThinkTagFilter::Mode::content);
    EXPECT_EQ(f.consume("<think>x</think>").answer, "<think>x</think>");
    EXPECT_EQ(f.consume("\n\ny").answer, "\n\ny");
    // A configuration that starts inside wins over a false second argument.
    auto s = ThinkingConfig{"<think>", "</think>", true, false}.makeFilter(true, false);
    EXPECT_EQ(s.mode(), ThinkTagFilter::Mode::thinking);
}

namespace {

// Runs one reply through the router and collects its events. Exactly one of the two endings is
// called, as they treat held text differently.
std::vector<EngineEvent> thinkTagFilterRouted(ThinkTagFilter filter, const std::vector<std::string>& chunks, bool cancel = false) {
    std::vector<EngineEvent> events;
    ThinkingEventRouter router(std::move(filter));
    auto emit = [&](EngineEvent e) { events.push_back(std::move(e)); };
    for (const auto& c : chunks) router.consume(c, emit);
    if (cancel)
        router.flushOnCancel(emit);
    else
        router.finish(emit);
    return events;
}

} // namespace

TEST(ThinkingEventRouter, EventsInOrder) {
    using E = EngineEvent;
    // "a long thought" has 14 characters, so 14 - 8 = 6 go out first as "a long"; the rest follows
    // once the marker arrives.
    EXPECT_EQ(thinkTagFilterRouted(thinkTagFilterPending(), {"<think>a long thought", "</think>answer"}),
              (std::vector<E>{E::thinkingDelta("a long"), E::thinkingDelta(" thought"), E::delta("answer")}));
    // Never closed: one delta with all the thinking, then the reclassification.
    EXPECT_EQ(thinkTagFilterRouted(thinkTagFilterPending(), {"<think>a long thought"}),
              (std::vector<E>{E::thinkingDelta("a long"), E::delta("a long thought"), E::thinkingReclassified()}));
    // Two characters never exceed the holdback, so no reasoning event comes before the answer.
    EXPECT_EQ(thinkTagFilterRouted(thinkTagFilterThinking(), {"hm"}), (std::vector<E>{E::delta("hm"), E::thinkingReclassified()}));
    // An empty reply still reports the reclassification, but no empty delta.
    EXPECT_EQ(thinkTagFilterRouted(thinkTagFilterThinking(), {"", ""}), (std::vector<E>{E::thinkingReclassified()}));
    // A cancelled reply is not reclassified: its unclosed reasoning stays reasoning.
    EXPECT_EQ(thinkTagFilterRouted(thinkTagFilterThinking(), {"abc</th"}, true), (std::vector<E>{E::thinkingDelta("abc")}));
    EXPECT_TRUE(thinkTagFilterRouted(thinkTagFilterPending(), {"  ", "\n"}).empty());
    EXPECT_TRUE(thinkTagFilterRouted(thinkTagFilterPending(), {"  ", "\n"}, true).empty());
    EXPECT_EQ(thinkTagFilterRouted(think.makeFilter(false, false), {"<think>", "x</think>"}),
              (std::vector<E>{E::delta("<think>"), E::delta("x</think>")}));
}

TEST(ThinkingPreference, OnUnlessAFalseBoolean) {
    InMemoryUserDefaults d;
    // A missing key counts as on.
    EXPECT_TRUE(ThinkingPreference::isEnabled(d));
    d.setValue("thinking.enabled", false);
    EXPECT_FALSE(ThinkingPreference::isEnabled(d));
    d.setValue("thinking.enabled", true);
    EXPECT_TRUE(ThinkingPreference::isEnabled(d));
    // Only a stored boolean false turns it off; the text "false" and the integer 0 have the wrong
    // type and leave it on.
    d.setValue("thinking.enabled", std::string("false"));
    EXPECT_TRUE(ThinkingPreference::isEnabled(d));
    d.setValue("thinking.enabled", std::int64_t{0});
    EXPECT_TRUE(ThinkingPreference::isEnabled(d));
}

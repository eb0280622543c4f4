/*
 * Drives the token stream decoders with made-up model output and checks the events they emit. A
 * fake tokenizer turns text into tokens, a decoder takes them one at a time through push, and
 * finish flushes what it still holds; helpers gather reasoning, answer, tool calls and errors from
 * the events. The standard decoder splits by delimiters, while the Harmony and Duvo adapters route
 * frames by their headers. Randomized tests cut the same text in many ways, since results must not
 * depend on where tokens end, or feed random tokens.
 */
#include "FakeTokenizer.h"

#include "PellucorCommon/Decoding/DuvoStreamAdapter.h"
#include "PellucorCommon/Decoding/HarmonyStreamAdapter.h"
#include "PellucorCommon/Decoding/StandardTokenStreamDecoder.h"
#include "PellucorCommon/Decoding/TokenLoopHandler.h"

#include <gtest/gtest.h>

#include <random>
#include <variant>

using namespace pellucor;
using pellucor::testing::FakeTokenizer;
using E = TokenStreamEvent;

namespace {

// A piece of a model's output: a control token, or text that is cut into tokens at random.
using Part = std::variant<TokenId, std::string>;

// Tokens for the text with the given cut positions (vocabulary entries are added as needed).
std::vector<TokenId> tokenize(FakeTokenizer& t, const std::vector<Part>& parts, std::mt19937& rng) {
    // Control tokens pass through whole, and text is cut inside its own part, so no token spans
    // two parts.
    std::vector<TokenId> out;
    for (const auto& p : parts) {
        if (auto id = std::get_if<TokenId>(&p)) {
            out.push_back(*id);
            continue;
        }
        const auto& text = std::get<std::string>(p);
        std::size_t pos = 0;
        while (pos < text.size()) {
            // Pieces are 1 to 4 bytes long, not characters, so a cut can fall inside a UTF-8
            // sequence and the decoder has to join the halves.
            std::size_t len = 1 + rng() % 4;
            len = std::min(len, text.size() - pos);
            std::string piece = text.substr(pos, len);
            auto id = t.convertTokenToId(piece);
            // A new piece extends the tokenizer passed in, so its vocabulary grows from round to
            // round.
            out.push_back(id ? *id : t.add(piece));
            pos += len;
        }
    }
    return out;
}

struct Collected {
    std::vector<E> events;
    std::string reasoning, response;
    bool finished = true;
};

// Feeds the tokens until the decoder refuses one, then flushes. The callback accepts every event,
// so a false from push is the decoder's own doing, such as a stop string.
Collected runDecoder(TokenStreamDecoder& d, const std::vector<TokenId>& tokens) {
    Collected c;
    auto emit = [&](const E& e) {
        c.events.push_back(e);
        if (e.kind == E::Kind::reasoning) c.reasoning += e.text;
        if (e.kind == E::Kind::response) c.response += e.text;
        return true;
    };
    for (auto t : tokens) {
        if (!d.push(t, emit)) {
            c.finished = false;
            break;
        }
    }
    d.finish(emit); // the generation loop flushes after a stop too
    return c;
}

std::vector<E> only(const std::vector<E>& events, E::Kind kind) {
    std::vector<E> out;
    for (const auto& e : events)
        if (e.kind == kind) out.push_back(e);
    return out;
}

} // namespace

TEST(StandardTokenStreamDecoder, WholeTurnWithDelimiterTokens) {
    auto t = std::make_shared<FakeTokenizer>();
    auto think = t->add("<think>", true), end = t->add("</think>", true);
    auto let = t->add("Let"), me = t->add(" me"), nl = t->add("\n\n"), hi = t->add("Hi");
    StandardTokenStreamDecoder d(t, nullptr, {}, ReasoningPair{QwenReasoningProtocol::tagged(), false});
    // The blank line after the closing tag gives no event: whitespace between reasoning and answer
    // is dropped.
    auto c = runDecoder(d, {think, let, me, end, nl, hi});
    EXPECT_EQ(c.events, (std::vector<E>{E::reasoning("Let"), E::reasoning(" me"), E::response("Hi")}));
}

TEST(StandardTokenStreamDecoder, StopStrings) {
    // This tokenizer has a token for each byte, numbered by its value, so push('E') and a raw 0xC3
    // are valid tokens below.
    auto t = FakeTokenizer::withBytes();
    auto end = t->add("</think>", true);
    t->add("<think>", true);
    {
        StandardTokenStreamDecoder d(t, nullptr, {"STOP"}, std::nullopt);
        auto c = runDecoder(d, t->encode("abcSTOPdef", false));
        // S, T and O are held back until P completes the match; then abc stands, and def is not
        // even pushed.
        EXPECT_EQ(c.response, "abc");
        EXPECT_EQ(c.events.back(), E::stop());
    }
    {
        // A delimiter token whose text is a stop string ends the stream without its text.
        StandardTokenStreamDecoder d(t, nullptr, {"</think>"}, ReasoningPair{ReasoningConfig::alwaysOnThinking(), true});
        // The true above starts the decoder inside reasoning, so ab needs no opening tag.
        auto tokens = t->encode("ab", false);
        tokens.push_back(end);
        auto c = runDecoder(d, tokens);
        EXPECT_EQ(c.reasoning, "ab");
        EXPECT_EQ(c.events.back(), E::stop());
    }
    {
        StandardTokenStreamDecoder d(t, nullptr, {"END"}, std::nullopt);
        bool sawStop = false;
        auto emit = [&](const E& e) { sawStop = sawStop || e.kind == E::Kind::stop; return true; };
        d.push('E', emit);
        EXPECT_FALSE(d.canEndForSteering()); // a partial stop string is held
        // "Ex" can no longer become "END", so nothing is held and the stream may end here.
        d.push('x', emit);
        EXPECT_TRUE(d.canEndForSteering());
        // A trailing space blocks an early end too, though the stop string does not start with
        // one.
        d.push(' ', emit);
        EXPECT_FALSE(d.canEndForSteering());
        EXPECT_FALSE(sawStop);
    }
}

// Reasoning and answer texts are the same however the model's output is cut into tokens.
TEST(TokenStreamDecoders, TextIndependentOfTokenization) {
    std::mt19937 rng(7);
    // Standard decoder with delimiters as tokens and as text.
    for (bool delimiterTokens : {true, false}) {
        auto t = FakeTokenizer::withBytes();
        // -1 is only a filler: when the tags are sent as text, open and close below do not use it.
        TokenId think = delimiterTokens ? t->add("<think>", true) : -1;
        TokenId end = delimiterTokens ? t->add("</think>", true) : -1;
        auto open = delimiterTokens ? Part(think) : Part(std::string("<think>"));
        auto close = delimiterTokens ? Part(end) : Part(std::string("</think>"));
        // The literals are split because a hex escape takes every hex digit after it: \xA9
        // directly before "fl" or "chis" would swallow the f or the c. STOP is cut between two
        // parts, so no single token can hold it.
        std::vector<Part> parts{open, std::string("Je r\xC3\xA9" "fl\xC3\xA9" "chis \xF0\x9F\xA4\x94 \n"), close,
                                std::string("\n\nLa r\xC3\xA9ponse est 42 STO"), std::string("P trailing")};
        // Starts empty for each kind of delimiter; the first round sets the text that the other 59
        // must match.
        std::optional<Collected> first;
        for (int round = 0; round < 60; ++round) {
            StandardTokenStreamDecoder d(t, nullptr, {"STOP"}, ReasoningPair{ReasoningConfig::alwaysOnThinking(), false});
            auto c = runDecoder(d, tokenize(*t, parts, rng));
            if (!first) {
                first = c;
                EXPECT_EQ(c.reasoning, "Je r\xC3\xA9" "fl\xC3\xA9" "chis \xF0\x9F\xA4\x94");
                // Whitespace next to the tags is trimmed, but the space before STOP stays: the
                // stop match removes its own four letters and no more.
                EXPECT_EQ(c.response, "La r\xC3\xA9ponse est 42 ");
            }
            ASSERT_EQ(c.reasoning, first->reasoning);
            ASSERT_EQ(c.response, first->response);
        }
    }
}

namespace {

// Holds the tokenizer and the control token ids that the Harmony tests share; each call to
// adapter() gives a new decoder over that same tokenizer.
struct HarmonyFixture {
    std::shared_ptr<FakeTokenizer> t = FakeTokenizer::withBytes();
    TokenId start, channel, message, end, call, ret, constrain;
    HarmonyFixture() {
        start = t->add("<|start|>", true);
        channel = t->add("<|channel|>", true);
        message = t->add("<|message|>", true);
        end = t->add("<|end|>", true);
        call = t->add("<|call|>", true);
        ret = t->add("<|return|>", true);
        constrain = t->add("<|constrain|>", true);
    }
    std::vector<TokenId> text(const std::string& s) const { return t->encode(s, false); }
    std::vector<TokenId> join(std::initializer_list<std::vector<TokenId>> parts) const {
        std::vector<TokenId> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    // Leaving out the tools means no name is declared, so a well-formed call is then rejected as
    // undeclaredTool.
    std::unique_ptr<HarmonyStreamAdapter> adapter(std::optional<ToolDeclarations> tools = std::nullopt,
                                                  std::set<std::string> stops = {}) {
        return HarmonyStreamAdapter::make(t, std::move(tools), stops, ToolCallPolicy{});
    }
};

ToolDeclarations weatherTool() {
    return {nlohmann::json{{"type", "function"},
                           {"function", {{"name", "get_weather"}, {"parameters", {{"type", "object"}}}}}}};
}

} // namespace

TEST(HarmonyFrameParser, HeadersAndSteps) {
    HarmonyFixture f;
    // The recipient may stand after the channel, as here, or before it, as in the next header.
    auto h = HarmonyHeader::parse("<|start|>assistant<|channel|>commentary to=functions.get_weather <|constrain|>json");
    EXPECT_EQ(h.channel, HarmonyChannel::commentary);
    EXPECT_EQ(h.recipient, "functions.get_weather");
    EXPECT_EQ(h.constrain, "json");
    auto front = HarmonyHeader::parse("<|start|>assistant to=functions.x<|channel|>commentary extra");
    EXPECT_EQ(front.recipient, "functions.x");
    // A loose word after the channel is ignored; it does not become the constraint.
    EXPECT_EQ(front.constrain, std::nullopt);
    // With two channels the last one wins.
    EXPECT_EQ(HarmonyHeader::parse("<|channel|>final<|channel|>analysis").channel, HarmonyChannel::analysis);
    // "to=" counts only at the start of a word, and the next check shows that it needs a name
    // after it.
    EXPECT_EQ(HarmonyHeader::parse("<|channel|>final xto=y").recipient, std::nullopt);
    EXPECT_EQ(HarmonyHeader::parse("<|channel|>final to=  ").recipient, std::nullopt);
    auto other = HarmonyHeader::parse("<|channel|>weird");
    EXPECT_EQ(other.channel, HarmonyChannel::other);
    EXPECT_EQ(other.rawChannel, "weird");

    auto parser = HarmonyFrameParser::make(f.t);
    ASSERT_TRUE(parser);
    EXPECT_EQ(parser->push('a')[0].kind, HarmonyParseStep::Kind::payload); // text outside frames is answer text
    // The start token arrives with answer text still open, so that frame is closed as incomplete
    // first and the new header begins after it.
    auto steps = parser->push(f.start);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].kind, HarmonyParseStep::Kind::closed);
    EXPECT_EQ(steps[0].frame.terminator, HarmonyTerminator::incomplete);
    EXPECT_TRUE(parser->finish().empty()); // inside a header: nothing
}

// A header has no length limit: it grows until "<|message|>" ends it, and a long body keeps
// every token.
TEST(HarmonyFrameParser, LongHeadersAndBodiesParseWhole) {
    HarmonyFixture f;
    auto parser = HarmonyFrameParser::make(f.t);
    parser->push(f.channel);
    for (auto t : f.text("final")) parser->push(t);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(parser->push(' ')[0].kind, HarmonyParseStep::Kind::consumed);
    // The recipient is read even after 100 spaces, so padding neither ends the header nor joins
    // the name to the channel.
    for (auto t : f.text("to=functions.lookup")) EXPECT_EQ(parser->push(t)[0].kind, HarmonyParseStep::Kind::consumed);
    EXPECT_EQ(parser->push(f.message)[0].kind, HarmonyParseStep::Kind::consumed);
    for (int i = 0; i < 40000; ++i) ASSERT_EQ(parser->push('z')[0].kind, HarmonyParseStep::Kind::payload) << i;
    auto closed = parser->push(f.call);
    ASSERT_EQ(closed.size(), 1u);
    ASSERT_EQ(closed[0].kind, HarmonyParseStep::Kind::closed);
    EXPECT_EQ(closed[0].frame.header.channel, HarmonyChannel::final);
    EXPECT_EQ(closed[0].frame.header.recipient, std::optional<std::string>("functions.lookup"));
    EXPECT_EQ(closed[0].frame.payloadTokenIds.size(), 40000u);
    EXPECT_EQ(closed[0].frame.terminator, HarmonyTerminator::call);
}

TEST(HarmonyStreamAdapter, ReasoningAnswerAndEveryToolCall) {
    HarmonyFixture f;
    auto d = f.adapter(weatherTool());
    // The first call has a constrain marker and the second none; both must parse. The last frame
    // has no end token, so "Done" has to arrive without one.
    auto tokens = f.join({{f.channel}, f.text("analysis"), {f.message}, f.text("think \xC3\xA9"), {f.end},
                          {f.start}, f.text("assistant"), {f.channel}, f.text("commentary to=functions.get_weather "),
                          {f.constrain}, f.text("json"), {f.message}, f.text("{\"city\":\"Oslo\"}"), {f.call},
                          {f.start}, f.text("assistant"), {f.channel}, f.text("commentary to=functions.get_weather"),
                          {f.message}, f.text("{\"city\":\"Rome\"}"), {f.call},
                          {f.start}, f.text("assistant"), {f.channel}, f.text("final"), {f.message}, f.text("Done")});
    auto c = runDecoder(*d, tokens);
    EXPECT_EQ(c.reasoning, "think \xC3\xA9");
    EXPECT_EQ(c.response, "Done");
    auto calls = only(c.events, E::Kind::toolCall);
    ASSERT_EQ(calls.size(), 2u); // a second call is delivered, not dropped
    EXPECT_EQ(calls[0].toolCall->function.name, "get_weather");
    EXPECT_EQ(calls[1].toolCall->function.arguments.at("city").asString(), "Rome");
    EXPECT_EQ(calls[0].toolCall->id->rfind("call_", 0), 0u);
    // "call_" is 5 characters, which leaves 32 for the rest of the id.
    EXPECT_EQ(calls[0].toolCall->id->size(), 37u);
}

TEST(HarmonyStreamAdapter, RejectedToolFrames) {
    HarmonyFixture f;
    // One tool frame and its outcome. A terminator of 0 pushes none, so the frame is still open at
    // finish; an empty reason means the frame must yield no event of any kind.
    struct Case {
        std::string recipient, payload;
        TokenId terminator;
        bool withTools;
        std::optional<RejectedToolCall::Reason> reason;
    } cases[] = {
        {"functions.", "{}", f.call, true, RejectedToolCall::Reason::missingToolName},
        {"browser.open", "{}", f.call, true, std::nullopt},
        {"functions.get_weather", "{}", f.end, true, RejectedToolCall::Reason::malformedSyntax},
        {"functions.get_weather", "{\"a\":", 0, true, RejectedToolCall::Reason::incompleteOutput},
        {"functions.get_weather", "[1]", f.call, true, RejectedToolCall::Reason::invalidArguments},
        {"functions.get_weather", "42", f.call, true, RejectedToolCall::Reason::invalidArguments},
        {"functions.get_weather", "{}", f.call, false, RejectedToolCall::Reason::undeclaredTool},
    };
    // The closing token matters: end in place of call makes even valid arguments malformedSyntax.
    // The arguments must also be a JSON object, so [1] and 42 are refused though both are valid
    // JSON.
    for (const auto& c : cases) {
        auto d = f.adapter(c.withTools ? std::optional(weatherTool()) : std::nullopt);
        auto tokens = f.join({{f.channel}, f.text("commentary to=" + c.recipient), {f.message}, f.text(c.payload)});
        if (c.terminator) tokens.push_back(c.terminator);
        auto got = runDecoder(*d, tokens);
        auto rejected = only(got.events, E::Kind::rejectedToolCall);
        if (!c.reason) {
            EXPECT_TRUE(got.events.empty()) << c.recipient;
            continue;
        }
        ASSERT_EQ(rejected.size(), 1u) << c.recipient << " " << c.payload;
        EXPECT_EQ(rejected[0].rejected->reason, *c.reason) << c.payload;
        EXPECT_EQ(rejected[0].rejected->format, ToolCallFormat::gptOSS);
        EXPECT_EQ(d->rejectedToolCallCount(), 1);
    }
}

TEST(HarmonyStreamAdapter, HeldStopPrefixPrecedesToolCall) {
    HarmonyFixture f;
    auto d = f.adapter(weatherTool(), {"END"});
    // The E of "okE" could start "END" and is still held when its frame ends. Letting it go after
    // the call would put answer text out of order.
    auto tokens = f.join({{f.channel}, f.text("final"), {f.message}, f.text("okE"), {f.end}, {f.channel},
                          f.text("commentary to=functions.get_weather"), {f.message}, f.text("{}"), {f.call}});
    auto c = runDecoder(*d, tokens);
    // The four events are o, k, E and the call, as each byte is its own token.
    ASSERT_EQ(c.events.size(), 4u);
    EXPECT_EQ(c.events[1], E::response("k"));
    EXPECT_EQ(c.events[2], E::response("E")); // held as a possible "END", released before the call
    EXPECT_EQ(c.events[3].kind, E::Kind::toolCall);
}

namespace {

// The Duvo counterpart of the Harmony fixture; eom and eot both serve to close a frame in these
// tests.
struct DuvoFixture {
    std::shared_ptr<FakeTokenizer> t = FakeTokenizer::withBytes();
    TokenId start, message, eom, eot;
    DuvoFixture() {
        start = t->add("<|start|>", true);
        message = t->add("<|message|>", true);
        eom = t->add("<|eom|>", true);
        eot = t->add("<|eot|>", true);
        t->add("<zori:function_calls>", true);
        t->add("</zori:function_calls>", true);
    }
    std::vector<TokenId> text(const std::string& s) const { return t->encode(s, false); }
    std::vector<TokenId> join(std::initializer_list<std::vector<TokenId>> parts) const {
        std::vector<TokenId> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    std::unique_ptr<DuvoStreamAdapter> adapter(std::optional<ToolDeclarations> tools = std::nullopt) {
        return DuvoStreamAdapter::make(t, std::move(tools), {}, ToolCallPolicy{});
    }
};

// Gives the error texts in the order they came, since some tests expect two from one stream.
std::vector<std::string> protocolErrors(const Collected& c) {
    std::vector<std::string> out;
    for (const auto& e : c.events)
        if (e.kind == E::Kind::protocolError) out.push_back(e.text);
    return out;
}

} // namespace

TEST(DuvoStreamAdapter, FramesRouteByRecipient) {
    DuvoFixture f;
    auto d = f.adapter();
    // The leading space matters: this first header has no start token, and the glued case below
    // shows that "to=self" without the space is refused.
    auto tokens = f.join({f.text(" to=self"), {f.message}, f.text("hmm \xC3\xA9"), {f.eom},
                          {f.start}, f.text("assistant"), {f.message}, f.text("Hello"), {f.eot}});
    auto c = runDecoder(*d, tokens);
    EXPECT_EQ(c.reasoning, "hmm \xC3\xA9");
    EXPECT_EQ(c.response, "Hello");
    EXPECT_TRUE(protocolErrors(c).empty());

    auto glued = f.adapter();
    // A refused header opens no frame, so abc counts as stray tokens; only the first of them, a,
    // is reported, not b and c.
    auto bad = runDecoder(*glued, f.join({f.text("to=self"), {f.message}, f.text("abc"), {f.eom}}));
    EXPECT_EQ(protocolErrors(bad), (std::vector<std::string>{"Invalid Duvo frame header: to=self",
                                                             "Unexpected token between Duvo frames: a"}));

    // Any White_Space character separates the header's words, a no-break space too.
    auto spaced = f.adapter();
    auto nbsp = runDecoder(*spaced, f.join({{f.start}, f.text("assistant\xC2\xA0to=self"), {f.message}, f.text("hm"), {f.eom}}));
    EXPECT_EQ(nbsp.reasoning, "hm");
    EXPECT_TRUE(protocolErrors(nbsp).empty());
}

TEST(DuvoStreamAdapter, ProtocolErrors) {
    DuvoFixture f;
    {
        auto d = f.adapter();
        // Here the bad frame is swallowed up to its eot: x raises no error, and only the text
        // after the frame is stray.
        auto c = runDecoder(*d, f.join({f.text(" to="), {f.message}, f.text("x"), {f.eot}, f.text("abc")}));
        EXPECT_EQ(protocolErrors(c), (std::vector<std::string>{"Rejected Duvo frame with an empty recipient",
                                                               "Unexpected token between Duvo frames: a"}));
    }
    {
        auto d = f.adapter();
        // 64 header tokens fill the limit and b goes past it. Unlike a Harmony header, this one is
        // bounded.
        std::vector<TokenId> header(64, 'a');
        auto c = runDecoder(*d, f.join({header, {'b'}}));
        EXPECT_EQ(protocolErrors(c), std::vector<std::string>{"Duvo frame header exceeded 64 tokens"});
    }
    {
        auto d = f.adapter();
        // A tool frame left open is reported at the end under its recipient, lookup; a frame
        // without a recipient is reported as user, as the next test shows.
        auto c = runDecoder(*d, f.join({{f.start}, f.text("assistant to=lookup"), {f.message}, f.text("{}")}));
        EXPECT_EQ(protocolErrors(c), std::vector<std::string>{"Incomplete Duvo tool lookup frame at generation end"});
    }
}

TEST(DuvoStreamAdapter, OpenFrameKeepsItsTextAtTheEnd) {
    DuvoFixture f;
    auto d = f.adapter();
    // The last character is split across two tokens and the second never comes.
    auto tokens = f.join({{f.start}, f.text("assistant"), {f.message}, f.text("caf"), {0xC3}});
    auto c = runDecoder(*d, tokens);
    // The flush turns the lone 0xC3 into U+FFFD, the bytes EF BF BD, so the text before it is kept
    // and the whole stays valid UTF-8.
    EXPECT_EQ(c.response, "caf\xEF\xBF\xBD");
    EXPECT_EQ(protocolErrors(c), std::vector<std::string>{"Incomplete Duvo user frame at generation end"});
}

TEST(DuvoStreamAdapter, ToolFrameGivesCall) {
    DuvoFixture f;
    auto d = f.adapter(weatherTool());
    auto body = std::string("<zori:function_calls>") +
                "<zori:invoke name=\"get_weather\"><zori:parameter name=\"city\">Oslo</zori:parameter></zori:invoke>" +
                "</zori:function_calls>";
    // Both frames carry the same body, which names get_weather. The second is addressed to other,
    // so a valid call in the body is not enough: the recipient has to fit too.
    auto c = runDecoder(*d, f.join({{f.start}, f.text("assistant to=get_weather"), {f.message}, f.text(body), {f.eom},
                                    {f.start}, f.text("assistant to=other"), {f.message}, f.text(body), {f.eom}}));
    auto calls = only(c.events, E::Kind::toolCall);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].toolCall->function.name, "get_weather");
    EXPECT_EQ(calls[0].toolCall->function.arguments.at("city").asString(), "Oslo");
    EXPECT_EQ(protocolErrors(c), std::vector<std::string>{"Rejected Duvo tool frame for recipient other"});

    // A tool frame has no length limit: a call of 40,000 payload tokens is read whole.
    const std::string city(40000, 'a');
    auto longBody = std::string("<zori:function_calls><zori:invoke name=\"get_weather\"><zori:parameter name=\"city\">") +
                    city + "</zori:parameter></zori:invoke></zori:function_calls>";
    auto longCall = f.adapter(weatherTool());
    auto l = runDecoder(*longCall, f.join({{f.start}, f.text("assistant to=get_weather"), {f.message}, f.text(longBody),
                                           {f.eom}}));
    auto longCalls = only(l.events, E::Kind::toolCall);
    ASSERT_EQ(longCalls.size(), 1u) << (protocolErrors(l).empty() ? "" : protocolErrors(l).front());
    EXPECT_EQ(longCalls[0].toolCall->function.arguments.at("city").asString(), city);
}

TEST(TextToolTokenLoopHandler, DispositionsAndInfo) {
    auto t = FakeTokenizer::withBytes();
    {
        TextToolTokenLoopHandler h(t, {"STOP"}, std::nullopt, std::nullopt, ToolCallPolicy{}, std::nullopt);
        std::vector<Generation> out;
        auto emit = [&](const Generation& g) { out.push_back(g); return true; };
        EXPECT_EQ(h.onToken('a', emit), TokenLoopDisposition::more);
        EXPECT_TRUE(h.canEndForSteering());
        EXPECT_EQ(h.onStopToken('z', emit), TokenLoopDisposition::more); // standard decoder never sees stop tokens
        // S, T and O are held, so the output keeps only a; the P completes STOP and turns the
        // disposition to stop.
        for (char c : std::string("STO")) EXPECT_EQ(h.onToken(c, emit), TokenLoopDisposition::more);
        EXPECT_EQ(h.onToken('P', emit), TokenLoopDisposition::stop);
        EXPECT_EQ(out, std::vector<Generation>{Generation::chunk("a")});
    }
    {
        TextToolTokenLoopHandler h(t, {}, std::nullopt, std::nullopt, ToolCallPolicy{}, std::nullopt);
        // A false from the callback means the consumer wants no more, which is reported apart from
        // a stop found in the text.
        EXPECT_EQ(h.onToken('a', [](const Generation&) { return false; }), TokenLoopDisposition::cancelled);
        h.cachedPromptTokenCount = 12;
        GenerateCompletionInfo info;
        // The 9 must be overwritten: infoEvent puts in the handler's own count, 0 here, along with
        // its cached prompt size of 12.
        info.rejectedToolCallCount = 9;
        auto e = h.infoEvent(info);
        EXPECT_EQ(e.info->cachedPromptTokenCount, 12);
        EXPECT_EQ(e.info->rejectedToolCallCount, 0);
    }
    RawTokenLoopHandler raw;
    std::vector<TokenGeneration> tokens;
    // The raw handler passes stop token 5 on as an event, while the text handler above emitted
    // nothing for its stop token.
    raw.onStopToken(5, [&](const TokenGeneration& g) { tokens.push_back(g); return true; });
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].token, 5);
    EXPECT_FALSE(raw.canEndForSteering());
}

TEST(StandardTokenStreamDecoder, ToolCallTagClosesReasoningAndReachesProcessor) {
    auto t = FakeTokenizer::withBytes();
    // Decoding starts inside reasoning and no closing think tag comes, so the tool call tag itself
    // must end the reasoning.
    auto d = makeTokenStreamDecoder(t, ToolCallFormat::json, weatherTool(), {}, ToolCallPolicy{},
                                    ReasoningPair{QwenReasoningProtocol::tagged(), true});
    auto c = runDecoder(*d, t->encode("let me check<tool_call>{\"name\":\"get_weather\",\"arguments\":{\"city\":\"Oslo\"}}"
                                      "</tool_call>",
                                      false));
    EXPECT_EQ(c.reasoning, "let me check");
    auto calls = only(c.events, E::Kind::toolCall);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].toolCall->function.name, "get_weather");
    // An empty answer shows that neither the tags nor the JSON leaked into the text.
    EXPECT_EQ(c.response, "");
}

TEST(TokenStreamDecoders, FramedTextIndependentOfTokenization) {
    std::mt19937 rng(11);
    // The e after \xA9 needs its own literal, as it is a hex digit. The closing newline must
    // survive: framed reasoning is not trimmed the way the standard decoder trims its own.
    const std::string thought = "pens\xC3\xA9" "e \xF0\x9F\x92\xA1 longue\n";
    const std::string answer = "R\xC3\xA9ponse: 42 \xE2\x82\xAC";
    {
        HarmonyFixture f;
        std::vector<Part> parts{f.channel, std::string("analysis"), f.message, thought, f.end,
                                f.start, std::string("assistant"), f.channel, std::string("final"), f.message, answer};
        for (int round = 0; round < 40; ++round) {
            auto d = f.adapter(std::nullopt, {"STOP"});
            // Header text is cut at random too, so channel names arrive in pieces.
            auto c = runDecoder(*d, tokenize(*f.t, parts, rng));
            ASSERT_EQ(c.reasoning, thought);
            ASSERT_EQ(c.response, answer);
        }
    }
    {
        DuvoFixture f;
        // "to=user" reads as the answer, the same as no recipient.
        std::vector<Part> parts{std::string(" to=self"), f.message, thought, f.eom,
                                f.start, std::string("assistant to=user"), f.message, answer, f.eot};
        for (int round = 0; round < 40; ++round) {
            auto d = f.adapter();
            auto c = runDecoder(*d, tokenize(*f.t, parts, rng));
            ASSERT_EQ(c.reasoning, thought);
            ASSERT_EQ(c.response, answer);
            ASSERT_TRUE(protocolErrors(c).empty());
        }
    }
}

// Random model output (control tokens anywhere, broken UTF-8) never throws and never stalls.
TEST(TokenStreamDecoders, SurviveRandomTokenStreams) {
    std::mt19937 rng(3);
    HarmonyFixture h;
    DuvoFixture d;
    auto t = FakeTokenizer::withBytes();
    t->add("<think>", true);
    t->add("</think>", true);
    for (int round = 0; round < 4; ++round) {
        std::vector<std::unique_ptr<TokenStreamDecoder>> decoders;
        decoders.push_back(h.adapter(weatherTool(), {"zz"}));
        decoders.push_back(d.adapter(weatherTool()));
        // Even rounds start inside reasoning and odd ones outside.
        decoders.push_back(makeTokenStreamDecoder(t, ToolCallFormat::json, weatherTool(), {"zz"}, ToolCallPolicy{},
                                                  ReasoningPair{ReasoningConfig::gemma4(), round % 2 == 0}));
        // Exclusive upper bounds for the random ids, in the order the decoders were pushed; the
        // two lists must stay in step. Each bound takes in the control tokens of its tokenizer:
        // eot + 3 covers the two function_calls tags added after eot, and 258 is 256 bytes plus
        // the two think tags.
        const TokenId limits[] = {h.constrain + 1, d.eot + 3, 258};
        for (std::size_t k = 0; k < decoders.size(); ++k) {
            auto emit = [](const E&) { return true; };
            for (int i = 0; i < 1500; ++i) {
                TokenId token = static_cast<TokenId>(rng() % static_cast<unsigned>(limits[k]));
                // The stop string "zz" can turn up by chance and end a stream early; finish still
                // has to work after that.
                if (!decoders[k]->push(token, emit)) break;
            }
            EXPECT_NO_THROW(decoders[k]->finish(emit));
        }
    }
}

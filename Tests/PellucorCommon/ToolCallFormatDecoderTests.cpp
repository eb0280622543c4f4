// What a tool-call format binds to decoding and to prompt-cache reuse: the frame-protocol decoders
// (or the text decoder when the tokenizer lacks the control tokens), their extra stop tokens, the
// restart rules and structured call counts, and strict validation in the frame routers.
#include "FakeTokenizer.h"

#include "PellucorCommon/Decoding/StandardTokenStreamDecoder.h"
#include "PellucorCommon/Decoding/TokenLoopHandler.h"
#include "PellucorCommon/Decoding/ToolCallFormatDecoders.h"
#include "PellucorCommon/Tool/ToolSchemaValidator.h"

#include <gtest/gtest.h>

using namespace pellucor;
using pellucor::testing::FakeTokenizer;
using DecoderEvent = TokenStreamEvent;

namespace {

// Builds a byte-level tokenizer plus the given control tokens. The ids are whatever the tokenizer
// assigns, so the tests look them up with id() and never write them as numbers.
std::shared_ptr<FakeTokenizer> withControls(std::initializer_list<const char*> controls) {
    auto t = FakeTokenizer::withBytes();
    for (const char* c : controls) t->add(c, true);
    return t;
}

// The zori frame decoder needs all four of these; a test below drops the last one and gets no
// frame decoder. At namespace scope the list's backing array lives as long as the list, so it can
// be passed by value.
const std::initializer_list<const char*> duvoControls = {"<|start|>", "<|message|>", "<|eom|>", "<|eot|>"};
const std::initializer_list<const char*> harmonyControls = {"<|start|>", "<|channel|>", "<|message|>", "<|end|>",
                                                            "<|call|>",  "<|return|>",  "<|constrain|>"};

// Feeds the tokens one by one and collects copies of the events. The callback returns true so that
// the consumer never asks to stop; if push itself returns false the rest is skipped. finish runs
// in both cases, so that output still held back is also collected.
std::vector<DecoderEvent> toolCallFormatDecoderRun(TokenStreamDecoder& d, const std::vector<TokenId>& tokens) {
    std::vector<DecoderEvent> events;
    auto emit = [&](const DecoderEvent& e) {
        events.push_back(e);
        return true;
    };
    for (auto t : tokens)
        if (!d.push(t, emit)) break;
    d.finish(emit);
    return events;
}

// Puts control token ids between separately encoded pieces of text to form one frame.
std::vector<TokenId> toolCallFormatDecoderJoin(std::initializer_list<std::vector<TokenId>> parts) {
    std::vector<TokenId> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// get_weather(city): a plain schema, and one with a keyword the validator cannot check.
ToolDeclarations toolCallFormatDecoderWeatherTool(bool uncheckable) {
    // The pattern keyword is the only difference between the two schemas. city stays a required
    // string in both, so a missing city can be detected even when the schema cannot be checked in
    // full.
    nlohmann::json city = {{"type", "string"}};
    if (uncheckable) city["pattern"] = "^[A-Z]";
    // In nlohmann::json a braced list of pairs that start with a string becomes an object, while
    // the single string after "required" becomes an array of one.
    nlohmann::json parameters = {{"type", "object"}, {"properties", {{"city", city}}}, {"required", {"city"}}};
    nlohmann::json function = {{"name", "get_weather"}, {"parameters", parameters}};
    return {nlohmann::json{{"type", "function"}, {"function", function}}};
}

// result takes precedence over calls. A count of 0 still attaches an empty call list, whereas
// nullopt attaches nothing; the counting test below uses both.
Chat::Message toolCallFormatDecoderMessage(Chat::Role role, std::optional<size_t> calls, bool result = false) {
    Chat::Message m;
    m.role = role;
    if (result)
        m.tool = Chat::ToolAttachment::result("call_1");
    else if (calls)
        m.tool = Chat::ToolAttachment::calls(std::vector<ToolCall>(*calls, ToolCall(ToolCall::Function("f", {}))));
    return m;
}

} // namespace

TEST(ToolCallFormatDecoders, TextFormatsHaveNoFrameDecoderRulesOrCount) {
    // With the two tokens added, this vocabulary holds the controls of both frame protocols. A
    // null decoder below therefore comes from the format itself and not from a missing token.
    auto t = withControls(harmonyControls);
    t->add("<|eom|>", true);
    t->add("<|eot|>", true);
    // The message does carry two calls, so a count of 0 shows that text formats do not count them.
    std::vector<Chat::Message> messages = {toolCallFormatDecoderMessage(Chat::Role::assistant, 2)};
    for (auto f : allToolCallFormats) {
        if (f == ToolCallFormat::zori || f == ToolCallFormat::gptOSS) continue;
        EXPECT_EQ(makeProtocolTokenStreamDecoder(f, t, std::nullopt, {}, {}), nullptr) << rawValue(f);
        EXPECT_TRUE(promptCacheReuseRules(f, t).empty()) << rawValue(f);
        EXPECT_EQ(promptCacheStructuredToolCallCount(f, messages), 0) << rawValue(f);
        // The general factory still has to give a decoder where the protocol factory returns null:
        // the standard text one.
        auto d = makeTokenStreamDecoder(t, f, std::nullopt, {}, {}, std::nullopt);
        EXPECT_NE(dynamic_cast<StandardTokenStreamDecoder*>(d.get()), nullptr) << rawValue(f);
    }
}

TEST(ToolCallFormatDecoders, FrameProtocolStopTokensAndRules) {
    // zori: "<|eot|>" known, "<|end_of_text|>" not: one additional stop token.
    auto duvo = withControls(duvoControls);
    auto d = makeProtocolTokenStreamDecoder(ToolCallFormat::zori, duvo, std::nullopt, {}, {});
    ASSERT_NE(d, nullptr);
    // A stop token that the tokenizer does not know is left out of the set; it does not prevent
    // the decoder from being built.
    EXPECT_EQ(d->additionalStopTokenIDs(), std::set<TokenId>{duvo->id("<|eot|>")});
    EXPECT_TRUE(d->receivesStopTokens());
    duvo->add("<|end_of_text|>", true);
    // Built again after the vocabulary has grown, the decoder reports both stop tokens.
    d = makeProtocolTokenStreamDecoder(ToolCallFormat::zori, duvo, std::nullopt, {}, {});
    EXPECT_EQ(d->additionalStopTokenIDs(), (std::set<TokenId>{duvo->id("<|eot|>"), duvo->id("<|end_of_text|>")}));
    auto duvoRules = promptCacheReuseRules(ToolCallFormat::zori, duvo);
    ASSERT_EQ(duvoRules.size(), 1u);
    EXPECT_NE(dynamic_cast<const DuvoToolRestartRule*>(duvoRules[0].get()), nullptr);
    // Rules depend on the vocabulary as well as the format: this tokenizer has no <|channel|>,
    // among others, so the other frame protocol gets none.
    EXPECT_TRUE(promptCacheReuseRules(ToolCallFormat::gptOSS, duvo).empty());

    auto harmony = withControls(harmonyControls);
    d = makeProtocolTokenStreamDecoder(ToolCallFormat::gptOSS, harmony, std::nullopt, {}, {});
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->additionalStopTokenIDs(), (std::set<TokenId>{harmony->id("<|call|>"), harmony->id("<|return|>")}));
    auto rules = promptCacheReuseRules(ToolCallFormat::gptOSS, harmony);
    ASSERT_EQ(rules.size(), 1u);
    // The pointer refers to an object held by rules, which must outlive its use here.
    auto* restart = dynamic_cast<const HarmonyToolRestartRule*>(rules[0].get());
    ASSERT_NE(restart, nullptr);
    // The rule holds the token id found in this tokenizer, so a rule made for one vocabulary does
    // not carry over to another.
    EXPECT_EQ(restart->callToken, harmony->id("<|call|>"));
    // The reverse case: <|eom|> and <|eot|> are absent here.
    EXPECT_TRUE(promptCacheReuseRules(ToolCallFormat::zori, harmony).empty());
}

TEST(ToolCallFormatDecoders, MissingControlTokensFallBackToTheTextParser) {
    // Only <|constrain|> is left out. One missing control is enough to lose both the frame decoder
    // and the reuse rule, even though the rest of the protocol is present.
    auto t = withControls({"<|start|>", "<|channel|>", "<|message|>", "<|end|>", "<|call|>", "<|return|>"});
    EXPECT_EQ(makeProtocolTokenStreamDecoder(ToolCallFormat::gptOSS, t, std::nullopt, {}, {}), nullptr);
    EXPECT_TRUE(promptCacheReuseRules(ToolCallFormat::gptOSS, t).empty());
    auto d = makeTokenStreamDecoder(t, ToolCallFormat::gptOSS, toolCallFormatDecoderWeatherTool(false), {}, {}, std::nullopt);
    ASSERT_NE(dynamic_cast<StandardTokenStreamDecoder*>(d.get()), nullptr);
    auto events = toolCallFormatDecoderRun(*d, t->encode(R"(Hi <tool_call>{"name":"get_weather","arguments":{"city":"Oslo"}}</tool_call>)", false));
    // At least one text event and the call are needed before the last event can be treated apart
    // from the others.
    ASSERT_GE(events.size(), 2u);
    std::string text;
    // The text may arrive in any number of pieces, so all events but the last are joined before
    // comparing. The tool call markup must not show up in it.
    for (size_t i = 0; i + 1 < events.size(); ++i) text += events[i].text;
    EXPECT_EQ(text, "Hi ");
    // Stops the test before toolCall is dereferenced on an event of another kind.
    ASSERT_EQ(events.back().kind, DecoderEvent::Kind::toolCall);
    EXPECT_EQ(events.back().toolCall->function.arguments.at("city").asString(), "Oslo");

    // The same fallback for zori, this time without <|eot|>.
    auto z = withControls({"<|start|>", "<|message|>", "<|eom|>"});
    EXPECT_EQ(makeProtocolTokenStreamDecoder(ToolCallFormat::zori, z, std::nullopt, {}, {}), nullptr);
    EXPECT_TRUE(promptCacheReuseRules(ToolCallFormat::zori, z).empty());
    d = makeTokenStreamDecoder(z, ToolCallFormat::zori, toolCallFormatDecoderWeatherTool(false), {}, {}, std::nullopt);
    events = toolCallFormatDecoderRun(*d, z->encode("<zori:function_calls><zori:invoke name=\"get_weather\"><zori:parameter name=\"city\">Rome"
                               "</zori:parameter></zori:invoke></zori:function_calls>",
                               false));
    // The input is nothing but markup, so the call is the only event and no stray text is allowed.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].toolCall->function.arguments.at("city").asString(), "Rome");
}

TEST(ToolCallFormatDecoders, StructuredCallCountFromChatMessages) {
    std::vector<Chat::Message> messages = {
        toolCallFormatDecoderMessage(Chat::Role::system, std::nullopt), toolCallFormatDecoderMessage(Chat::Role::user, std::nullopt),
        toolCallFormatDecoderMessage(Chat::Role::assistant, 3),          toolCallFormatDecoderMessage(Chat::Role::tool, std::nullopt, true),
        toolCallFormatDecoderMessage(Chat::Role::assistant, 1),          toolCallFormatDecoderMessage(Chat::Role::assistant, 0),
        toolCallFormatDecoderMessage(Chat::Role::user, 2),               toolCallFormatDecoderMessage(Chat::Role::assistant, std::nullopt)};
    // Here the calls of assistant messages are added up: 3 + 1 + 0 = 4. The user message's two
    // calls do not count; with them the sum would be 6.
    EXPECT_EQ(promptCacheStructuredToolCallCount(ToolCallFormat::zori, messages), 4);
    // Here the count is of assistant messages that hold at least one call, not of calls: the ones
    // with 3 and 1 give 2. The empty call list does not count.
    EXPECT_EQ(promptCacheStructuredToolCallCount(ToolCallFormat::gptOSS, messages), 2);
}

// Strict validation is one rule for text and frames: invalid arguments are rejected; arguments
// that the validator cannot fully check pass, as they do under permissive.
TEST(ToolCallFormatDecoders, StrictValidationInFrameRouters) {
    auto harmony = withControls(harmonyControls);
    auto h = [&](const std::string& s) { return harmony->encode(s, false); };
    // The frame starts at the channel header, without <|start|>. The recipient in the header names
    // the function, the arguments follow <|message|>, and <|call|> ends the call.
    auto harmonyCall = [&](const std::string& args) {
        return toolCallFormatDecoderJoin({{harmony->id("<|channel|>")}, h("commentary to=functions.get_weather"),
                     {harmony->id("<|message|>")}, h(args), {harmony->id("<|call|>")}});
    };
    auto duvo = withControls(duvoControls);
    auto z = [&](const std::string& s) { return duvo->encode(s, false); };
    // The zori frame opens with <|start|>, and its body repeats the function name in the invoke
    // markup. Here <|eom|> closes the message.
    auto duvoCall = [&](const std::string& city) {
        std::string body = "<zori:function_calls><zori:invoke name=\"get_weather\"><zori:parameter name=\"city\">" +
                           city + "</zori:parameter></zori:invoke></zori:function_calls>";
        return toolCallFormatDecoderJoin({{duvo->id("<|start|>")}, z("assistant to=get_weather"), {duvo->id("<|message|>")}, z(body),
                     {duvo->id("<|eom|>")}});
    };
    const ToolCallPolicy strict{ToolCallRecoveryPolicy::conservative, ToolCallValidationPolicy::strict};
    // Each case pairs a schema and policy with harmony arguments. The two with "town" omit the
    // required city and must fail whether or not the schema is fully checkable; the others must
    // pass.
    struct Case {
        const char* label;
        bool uncheckableSchema;
        ToolCallPolicy policy;
        std::string harmonyArgs;
        std::optional<std::string> detail; // none: the call passes
    } cases[] = {
        {"valid", false, strict, R"({"city":"Oslo"})", std::nullopt},
        {"invalid", false, strict, R"({"town":"Oslo"})", "arguments.city is required"},
        {"uncheckable", true, strict, R"({"city":"Oslo"})", std::nullopt},
        {"uncheckable, invalid", true, strict, R"({"town":"Oslo"})", "arguments.city is required"},
        {"uncheckable, permissive", true, ToolCallPolicy{}, R"({"city":"Oslo"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto tools = toolCallFormatDecoderWeatherTool(c.uncheckableSchema);
        // A new decoder for each case, so that no state carries over and the rejection count below
        // starts from zero.
        auto hd = makeProtocolTokenStreamDecoder(ToolCallFormat::gptOSS, harmony, tools, {}, c.policy);
        auto events = toolCallFormatDecoderRun(*hd, harmonyCall(c.harmonyArgs));
        // The header and the arguments must not leak out as text: the frame yields exactly one
        // event, either the call or its rejection.
        ASSERT_EQ(events.size(), 1u);
        if (c.detail) {
            // Checked first because rejected is dereferenced right after it.
            ASSERT_EQ(events[0].kind, DecoderEvent::Kind::rejectedToolCall);
            EXPECT_EQ(events[0].rejected->reason, RejectedToolCall::Reason::invalidArguments);
            EXPECT_EQ(events[0].rejected->detail, c.detail);
            EXPECT_EQ(hd->rejectedToolCallCount(), 1);
        } else {
            EXPECT_EQ(events[0].kind, DecoderEvent::Kind::toolCall);
        }
        if (c.harmonyArgs.find("town") != std::string::npos) continue; // the ZORI parser itself needs the city
        auto zd = makeProtocolTokenStreamDecoder(ToolCallFormat::zori, duvo, tools, {}, c.policy);
        // The cases that get this far all use Oslo in their harmony arguments, so the same city is
        // sent here and both protocols are held to one expected outcome.
        events = toolCallFormatDecoderRun(*zd, duvoCall("Oslo"));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, c.detail ? DecoderEvent::Kind::rejectedToolCall : DecoderEvent::Kind::toolCall);
        if (c.detail) {
            EXPECT_EQ(events[0].rejected->detail, c.detail);
        }
    }
}

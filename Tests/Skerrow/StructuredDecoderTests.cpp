// The structured assistant decoder: channels, think blocks, tool calls and failures.
#include <gtest/gtest.h>

#include "../Tokenizers/Fixtures.h"
#include "GenerationFixture.h"
#include "Skerrow/Tokenization/SkDetokenizer.h"
#include "Skerrow/Tokenization/StructuredAssistantDecoder.h"
#include "Skerrow/Tokenization/ToolCallParserError.h"

namespace skerrow {
namespace {

using Ev = StructuredAssistantEvent;

// Tests feed the decoder pairs of token id and delta by hand, so a delta need not be the text that
// its token's name suggests. GoogleTest builds a new fixture for each test, so call ids restart at
// call-1, while decoders made within one test share the counter.
class StructuredDecoder : public ::testing::Test {
protected:
  testing::TinyVocab g = testing::gemmaVocab();
  // Built from g, so it must stay declared after it: members are initialised in declaration order.
  SkTokenizer gemma{g.library()};
  int counter = 0;
  StructuredAssistantDecoder make(const SkTokenizer& t, std::set<std::string, std::less<>> tools = {"f"}) {
    return StructuredAssistantDecoder(t, std::move(tools), [this] { return "call-" + std::to_string(++counter); });
  }
  // Joins the text of content events and drops other events unnoticed, so a test that expects
  // calls has to look at what consume() returns. The decoder's state carries over from one use to
  // the next.
  std::string contentOf(StructuredAssistantDecoder& d, const std::vector<std::pair<int32_t, std::string>>& tokens) {
    std::string s;
    for (const auto& [id, delta] : tokens)
      for (const auto& e : d.consume(id, delta))
        if (e.kind == Ev::Kind::content) s += e.text;
    return s;
  }
};

TEST_F(StructuredDecoder, ChannelSchemeHidesThought) {
  auto d = make(gemma);
  // The label line arrives in two deltas, "thou" and "ght\n". Neither piece may show, nor may
  // "secret" after it; content resumes once the end marker has passed.
  EXPECT_EQ(contentOf(d, {{g.id("text"), "Hi "}, {g.id("<|channel>"), ""}, {g.id("thought"), "thou"}, {g.id("x"), "ght\n"},
                          {g.id("x"), "secret"}, {g.id("<channel|>"), ""}, {g.id("text"), "there"}}),
            "Hi there");
  // A final label makes the rest of its line visible at once.
  EXPECT_EQ(contentOf(d, {{g.id("<|channel>"), ""}, {g.id("final"), "  Final \nshown"}, {g.id("x"), "!"}}), "shown!");
  // A channel end before the label line is complete makes the channel visible.
  EXPECT_EQ(contentOf(d, {{g.id("<|channel>"), ""}, {g.id("x"), "half"}, {g.id("<channel|>"), ""}, {g.id("x"), "v"}}), "v");
  EXPECT_TRUE(d.consume(g.id("x"), "").empty());  // an empty delta never makes content
  EXPECT_NO_THROW(d.finish());
}

TEST_F(StructuredDecoder, GemmaToolCalls) {
  auto d = make(gemma);
  EXPECT_TRUE(d.consume(g.id("<|tool_call>"), "").empty());
  // The deltas are empty, yet the arguments come out whole below, so the call's text is taken from
  // the token ids. The payload call:f{a:1} is split over two tokens, and no event appears before
  // the end marker.
  EXPECT_TRUE(d.consume(g.id("call:f{a:"), "").empty());
  auto ev = d.consume(g.id("1}"), "");
  EXPECT_TRUE(ev.empty());
  ev = d.consume(g.id("<tool_call|>"), "");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].call.argumentsJSON, R"({"a":1})");
  EXPECT_EQ(ev[0].call.id, "call-1");
  EXPECT_TRUE(d.hasToolCalls());
  EXPECT_NO_THROW(d.consume(g.id("<|tool_response>"), ""));  // accepted after a returned call

  auto early = make(gemma);
  EXPECT_THROW(early.consume(g.id("<|tool_response>"), ""), ToolCallParserError);
  EXPECT_THROW(early.consume(g.id("x"), "x"), ToolCallParserError);  // failed is final
  EXPECT_THROW(early.finish(), ToolCallParserError);

  auto unknown = make(gemma, {"other"});
  // The name is checked only when the end marker arrives: these two lines stand outside the try
  // block, so a throw here would fail the test.
  unknown.consume(g.id("<|tool_call>"), "");
  unknown.consume(g.id("call:f{a:1}"), "");
  try {
    unknown.consume(g.id("<tool_call|>"), "");
    ADD_FAILURE();
  } catch (const ToolCallParserError& e) {
    EXPECT_EQ(e.kind(), ToolCallParserError::Kind::unknownTool);
  }
  EXPECT_THROW(unknown.consume(g.id("x"), ""), ToolCallParserError);

  auto open = make(gemma);
  // A call still open at the end of the answer is an error in finish(), not a call silently
  // dropped.
  open.consume(g.id("<|tool_call>"), "");
  EXPECT_THROW(open.finish(), ToolCallParserError);

  auto twice = make(gemma);
  // Calls do not nest: a second start marker inside an open call throws, and so does an end marker
  // with no call open.
  twice.consume(g.id("<|tool_call>"), "");
  EXPECT_THROW(twice.consume(g.id("<|tool_call>"), ""), ToolCallParserError);
  auto stray = make(gemma);
  EXPECT_THROW(stray.consume(g.id("<tool_call|>"), ""), ToolCallParserError);
}

TEST_F(StructuredDecoder, ToolCallTokenLimit) {
  auto d = make(gemma);
  d.consume(g.id("<|tool_call>"), "");
  // The limit is inclusive and leaves out the start marker: exactly maximumToolTokens payload
  // tokens pass and the next one throws. Tokens count even when their delta is empty.
  for (size_t i = 0; i < StructuredAssistantDecoder::maximumToolTokens; ++i) d.consume(g.id("x"), "");
  try {
    d.consume(g.id("x"), "");
    ADD_FAILURE();
  } catch (const ToolCallParserError& e) {
    EXPECT_EQ(e.kind(), ToolCallParserError::Kind::oversized);
  }
}

TEST_F(StructuredDecoder, ThinkScheme) {
  auto q = testing::qwenVocab();
  SkTokenizer qwen(q.library());
  auto d = make(qwen);
  // With this vocabulary <tool_response> is ordinary content, even with no call before it, whereas
  // the Gemma response marker throws in that place.
  EXPECT_EQ(contentOf(d, {{q.id("<think>"), ""}, {q.id("abc"), "musing"}, {q.id("</think>"), ""}, {q.id("Hello"), "Hello"},
                          {q.id("<tool_response>"), "<tool_response>"}}),
            "Hello<tool_response>");
  d.consume(q.id("<tool_call>"), "");
  d.consume(q.id("<function=f>\n<parameter=a>\n1\n</parameter>\n</function>"), "");
  auto ev = d.consume(q.id("</tool_call>"), "");
  ASSERT_EQ(ev.size(), 1u);
  // make() passes tool names but no parameter types, so the integer is inferred from the text 1
  // between the parameter tags.
  EXPECT_EQ(ev[0].call.arguments, JSONValue::object({{"a", JSONValue::integer(1)}}));
  EXPECT_NO_THROW(d.finish());
}

TEST_F(StructuredDecoder, RealQwenAnswerWithThinkingAndATool) {
  auto lib = tokenizers::testing::fixtureTokenizer("qwen3");
  SKIP_WITHOUT_FIXTURE(lib, "qwen3");
  SkTokenizer qwen(lib);
  const std::string answer =
      "<think>\nLet me look it up.\n</think>\n\nChecking the weather in Zürich.\n<tool_call>\n<function=get_weather>\n"
      "<parameter=city>\nZürich\n</parameter>\n<parameter=days>\n3\n</parameter>\n</function>\n</tool_call>";
  auto ids = qwen.encode(answer, false);
  auto d = make(qwen, {"get_weather"});
  // Deltas as the completion loop streams them: special tokens hidden, markers flush.
  SkDetokenizer detok;
  detok.tokenizer = qwen.tokenizer;
  detok.dialect = qwen.dialect;
  detok.specialTokenIDs = qwen.specialTokenIDs;
  detok.barrierTokenIDs = qwen.structuralMarkerIDs();
  std::string content;
  std::vector<ParsedToolCall> calls;
  // Each id passes through the detokenizer once and in order. Ids with an empty delta still go to
  // the decoder, which has to see the hidden markers.
  for (int32_t id : ids)
    for (auto& e : d.consume(id, detok.push(id))) {
      if (e.kind == Ev::Kind::content) content += e.text;
      else calls.push_back(e.call);
    }
  EXPECT_NO_THROW(d.finish());
  // The newlines around the hidden parts survive: two from after </think> and one from before
  // <tool_call>.
  EXPECT_EQ(content, "\n\nChecking the weather in Zürich.\n");
  ASSERT_EQ(calls.size(), 1u);
  // days becomes a number while city stays a string, and ü is written as it is, not as an escape.
  EXPECT_EQ(calls[0].argumentsJSON, R"({"city":"Zürich","days":3})");
  EXPECT_EQ(calls[0].id, "call-1");
}

}  // namespace
}  // namespace skerrow

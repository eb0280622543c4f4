// The text recovery scanner, through the processor and on its own: other-dialect calls,
// shielding of reasoning, code and JSON values, limits and the end of the stream.
#include "PellucorCommon/Tool/Text.h"
#include "PellucorCommon/Tool/TextToolCallRecoveryScanner.h"
#include "PellucorCommon/Tool/ToolCallProcessor.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace pellucor;
using namespace pellucor::testing;
using RecoveryScannerReason = RejectedToolCall::Reason;
using RecoveryScannerDialect = ToolCallRecoveryEvent::Dialect;

namespace {

struct RecoveryScannerResult {
  std::string text;
  std::vector<ToolCall> calls;
  std::vector<RejectedToolCall> rejections;
  std::vector<ToolCallRecoveryEvent> events;
};

RecoveryScannerResult recoveryScannerRun(ToolCallFormat f, const std::vector<std::string>& chunks,
           ToolCallRecoveryPolicy recovery = ToolCallRecoveryPolicy::conservative) {
  ToolCallProcessor p(f, weatherTools(), {recovery, ToolCallValidationPolicy::permissive});
  RecoveryScannerResult r;
  auto take = [&](const std::vector<ToolCallProcessor::Output>& outs) {
    for (const auto& o : outs) {
      if (o.isResponse()) r.text += o.text();
      if (o.isToolCall()) r.calls.push_back(o.toolCall());
      if (o.isRejection()) r.rejections.push_back(o.rejection());
    }
  };
  for (const auto& c : chunks) take(p.processChunkOutputs(c));
  take(p.processEOSOutputs());
  r.events = p.drainRecoveryEvents();
  EXPECT_EQ(static_cast<size_t>(p.recoveredToolCallCount()), r.events.size());
  return r;
}

std::vector<std::string> bytesOf(const std::string& s) {
  std::vector<std::string> v;
  for (char c : s) v.emplace_back(1, c);
  return v;
}

const std::string frame = R"(<tool_call>{"name":"get_weather","arguments":{"city":"Paris"}}</tool_call>)";

} // namespace

TEST(RecoveryScanner, RecoversOtherDialects) {
  struct Row {
    const char* label;
    ToolCallFormat primary;
    std::string text;
    RecoveryScannerDialect dialect;
  };
  std::vector<Row> rows = {
      {"frame in gemma4", ToolCallFormat::gemma4, "Sure. " + frame + " Done.", RecoveryScannerDialect::toolCallFrame},
      {"gemma4 in json", ToolCallFormat::json, "Sure. <|tool_call>call:get_weather{city:<|\"|>Paris<|\"|>}<tool_call|> Done.", RecoveryScannerDialect::gemma4},
      {"qwen function in json", ToolCallFormat::json,
       "Sure. <function=get_weather>\n<parameter=city>\nParis\n</parameter>\n</function> Done.", RecoveryScannerDialect::qwenFunction},
      {"mistral in json", ToolCallFormat::json, R"(Sure. [TOOL_CALLS]get_weather[ARGS]{"city":"Paris"} Done.)", RecoveryScannerDialect::mistral},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    for (const auto& chunks : {std::vector<std::string>{row.text}, bytesOf(row.text)}) {
      auto r = recoveryScannerRun(row.primary, chunks);
      ASSERT_EQ(r.calls.size(), 1u);
      EXPECT_EQ(r.calls[0].function, call("get_weather", R"({"city":"Paris"})").function);
      EXPECT_EQ(r.text, "Sure.  Done.");
      ASSERT_EQ(r.events.size(), 1u);
      EXPECT_EQ(r.events[0].dialect, row.dialect);
      EXPECT_EQ(r.events[0].selectedFormat, row.primary);
      EXPECT_FALSE(r.events[0].wasIncompleteAtEOS);
    }
  }
  // The model's own frame is native, not recovered.
  auto native = recoveryScannerRun(ToolCallFormat::json, {frame});
  EXPECT_EQ(native.calls.size(), 1u);
  EXPECT_TRUE(native.events.empty());
  // Nothing is recovered when recovery is disabled; the candidate stays visible.
  auto disabled = recoveryScannerRun(ToolCallFormat::mistral, {frame}, ToolCallRecoveryPolicy::disabled);
  EXPECT_TRUE(disabled.calls.empty());
  EXPECT_EQ(disabled.text, frame);
}

TEST(RecoveryScanner, RejectsBrokenCandidates) {
  auto undeclared = recoveryScannerRun(ToolCallFormat::gemma4, {R"(<tool_call>{"name":"nope","arguments":{}}</tool_call> ok)"});
  ASSERT_EQ(undeclared.rejections.size(), 1u);
  EXPECT_EQ(undeclared.rejections[0].reason, RecoveryScannerReason::undeclaredTool);
  EXPECT_EQ(undeclared.rejections[0].toolName, "nope");
  EXPECT_EQ(undeclared.text, " ok");
  auto malformed = recoveryScannerRun(ToolCallFormat::json, {"<function=get weather> rest"});
  ASSERT_EQ(malformed.rejections.size(), 1u);
  EXPECT_EQ(malformed.rejections[0].reason, RecoveryScannerReason::malformedSyntax);
  // Open at the end of the stream: rejected as incomplete, or accepted without its close when
  // the policy allows that repair.
  std::string open = R"(<tool_call>{"name":"get_weather","arguments":{"city":"Paris"}})";
  auto conservative = recoveryScannerRun(ToolCallFormat::gemma4, {open});
  ASSERT_EQ(conservative.rejections.size(), 1u);
  EXPECT_EQ(conservative.rejections[0].reason, RecoveryScannerReason::incompleteOutput);
  EXPECT_EQ(conservative.rejections[0].toolName, "get_weather");
  auto permissive = recoveryScannerRun(ToolCallFormat::gemma4, {open}, ToolCallRecoveryPolicy::permissive);
  ASSERT_EQ(permissive.calls.size(), 1u);
  ASSERT_EQ(permissive.events.size(), 1u);
  EXPECT_EQ(permissive.events[0].repair, ToolCallRecoveryEvent::Repair::missingOuterClose);
  EXPECT_TRUE(permissive.events[0].wasIncompleteAtEOS);
}

TEST(RecoveryScanner, DeclaredArgumentsUnderPermissive) {
  std::string text = R"(get_weather[ARGS]{"city":"Paris"})";
  auto p = recoveryScannerRun(ToolCallFormat::json, bytesOf(text), ToolCallRecoveryPolicy::permissive);
  ASSERT_EQ(p.calls.size(), 1u);
  EXPECT_EQ(p.events.at(0).dialect, RecoveryScannerDialect::declaredArgs);
  auto c = recoveryScannerRun(ToolCallFormat::json, {text});
  EXPECT_TRUE(c.calls.empty());
  auto glued = recoveryScannerRun(ToolCallFormat::json, {"xget_weather[ARGS]{\"city\":\"Paris\"}"}, ToolCallRecoveryPolicy::permissive);
  EXPECT_TRUE(glued.calls.empty());
}

TEST(RecoveryScanner, ShieldsReasoningCodeAndJSON) {
  // A leaked reasoning block, fenced code and inline code holding call markup stay visible text.
  std::string text = "<think>maybe <tool_call>{\"name\":\"get_weather\",\"arguments\":{}}</tool_call></think>"
                     "Use:\n```\n<tool_call>{\"name\":\"get_weather\",\"arguments\":{}}</tool_call>\n```\n"
                     "and `[TOOL_CALLS]get_weather[ARGS]{}` here.";
  for (const auto& chunks : {std::vector<std::string>{text}, bytesOf(text)}) {
    auto r = recoveryScannerRun(ToolCallFormat::json, chunks);
    EXPECT_TRUE(r.calls.empty());
    EXPECT_TRUE(r.rejections.empty());
    EXPECT_EQ(r.text, text);
  }
  // A JSON value is data: in the gemma4 dialect a bare call object is not a call.
  std::string json = R"(Result: {"name":"get_weather","arguments":{}} end)";
  auto r = recoveryScannerRun(ToolCallFormat::gemma4, bytesOf(json));
  EXPECT_TRUE(r.calls.empty());
  EXPECT_EQ(r.text, json);
}

TEST(RecoveryScanner, MarkerlessNamedJSONAcrossChunks) {
  std::string text = "Checking.\nget_weather {\"city\":\"Paris\"}\nDone.";
  auto r = recoveryScannerRun(ToolCallFormat::glm4, bytesOf(text));
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.text, "Checking.\n\nDone.");
  auto midLine = recoveryScannerRun(ToolCallFormat::glm4, bytesOf("Say get_weather {\"city\":\"Paris\"} now"));
  EXPECT_TRUE(midLine.calls.empty());
}

TEST(RecoveryScanner, OversizedCandidateThenProtectedText) {
  std::string big = "<function=get_weather><parameter=city>" + std::string(70000, 'x');
  auto r = recoveryScannerRun(ToolCallFormat::json, {big.substr(0, 40000), big.substr(40000), " later"});
  ASSERT_EQ(r.rejections.size(), 1u);
  EXPECT_EQ(r.rejections[0].reason, RecoveryScannerReason::resourceLimitExceeded);
  EXPECT_EQ(r.rejections[0].toolName, "get_weather");
  EXPECT_EQ(r.text, " later");
}

TEST(RecoveryScanner, Detection) {
  auto names = std::optional<std::set<std::string>>{{"get_weather"}};
  auto tools = std::optional<ToolDeclarations>{weatherTools()};
  auto s = TextToolCallRecoveryScanner::make(ToolCallFormat::json, ToolCallRecoveryPolicy::conservative, tools, names, 65536);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->signalCount(), 12u);
  EXPECT_EQ(TextToolCallRecoveryScanner::make(ToolCallFormat::json, ToolCallRecoveryPolicy::disabled, tools, names, 65536)->signalCount(), 9u);
  EXPECT_EQ(s->longestRetainedSuffix("abc <thi"), 4u);
  EXPECT_EQ(s->longestRetainedSuffix("abc <"), 1u);
  EXPECT_EQ(s->longestRetainedSuffix("abc"), 0u);
  EXPECT_EQ(s->longestRetainedSuffix("abc ```"), 3u);
  auto permissive = TextToolCallRecoveryScanner::make(ToolCallFormat::json, ToolCallRecoveryPolicy::permissive, tools, names, 65536);
  EXPECT_EQ(permissive->longestRetainedSuffix("call get_wea"), 7u);
  EXPECT_FALSE(TextToolCallRecoveryScanner::make(ToolCallFormat::json, ToolCallRecoveryPolicy::conservative, std::nullopt, names, 65536));
  EXPECT_FALSE(TextToolCallRecoveryScanner::make(ToolCallFormat::json, ToolCallRecoveryPolicy::conservative, tools,
                                                 std::set<std::string>{}, 65536));
  // The pieces always add up to the input.
  std::string text = "a <think>b</think> `c` ~~~ {\"d\": [1, 2]} \"q\" [TOOL_CALLS]x[ARGS]{} <function=f> ```e";
  std::string joined;
  for (size_t i = 0; i < text.size(); i += 3)
    for (const auto& o : s->process(text.substr(i, 3))) joined += o.text;
  for (const auto& o : s->finish()) joined += o.text;
  EXPECT_EQ(joined, text);
  EXPECT_TRUE(s->isIdle());
}

TEST(RecoveryScanner, PayloadRecoveryOperations) {
  auto names = std::optional<std::set<std::string>>{{"get_weather"}};
  auto tools = std::optional<ToolDeclarations>{weatherTools()};
  auto s = *TextToolCallRecoveryScanner::make(ToolCallFormat::gemma4, ToolCallRecoveryPolicy::conservative, tools, names, 65536);
  EXPECT_TRUE(s.recoverCompletePayload(R"([TOOL_CALLS]get_weather[ARGS]{"city":"x"})", true));
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].dialect, RecoveryScannerDialect::mistral);
  EXPECT_TRUE(s.events[0].wasIncompleteAtEOS);
  EXPECT_FALSE(s.recoverCompletePayload(R"(<tool_call>{"name":"get_weather","arguments":{}})", false));
  auto two = s.recoverEOSPayloads(R"(x [TOOL_CALLS]get_weather[ARGS]{}[TOOL_CALLS]get_weather[CALL_ID]7[ARGS]{"city":"y"})");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].id, "7");
  auto disabled = *TextToolCallRecoveryScanner::make(ToolCallFormat::gemma4, ToolCallRecoveryPolicy::disabled, tools, names, 65536);
  EXPECT_FALSE(disabled.recoverCompletePayload(R"([TOOL_CALLS]get_weather[ARGS]{})", false));
}

TEST(RecoveryScanner, TextHandedBackAtTheEndIsNotLost) {
  // An open bare object, then an open frame: at the end the held text comes back through the
  // processor and must still be shown or rejected, never swallowed.
  auto r = recoveryScannerRun(ToolCallFormat::json, {"{", "\t\t", "<tool_call>x{"});
  EXPECT_EQ(r.text, "{\t\t");
  ASSERT_EQ(r.rejections.size(), 1u);
  EXPECT_EQ(r.rejections[0].rawTextPreview, "<tool_call>x{");
  EXPECT_EQ(r.rejections[0].reason, RecoveryScannerReason::incompleteOutput);
}

TEST(RecoveryScanner, ALongRunOfContinuationBytesPassesThrough) {
  // Text that is not UTF-8, ending in more continuation bytes than a character has: the scanner
  // keeps the last character of each piece it hands on in a small window, which the run must not
  // overflow (it did, by the run's length). The text after it still reaches the reader.
  const std::string junk = "<\x9b\x9b" + std::string(200, '\x8a');
  auto r = recoveryScannerRun(ToolCallFormat::json, {junk, "\nok\n"}, ToolCallRecoveryPolicy::permissive);
  EXPECT_EQ(r.text, junk + "\nok\n");
}

namespace {
// Every output of a scanner run, one call of process() per chunk, then finish(): "t:" text,
// "p:" protected, "c:" a recovered call, "r:" a rejection, each with its (raw) text.
std::vector<std::string> scannerPieces(ToolCallFormat f, ToolCallRecoveryPolicy policy, const std::vector<std::string>& chunks) {
  auto s = *TextToolCallRecoveryScanner::make(f, policy, weatherTools(), std::set<std::string>{"get_weather"}, 65536);
  std::vector<std::string> pieces;
  auto take = [&](const std::vector<TextToolCallRecoveryScanner::Output>& outs) {
    using K = TextToolCallRecoveryScanner::Output::Kind;
    for (const auto& o : outs)
      pieces.push_back(std::string(o.kind == K::text ? "t:" : o.kind == K::protectedText ? "p:" : o.kind == K::toolCall ? "c:" : "r:") + o.text);
  };
  for (const auto& c : chunks) {
    if (s.consumeIfPassThrough(c)) {
      pieces.push_back("pass:" + c);
      continue;
    }
    take(s.process(c));
    pieces.push_back("|");
  }
  take(s.finish());
  return pieces;
}
} // namespace

TEST(RecoveryScanner, PiecesAndTheirKinds) {
  // What each chunk gives ("|" ends a chunk's outputs; "pass:" a chunk that needed no scanning),
  // then what the end of the stream gives.
  using P = ToolCallRecoveryPolicy;
  const std::string call = R"({"name":"get_weather","arguments":{"city":"P"}})";
  struct Case {
    const char* label;
    ToolCallFormat f;
    P policy;
    std::vector<std::string> chunks;
    std::string expected;
  } cases[] = {
      {"plain words pass", ToolCallFormat::json, P::conservative, {"Hello there", ""}, "[pass:Hello there][pass:]"},
      {"reasoning", ToolCallFormat::json, P::conservative, {"Some words <thi", "nk>idea", "</think>Then words"},
       "[t:Some words ][|][p:<think>][p:idea][|][p:</think>][t:Then words][|]"},
      {"a marker's beginning held", ToolCallFormat::json, P::conservative, {"Look [TOOL_CAL"}, "[t:Look ][|][t:[TOOL_CAL]"},
      {"no marker held when disabled", ToolCallFormat::json, P::disabled, {"Look [TOOL_CAL"}, "[t:Look ][t:[][t:TOOL_CAL][|]"},
      {"fenced call", ToolCallFormat::json, P::conservative,
       {"```\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n</function>\n```\n"},
       "[p:```][p:\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n</function>\n```][t:\n][|]"},
      {"code span", ToolCallFormat::json, P::conservative, {"word `<tool_call>` word"}, "[t:word ][p:`][p:<tool_call>`][t: word][|]"},
      {"inch mark", ToolCallFormat::json, P::conservative, {"a 12\" screen and \"quoted\" word"},
       "[t:a 12][t:\"][t: screen and ][p:\"quoted\"][t: word][|]"},
      {"bare JSON allowed", ToolCallFormat::json, P::conservative, {"see {\"a\": 1} ok"}, "[t:see ][t:{\"a\": 1}][t: ok][|]"},
      {"bare JSON not allowed", ToolCallFormat::qwen35, P::conservative, {"see {\"a\": 1} ok"}, "[t:see ][p:{\"a\": 1}][t: ok][|]"},
      {"native frame", ToolCallFormat::json, P::conservative, {"<tool_call>" + call + "</tool_call>"},
       "[t:<tool_call>" + call + "</tool_call>][|]"},
      {"other frame recovered", ToolCallFormat::gemma4, P::conservative, {"<tool_call>" + call + "</tool_call>"},
       "[c:<tool_call>" + call + "</tool_call>][|]"},
      {"split function call waits for >", ToolCallFormat::json, P::conservative,
       {"<function=get_", "weather", "><parameter=city", ">Paris</parameter></function>"},
       "[|][|][|][c:<function=get_weather><parameter=city>Paris</parameter></function>][|]"},
      {"declared arguments, conservative", ToolCallFormat::json, P::conservative, {"get_weather[ARGS]{\"city\":\"P\"}"},
       "[t:get_weather][t:[][t:ARGS]][t:{\"city\":\"P\"}][|]"},
      {"declared arguments, permissive", ToolCallFormat::json, P::permissive, {"get_weather[ARGS]{\"city\":\"P\"}"},
       "[c:get_weather[ARGS]{\"city\":\"P\"}][|]"},
      {"open frame at the end, permissive", ToolCallFormat::gemma4, P::permissive, {"<tool_call>" + call},
       "[|][c:<tool_call>" + call + "]"},
      {"open frame at the end, conservative", ToolCallFormat::gemma4, P::conservative, {"<tool_call>" + call},
       "[|][r:<tool_call>" + call + "]"},
      {"tildes", ToolCallFormat::json, P::conservative, {"a ~~ b\n~~~\ncode\n~~~\nc"},
       "[t:a ][t:~~][t: b\n][p:~~~][p:\ncode\n~~~][t:\nc][|]"},
      {"named JSON at a line start only", ToolCallFormat::glm4, P::conservative,
       {"get_weather {\"city\":\"P\"}\nsay get_weather {\"city\":\"P\"}"},
       "[t:get_weather {\"city\":\"P\"}][t:\nsay get_weather ][p:{\"city\":\"P\"}][|]"},
      // Three backticks after a space in the middle of a line open a span, not a fence: the text
      // after the span is answer text again (a call in it is still found), whether or not the
      // space came in an earlier chunk. At a line start, indented by at most three spaces, they
      // open a fence.
      {"span after a space", ToolCallFormat::json, P::conservative, {"mid ```x``` end"}, "[t:mid ][p:```][p:x```][t: end][|]"},
      {"span after a space in an earlier chunk", ToolCallFormat::json, P::conservative, {"mid ", "```x``` <tool_call>" + call + "</tool_call>"},
       "[pass:mid ][p:```][p:x```][t: ][t:<tool_call>" + call + "</tool_call>][|]"},
      {"fence indented by three", ToolCallFormat::json, P::conservative, {"a\n ", "  ", "```x\n```\nb"},
       "[pass:a\n ][pass:  ][p:```][p:x\n```][t:\nb][|]"},
      {"four spaces indent no fence", ToolCallFormat::json, P::conservative, {"a\n    ```x``` b"},
       "[t:a\n    ][p:```][p:x```][t: b][|]"},
  };
  // Which text is answer text, protected, a call or a rejection does not depend on where the
  // chunks end: one byte at a time gives the same kinds over the same text.
  auto kinds = [](const std::vector<std::string>& pieces) {
    std::vector<std::string> merged;
    for (const auto& p : pieces) {
      if (p == "|") continue;
      std::string kind = p.substr(0, p.find(':')), body = p.substr(p.find(':') + 1);
      if (kind == "pass") kind = "t";
      if (!merged.empty() && merged.back().substr(0, 2) == kind + ":" && (kind == "t" || kind == "p")) merged.back() += body;
      else merged.push_back(kind + ":" + body);
    }
    return merged;
  };
  for (const auto& c : cases) {
    std::string got;
    for (const auto& p : scannerPieces(c.f, c.policy, c.chunks)) got += "[" + p + "]";
    EXPECT_EQ(got, c.expected) << c.label;
    std::string whole;
    for (const auto& ch : c.chunks) whole += ch;
    EXPECT_EQ(kinds(scannerPieces(c.f, c.policy, bytesOf(whole))), kinds(scannerPieces(c.f, c.policy, c.chunks))) << c.label;
  }
}

// The streaming processor: ordered outputs, rejections, identifiers, limits and end of stream.
#include "PellucorCommon/Tool/Parsers/GemmaFunctionParser.h"
#include "PellucorCommon/Tool/Parsers/Qwen35ToolCallParser.h"
#include "PellucorCommon/Tool/Parsers/ZORIToolCallParser.h"
#include "PellucorCommon/Tool/Text.h"
#include "PellucorCommon/Tool/ToolCallProcessor.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace pellucor;
using namespace pellucor::testing;
using Reason = RejectedToolCall::Reason;
using Output = ToolCallProcessor::Output;

namespace {

// Collects everything one stream yields, sorted by kind. Text is joined into one string, so a test
// can compare it without depending on how the processor cut it into outputs. Since that loses the
// position of calls and rejections between the texts, the order member keeps the sequence of kinds
// beside it.
struct Run {
  std::string text;
  std::vector<ToolCall> calls;
  std::vector<RejectedToolCall> rejections;
  std::vector<std::string> order; // "text", "call", "reject" (consecutive texts merged)
};

// Feeds the chunks in the given order and then ends the stream once, so the result also holds what
// the processor releases only at the end. The processor comes from the caller, which lets a test
// choose its setup apart from the feeding.
Run runChunks(ToolCallProcessor& p, const std::vector<std::string>& chunks) {
  Run r;
  auto take = [&](std::vector<Output> outs) {
    for (auto& o : outs) {
      if (o.isResponse()) {
        r.text += o.text();
        // A text entry is added only when the previous entry is something else. "Hi" followed by "
        // " gives one "text", so the expected order holds however finely the processor splits its
        // text.
        if (r.order.empty() || r.order.back() != "text") r.order.push_back("text");
      } else if (o.isToolCall()) {
        r.calls.push_back(o.toolCall());
        r.order.push_back("call");
      } else {
        // An output has one of three kinds here, so whatever is neither text nor a call is read as
        // a rejection.
        r.rejections.push_back(o.rejection());
        r.order.push_back("reject");
      }
    }
  };
  for (const auto& c : chunks) take(p.processChunkOutputs(c));
  // Needed even when the last chunk looks complete: characters that could still belong to a marker
  // or to a longer character are held until the end, and leaving this out would lose them from the
  // text.
  take(p.processEOSOutputs());
  return r;
}

// Builds a fresh processor for each stream, so identifiers and held text never carry over between
// runs. Passing no tools at all differs from passing an empty list: the first accepts any name,
// the second rejects every call.
Run run(ToolCallFormat f, const std::vector<std::string>& chunks, std::optional<ToolDeclarations> tools = std::nullopt,
        ToolCallPolicy policy = {}) {
  ToolCallProcessor p(f, std::move(tools), policy);
  return runChunks(p, chunks);
}

// Has no id on purpose, so each call made from it gets a generated one, and tests that compare
// calls look at the function part alone.
const std::string weatherCall = R"({"name":"get_weather","arguments":{"city":"Paris"}})";

} // namespace

// Cuts one call at three awkward places: inside the start tag, inside the tool name and before the
// end tag. Nothing may come out until the end tag arrives, and then exactly one call.
TEST(ToolCallProcessor, SplitStartTagHoldsMarkupBack) {
  ToolCallProcessor p(ToolCallFormat::json, std::nullopt);
  EXPECT_TRUE(p.processChunkOutputs("<tool").empty());
  // The held "<tool" counts as unfinished business, so the stream may not be ended for steering at
  // this point.
  EXPECT_FALSE(p.canEndForSteering());
  // The ten characters sent here are {"name":"g, so the payload is open and stops in the middle of
  // the name.
  EXPECT_TRUE(p.processChunkOutputs("_call>" + weatherCall.substr(0, 10)).empty());
  auto outs = p.processChunkOutputs(weatherCall.substr(10) + "</tool_call>");
  ASSERT_EQ(outs.size(), 1u);
  ASSERT_TRUE(outs[0].isToolCall());
  EXPECT_EQ(outs[0].toolCall().function, call("get_weather", R"({"city":"Paris"})").function);
  EXPECT_TRUE(text::startsWith(*outs[0].toolCall().id, "call_"));
  // The prefix "call_" takes 5 characters and the generated hexadecimal part the other 32.
  EXPECT_EQ(outs[0].toolCall().id->size(), 37u);
  EXPECT_TRUE(p.processEOSOutputs().empty());
}

// "<tool" is held as a possible start tag until "box>" rules that out. The held characters must
// then come out ahead of the new ones, and no rejection may be recorded for an ordinary word.
TEST(ToolCallProcessor, ReleasesWhatTurnsOutNotToBeATag) {
  auto r = run(ToolCallFormat::json, {"<tool", "box> is a word"});
  EXPECT_EQ(r.text, "<toolbox> is a word");
  EXPECT_TRUE(r.calls.empty());
  EXPECT_TRUE(r.rejections.empty());
}

// With declared tools the recovery scanner shields code, quotes and JSON values; a partial start
// marker or an object opening just before them did not form, and its characters stay where the
// model wrote them.
TEST(ToolCallProcessor, ShieldedTextAfterAPartialMarkerKeepsItsPlace) {
  struct Case {
    ToolCallFormat format;
    std::string text;
  };
  // Each row puts the beginning of its format's marker, or an opening brace, right before a
  // shielded span. If the held "<" of the first row were released too late, the text would read "a
  // `c`< b".
  for (const auto& [format, text] : std::vector<Case>{{ToolCallFormat::json, "a <`c` b"},
                                                      {ToolCallFormat::json, "x <\"q\" y"},
                                                      {ToolCallFormat::gemma4, "a <|\"|> b"},
                                                      {ToolCallFormat::minimaxM2, "a <m`c` b"},
                                                      {ToolCallFormat::mistral, "a [`c` b"},
                                                      {ToolCallFormat::llama3, "a <|`c` b"},
                                                      {ToolCallFormat::json, "a {\"k\": x} b"},
                                                      {ToolCallFormat::llama3, "a {\"k\": `x` b"}}) {
    // Names the format and text of the row in a failure message, since all rows share the same
    // checks.
    SCOPED_TRACE(std::string(rawValue(format)) + ": " + text);
    auto r = run(format, {text}, weatherTools());
    EXPECT_EQ(r.text, text);
    EXPECT_TRUE(r.calls.empty());
    EXPECT_TRUE(r.rejections.empty());
  }
}

TEST(ToolCallProcessor, OutputsKeepStreamOrder) {
  auto r = run(ToolCallFormat::json, {"Hi <tool_call>" + weatherCall + "</tool_call> bye <tool_call>" + weatherCall + "</tool_call>"});
  EXPECT_EQ(r.order, (std::vector<std::string>{"text", "call", "text", "call"}));
  // Only the markup is removed. The space before the first call and the one after it both stay,
  // which gives two spaces between "Hi" and "bye".
  EXPECT_EQ(r.text, "Hi  bye ");
  ASSERT_EQ(r.calls.size(), 2u);
  // Both payloads are identical and carry no id, so the generated identifiers are all that tells
  // the two calls apart.
  EXPECT_NE(r.calls[0].id, r.calls[1].id);
}

// A near miss that is long enough to count as an attempt is rejected by itself, without opening a
// payload. The preview therefore ends at the ">" and the following chunk is shown as normal text.
TEST(ToolCallProcessor, MisspelledStartTagIsRejectedAndTextFlows) {
  auto r = run(ToolCallFormat::json, {"<tool_cal>", " Then the answer."});
  ASSERT_EQ(r.rejections.size(), 1u);
  EXPECT_EQ(r.rejections[0].reason, Reason::malformedSyntax);
  EXPECT_EQ(r.rejections[0].rawTextPreview, "<tool_cal>");
  EXPECT_EQ(r.text, " Then the answer.");
}

TEST(ToolCallProcessor, DeclaredNamesAndValidation) {
  auto tools = weatherTools();
  // The id and name are read before the call is refused, so the rejection can still say which call
  // it was.
  auto undeclared = run(ToolCallFormat::json, {R"(<tool_call>{"id":"c1","name":"nope","arguments":{}}</tool_call>)"}, tools);
  ASSERT_EQ(undeclared.rejections.size(), 1u);
  EXPECT_EQ(undeclared.rejections[0].reason, Reason::undeclaredTool);
  EXPECT_EQ(undeclared.rejections[0].toolName, "nope");
  EXPECT_EQ(undeclared.rejections[0].callID, "c1");
  // An empty list of declarations still switches the name check on, and no name can pass it. The
  // next line sends the same call with no declarations, where the check is off and the call is
  // delivered.
  EXPECT_EQ(run(ToolCallFormat::json, {"<tool_call>" + weatherCall + "</tool_call>"}, ToolDeclarations{}).rejections.size(), 1u);
  EXPECT_EQ(run(ToolCallFormat::json, {"<tool_call>" + weatherCall + "</tool_call>"}).calls.size(), 1u);

  // Breaks two rules at once: the required city is missing, and days is a text that cannot be
  // turned into an integer.
  std::string bad = R"(<tool_call>{"name":"get_weather","arguments":{"days":"x"}}</tool_call>)";
  EXPECT_EQ(run(ToolCallFormat::json, {bad}, tools).calls.size(), 1u); // permissive
  auto strict = run(ToolCallFormat::json, {bad}, tools, {ToolCallRecoveryPolicy::conservative, ToolCallValidationPolicy::strict});
  ASSERT_EQ(strict.rejections.size(), 1u);
  EXPECT_EQ(strict.rejections[0].reason, Reason::invalidArguments);
  // Strict validation gathers all problems rather than stopping at the first, and joins them with
  // "; " in one detail text.
  EXPECT_EQ(strict.rejections[0].detail, "arguments.city is required; arguments.days must be an integer");

  // Normalisation runs before validation: "3" for an integer parameter is accepted as 3.
  auto normalized = run(ToolCallFormat::json, {R"(<tool_call>{"name":"get_weather","arguments":{"city":"x","days":"3"}}</tool_call>)"},
                        tools, {ToolCallRecoveryPolicy::conservative, ToolCallValidationPolicy::strict});
  ASSERT_EQ(normalized.calls.size(), 1u);
  EXPECT_EQ(normalized.calls[0].function.arguments.at("days"), JSONValue::integer(3));
}

// A schema that the validator cannot fully evaluate ("format") lets a call through under strict
// validation, while what it can evaluate still rejects.
TEST(ToolCallProcessor, StrictValidationPassesUncheckableSchemas) {
  // The declaration asks for a date through "format", so "x" breaks the schema in a way the
  // validator does not judge, while [5] breaks the plain "type" rule.
  ToolDeclarations tools = {DynamicValue::parse(
      R"({"function":{"name":"f","parameters":{"type":"object","properties":{"d":{"type":"string","format":"date"}}}}})")};
  ToolCallPolicy strict{ToolCallRecoveryPolicy::conservative, ToolCallValidationPolicy::strict};
  auto r = run(ToolCallFormat::json, {R"(<tool_call>{"name":"f","arguments":{"d":"x"}}</tool_call>)"}, tools, strict);
  EXPECT_TRUE(r.rejections.empty());
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].function.arguments.at("d"), JSONValue::string("x"));
  auto bad = run(ToolCallFormat::json, {R"(<tool_call>{"name":"f","arguments":{"d":[5]}}</tool_call>)"}, tools, strict);
  ASSERT_EQ(bad.rejections.size(), 1u);
  EXPECT_EQ(bad.rejections[0].detail, "arguments.d must be a string");
}

TEST(ToolCallProcessor, Identifiers) {
  // The same payload is sent twice, so the identifier the model wrote collides with itself. The
  // first call keeps "same" and the second gets a generated one, because the identifiers of a
  // stream must tell its calls apart.
  std::string withID = R"(<tool_call>{"id":"same","name":"f","arguments":{}}</tool_call>)";
  auto r = run(ToolCallFormat::json, {withID, withID});
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[0].id, "same");
  EXPECT_TRUE(text::startsWith(*r.calls[1].id, "call_"));
  // Skips the 5 characters of "call_" and requires lowercase hexadecimal. The cast matters because
  // the character functions are undefined for negative char values.
  for (char c : r.calls[1].id->substr(5)) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c));
  // The mistral format has its own identifier shape: 9 characters, no prefix, and uppercase
  // hexadecimal digits.
  auto m = run(ToolCallFormat::mistral, {"[TOOL_CALLS]f[ARGS]{}"});
  ASSERT_EQ(m.calls.size(), 1u);
  ASSERT_EQ(m.calls[0].id->size(), 9u);
  for (char c : *m.calls[0].id) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::islower(c));
}

TEST(ToolCallProcessor, OversizedPayloadIsRejectedAndTheAnswerFlowsOn) {
  ToolCallProcessor p(ToolCallFormat::json, std::nullopt);
  // Chosen to pass the 65536 byte limit only with the second chunk: 40000 characters and the
  // opening stay below it, and the remaining 30000 go over.
  std::string big(70000, 'x');
  auto first = p.processChunkOutputs("<tool_call>{\"name\":\"f\",\"arguments\":{\"a\":\"" + big.substr(0, 40000));
  EXPECT_TRUE(first.empty());
  auto second = p.processChunkOutputs(big.substr(40000));
  // The rejection comes as soon as the limit is passed, without waiting for the end tag, so an
  // endless payload cannot grow in memory.
  ASSERT_EQ(second.size(), 1u);
  ASSERT_TRUE(second[0].isRejection());
  EXPECT_EQ(second[0].rejection().reason, Reason::resourceLimitExceeded);
  // The count covers the real size of the payload, while the preview is cut to at most 32768 bytes
  // and marked as truncated.
  EXPECT_GT(second[0].rejection().rawTextByteCount, 65536);
  EXPECT_TRUE(second[0].rejection().isPreviewTruncated);
  EXPECT_LE(second[0].rejection().rawTextPreview.size(), 32768u);
  // After the rejection the rest of the payload is dropped silently, but the end tag is still
  // looked for, even when split over two chunks. Without that, either the payload's tail would
  // show as text or the answer would be swallowed.
  EXPECT_TRUE(p.processChunkOutputs("more payload\"}}</tool").empty());
  auto rest = p.processChunkOutputs("_call> The answer goes on.");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].text(), " The answer goes on");
  // The full stop is still held back, so the stream does not count as ready to end.
  EXPECT_FALSE(p.canEndForSteering());
  // The full stop waits for the next chunk (a combining mark may follow it) and ends the stream.
  auto last = p.processEOSOutputs();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].text(), ".");

  // Without an end tag the payload ends with its arguments object.
  auto m = run(ToolCallFormat::mistral, {"[TOOL_CALLS]f[ARGS]{\"a\":\"" + big + "\"}", " after"});
  ASSERT_EQ(m.rejections.size(), 1u);
  EXPECT_EQ(m.rejections[0].reason, Reason::resourceLimitExceeded);
  EXPECT_EQ(m.text, " after");
}

// A chunk of many settled payloads in a row (an API caller may hand over a whole answer) is
// worked through in constant stack: each payload's rest used to be processed one call deeper.
TEST(ToolCallProcessor, ManyPayloadsInOneChunk) {
  std::string frames, braces;
  // Each empty frame is a complete payload with nothing to parse, so it yields one rejection of
  // its own, 12000 in all.
  for (int i = 0; i < 12000; ++i) frames += "<tool_call></tool_call>";
  // In each group "<" opens a possible tag, "a" rules it out, "{" opens a possible object, and the
  // next "<" ends that one. Nothing is a call, so every character must come back unchanged.
  for (int i = 0; i < 12000; ++i) braces += "<a{";
  auto r = run(ToolCallFormat::json, {frames + " end"});
  EXPECT_EQ(r.rejections.size(), 12000u);
  EXPECT_EQ(r.text, " end");
  EXPECT_EQ(run(ToolCallFormat::json, {braces}).text, braces);
}

TEST(ToolCallProcessor, BareJSON) {
  auto call1 = run(ToolCallFormat::json, {weatherCall});
  EXPECT_EQ(call1.calls.size(), 1u);
  // Braces around prose, and valid JSON without the keys of a call as in the next line, are part
  // of the answer and must be shown as written.
  EXPECT_EQ(run(ToolCallFormat::json, {"{a} text"}).text, "{a} text");
  EXPECT_EQ(run(ToolCallFormat::json, {R"({"city": "Paris"} ok)"}).text, R"({"city": "Paris"} ok)");
  // The name and the arguments key show that a call was meant, so an array in place of an object
  // is rejected instead of shown as text.
  auto arrayArgs = run(ToolCallFormat::json, {R"({"name":"f","arguments":[1]})"});
  ASSERT_EQ(arrayArgs.rejections.size(), 1u);
  EXPECT_EQ(arrayArgs.rejections[0].reason, Reason::invalidArguments);
  EXPECT_EQ(arrayArgs.rejections[0].toolName, "f");
  // An unclosed object of 33006 characters without any sign of a call. Unlike a tagged payload it
  // is given back whole, because nothing marks it as a tool call.
  std::string open = "{\"a\":\"" + std::string(33000, 'y');
  auto longOpen = run(ToolCallFormat::json, {open.substr(0, 20000), open.substr(20000)});
  EXPECT_EQ(longOpen.text, open);
  EXPECT_TRUE(longOpen.rejections.empty());
  // The gptOSS format does not take bare JSON as a call, so the same text that is a call for the
  // json format passes through.
  EXPECT_EQ(run(ToolCallFormat::gptOSS, {weatherCall}).text, weatherCall);

  // A "<" outside the strings ends the candidate: what follows is read as markup, a whole call
  // included, and nothing of the answer is lost; inside a string it is part of the call.
  for (const auto& chunks : std::vector<std::vector<std::string>>{
           {"{\"a\": 1, <tool_call>" + weatherCall + "</tool_call> tail"},
           {"{\"a\": 1, <", "tool_call>" + weatherCall.substr(0, 9), weatherCall.substr(9) + "</tool_call> tail"}}) {
    auto after = run(ToolCallFormat::json, chunks);
    EXPECT_EQ(after.calls.size(), 1u);
    EXPECT_TRUE(after.rejections.empty());
    EXPECT_EQ(after.text, "{\"a\": 1,  tail");
  }
  // The unclosed object before the tag is released as text, and the rejection covers only the part
  // from the tag on.
  auto cut = run(ToolCallFormat::json, {"{\"a\"<tool_call>x"});
  ASSERT_EQ(cut.rejections.size(), 1u);
  EXPECT_EQ(cut.rejections[0].reason, Reason::incompleteOutput);
  EXPECT_EQ(cut.rejections[0].rawTextPreview, "<tool_call>x");
  EXPECT_EQ(cut.text, "{\"a\"");
  // The escaped quote must not end the string, or the "<" after it would count as outside and cut
  // the call in two.
  auto quoted = run(ToolCallFormat::json, {R"({"name":"get_weather","arguments":{"city":"<tool_call> \"<"}})"});
  ASSERT_EQ(quoted.calls.size(), 1u);
  EXPECT_EQ(quoted.calls[0].function.arguments, args(R"({"city":"<tool_call> \"<"})"));
}

TEST(ToolCallProcessor, Llama3Inline) {
  auto tagged = run(ToolCallFormat::llama3, {"<|python_tag|>" + weatherCall});
  EXPECT_EQ(tagged.calls.size(), 1u);
  EXPECT_EQ(tagged.text, "");
  // The tag announces a call, so an object that is none is rejected. Without the tag, as two lines
  // below, such an object is just text.
  auto notCall = run(ToolCallFormat::llama3, {"<|python_tag|>{\"a\":1}"});
  ASSERT_EQ(notCall.rejections.size(), 1u);
  EXPECT_EQ(run(ToolCallFormat::llama3, {"{\"a\":1} ok"}).text, "{\"a\":1} ok");
  // A complete call followed by more text is a call, however the text was chunked.
  auto same = run(ToolCallFormat::llama3, {weatherCall + " Done."});
  auto split = run(ToolCallFormat::llama3, {weatherCall, " Done."});
  EXPECT_EQ(same.calls.size(), 1u);
  EXPECT_EQ(same.text, " Done.");
  EXPECT_EQ(split.calls.size(), 1u);
  EXPECT_EQ(split.text, " Done.");
}

// A single end marker may close several calls, so the parser's whole list has to be passed on, not
// only its first entry.
TEST(ToolCallProcessor, EveryCallOfABlockIsDelivered) {
  auto kimi = run(ToolCallFormat::kimiK2,
                  {"<|tool_calls_section_begin|><|tool_call_begin|>functions.a:0<|tool_call_argument_begin|>{}<|tool_call_end|>"
                   "<|tool_call_begin|>functions.b:1<|tool_call_argument_begin|>{}<|tool_call_end|><|tool_calls_section_end|>"});
  EXPECT_EQ(kimi.calls.size(), 2u);
  auto minimax = run(ToolCallFormat::minimaxM2, {"<minimax:tool_call><invoke name=\"a\"></invoke><invoke name=\"b\"></invoke>"
                                                 "</minimax:tool_call>"});
  EXPECT_EQ(minimax.calls.size(), 2u);
}

// A tool's name is one text however it is spelled: a model that writes a canonically
// equivalent form (decomposed accents, the Kelvin sign for K) calls the declared tool.
TEST(ToolCallProcessor, CanonicallyEquivalentNamesAreTheDeclaredName) {
  struct Row {
    std::string declared, written;
  };
  // The first two rows swap which side is decomposed, so normalising only the declared name or
  // only the written name would fail one of them.
  const Row rows[] = {{"caf\u00e9", "cafe\u0301"}, {"cafe\u0301", "caf\u00e9"}, {"\u212Aelvin", "Kelvin"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.written);
    ToolDeclarations tools = {DynamicValue::parse(R"({"type":"function","function":{"name":")" + r.declared + R"(",
        "parameters":{"type":"object","properties":{"days":{"type":"integer"}}}}})")};
    const std::string& name = r.written;
    const ToolCallPolicy strict{ToolCallRecoveryPolicy::conservative, ToolCallValidationPolicy::strict};

    // The text "3" becomes an integer only if the declaration is found under the written name, so
    // the integer checked below shows that normalisation matches names in the same way as the name
    // check does.
    auto tagged = run(ToolCallFormat::json, {"<tool_call>{\"name\":\"" + name + "\",\"arguments\":{\"days\":\"3\"}}</tool_call>"},
                      tools, strict);
    EXPECT_TRUE(tagged.rejections.empty());
    ASSERT_EQ(tagged.calls.size(), 1u);
    EXPECT_EQ(tagged.calls[0].function.arguments.at("days"), JSONValue::integer(3));

    // Uses the mistral markers in a json stream, so this call takes the recovery path, which has
    // to match names too.
    auto recovered = run(ToolCallFormat::json, {"[TOOL_CALLS]" + name + "[ARGS]{\"days\":3}"}, tools);
    EXPECT_TRUE(recovered.rejections.empty());
    EXPECT_EQ(recovered.calls.size(), 1u);

    // From here on the parsers are called directly with the declarations, since each of them looks
    // up parameter types by name itself. The bare 3 has to come back as an integer.
    auto zori = ZORIToolCallParser().parse("<zori:function_calls><zori:invoke name=\"" + name +
                                               "\"><zori:parameter name=\"days\">3</zori:parameter></zori:invoke>"
                                               "</zori:function_calls>",
                                           &tools);
    ASSERT_TRUE(zori);
    EXPECT_EQ(zori->function.arguments.at("days"), JSONValue::integer(3));

    auto gemma = GemmaFunctionParser("<start_function_call>", "<end_function_call>", "<escape>")
                     .parse("<start_function_call>call:" + name + "{days:3}<end_function_call>", &tools);
    ASSERT_TRUE(gemma);
    EXPECT_EQ(gemma->function.arguments.at("days"), JSONValue::integer(3)); // typed by the declaration

    EXPECT_TRUE(Qwen35ToolCallParser("<tool_call>", "</tool_call>")
                    .parse("<tool_call><function=" + name + "><parameter=days>3</parameter></function></tool_call>", &tools));
  }
}

TEST(ToolCallProcessor, EndOfStream) {
  // A payload was opened but never closed, so at the end of the stream it is rejected and its raw
  // characters are kept out of the text.
  auto open = run(ToolCallFormat::json, {"<tool_call>{\"name\":\"f\",\"argu"});
  ASSERT_EQ(open.rejections.size(), 1u);
  EXPECT_EQ(open.rejections[0].reason, Reason::incompleteOutput);
  EXPECT_EQ(open.text, "");
  // Nine characters of the start tag count as an attempt and are rejected, while the seven of
  // "<tool_c" further down are given back as text.
  auto nine = run(ToolCallFormat::json, {"ok <tool_cal"});
  ASSERT_EQ(nine.rejections.size(), 1u);
  EXPECT_EQ(nine.rejections[0].reason, Reason::incompleteOutput);
  auto seven = run(ToolCallFormat::json, {"ok <tool_c"});
  EXPECT_TRUE(seven.rejections.empty());
  EXPECT_EQ(seven.text, "ok <tool_c");
  // The keys "name" and "arguments" make this cut-off object a broken call. The cut-off {"x":
  // further down has no such keys and is shown as text.
  auto bare = run(ToolCallFormat::json, {"{\"name\":\"f\",\"arguments\":{"});
  ASSERT_EQ(bare.rejections.size(), 1u);
  EXPECT_EQ(bare.rejections[0].reason, Reason::incompleteOutput);
  // With tools declared the recovery scanner holds an open JSON value, and its end of stream
  // shows it as shielded text before the processor's own end: no rejection, nothing hidden.
  for (auto format : {ToolCallFormat::json, ToolCallFormat::llama3}) {
    auto shielded = run(format, {"x {\"name\":\"get_weather\",\"arguments\":{"}, weatherTools());
    EXPECT_TRUE(shielded.rejections.empty());
    EXPECT_TRUE(shielded.calls.empty());
    EXPECT_EQ(shielded.text, "x {\"name\":\"get_weather\",\"arguments\":{");
  }
  EXPECT_EQ(run(ToolCallFormat::json, {"{\"x\":"}).text, "{\"x\":");
  auto llamaOpen = run(ToolCallFormat::llama3, {"<|python_tag|>{\"name\":"});
  ASSERT_EQ(llamaOpen.rejections.size(), 1u);
  EXPECT_EQ(llamaOpen.rejections[0].reason, Reason::incompleteOutput);

  // The first call is complete and delivered, and the cut-off second one does not take it back.
  // The preview starts at the second marker, so it holds nothing of the first call.
  auto mistral = run(ToolCallFormat::mistral, {"[TOOL_CALLS]a[ARGS]{\"x\":1}[TOOL_CALLS]b[ARGS]{\"y\":"});
  ASSERT_EQ(mistral.calls.size(), 1u);
  ASSERT_EQ(mistral.rejections.size(), 1u);
  EXPECT_EQ(mistral.rejections[0].reason, Reason::incompleteOutput);
  EXPECT_EQ(mistral.rejections[0].rawTextPreview, "[TOOL_CALLS]b[ARGS]{\"y\":");
  EXPECT_EQ(run(ToolCallFormat::mistral, {"[TOOL_CALLS]a[ARGS]{}[TOOL_CALLS]b[ARGS]{}"}).calls.size(), 2u);
  // The earlier models' list form, as Mistral Nemo's chat template writes it: every call is taken,
  // nothing of the list is shown, and a list cut off is one incomplete payload.
  auto list = run(ToolCallFormat::mistral,
                  {"[TOOL_CALLS][{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Zürich\", \"days\": 2}, \"id\": "
                   "\"abc123XYZ\"}, {\"name\": \"get_time\", \"arguments\": {\"zone\": \"]\"}, \"id\": \"def456UVW\"}]"},
                  weatherTools());
  ASSERT_EQ(list.calls.size(), 2u);
  EXPECT_EQ(list.calls[1].id, "def456UVW");
  EXPECT_EQ(list.calls[1].function.arguments, args(R"({"zone":"]"})"));
  EXPECT_TRUE(list.rejections.empty());
  EXPECT_EQ(list.text, "");
  // Although the first entry is whole, no call is delivered from the unfinished list; only the
  // text before the marker is shown.
  auto listOpen = run(ToolCallFormat::mistral, {"Ok [TOOL_CALLS][{\"name\": \"f\", \"arguments\": {}}, {\"na"});
  ASSERT_EQ(listOpen.rejections.size(), 1u);
  EXPECT_EQ(listOpen.rejections[0].reason, Reason::incompleteOutput);
  EXPECT_TRUE(listOpen.calls.empty());
  EXPECT_EQ(listOpen.text, "Ok ");

  // The end marker is missing, but the list itself is closed, so both calls can still be read at
  // the end of the stream. The "]" inside the quotes must not close the list early.
  auto lfm = run(ToolCallFormat::lfm2, {"Pre <|tool_call_start|>[f(q='a]'), g()]"});
  EXPECT_EQ(lfm.calls.size(), 2u);
  EXPECT_EQ(lfm.text, "Pre ");
  auto lfmOpen = run(ToolCallFormat::lfm2, {"<|tool_call_start|>[f("});
  ASSERT_EQ(lfmOpen.rejections.size(), 1u);
  EXPECT_EQ(lfmOpen.rejections[0].reason, Reason::incompleteOutput);

  // Closed frames complete while streaming; the dialect's end-of-stream parse reads one left open.
  auto cpm = run(ToolCallFormat::miniCPM5, {"<function name=\"f\"><param name=\"a\">1</param>"});
  EXPECT_EQ(cpm.rejections.size(), 1u); // no closing tag: incomplete
  auto cpmClosed = run(ToolCallFormat::miniCPM5, {"<function name=\"f\"><param name=\"a\">1</param></function> ok"});
  EXPECT_EQ(cpmClosed.calls.size(), 1u);
  EXPECT_EQ(cpmClosed.text, " ok");
}

TEST(ToolCallProcessor, ProtocolText) {
  ToolCallProcessor p(ToolCallFormat::json, std::nullopt);
  // A closed span goes with its content, whereas a lone marker, opening or closing, goes alone and
  // leaves the text around it: "<tool_call>rest" becomes "rest".
  EXPECT_EQ(p.stripProtocolSpans("a<tool_call>{}</tool_call>b"), "ab");
  EXPECT_EQ(p.stripProtocolSpans("x </tool_call> y"), "x  y");
  EXPECT_EQ(p.stripProtocolSpans("<tool_call>rest"), "rest");
  EXPECT_EQ(p.stripProtocolSpans("word <tool_cal> word"), "word  word");
  // Eight matching characters are too few to count as an attempt; nine, as in "<tool_cal]", are
  // enough. The attempt runs up to its closing bracket, or to the end of the text if there is
  // none.
  EXPECT_EQ(ToolCallProcessor::protocolMarkerAttempt("<tool_ca> x", "<tool_call>"), std::nullopt);
  EXPECT_EQ(ToolCallProcessor::protocolMarkerAttempt("<tool_callx and more", "<tool_call>"), "<tool_callx and more");
  EXPECT_EQ(ToolCallProcessor::protocolMarkerAttempt("<tool_cal] y", "<tool_call>"), "<tool_cal]");
  EXPECT_EQ(ToolCallProcessor::protocolMarkerAttempt("[TOOL_CALLS]f", "[TOOL_CALLS]"), "[TOOL_CALLS]");
  EXPECT_TRUE(ToolCallProcessor::partialMatch("<tool_", "<tool_call>"));
  // Differs from the marker at the fifth character, "x" against "l", so it can no longer grow into
  // it.
  EXPECT_FALSE(ToolCallProcessor::partialMatch("<toox", "<tool_call>"));
  ToolCallProcessor llama(ToolCallFormat::llama3, std::nullopt);
  EXPECT_EQ(llama.stripProtocolSpans("a<|python_tag|>b"), "ab");
  // Only the markers of the processor's own format are stripped; the llama3 tag is ordinary text
  // to a json processor.
  EXPECT_EQ(p.stripProtocolSpans("a<|python_tag|>b"), "a<|python_tag|>b");

  // Gives a reason when a text looks like an intended call, and nothing otherwise. It does not
  // judge whether the call is usable: even a well-formed one yields malformedSyntax when no
  // narrower reason fits.
  auto intent = [&](const char* s) { return p.inspectJSONToolIntent(s); };
  EXPECT_EQ(intent(R"({"name":"f","arguments":{}})")->reason, Reason::malformedSyntax);
  EXPECT_EQ(intent(R"({"name":"f","arguments":"nope"})")->reason, Reason::invalidArguments);
  EXPECT_EQ(intent(R"({"arguments":{}})")->reason, Reason::missingToolName);
  EXPECT_EQ(intent(R"({"name":""})")->reason, Reason::missingToolName);
  // A name alone is not enough to show intent, since ordinary data often has one; it takes
  // arguments as well, or an empty name.
  EXPECT_FALSE(intent(R"({"name":"f"})"));
  EXPECT_FALSE(intent(R"({"city":"x"})"));
  // For text that is not JSON, the two quoted key names are enough to show intent.
  EXPECT_EQ(intent(R"(junk "name" and "parameters")")->reason, Reason::malformedSyntax);
  // When both levels carry an id, the outer one is reported.
  EXPECT_EQ(intent(R"({"id":"top","function":{"id":"in","name":"f","arguments":[]}})")->callID, "top");
  EXPECT_EQ(p.classifyCompletePayload("<function = >"), Reason::missingToolName);
  // The spaces of an empty function element are Unicode white space (no-break, ideographic, line separator).
  EXPECT_EQ(p.classifyCompletePayload("<function\u00A0=\u3000>"), Reason::missingToolName);
  EXPECT_EQ(p.classifyCompletePayload("<function=\u2028\u0085>"), Reason::missingToolName);
  // The white space is skipped, but a name "x" remains, so the fault is in the syntax and not in a
  // missing name.
  EXPECT_EQ(p.classifyCompletePayload("<function\u00A0=\u00A0x>"), Reason::malformedSyntax);
  EXPECT_EQ(p.classifyCompletePayload("<function=f>"), Reason::malformedSyntax);
}

// Worked examples of each dialect's parser.
#include "PellucorCommon/Tool/Parsers/GemmaFunctionParser.h"
#include "PellucorCommon/Tool/Parsers/JSONToolCallParser.h"
#include "PellucorCommon/Tool/Parsers/KimiK2ToolCallParser.h"
#include "PellucorCommon/Tool/Parsers/MiniCPM5ToolCallParser.h"
#include "PellucorCommon/Tool/Parsers/PythonicToolCallParser.h"
#include "PellucorCommon/Tool/ToolCallFormat.h"
#include "PellucorCommon/Tool/ToolCallParser.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace pellucor;
using namespace pellucor::testing;

namespace {

// Runs each dialect's parser on worked texts and compares the calls it returns. A case goes
// through createParser for its format, then parseAll and parse on the same text, with the weather
// tools or with none. Further tests cover the parsers' tags and flags, parseEOS on text holding
// several calls or an unfinished one, the strict zori rules and gemma's nested values. A text that
// breaks its dialect's rules gives no call rather than an error.
struct Case {
  const char* label;
  ToolCallFormat format;
  // Decides whether the parser sees the weather tools or a null list. The schema can change the
  // result: gemma reads days:3 as the number 3 with tools and as the string "3" without.
  bool withTools;
  std::string text;
  // An empty list means the text must be refused by both methods.
  std::vector<ToolCall> expected; // calls of parseAll (and the first one of parse)
};

// For json, prose may stand before the start tag but not before a bare object, and text after the
// end tag refuses the call. Arguments given as a string are parsed again and must yield an object,
// so "[1]" fails. In the wrapper case the inner id "f1" is taken and the outer 7 is not. An object
// in doubled braces is unwrapped, also when it has one closing brace too many.
std::vector<Case> cases() {
  using F = ToolCallFormat;
  // Most cases call the same function, so this takes just the arguments as JSON text; a call with
  // an id or another name is written out.
  auto w = [](const char* a) { return call("get_weather", a); };
  // A mistral list is taken whole or not at all: the 3 beside a valid call refuses both. A glm4
  // bare name needs at least the end tag, otherwise the word "Sure" would be a call. In minicpm5,
  // CDATA protects closing tags and blanks inside a value. A minimax value between line feeds
  // loses those two and keeps its inner blanks. For lfm2, separators inside quotes do not split,
  // and the positional 2 is dropped. When llama3 has both keys, parameters wins over arguments.
  return {
      {"json tagged", F::json, false, "<tool_call>\n{\"name\":\"get_weather\",\"arguments\":{\"city\":\"Paris\"}}\n</tool_call>", {w(R"({"city":"Paris"})")}},
      {"json bare", F::json, false, "{\"name\":\"get_weather\",\"arguments\":{\"city\":\"Paris\"}}", {w(R"({"city":"Paris"})")}},
      {"json prose before tag", F::json, false, "Sure: <tool_call>{\"name\":\"get_weather\",\"arguments\":{}}</tool_call>", {w("{}")}},
      {"json prose without tag", F::json, false, "Sure: {\"name\":\"get_weather\",\"arguments\":{}}", {}},
      {"json text after end tag", F::json, false, "<tool_call>{\"name\":\"get_weather\",\"arguments\":{}}</tool_call>x", {}},
      {"json string arguments", F::json, false, R"({"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"})", {w(R"({"city":"Oslo"})")}},
      {"json string arguments array", F::json, false, R"({"name":"get_weather","arguments":"[1]"})", {}},
      {"json null arguments", F::json, false, R"({"name":"get_weather","arguments":null})", {}},
      {"json parameters key", F::json, false, R"({"name":"get_weather","parameters":{}})", {}},
      {"json function wrapper", F::json, false, R"({"id":7,"function":{"id":"f1","name":"get_weather","arguments":"{}"}})",
       {ToolCall(ToolCall::Function("get_weather", {}), "f1")}},
      {"json top-level array", F::json, false, R"([{"name":"get_weather","arguments":{}}])", {}},
      {"json symmetric doubled braces", F::json, false, R"({{"name":"get_weather","arguments":{"city":"Rome"}}})", {w(R"({"city":"Rome"})")}},
      {"json doubled closer", F::json, false, R"({{"name":"get_weather","arguments":{}}}})", {w("{}")}},
      {"gptOSS like json", F::gptOSS, false, "<tool_call>{\"name\":\"get_weather\",\"arguments\":{}}</tool_call>", {w("{}")}},
      {"mistral", F::mistral, false, "[TOOL_CALLS]get_weather[ARGS]{\"city\":\"Paris\"}", {w(R"({"city":"Paris"})")}},
      {"mistral call id", F::mistral, false, "[TOOL_CALLS]get_weather[CALL_ID]abc123[ARGS]{}",
       {ToolCall(ToolCall::Function("get_weather", {}), "abc123")}},
      {"mistral empty call id", F::mistral, false, "get_weather[CALL_ID][ARGS]{}", {w("{}")}},
      // Mistral 7B v0.3 and Nemo write the calls of a turn as one JSON list after the marker.
      {"mistral list", F::mistral, false, "[TOOL_CALLS][{\"name\":\"f\",\"arguments\":{}}]", {call("f", "{}")}},
      {"mistral list of two with ids", F::mistral, false,
       "[TOOL_CALLS] [{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}, \"id\": \"abc123XYZ\"}, "
       "{\"name\": \"get_time\", \"arguments\": {}, \"id\": \"def456UVW\"}]",
       {ToolCall(ToolCall::Function("get_weather", args(R"({"city":"Paris"})")), "abc123XYZ"),
        ToolCall(ToolCall::Function("get_time", {}), "def456UVW")}},
      {"mistral list with a non-call", F::mistral, false, "[TOOL_CALLS][{\"name\":\"f\",\"arguments\":{}}, 3]", {}},
      {"mistral empty list", F::mistral, false, "[TOOL_CALLS][]", {}},
      {"mistral no name", F::mistral, false, "[ARGS]{}", {}},
      {"mistral trailing text", F::mistral, false, "f[ARGS]{} and more", {}},
      {"kimi", F::kimiK2,false,
       "<|tool_calls_section_begin|><|tool_call_begin|>functions.get_weather:0<|tool_call_argument_begin|>{\"city\":\"Paris\"}<|tool_call_end|><|tool_calls_section_end|>",
       {w(R"({"city":"Paris"})")}},
      {"kimi two calls in a section", F::kimiK2, false,
       "<|tool_calls_section_begin|><|tool_call_begin|>functions.get_weather:0<|tool_call_argument_begin|>{}<|tool_call_end|>"
       "<|tool_call_begin|>x.get_time:1<|tool_call_argument_begin|>{\"zone\":\"UTC\"}<|tool_call_end|><|tool_calls_section_end|>",
       {w("{}"), call("get_time", R"({"zone":"UTC"})")}},
      {"kimi no colon", F::kimiK2, false, "<|tool_call_begin|>functions.f<|tool_call_argument_begin|>{}<|tool_call_end|>", {}},
      {"xml function", F::xmlFunction, false,
       "<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n</function>\n</tool_call>", {w(R"({"city":"Paris"})")}},
      {"xml function json payload", F::xmlFunction, false, "<tool_call>{\"name\":\"get_weather\",\"arguments\":{}}</tool_call>", {}},
      {"xml function trailing text", F::xmlFunction, false, "<function=f></function>x", {}},
      {"qwen35 json payload", F::qwen35, true, "<tool_call>{\"name\":\"get_weather\",\"arguments\":{}}</tool_call>", {w("{}")}},
      {"qwen35 undeclared", F::qwen35, true, "<tool_call><function=nope></function></tool_call>", {}},
      {"qwen35 typed", F::qwen35, true, "<function=get_weather><parameter=days>3</parameter></function>", {w(R"({"days":3})")}},
      {"glm4 pairs", F::glm4, true,
       "<tool_call>get_weather\n<arg_key>city</arg_key><arg_value>Paris</arg_value><arg_key>days</arg_key><arg_value>3</arg_value></tool_call>",
       {w(R"({"city":"Paris","days":"3"})")}},
      {"glm4 json value", F::glm4, true, "get_weather<arg_key>days</arg_key><arg_value>[1,2]</arg_value>", {w(R"({"days":[1,2]})")}},
      {"glm4 named json", F::glm4, true, "get_weather {\"city\":\"Paris\"}", {w(R"({"city":"Paris"})")}},
      {"glm4 named json undeclared", F::glm4, true, "nope {}", {}},
      {"glm4 empty name", F::glm4, true, "<arg_key>a</arg_key><arg_value>b</arg_value>", {}},
      // GLM's chat template writes a call without arguments as the bare name between the tags.
      {"glm4 call without arguments", F::glm4, true, "<tool_call>get_time\n</tool_call>", {call("get_time", "{}")}},
      {"glm4 bare name glued to the tags", F::glm4, false, "<tool_call>get_time</tool_call>", {call("get_time", "{}")}},
      {"glm4 bare name before the end tag", F::glm4, true, "get_time\n</tool_call>", {call("get_time", "{}")}},
      {"glm4 words between the tags", F::glm4, true, "<tool_call>get the time</tool_call>", {}},
      {"glm4 a word without tags", F::glm4, true, "Sure", {}},
      {"minicpm5", F::miniCPM5, true, "<function name=\"get_weather\"><param name=\"city\"> Paris </param></function>", {w(R"({"city":"Paris"})")}},
      {"minicpm5 cdata", F::miniCPM5, true,
       "<function name=\"get_weather\"><param name=\"city\"><![CDATA[ a</param></function> ]]></param></function>",
       {w(R"({"city":" a</param></function> "})")}},
      {"minicpm5 leading blank", F::miniCPM5, true, " <function name=\"get_weather\"></function>", {}},
      {"minicpm5 open param", F::miniCPM5, true, "<function name=\"f\"><param name=\"a\">1</function>", {}},
      {"minimax", F::minimaxM2, true,
       "<minimax:tool_call><invoke name=\"get_weather\"><parameter name=\"city\">\n  Paris  \n</parameter></invoke></minimax:tool_call>",
       {w(R"({"city":"  Paris  "})")}},
      // A value ending in CR LF keeps it: that character is not the line feed the dialects drop.
      {"minimax CR LF kept", F::minimaxM2, true, "<invoke name=\"get_weather\"><parameter name=\"city\">\nParis\r\n</parameter></invoke>",
       {w(R"({"city":"Paris\r\n"})")}},
      {"qwen35 CR LF kept", F::qwen35, true, "<function=get_weather><parameter=city>\nParis\r\n</parameter></function>",
       {w(R"({"city":"Paris\r\n"})")}},
      {"minimax unicode blanks", F::minimaxM2, true,
       "<invoke name=\"get_weather\"><parameter name=\"city\">\u00a0\u3000Paris\t</parameter></invoke>", {w(R"({"city":"Paris"})")}},
      {"minimax two invokes", F::minimaxM2, true,
       "<minimax:tool_call><invoke name=\"get_weather\"><parameter name=\"days\">2</parameter></invoke>"
       "<invoke name=\"get_time\"></invoke></minimax:tool_call>",
       {w(R"({"days":2})"), call("get_time", "{}")}},
      {"minimax no close", F::minimaxM2, true, "<invoke name=\"f\">", {}},
      {"gemma", F::gemma, true, "<start_function_call>call:get_weather{city:<escape>Paris, \"FR\"}<escape>,days:3}<end_function_call>",
       {w(R"({"city":"Paris, \"FR\"}","days":3})")}},
      {"gemma untyped", F::gemma, false, "call:get_weather{days:3}", {w(R"({"days":"3"})")}},
      {"gemma4", F::gemma4, true, "<|tool_call>call:get_weather{city:<|\"|>Oslo<|\"|>}<tool_call|>", {w(R"({"city":"Oslo"})")}},
      {"gemma empty name", F::gemma, false, "call:{a:1}", {}},
      {"gemma open escape", F::gemma, false, "call:f{a:<escape>x}", {}},
      {"lfm2", F::lfm2, false, "pre <|tool_call_start|>[get_weather(city='Paris', days=3)]<|tool_call_end|> post",
       {w(R"({"city":"Paris","days":3})")}},
      {"lfm2 two calls", F::lfm2, false, "<|tool_call_start|>[get_weather(city='Paris'), get_time(zone=\"UTC\")]<|tool_call_end|>",
       {w(R"({"city":"Paris"})"), call("get_time", R"({"zone":"UTC"})")}},
      {"lfm2 wrapper", F::lfm2, false, "[f(arguments={'city': 'Paris'})]", {call("f", R"({"city":"Paris"})")}},
      {"lfm2 quoted separators", F::lfm2, false, "[f(q='a=b, c', n=1, 2)]", {call("f", R"({"q":"a=b, c","n":1})")}},
      // A name's letters may carry combining marks: a decomposed "é", a Devanagari conjunct.
      {"lfm2 decomposed name", F::lfm2, false, "[cafe\u0301(x=1)]", {call("cafe\u0301", R"({"x":1})")}},
      {"lfm2 Devanagari name", F::lfm2, false, "[module.\u0928\u092E\u0938\u094D\u0924\u0947(x=1)]",
       {call("\u0928\u092E\u0938\u094D\u0924\u0947", R"({"x":1})")}},
      {"llama3 tag", F::llama3, false, "<|python_tag|>{\"name\":\"get_weather\",\"parameters\":{\"city\":\"Paris\"}}", {w(R"({"city":"Paris"})")}},
      {"llama3 both keys", F::llama3, false, R"({"name":"f","arguments":{"a":1},"parameters":{"b":2},"id":"x"})",
       {ToolCall(ToolCall::Function("f", args(R"({"b":2})")), "x")}},
      {"llama3 pythonic", F::llama3, false, "<|python_tag|>get_weather(city='Paris')", {w(R"({"city":"Paris"})")}},
      {"llama3 two objects", F::llama3, false, R"({"name":"f","parameters":{}}; {"name":"g","parameters":{}})", {}},
  };
}

} // namespace

TEST(DialectParsers, WorkedExamples) {
  auto tools = weatherTools();
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.label);
    // Every case gets its own parser, so nothing can carry over from the case before.
    auto parser = createParser(c.format);
    const ToolDeclarations* t = c.withTools ? &tools : nullptr;
    auto all = parser->parseAll(c.text, t);
    // The whole list is compared, so the order of the calls and their ids count as well.
    EXPECT_EQ(all, c.expected);
    auto one = parser->parse(c.text, t);
    if (c.expected.empty()) EXPECT_FALSE(one.has_value());
    else EXPECT_EQ(one, c.expected.front());
  }
}

TEST(DialectParsers, ParserTable) {
  // Going through all formats means that a newly added one is checked here too and must answer
  // false unless these conditions name it.
  for (auto f : allToolCallFormats) {
    auto p = createParser(f);
    // gptOSS reads the same tagged JSON as json in the cases above, yet it does not claim support
    // for bare JSON.
    EXPECT_EQ(p->supportsBareJSON(), f == ToolCallFormat::json || f == ToolCallFormat::llama3) << rawValue(f);
    EXPECT_EQ(p->supportsMarkerlessNamedJSON(), f == ToolCallFormat::glm4) << rawValue(f);
  }
  // llama3 accepts <|python_tag|> in front of a call but does not report it as a start tag, since
  // its calls may also come without it.
  EXPECT_FALSE(createParser(ToolCallFormat::llama3)->startTag());
  EXPECT_EQ(createParser(ToolCallFormat::mistral)->startTag(), "[TOOL_CALLS]");
  // With no end tag, a mistral call runs to the next [TOOL_CALLS] or to the end of the text.
  EXPECT_FALSE(createParser(ToolCallFormat::mistral)->endTag());
  // The start tag reaches into the name attribute, so it cannot be cut off like a wrapper without
  // damaging the element.
  EXPECT_EQ(createParser(ToolCallFormat::miniCPM5)->startTag(), "<function name=\"");
  // A parser with an end tag but no start tag refuses even a plain object that the json format
  // would accept.
  JSONToolCallParser untagged(std::nullopt, "</tool_call>", true);
  EXPECT_FALSE(untagged.parse(R"({"name":"f","arguments":{}})", nullptr));
}

TEST(DialectParsers, EndOfStreamParses) {
  auto tools = weatherTools();
  auto json = createParser(ToolCallFormat::json);
  std::string two = "<tool_call>{\"name\":\"a\",\"arguments\":{}}</tool_call><tool_call>{\"name\":\"b\",\"arguments\":{}}</tool_call>";
  // The two blocks touch with nothing between them; both calls are returned, in the order of the
  // text.
  EXPECT_EQ(json->parseEOS(two, nullptr), (std::vector<ToolCall>{call("a", "{}"), call("b", "{}")}));
  EXPECT_TRUE(json->parseEOS("", nullptr).empty());

  auto mistral = createParser(ToolCallFormat::mistral);
  // The second marker ends the first call, so {} and {"x":1} stay with their own names.
  EXPECT_EQ(mistral->parseEOS("[TOOL_CALLS]a[ARGS]{}[TOOL_CALLS]b[ARGS]{\"x\":1}", nullptr),
            (std::vector<ToolCall>{call("a", "{}"), call("b", R"({"x":1})")}));

  // The start tag of this dialect is part of each element, so the pieces keep it.
  auto cpm = createParser(ToolCallFormat::miniCPM5);
  // The leading "x" and the blank between elements are skipped, and the unfinished third element
  // is dropped without losing the two complete calls.
  EXPECT_EQ(cpm->parseEOS("x <function name=\"get_weather\"><param name=\"days\">2</param></function>"
                          "<function name=\"get_time\"></function> <function name=\"open",
                          &tools),
            (std::vector<ToolCall>{call("get_weather", R"({"days":2})"), call("get_time", "{}")}));

  auto zori = createParser(ToolCallFormat::zori);
  std::string good = "<zori:function_calls><zori:invoke name=\"get_weather\"><zori:parameter name=\"city\">Paris</zori:parameter>"
                     "</zori:invoke></zori:function_calls>";
  // This block leaves out the required city, so zori refuses it.
  std::string bad = "<zori:function_calls><zori:invoke name=\"get_weather\"></zori:invoke></zori:function_calls>";
  // Blocks are judged one by one: the refused block in the middle does not take the good ones on
  // either side with it, which leaves two.
  EXPECT_EQ(zori->parseEOS(good + "\n" + bad + good, &tools).size(), 2u);

  auto llama = createParser(ToolCallFormat::llama3);
  // The second object has no parameters and still counts as a call at the end of the stream.
  EXPECT_EQ(llama->parseEOS(R"([{"name":"a","parameters":{}},{"name":"b"}])", nullptr).size(), 2u);
  // parse refuses a top-level array, although parseEOS above accepts one.
  EXPECT_FALSE(llama->parse(R"([{"name":"a","parameters":{}}])", nullptr));

  auto lfm = createParser(ToolCallFormat::lfm2);
  // The two tagged lists give a and b, the second without its end tag. The third call comes from
  // see(notes), text before the first tag that has the shape of a call.
  EXPECT_EQ(lfm->parseEOS("see(notes) <|tool_call_start|>[a()]<|tool_call_end|><|tool_call_start|>[b(x=1)]", nullptr).size(), 3u);
}

TEST(DialectParsers, ZORIIsStrictAndSchemaDriven) {
  auto tools = weatherTools();
  auto zori = createParser(ToolCallFormat::zori);
  // Wraps parameters in a complete call to get_weather, with line feeds around the invoke element
  // that the parser must tolerate.
  auto block = [](const std::string& inner) {
    return "<zori:function_calls>\n<zori:invoke name=\"get_weather\">" + inner + "</zori:invoke>\n</zori:function_calls>";
  };
  // Neither name nor value is escaped or trimmed, so a case controls exactly what stands between
  // the tags.
  auto p = [](const char* n, const char* v) {
    return std::string("<zori:parameter name=\"") + n + "\">" + v + "</zori:parameter>";
  };
  // Blank lines between parameters are allowed, and the blanks around 3 go because days is an
  // integer.
  EXPECT_EQ(zori->parse(block(p("city", "Paris") + "\n\n" + p("days", " 3 ")), &tools), call("get_weather", R"({"city":"Paris","days":3})"));
  // A string parameter keeps its line feeds, unlike a minimax value, which loses one at each end.
  EXPECT_EQ(zori->parse(block(p("city", "\nParis\n")), &tools), call("get_weather", R"({"city":"\nParis\n"})"));
  // A value that does not convert refuses the whole call, while the other normalising code would
  // hand the string through.
  EXPECT_FALSE(zori->parse(block(p("city", "x") + p("days", "three")), &tools));
  EXPECT_FALSE(zori->parse(block(p("days", "3")), &tools));                 // required city missing
  EXPECT_FALSE(zori->parse(block(p("city", "x") + "junk"), &tools));         // text between parameters
  EXPECT_FALSE(zori->parse(block(p("city", "x") + p("city", "y")), &tools)); // duplicate
  // Even one character before the block refuses it in parse, although parseEOS finds blocks inside
  // longer text.
  EXPECT_FALSE(zori->parse(std::string("x").append(block(p("city", "x"))), &tools));
  // The parser depends on the schema, so without declarations it accepts nothing.
  EXPECT_FALSE(zori->parse(block(p("city", "x")), nullptr));
  // The tag name has to match in full; "parameters" merely begins with the right word.
  EXPECT_FALSE(zori->parse(block("<zori:parameters name=\"city\">x</zori:parameters>"), &tools));
  // An undeclared parameter is accepted for this tool and its text is read as JSON, giving an
  // object rather than a string.
  EXPECT_EQ(zori->parse(block(p("city", "x") + p("extra", "{\"a\":[1]}")), &tools),
            call("get_weather", R"({"city":"x","extra":{"a":[1]}})"));
  // The declaration has its name at the top, without a "function" wrapper, and zori finds it that
  // way. additionalProperties is false, so v is the one parameter allowed.
  ToolDeclarations closed = {DynamicValue::parse(
      R"({"name":"f","parameters":{"properties":{"v":{"type":["string","null"]}},"additionalProperties":false}})")};
  std::string fblock = "<zori:function_calls><zori:invoke name='f'>" + p("v", "None") + "</zori:invoke></zori:function_calls>";
  // "None" becomes null because the type list includes null, even though string would fit too. The
  // single quotes around the name are accepted as well.
  EXPECT_EQ(zori->parse(fblock, &closed), call("f", R"({"v":null})"));
  // w is not declared and the schema is closed, so the call is refused, unlike extra above.
  EXPECT_FALSE(zori->parse("<zori:function_calls><zori:invoke name='f'>" + p("w", "1") + "</zori:invoke></zori:function_calls>", &closed));

  // Parameter names match their declaration when canonically equivalent: "día" declared
  // precomposed (closed, required, typed) and written with a combining accent.
  ToolDeclarations accented = {DynamicValue::parse(
      "{\"name\":\"g\",\"parameters\":{\"properties\":{\"d\u00eda\":{\"type\":\"integer\"}},"
      "\"required\":[\"d\u00eda\"],\"additionalProperties\":false}}")};
  // Calls g, the function declared with the accented parameter, in the same frame that block
  // builds for get_weather.
  auto gblock = [&](const std::string& inner) {
    return "<zori:function_calls><zori:invoke name='g'>" + inner + "</zori:invoke></zori:function_calls>";
  };
  // U+0301 is a combining acute accent that joins the i before it, so this is canonically equal to
  // the declared name but differs in its bytes.
  const char* decomposed = "di\u0301a";
  auto got = zori->parse(gblock(p(decomposed, " 7 ")), &accented);
  // This has to stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->function.arguments.at(decomposed), JSONValue::integer(7));
  EXPECT_FALSE(zori->parse(gblock(p("d\u00eda", "1") + p(decomposed, "2")), &accented)); // the same name twice

  // Type spellings the normaliser reads ("float" as "number", "list" as "array", ...) accept
  // what it converts; a value that does not convert still refuses the call.
  struct Spelled { const char* type; const char* given; const char* kept; };
  // A null kept value marks a call that must be refused. Blanks go and whole values become
  // integers, so " 3.0 " as float gives 3, while "7.5" as int64 has no integer form. The Dict
  // entry shows that single-quoted keys are read too. The first entry names the struct, which
  // gives the other braced entries their type.
  for (auto [type, given, kept] : {Spelled{"float", "3", R"({"t":3})"}, {"float", " 3.0 ", R"({"t":3})"},
                                   {"float", "2.5", R"({"t":2.5})"}, {"float", "warm", nullptr},
                                   {"list", "[1, 2]", R"({"t":[1,2]})"}, {"Dict", "{'a': 1}", R"({"t":{"a":1}})"},
                                   {"int64", "7", R"({"t":7})"}, {"int64", "7.5", nullptr}}) {
    // The declaration is rebuilt for each entry, so the spelling under test is the only type the
    // parser can consult.
    ToolDeclarations spelled = {DynamicValue::parse(
        std::string(R"({"name":"g","parameters":{"properties":{"t":{"type":")") + type + "\"}}}}")};
    auto got = zori->parse(gblock(p("t", given)), &spelled);
    if (kept) EXPECT_EQ(got, call("g", kept)) << type << " " << given;
    else EXPECT_FALSE(got) << type << " " << given;
  }
}

TEST(DialectParsers, GemmaStructuredValues) {
  // The spelling "List[str]" has to be understood as an array for tags to be read as one.
  ToolDeclarations tools = {DynamicValue::parse(
      R"({"function":{"name":"set","parameters":{"properties":{"opts":{"type":"object"},"tags":{"type":"List[str]"}}}}})")};
  auto gemma = createParser(ToolCallFormat::gemma);
  // The key unit has no quotes, so the nested text is not JSON as it stands; the declared object
  // type still makes it an object and not a string.
  EXPECT_EQ(gemma->parse("call:set{opts:{unit: \"c\"},tags:[\"a\"]}", &tools), call("set", R"({"opts":{"unit":"c"},"tags":["a"]})"));
  // Inside a nested value, <escape> marks do the work of double quotes, and the result is the same
  // object.
  EXPECT_EQ(gemma->parse("call:set{opts:{unit: <escape>c<escape>}}", &tools), call("set", R"({"opts":{"unit":"c"}})"));
  // The key may stand between <escape> marks. ":2" has no key and "x" has no colon, so both are
  // skipped; the later k:3 replaces k:1, and without a schema 3 stays a string.
  EXPECT_EQ(gemma->parse("call:set{<escape>k<escape>:1,:2,x,k:3}", nullptr), call("set", R"({"k":"3"})"));
  EXPECT_EQ(GemmaFunctionParser::jsonStringLiteral("a\"\\\n\x1f"), "\"a\\\"\\\\\\n\\u001F\"");
}

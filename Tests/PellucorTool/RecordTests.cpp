// Values, calls, declarations, policies and rejection records.
#include "PellucorCommon/Tool/RejectedToolCall.h"
#include "PellucorCommon/Tool/Tool.h"
#include "PellucorCommon/Tool/ToolCallFormat.h"
#include "PellucorCommon/Tool/ToolCallPolicy.h"
#include "PellucorCommon/Tool/Text.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

using namespace pellucor;
using namespace pellucor::testing;

// Reading chooses the kind of a number by its value, not its spelling: 2.0 and 1e2 become
// integers, and 1.5 stays floating. Values built directly keep the kind they were given, so
// equality and hashing are checked on both.
TEST(JSONValue, NumbersAndConversions) {
  auto decode = [](const char* s) { return *JSONValue::decode(DynamicValue::parse(s)); };
  EXPECT_EQ(decode("true"), JSONValue::boolean(true));
  EXPECT_EQ(decode("1"), JSONValue::integer(1));
  EXPECT_EQ(decode("1.5"), JSONValue::floating(1.5));
  EXPECT_EQ(decode("2.0"), JSONValue::integer(2));
  EXPECT_EQ(decode("1e2"), JSONValue::integer(100));
  EXPECT_EQ(decode("9223372036854775807"), JSONValue::integer(INT64_MAX));
  // One above the largest signed 64-bit integer, so it can only be held as a floating value.
  EXPECT_EQ(decode("9223372036854775808"), JSONValue::floating(9223372036854775808.0));
  EXPECT_EQ(decode(R"({"a":null})").asObject().at("a"), JSONValue::null());
  // Kinds count in equality, although reading 1.0 from JSON would give the integer.
  EXPECT_NE(JSONValue::integer(1), JSONValue::floating(1.0));
  EXPECT_NE(JSONValue::floating(NAN), JSONValue::floating(NAN));
  EXPECT_EQ(JSONValue::floating(0.0), JSONValue::floating(-0.0));
  // The two zeros are equal but differ in their bits, so the hash must not be taken from the raw
  // bits, or equal values would land in different buckets of a hash table.
  EXPECT_EQ(JSONValue::floating(0.0).hash(), JSONValue::floating(-0.0).hash());
  EXPECT_EQ(JSONValue::string("\u00e9"), JSONValue::string("e\u0301"));
  EXPECT_EQ(JSONValue::string("\u00e9").hash(), JSONValue::string("e\u0301").hash());
  auto a = decode(R"({"x":1,"y":[true,"s"]})"), b = decode(R"({"y":[true,"s"],"x":1})");
  EXPECT_EQ(a, b);
  // Objects are equal whatever the order of their keys, and so the hash may not depend on that
  // order either.
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_EQ(JSONValue::from(DynamicValue(true)), JSONValue::boolean(true));
  EXPECT_EQ(JSONValue::from(DynamicValue(2.0)), JSONValue::integer(2));
  EXPECT_EQ(JSONValue::from(DynamicValue(-0.0)), JSONValue::integer(0));
  EXPECT_EQ(JSONValue::from(DynamicValue(uint64_t(1) << 63)), JSONValue::floating(9223372036854775808.0));
  auto withNull = decode(R"({"a":null})");
  // A null inside an object becomes a discarded value for templates but stays a real null when
  // sent on, so the two forms are not interchangeable.
  EXPECT_TRUE(withNull.templateValue()["a"].is_discarded());
  EXPECT_TRUE(withNull.sendableValue()["a"].is_null());
  EXPECT_EQ(JSONValue::floating(3.0).sendableValue(), DynamicValue(3.0));
  // The way out keeps 3.0 floating and the way back in turns it into an integer, so a round trip
  // can change the kind of a number.
  EXPECT_EQ(JSONValue::from(JSONValue::floating(3.0).sendableValue()), JSONValue::integer(3));
  EXPECT_EQ(JSONValue::array({}).asSchema(), DynamicValue::parse(R"({"type":"array"})"));
  // The item type is taken from the first element; the text after it does not matter. An empty
  // array has no first element, so its schema has no "items".
  EXPECT_EQ(decode(R"([1,"x"])").asSchema(), DynamicValue::parse(R"({"type":"array","items":{"type":"integer"}})"));
}

namespace {
// Equal values of the same kinds all the way down (nlohmann's own equality takes 3 and 3u alike).
bool sameValue(const DynamicValue& a, const DynamicValue& b) {
  // Tells signed, unsigned and floating numbers apart, which the library's own comparison of
  // numbers does not.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes it is enough to look up the keys of one side in the other: an extra key in
    // b would need one missing from a.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it)
      if (!b.contains(it.key()) || !sameValue(it.value(), b.at(it.key()))) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!sameValue(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}
} // namespace

// Prose braces are refused before the JSON parser runs, and common JSON is read without it: both
// shortcuts must give exactly what the parser gives, kinds of numbers included.
TEST(JSONValue, ReadingAgreesWithTheParser) {
  const char* texts[] = {"{}", "{ }", " {\"a\":1}", "{\n\t\"a\": [1, {\"b\": null}]}", "[]", "[ ]", "[\t-1]",
                         "[ 0.5 ]", "[true, false]", "[null]", "[\"x\"]", "[[ ]]", "[{}]", " [ [1] ] ",
                         "\xEF\xBB\xBF{\"a\":1}", "{a, b}", "{ a }", "[the report]", "[ x]", "{'a': 1}", "[,]",
                         "{", "[", "{\"a\":1} tail", "\"text\"", "42", "{\"a\" 1}", "[1,]",
                         // Numbers: kinds, limits, forms the shortcut leaves to the parser.
                         "[0, -0, 7, -7, 123456789012345678, -123456789012345678]",
                         "[1234567890123456789, 18446744073709551615, 18446744073709551616, -9223372036854775808]",
                         "[1.5, -2.0, 1e2, 1E-2, 0.0]", "[01]", "[-]", "[1.]", "[.5]", "[+1]", "-", "- 1",
                         // Texts: escapes, control bytes, bytes outside ASCII.
                         R"({"a":"x\"y\\z\/\b\f\n\r\t"})", R"({"a":"\u00e9\ud83d\ude00"})", R"({"a":"\ud83d"})",
                         "{\"a\":\"caf\xC3\xA9\"}", "{\"a\":\"\xC3\"}", "{\"a\":\"tab\there\"}", "{\"a\":\"\x7F\"}",
                         R"({"a":"\x"})", R"({"a":"unterminated)",
                         // Keys: repeated (the last one stays), empty, odd spacing.
                         R"({"a":1,"a":2})", R"({"a":{"b":1},"a":[true]})", R"({"":0})", "{ \"a\" :\r\n1 , \"b\":2 }",
                         R"({"a":1,})", R"({"a":1 "b":2})", R"({1:2})", "{\"a\":tru}", "{\"a\":nul}", "[truex]",
                         "[true false]", "null", "true", "x", "", "   ", "\t{}\n", "[[[[[]]]]]"};
  for (const char* t : texts) {
    std::string_view text = t;
    auto ours = readJSONValue(text);
    // With exceptions switched off, the parser returns a discarded value for invalid text, which
    // is compared with the empty result of our own reader.
    auto theirs = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    // Both must agree on acceptance before the values are compared, so an invalid text that only
    // one side accepts fails here.
    ASSERT_EQ(ours.has_value(), !theirs.is_discarded()) << t;
    if (ours) {
      EXPECT_TRUE(sameValue(*ours, theirs)) << t << " read as " << ours->dump() << ", not " << theirs.dump();
    }
  }
  // A NUL byte is no JSON white space and may not stand raw in a text: the document ends at
  // nothing but white space, so whatever follows a NUL cannot slip through unread.
  for (std::string withNul : {std::string("{}\0", 3), std::string("[1]\0 and more", 13),
                              std::string("{\"a\":\"x\0y\"}", 11), std::string("\0{}", 3)})
    EXPECT_FALSE(readJSONValue(withNul)) << withNul.size();
  // The 40 bytes are the 27 of a complete object, the NUL and the 12 of the end tag. The length is
  // passed because a plain literal would end at the NUL and leave only the valid object.
  EXPECT_FALSE(readJSONObject(std::string("{\"name\":\"f\",\"arguments\":{}}\0</tool_call>", 40)));
}

TEST(ToolCall, JSONFormAndEquality) {
  // A null id is read as no id, and writing the call back leaves the key out instead of writing
  // null.
  auto c = ToolCall::decode(DynamicValue::parse(R"({"function":{"name":"f","arguments":{}},"id":null})"));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->id);
  EXPECT_FALSE(c->encode().contains("id"));
  // The arguments key is required and must hold an object. The next line has the same object as a
  // quoted text, which is refused and not parsed a second time.
  EXPECT_FALSE(ToolCall::decode(DynamicValue::parse(R"({"function":{"name":"f"}})")));
  EXPECT_FALSE(ToolCall::decode(DynamicValue::parse(R"({"function":{"name":"f","arguments":"{}"}})")));
  auto x = call("f", R"({"a":1,"b":2})"), y = call("f", R"({"b":2,"a":1})");
  EXPECT_EQ(x, y);
  EXPECT_EQ(x.hash(), y.hash());
  EXPECT_EQ(std::hash<ToolCall::Function>()(x.function), std::hash<ToolCall::Function>()(y.function));
  // Needs equality and hash to agree: if either depended on key order, the set would hold two
  // entries.
  EXPECT_EQ(std::unordered_set<ToolCall>({x, y}).size(), 1u);
  // The identifier is part of the equality, so the same function call with a different id is
  // another call.
  y.id = "1";
  EXPECT_NE(x, y);
  // Identifiers are texts: canonically equivalent spellings are one identifier.
  x.id = "caf\u00e9";
  y.id = "cafe\u0301";
  EXPECT_EQ(x, y);
  EXPECT_EQ(x.hash(), y.hash());
  auto dyn = ToolCall::Function::fromDynamic("f", DynamicValue::parse(R"({"t":true,"n":3.0,"z":null})"));
  EXPECT_EQ(dyn.arguments.at("t"), JSONValue::boolean(true));
  EXPECT_EQ(dyn.arguments.at("n"), JSONValue::integer(3));
  // The arguments handed to a tool use the template form of null, a discarded value, and not a
  // real null.
  EXPECT_TRUE(dyn.argumentsObject().at("z").is_discarded());
}

TEST(ToolCall, Execute) {
  // Counts how often the handler ran, which shows at the end that the failing calls stopped before
  // reaching it.
  int calls = 0;
  Tool tool("get_weather", "Weather", {ToolParameter::required("city", ToolParameterType::string(), "City")},
            [&](const DynamicValue& in) {
              ++calls;
              return DynamicValue("sunny in " + in.at("city").get<std::string>());
            });
  EXPECT_EQ(call("get_weather", R"({"city":"Paris"})").execute(tool), DynamicValue("sunny in Paris"));
  try {
    call("other", "{}").execute(tool);
    // Reached only if no exception came; without it a missing name check would let the test pass
    // unnoticed.
    FAIL();
  } catch (const ToolError& e) {
    EXPECT_STREQ(e.what(), "Tool name mismatch: expected 'get_weather' but got 'other'");
  }
  Tool accented("caf\u00e9", "", {}, [](const DynamicValue&) { return DynamicValue("served"); });
  EXPECT_EQ(call("cafe\u0301", "{}").execute(accented), DynamicValue("served"));
  // JSON has no form for NaN, so this call must throw while its arguments are prepared, before the
  // handler sees them.
  ToolCall nan(ToolCall::Function("get_weather", {{"city", JSONValue::floating(NAN)}}));
  EXPECT_ANY_THROW(nan.execute(tool));
  // Only the Paris call ran this handler: the accented tool has its own, and the other two calls
  // threw first.
  EXPECT_EQ(calls, 1);
  // The name is looked up inside the "function" object, so a schema with the name at the top level
  // has an empty name.
  Tool flat(DynamicValue::parse(R"({"name":"x"})"), nullptr);
  EXPECT_EQ(flat.name(), "");
}

TEST(Tool, DeclarationShape) {
  // Even without parameters the schema has "properties" and "required", both empty, and an empty
  // description is kept.
  Tool none("t", "", {}, nullptr);
  EXPECT_EQ(none.schema()["function"]["parameters"], DynamicValue::parse(R"({"type":"object","properties":{},"required":[]})"));
  EXPECT_EQ(none.schema()["function"]["description"], "");
  // Declares "x" twice, first required and then optional. The later declaration replaces the
  // property, so its type is integer, but the name stays in the required list from the first one.
  // For "s" the extra "type" overrides the declared string.
  Tool two("t", "d",
           {ToolParameter::required("x", ToolParameterType::string(), "a"),
            ToolParameter::optional("x", ToolParameterType::integer(), "b"),
            ToolParameter::required("s", ToolParameterType::string(), "c",
                                    {{"type", "integer"}, {"enum", DynamicValue::parse("[1,2]")}}),
            ToolParameter::optional("d", ToolParameterType::data(), "e"),
            ToolParameter::optional("l", ToolParameterType::array(ToolParameterType::object(
                                             {ToolParameter::required("p", ToolParameterType::boolean(), "f")})), "g")},
           nullptr);
  const auto& params = two.schema()["function"]["parameters"];
  EXPECT_EQ(params["required"], DynamicValue::parse(R"(["x","s"])"));
  EXPECT_EQ(params["properties"]["x"], DynamicValue::parse(R"({"type":"integer","description":"b"})"));
  EXPECT_EQ(params["properties"]["s"], DynamicValue::parse(R"({"type":"integer","description":"c","enum":[1,2]})"));
  EXPECT_EQ(params["properties"]["d"]["contentEncoding"], "base64");
  EXPECT_EQ(params["properties"]["l"]["items"],
            DynamicValue::parse(R"({"type":"object","properties":{"p":{"type":"boolean","description":"f"}},"required":["p"]})"));
}

TEST(ToolCallFormat, RawValuesAndPolicies) {
  EXPECT_EQ(toolCallFormat("qwen3_5"), ToolCallFormat::qwen35);
  EXPECT_EQ(toolCallFormat("xml_function"), ToolCallFormat::xmlFunction);
  EXPECT_EQ(toolCallFormat("gpt_oss"), ToolCallFormat::gptOSS);
  // Raw values are matched exactly, so a different case, the enumerator's own name, a hyphen or an
  // empty text finds no format.
  for (const char* no : {"Json", "qwen35", "xmlFunction", "gpt-oss", ""}) EXPECT_FALSE(toolCallFormat(no)) << no;
  for (auto f : allToolCallFormats) EXPECT_EQ(toolCallFormat(rawValue(f)), f);
  EXPECT_EQ(toolCallRecoveryPolicy("permissive"), ToolCallRecoveryPolicy::permissive);
  EXPECT_FALSE(toolCallRecoveryPolicy(" permissive"));
  EXPECT_FALSE(toolCallValidationPolicy("Strict"));
  EXPECT_EQ(recoveryDialect("qwen_function"), ToolCallRecoveryEvent::Dialect::qwenFunction);
  EXPECT_EQ(rawValue(ToolCallRecoveryEvent::Repair::missingOuterClose), "missing_outer_close");
  ToolCallRecoveryEvent a{"f", std::nullopt, ToolCallFormat::json, ToolCallRecoveryEvent::Dialect::mistral,
                          ToolCallRecoveryEvent::Repair::alternateDialect, false};
  auto b = a;
  b.wasIncompleteAtEOS = true;
  EXPECT_NE(a, b);
  b = a;
  // An empty identifier is not the same as having none.
  b.callID = "";
  EXPECT_NE(a, b);
  // Names are texts: canonically equivalent spellings are one name, and hash alike.
  a.toolName = "caf\u00e9";
  b = a;
  b.toolName = "cafe\u0301";
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<ToolCallRecoveryEvent>()(a), std::hash<ToolCallRecoveryEvent>()(b));
  std::unordered_set<ToolCallPolicy> policies;
  for (auto r : allToolCallRecoveryPolicies)
    for (auto v : allToolCallValidationPolicies) policies.insert({r, v});
  // Every pairing of the two policies must stay distinct. If equality left out one of them, pairs
  // would merge and the set would hold fewer than six.
  EXPECT_EQ(policies.size(), 6u);
  EXPECT_EQ(ToolCallPolicy{}, (ToolCallPolicy{ToolCallRecoveryPolicy::conservative, ToolCallValidationPolicy::permissive}));
}

TEST(RejectedToolCall, Previews) {
  // The limit of 10 is split into two halves, the first 5 and the last 5 bytes, and the middle is
  // dropped. The byte count still gives the full 20.
  auto p = RejectedToolCall::makePreview("abcdefghijklmnopqrst", 10);
  EXPECT_EQ(p.text, "abcdepqrst");
  EXPECT_EQ(p.byteCount, 20);
  EXPECT_TRUE(p.truncated);
  // An odd limit gives the spare byte to the tail: 7 becomes 3 bytes from the start and 4 from the
  // end.
  EXPECT_EQ(RejectedToolCall::makePreview("abcdefghij", 7).text, "abcghij");
  EXPECT_FALSE(RejectedToolCall::makePreview("abc", 3).truncated);
  EXPECT_EQ(RejectedToolCall::makePreview("abc", 0).text, "");
  EXPECT_TRUE(RejectedToolCall::makePreview("abc", 0).truncated);
  // A negative limit keeps nothing, like zero, but an empty text has lost nothing and so does not
  // count as truncated.
  EXPECT_FALSE(RejectedToolCall::makePreview("", -1).truncated);
  EXPECT_TRUE(RejectedToolCall::makePreview("a", -1).truncated);
  // The limit of 5 splits into 2 and 3 bytes. Each letter takes 2, so one fits on either side and
  // the odd byte stays unused, since cutting a letter would leave invalid UTF-8.
  auto two = RejectedToolCall::makePreview("\u00e9\u00e9\u00e9\u00e9", 5);
  EXPECT_EQ(two.text, "\u00e9\u00e9");
  std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one cluster of 18 bytes
  // Each half has 10 bytes, too few for the cluster of 18, so the head is left empty. Its unused
  // bytes are not given to the tail, which keeps just the last ten letters.
  EXPECT_EQ(RejectedToolCall::makePreview(family + "abcdefghijklmnopqrstuvwxyz", 20).text, "qrstuvwxyz");
  EXPECT_EQ(RejectedToolCall::makePreview("abcdefghijklmnopqrstuvwxyz" + family, 20).text, "abcdefghij");
}

TEST(RejectedToolCall, JSONFormAndError) {
  RejectedToolCall r(RejectedToolCall::Reason::malformedSyntax, ToolCallFormat::minimaxM2, std::nullopt, std::nullopt,
                     "raw", std::nullopt);
  auto j = r.encode();
  // Five keys are written: reason, format, preview, byte count and the truncation flag. The three
  // absent optional values are left out, and decoding has to accept that.
  EXPECT_EQ(j.size(), 5u);
  EXPECT_EQ(j["format"], "minimax_m2");
  EXPECT_EQ(RejectedToolCall::decode(j), r);
  r.detail = std::string(standardDetail(r.reason));
  r.toolName = "f";
  EXPECT_EQ(RejectedToolCall::decode(r.encode()), r);
  EXPECT_STREQ(RejectedToolCallError(r).what(),
               "The model produced a rejected tool call (malformed_syntax): The tool-call payload could not be parsed.");
  r.detail.reset();
  // Without a detail the message ends after the reason in brackets, with no colon left over.
  EXPECT_TRUE(text::endsWith(RejectedToolCallError(r).what(), ")."));
  j["reason"] = "nope";
  // An unknown reason makes the whole record unreadable instead of being replaced by some default.
  EXPECT_FALSE(RejectedToolCall::decode(j));
  // A byte count the record cannot hold is refused, not wrapped round to a negative count.
  auto big = DynamicValue::parse(
      R"({"reason":"malformed_syntax","format":"json","rawTextPreview":"","rawTextByteCount":18446744073709551615,"isPreviewTruncated":true})");
  EXPECT_FALSE(RejectedToolCall::decode(big));
  // The largest count a signed 64-bit field can hold is still accepted, so the refusal above
  // starts just past the real limit.
  big["rawTextByteCount"] = 9223372036854775807LL;
  ASSERT_TRUE(RejectedToolCall::decode(big));
  EXPECT_EQ(RejectedToolCall::decode(big)->rawTextByteCount, 9223372036854775807LL);
}

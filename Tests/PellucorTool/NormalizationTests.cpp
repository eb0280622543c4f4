// Argument normalisation toward declared types, and the parser utilities built on it.
#include "PellucorCommon/Tool/Parsers/ParserUtilities.h"
#include "PellucorCommon/Tool/ToolArgumentNormalization.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace pellucor;
using namespace pellucor::testing;
using N = ToolArgumentNormalization;

namespace {
// Checks how argument text written by a model is turned into the types a tool's schema declares,
// and the lookups that parsers share. This helper parses a schema and normalises one value against
// it from depth 0, so a table can state each rule as schema, input and result. Later tests pass
// whole calls with a list of tool declarations, where the function name and then the argument name
// select the schema. A value that does not fit its type comes back unchanged rather than as an
// error.
JSONValue norm(const std::string& schema, const JSONValue& v) {
  auto s = DynamicValue::parse(schema);
  return N::normalize(v, &s, 0);
}
JSONValue str(const char* s) { return JSONValue::string(s); }
// The text is parsed, so "[1,2]" becomes an array here, while str would keep it as a string.
JSONValue json(const char* s) { return JSONValue::from(DynamicValue::parse(s)); }
} // namespace

TEST(ToolArgumentNormalization, StringsTowardTheDeclaredType) {
  // Where in and out are equal, the row states a refusal: the value must come back as it was.
  struct Row { const char* schema; JSONValue in, out; };
  // An integer takes decimal text of whole value, so "42.0" gives 42 but "42.5" and "0x10" stay
  // strings. A number takes more: "3" gives an integer and "0x10" gives 16.0, while "1e400", too
  // large for a double, and "nan" stay. Under integer or null, "7" becomes 7, but under integer or
  // boolean "1" could be either and stays. An allOf of number and integer acts as integer, and an
  // anyOf branch without a type stops the conversion.
  std::vector<Row> rows = {
      {R"({"type":"integer"})", str(" 42 "), JSONValue::integer(42)},
      {R"({"type":"integer"})", str("42.0"), JSONValue::integer(42)},
      {R"({"type":"integer"})", str("1e3"), JSONValue::integer(1000)},
      {R"({"type":"integer"})", str("42.5"), str("42.5")},
      {R"({"type":"integer"})", str("abc"), str("abc")},
      {R"({"type":"integer"})", str("0x10"), str("0x10")},
      {R"({"type":"number"})", str("2.5"), JSONValue::floating(2.5)},
      {R"({"type":"number"})", str("3"), JSONValue::integer(3)},
      {R"({"type":"number"})", str("1e400"), str("1e400")},
      {R"({"type":"number"})", str("0x10"), JSONValue::floating(16)},
      {R"({"type":"number"})", str("nan"), str("nan")},
      {R"({"type":["integer","null"]})", str(" None "), JSONValue::null()},
      {R"({"type":["integer","null"]})", str("7"), JSONValue::integer(7)},
      {R"({"type":["integer","null"]})", str(""), str("")},
      {R"({"type":["integer","boolean"]})", str("1"), str("1")},
      {R"({"type":["string","integer"]})", str("1"), str("1")},
      {R"({"type":"boolean"})", str(" on "), JSONValue::boolean(true)},
      {R"({"type":"boolean"})", str("OFF"), JSONValue::boolean(false)},
      {R"({"type":"boolean"})", str("maybe"), str("maybe")},
      {R"({"type":"array","items":{"type":"integer"}})", str(R"(["1","2"])"), json("[1,2]")},
      {R"({"type":"array","items":{"type":"integer"}})", str("['1', 2]"), json("[1,2]")},
      {R"({"type":"array"})", str(R"({"a":1})"), str(R"({"a":1})")},
      {R"({"type":"object","properties":{"n":{"type":"number"}},"additionalProperties":{"type":"boolean"}})",
       json(R"({"n":"1.5","x":"true"})"), json(R"({"n":1.5,"x":true})")},
      {R"({"properties":{"n":{"type":"number"}}})", json(R"({"n":"1"})"), json(R"({"n":"1"})")},
      {R"({"$ref":"#/x","type":"integer"})", str("1"), str("1")},
      {R"({"anyOf":[{"type":"integer"},{"type":"null"}]})", str("nil"), JSONValue::null()},
      {R"({"allOf":[{"type":"number"},{"type":"integer"}]})", str("4.0"), JSONValue::integer(4)},
      {R"({"allOf":[{"type":"number"},{"type":"integer"}]})", str("4.5"), str("4.5")},
      {R"({"anyOf":[{"type":"integer"},{"description":"x"}]})", str("4"), str("4")},
      {R"({"type":"Int64"})", str("5"), JSONValue::integer(5)},
      {R"({"type":"float32"})", str("5.5"), JSONValue::floating(5.5)},
      {R"({"type":"list[str]"})", str("[\"a\"]"), json(R"(["a"])")},
      {R"({"type":"double"})", str("5"), str("5")},
      {R"({"type":"integer"})", str("5e0000000000000"), JSONValue::integer(5)},
      {R"({"type":"integer"})", JSONValue::boolean(true), JSONValue::boolean(true)},
  };
  for (const auto& r : rows) EXPECT_EQ(norm(r.schema, r.in), r.out) << r.schema << " " << r.in.encode().dump();
}

TEST(ToolArgumentNormalization, DecimalIntegers) {
  EXPECT_EQ(N::decimalInteger("5.0"), 5);
  EXPECT_EQ(N::decimalInteger("1e3"), 1000);
  // 2.50 times ten is 25.0, so the digit left after the point is a zero and the value is whole.
  EXPECT_EQ(N::decimalInteger("2.50e1"), 25);
  EXPECT_EQ(N::decimalInteger("100e-2"), 1);
  // The sign of a zero disappears, since an integer has no negative zero.
  EXPECT_EQ(N::decimalInteger("-0.000"), 0);
  EXPECT_EQ(N::decimalInteger("9223372036854775807"), INT64_MAX);
  // The exponent is read as an integer: leading zeros do not make it too long.
  EXPECT_EQ(N::decimalInteger("5e0000000000000"), 5);
  EXPECT_EQ(N::decimalInteger("20e-0000000000001"), 2);
  EXPECT_EQ(N::decimalInteger("5e+00000000000000000000000"), 5);
  // These are not whole (4.2, 1e-1), not decimal syntax, or too large: 9223372036854775808 is one
  // more than INT64_MAX. In the last entry the exponent is already INT64_MIN, so taking off one
  // more for the digit after the point would leave the 64-bit range; the answer must still be no
  // value.
  for (const char* no : {"4.2", "1e-1", "1e20", "0x10", "", "1e", "1.2.3", "9223372036854775808", "1e99999999999999",
                         "1e9223372036854775808", "1e-9223372036854775808", "1.5e-9223372036854775808"})
    EXPECT_FALSE(N::decimalInteger(no)) << no;
}

TEST(ToolArgumentNormalization, DeepValuesAreLeftAlone) {
  std::string schema = R"({"type":"integer"})", value = "\"7\"";
  // Schema and value are wrapped in step, so the "7" lies 32 arrays deep with the type integer at
  // the same level. Types agree all the way down, and depth alone is the reason it stays a string.
  for (int i = 0; i < 32; ++i) {
    schema = R"({"type":"array","items":)" + schema + "}";
    value = "[" + value + "]";
  }
  auto s = DynamicValue::parse(schema);
  auto v = JSONValue::from(DynamicValue::parse(value));
  EXPECT_EQ(N::normalize(v, &s, 0), v);
}

TEST(ToolArgumentNormalization, Calls) {
  auto tools = weatherTools();
  auto c = call("get_weather", R"({"city":"Paris","days":" 2 ","extra":"3"})");
  // " 2 " becomes 2 because days is declared an integer; extra has no declared type to move toward
  // and keeps its text.
  auto n = N::normalize(c, &tools);
  EXPECT_EQ(n.function.arguments.at("days"), JSONValue::integer(2));
  EXPECT_EQ(n.function.arguments.at("extra"), str("3"));
  auto undeclared = call("other", R"({"days":"2"})");
  // A call to a function that the list does not declare comes back whole, even though its days
  // argument looks like a number.
  EXPECT_EQ(N::normalize(undeclared, &tools), undeclared);
  // An argument name canonically equivalent to the declared one (a decomposed "é" for the
  // declared composed one) takes that property's type, at the top and inside objects.
  auto accented = DynamicValue::parse(
      "[{\"type\":\"function\",\"function\":{\"name\":\"f\",\"parameters\":{\"type\":\"object\","
      "\"properties\":{\"caf\u00e9\":{\"type\":\"integer\"},\"o\":{\"type\":\"object\","
      "\"properties\":{\"caf\u00e9\":{\"type\":\"integer\"}}}}}}}]");
  ToolDeclarations accentedTools(accented.begin(), accented.end());
  auto decomposed = N::normalize(call("f", "{\"cafe\u0301\":\"2\",\"o\":{\"cafe\u0301\":\"3\"}}"), &accentedTools);
  // \xCC\x81 is the UTF-8 form of U+0301, so these lookups use the decomposed spelling in which
  // the call was written.
  EXPECT_EQ(decomposed.function.arguments.at("cafe\xCC\x81"), JSONValue::integer(2));
  EXPECT_EQ(decomposed.function.arguments.at("o").asObject().at("cafe\xCC\x81"), JSONValue::integer(3));
  EXPECT_EQ(getParameterType("f", "cafe\xCC\x81", &accentedTools), "integer");
  EXPECT_EQ(convertParameterValue(" 7 ", "cafe\xCC\x81", "f", &accentedTools), DynamicValue(7));
}

TEST(ParserUtilities, LookupsAndConversions) {
  auto types = [](const char* s) {
    auto v = DynamicValue::parse(s);
    auto t = extractTypesFromSchema(&v);
    // A set ignores order and repeats, so the checks below fix which types are found and not their
    // sequence.
    return std::set<std::string>(t.begin(), t.end());
  };
  EXPECT_EQ(extractTypesFromSchema(nullptr), std::vector<std::string>{"string"});
  EXPECT_EQ(types("{}"), std::set<std::string>{"string"});
  // The values of an enum add their own types to the declared one: null gives "null" and true
  // gives "boolean".
  EXPECT_EQ(types(R"({"type":"integer","enum":[null,true]})"), (std::set<std::string>{"integer", "null", "boolean"}));
  // A branch that is not an object spoils the whole anyOf: the integer beside it is dropped and
  // the default, string, is returned. An empty object, two lines down, merely adds string.
  EXPECT_EQ(types(R"({"anyOf":[{"type":"integer"},"x"]})"), std::set<std::string>{"string"});
  EXPECT_EQ(types(R"({"allOf":[{"type":"integer"},{"type":"string"}]})"), (std::set<std::string>{"integer", "string"}));
  EXPECT_EQ(types(R"({"anyOf":[{"type":"integer"},{}]})"), (std::set<std::string>{"integer", "string"}));

  auto tools = weatherTools();
  ToolDeclarations empty;
  // This declaration has its name at the top instead of under "function", and isDeclaredTool does
  // not find it there.
  ToolDeclarations flat = {DynamicValue::parse(R"({"name":"get_weather"})")};
  // An empty or null tool list puts no limit on names, so parsers can also work when no tools were
  // given.
  EXPECT_TRUE(isDeclaredTool("anything", &empty));
  EXPECT_TRUE(isDeclaredTool("anything", nullptr));
  EXPECT_FALSE(isDeclaredTool("get_weather", &flat));
  EXPECT_TRUE(isDeclaredTool("get_time", &tools));
  EXPECT_EQ(getParameterType("get_weather", "days", &tools), "integer");
  EXPECT_FALSE(getParameterType("get_weather", "nope", &tools));
  EXPECT_EQ(getParameterConfig("get_time", &tools).size(), 1u);
  EXPECT_TRUE(getParameterConfig("nope", &tools).empty());
  EXPECT_EQ(convertParameterValue(" 42 ", "days", "get_weather", &tools), DynamicValue(42));
  // Text that does not fit the declared integer is returned as a string.
  EXPECT_EQ(convertParameterValue("4.2", "days", "get_weather", &tools), DynamicValue("4.2"));
  // Without a declared type the value is not even trimmed, so its blanks survive.
  EXPECT_EQ(convertParameterValue(" x ", "nope", "get_weather", &tools), DynamicValue(" x "));
  EXPECT_EQ(convertParameterValue("42", "days", "get_weather", nullptr), DynamicValue("42"));
  EXPECT_EQ(extractName("  'get_weather'  "), "get_weather");
  // Quotes are removed just as a matching pair, and one pair at most: three double quotes leave
  // the middle one.
  EXPECT_EQ(extractName("\"a'"), "\"a'");
  EXPECT_EQ(extractName("\"\"\""), "\"");
  // A lone quote is both the first and the last character, and the result is an empty name.
  EXPECT_EQ(extractName("'"), "");
  // Blanks are Unicode blanks; a line break is not one.
  EXPECT_EQ(extractName("\u00a0\t'get_weather'\u3000"), "get_weather");
  EXPECT_EQ(extractName("get_weather\n"), "get_weather\n");
}

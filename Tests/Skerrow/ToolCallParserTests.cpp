// The engine JSON value, the Gemma and XML-style tool-call parsers.
#include <gtest/gtest.h>

#include "Skerrow/Tokenization/GemmaToolCallParser.h"
#include "Skerrow/Tokenization/JSONValue.h"
#include "Skerrow/Tokenization/QwenToolCallParser.h"
#include "Skerrow/Tokenization/ToolCallParserError.h"
#include "Tokenizers/Value.h"

#include <optional>

namespace skerrow {
namespace {

using K = JSONValue::Kind;
using Err = ToolCallParserError::Kind;
// Names accepted as known tools below. The 64-character name sits at the longest length the
// XML-style parser takes; 65 characters is malformed there. A name left out, such as "g", gives
// unknownTool.
const std::set<std::string, std::less<>> kTools{"f", "get_weather", std::string(64, 'n')};

// Dereferences the parse result without a check, so the text must be a decimal that fromText
// accepts.
JSONValue dec(const char* t) { return JSONValue::decimal(*JSONDecimal::fromText(t)); }

TEST(JSONValue, DecodingEqualityAndEncoding) {
  EXPECT_EQ(*JSONValue::parse("42"), JSONValue::integer(42));
  EXPECT_EQ(*JSONValue::parse("-7"), JSONValue::integer(-7));
  // The largest 64-bit value still parses as an unsigned integer. One more, 18446744073709551616,
  // fits no integer kind and becomes a decimal instead of wrapping to zero.
  EXPECT_EQ(*JSONValue::parse("18446744073709551615"), JSONValue::unsignedInteger(UINT64_MAX));
  EXPECT_EQ(JSONValue::parse("18446744073709551616")->kind(), K::decimal);
  EXPECT_EQ(*JSONValue::parse("1.5"), dec("1.50"));
  EXPECT_EQ(*JSONValue::parse("true"), JSONValue::boolean(true));
  EXPECT_EQ(*JSONValue::parse("null"), JSONValue::null());
  EXPECT_EQ(*JSONValue::parse("[]"), JSONValue::array({}));
  EXPECT_EQ(*JSONValue::parse(" {} "), JSONValue::object({}));
  EXPECT_EQ(*JSONValue::parse(R"("\ud83d\ude00")"), JSONValue::string("\xF0\x9F\x98\x80"));
  // The rejected texts are, in order: empty input, a leading zero, a trailing comma, a key without
  // a value, a lone high surrogate, a byte that is not UTF-8, two values in a row, a cut-off
  // literal, an unclosed array and a raw tab inside a string.
  for (const char* bad : {"", "01", "[1,]", "{\"a\"}", "\"\\ud800\"", "\"\x80\"", "1 2", "nul", "[", "\"\t\""})
    EXPECT_FALSE(JSONValue::parse(bad)) << bad;
  EXPECT_FALSE(JSONValue::parse(std::string(100000, '[')));  // nesting capped, no stack overflow

  // Equality compares the kind as well as the number: 1 held as an integer, as a decimal and as an
  // unsigned integer are three different values. Expected values in these tests must therefore be
  // built with the right kind.
  EXPECT_NE(JSONValue::integer(1), dec("1"));
  EXPECT_NE(JSONValue::integer(1), JSONValue::unsignedInteger(1));
  // NaN stays unequal to itself, as in IEEE arithmetic, so a value holding one cannot be matched
  // with EXPECT_EQ.
  EXPECT_NE(JSONValue::number(NAN), JSONValue::number(NAN));
  EXPECT_EQ(dec("1e2"), dec("100"));
  // Texts and object keys compare up to canonical equivalence (precomposed and decomposed e
  // with an acute accent); the cases still never cross.
  EXPECT_EQ(JSONValue::string("caf\xC3\xA9"), JSONValue::string("cafe\xCC\x81"));
  EXPECT_NE(JSONValue::string("cafe"), JSONValue::string("cafe\xCC\x81"));
  EXPECT_EQ(JSONValue::object({{"\xC3\xA9", JSONValue::integer(1)}}),
            JSONValue::object({{"e\xCC\x81", JSONValue::integer(1)}}));
  EXPECT_NE(JSONValue::object({{"\xC3\xA9", JSONValue::integer(1)}}),
            JSONValue::object({{"e\xCC\x81", JSONValue::integer(2)}}));

  // The keys are given as b, a and encoded as a, b, which keeps the text independent of the order
  // of insertion. The flag decides about slashes: true leaves "x/y" as it is, false writes "x\/y".
  auto obj = JSONValue::object({{"b", JSONValue::string("x/y")}, {"a", JSONValue::integer(1)}});
  EXPECT_EQ(obj.encoded(true), R"({"a":1,"b":"x/y"})");
  EXPECT_EQ(obj.encoded(false), R"({"a":1,"b":"x\/y"})");
  EXPECT_EQ(JSONValue::string("q\"\\\n\x01").encoded(true), R"("q\"\\\n\u0001")");
  // JSON has no spelling for infinity, so encoding throws instead of writing text that a reader
  // would reject.
  EXPECT_THROW(JSONValue::number(INFINITY).encoded(true), ToolCallParserError);
}

TEST(JSONValue, DecimalText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"1.50", "1.5"}, {"-0.001", "-0.001"}, {"1.2e3", "1200"}, {"0.0", "0"}, {"-0", "0"}, {"5e-3", "0.005"}};
  // Decimal text comes out in one plain form: trailing zeros go (1.50 gives 1.5), exponents are
  // expanded (1.2e3 gives 1200, 5e-3 gives 0.005) and a negative zero loses its sign.
  for (const auto& c : cases) EXPECT_EQ(JSONDecimal::fromText(c.in)->text(), c.out) << c.in;
  // An exponent of 200 lies beyond what the decimal can hold, so parsing returns no value rather
  // than an infinity or a clamped number.
  EXPECT_FALSE(JSONDecimal::fromText("1e200"));
  // Rounding fifty nines up carries through every digit, so the result is 10 to the 50th: a 1
  // followed by fifty zeros.
  EXPECT_EQ(JSONDecimal::fromText(std::string(50, '9'))->text(), "1" + std::string(50, '0'));  // rounded to 38 digits
}

TEST(JSONValue, GemmaSyntaxAndTemplateValues) {
  auto obj = JSONValue::object({{"b", JSONValue::array({JSONValue::integer(1), JSONValue::string("x")})}, {"a", JSONValue::null()}});
  // The outermost object is written without braces, because the body goes between the braces of a
  // call. Keys are sorted here too, although b was given first.
  EXPECT_EQ(obj.gemmaToolArgumentBody(), R"(a:null,b:[1,"x"])");
  EXPECT_EQ(JSONValue::object({}).gemmaToolArgumentBody(), "");
  // Keys are written without quotes in this syntax, so a key with a space in it has no valid
  // spelling and is refused.
  EXPECT_THROW(JSONValue::object({{"a b", JSONValue::null()}}).gemmaToolArgumentBody(), ToolCallParserError);
  // A body is a list of key and value pairs, so a bare string has none and throws.
  EXPECT_THROW(JSONValue::string("x").gemmaToolArgumentBody(), ToolCallParserError);
  EXPECT_EQ(dec("1.50").gemmaToolValue(), "1.5");
  EXPECT_EQ(JSONValue::unsignedInteger(UINT64_MAX).gemmaToolValue(), "18446744073709551615");
  EXPECT_THROW(JSONValue::number(NAN).gemmaToolValue(), ToolCallParserError);

  // 9223372036854775808 is one more than the largest signed 64-bit integer. Template values refuse
  // it instead of turning it negative or rounding it.
  EXPECT_THROW(JSONValue::unsignedInteger(9223372036854775808ull).jinjaSendableValue(), ToolCallParserError);
  EXPECT_EQ(dec("0.1").jinjaSendableValue().asNumber(), 0.1);
  // A double cannot keep the last of these 28 decimal places and would read back as plain 0.1, so
  // the conversion throws. The shorter 0.1 above survives the trip and is accepted.
  EXPECT_THROW(dec("0.1000000000000000000000000001").jinjaSendableValue(), ToolCallParserError);
  EXPECT_TRUE(JSONValue::null().jinjaSendableValue().isNone());
  auto v = obj.jinjaSendableValue();
  ASSERT_TRUE(v.isObject());
  EXPECT_TRUE(v.find("a") && v.find("b"));
}

// Returns the kind of a parser error, or no value if the call finished. Other exception types pass
// through and fail the running test, so a wrong error type cannot be mistaken for the expected
// kind.
std::optional<Err> errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ToolCallParserError& e) {
    return e.kind();
  }
  return std::nullopt;
}

TEST(GemmaToolCallParser, WorkedExamplesAndValues) {
  auto call = GemmaToolCallParser::parse("call:get_weather{city:<|\"|>Paris<|\"|>,days:3}", kTools, "id1");
  EXPECT_EQ(call.id, "id1");
  EXPECT_EQ(call.name, "get_weather");
  EXPECT_EQ(call.argumentsJSON, R"({"city":"Paris","days":3})");

  // Spaces and newlines around the call, before the brace and inside empty braces are skipped, and
  // an empty id is accepted.
  EXPECT_EQ(GemmaToolCallParser::parse(" \n call:f {\n} \n", kTools, "").argumentsJSON, "{}");
  // Values as the model may write them. 1e3 becomes a decimal even though it is whole, and -0
  // becomes the integer 0. Between the <|"|> marks quotes, braces and raw newlines are plain text,
  // yet the escape \n is still decoded. A repeated key keeps its last value, so {b:1,b:2} gives b
  // = 2.
  struct Case {
    const char* value;
    JSONValue expected;
  } values[] = {
      {"\"a b\"", JSONValue::string("a b")},
      {"<|\"|>say \"hi\", {x}\nnow\\n<|\"|>", JSONValue::string("say \"hi\", {x}\nnow\n")},
      {"0", JSONValue::integer(0)},
      {"-0", JSONValue::integer(0)},
      {"1e3", dec("1000")},
      {"1.50", dec("1.5")},
      {"9223372036854775808", JSONValue::unsignedInteger(9223372036854775808ull)},
      {"18446744073709551616", dec("18446744073709551616")},
      {"\"\\ud83d\\ude00\"", JSONValue::string("\xF0\x9F\x98\x80")},
      {"{b:1,b:2}", JSONValue::object({{"b", JSONValue::integer(2)}})},
      {"[true,false,null]", JSONValue::array({JSONValue::boolean(true), JSONValue::boolean(false), JSONValue::null()})},
  };
  for (const auto& c : values) {
    // Wraps the value as the sole argument v. The lookup uses at(), so a parse that loses the key
    // throws here instead of comparing against an empty value.
    auto r = GemmaToolCallParser::parse(std::string("call:f{v:") + c.value + "}", kTools, "");
    EXPECT_EQ(r.arguments.objectValue()->at("v"), c.expected) << c.value;
  }
  // Dots, hyphens and dollar signs may stand in an unquoted key, and the last duplicate wins at
  // the top level as it does in nested objects.
  auto keys = GemmaToolCallParser::parse("call:f{a.b-c$e:1, a.b-c$e:2}", kTools, "");
  EXPECT_EQ(keys.argumentsJSON, R"({"a.b-c$e":2})");
}

TEST(GemmaToolCallParser, MalformedInput) {
  const char* malformed[] = {"call:f{v:01}", "call:f{v:+1}", "call:f{v:1.}", "call:f{v:.5}", "call:f{v:-}",
                             "call:f{\"k\":1}", "call:f{a:1,}", "call:f{a:{b:1,}}", "call:f{a:[1,]}",
                             "call:f{v:truex}", "call:f{v:\"open }", "call:f{v:\"open  ", "call:f{v:<|\"|>\\d<|\"|>}",
                             "call:f{v:\"\\udc00\"}", "call:f{v:\"\\ud800x\"}", "call:f{}x", "f{}", "call:{}",
                             "call:f", "call:f{a 1}", "call:f{v:<|\"|>open}"};
  for (const char* m : malformed)
    EXPECT_EQ(errorOf([&] { GemmaToolCallParser::parse(m, kTools, ""); }), Err::malformed) << m;
  // The name is checked before the arguments are read: "g" is unknown and its argument list is
  // also broken, and unknownTool is the error reported.
  EXPECT_EQ(errorOf([] { GemmaToolCallParser::parse("call:g{broken", kTools, ""); }), Err::unknownTool);
  // Thousands of open brackets must end in an ordinary malformed error, not in recursion that runs
  // out of stack.
  std::string nested = "call:f{v:" + std::string(5000, '[') + "}";
  EXPECT_EQ(errorOf([&] { GemmaToolCallParser::parse(nested, kTools, ""); }), Err::malformed);

  std::string big = "call:f{v:\"" ;
  // The prefix is 10 bytes and the closing quote and brace are 2, so the filler is the maximum
  // less 12 and the text lands exactly on the limit.
  big += std::string(GemmaToolCallParser::maximumBytes - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), GemmaToolCallParser::maximumBytes);
  EXPECT_NO_THROW(GemmaToolCallParser::parse(big, kTools, ""));
  // The limit counts raw bytes. A trailing space is harmless in a shorter call, but here it makes
  // the text one byte too long.
  EXPECT_EQ(errorOf([&] { GemmaToolCallParser::parse(big + " ", kTools, ""); }), Err::oversized);
}

TEST(QwenToolCallParser, WorkedExamplesAndValues) {
  // Each tag stands on its own line, and the newlines next to a value belong to the markup, so the
  // city is "Paris" with no line breaks. Blank text before and after the function element is
  // ignored.
  auto call = QwenToolCallParser::parse(
      "\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n<parameter=days>\n3\n</parameter>\n</function>\n ",
      kTools, "c");
  EXPECT_EQ(call.name, "get_weather");
  EXPECT_EQ(call.arguments, JSONValue::object({{"city", JSONValue::string("Paris")}, {"days", JSONValue::integer(3)}}));
  EXPECT_EQ(QwenToolCallParser::parse("<function=f>\n</function>", kTools, "").argumentsJSON, "{}");

  // Parses one parameter v holding the given text. The lambda returns by value, so the result is a
  // copy that outlives the temporary call it was looked up in.
  auto value = [](const std::string& v) {
    return QwenToolCallParser::parse("<function=f>\n<parameter=v>\n" + v + "\n</parameter>\n</function>", kTools, "")
        .arguments.objectValue()->at("v");
  };
  // Surrounding spaces are ignored only if the text then reads as a JSON value. "  42  " becomes
  // the integer 42, while "  hello " in the next check stays a string with its spaces kept.
  EXPECT_EQ(value("  42  "), JSONValue::integer(42));
  EXPECT_EQ(value("  hello "), JSONValue::string("  hello "));
  EXPECT_EQ(value("-1.5"), dec("-1.5"));
  EXPECT_EQ(value("null"), JSONValue::null());
  EXPECT_EQ(value("[1, {\"a\": true}]").kind(), K::array);
  // Quoted text is kept as a string with its quotes; it is not decoded as a JSON string.
  EXPECT_EQ(value("\"quoted\""), JSONValue::string("\"quoted\""));
  // Texts that start like a literal, a number or an array but do not parse fall back to plain
  // strings instead of failing the call.
  for (const char* t : {"tfoo", "-x", "[1,"}) EXPECT_EQ(value(t), JSONValue::string(t)) << t;
  EXPECT_EQ(value("line one\nline two"), JSONValue::string("line one\nline two"));
  // A closing tag after a carriage return and line feed pair does not end the value.
  EXPECT_EQ(value("a\r\n</parameter>\nb"), JSONValue::string("a\r\n</parameter>\nb"));

  // An opening tag followed on the next line by its closing tag gives an empty string. A parameter
  // name may hold a space and an equals sign, as in "b b=c", and when that name comes twice the
  // second value, 2, is kept.
  auto empties = QwenToolCallParser::parse(
      "<function=f>\n<parameter=a>\n</parameter>\n<parameter=b b=c>\n1\n</parameter>\n<parameter=b b=c>\n2\n</parameter>\n"
      "<parameter=z>\n</parameter>\n</function>",
      kTools, "");
  EXPECT_EQ(empties.argumentsJSON, R"({"a":"","b b=c":2,"z":""})");
  EXPECT_EQ(QwenToolCallParser::parse("<function=" + std::string(64, 'n') + ">\n</function>", kTools, "").name.size(), 64u);
}

TEST(ToolCallParsers, BrokenUTF8BecomesReplacementCharacters) {
  // argumentsJSON must stay valid JSON whatever bytes the model wrote.
  auto q = QwenToolCallParser::parse("<function=f>\n<parameter=v>\nPa\xC1ris\n</parameter>\n</function>", kTools, "");
  // 0xC1 cannot occur in UTF-8, so that one byte is replaced by U+FFFD, whose encoding is EF BF
  // BD, and the letters around it stay.
  EXPECT_EQ(q.argumentsJSON, "{\"v\":\"Pa\xEF\xBF\xBDris\"}");
  // JSONValue::parse rejects raw bytes that are not UTF-8, so reading the text back proves that
  // the replacement happened before encoding.
  EXPECT_TRUE(JSONValue::parse(q.argumentsJSON));
  auto g = GemmaToolCallParser::parse("call:f{v:\"a\xFF\"}", kTools, "");
  EXPECT_EQ(g.argumentsJSON, "{\"v\":\"a\xEF\xBF\xBD\"}");
}

TEST(QwenToolCallParser, MalformedInput) {
  const std::string tail = "\n</function>";
  // The line structure is strict. A missing newline after the function tag, a blank line between
  // elements, a carriage return after a tag or before a closing tag, and text outside the element
  // all make the call malformed. So do names that are empty, 65 characters long or hold a
  // character not allowed there.
  const std::string malformed[] = {"<function=f></function>", "<function=f>\n<parameter=a>\n1\n</parameter>\n\n</function>",
                                   "<function=f>\n</function> x", "<function=f>\n<parameter=a>\n1", "<function=f",
                                   "<function=a b>" + tail, "<function=a.b>" + tail, "<function=" + std::string(65, 'n') + ">" + tail,
                                   "<function=f>\n<parameter=>\n1\n</parameter>\n</function>",
                                   "<function=f>\n<parameter=a<b>\n1\n</parameter>\n</function>", "x<function=f>" + tail,
                                   "<function=f>\r\n</function>",
                                   "<function=f>\n<parameter=a>\n1\r\n</parameter>\n</function>"};
  for (const auto& m : malformed)
    EXPECT_EQ(errorOf([&] { QwenToolCallParser::parse(m, kTools, ""); }), Err::malformed) << m;
  // As in the other parser, the unknown name is reported although the rest of the call is broken
  // as well.
  EXPECT_EQ(errorOf([] { QwenToolCallParser::parse("<function=g>\nbroken", kTools, ""); }), Err::unknownTool);
  std::string head = "<function=f>\n<parameter=v>\n", end = "\n</parameter>\n</function>";
  // The filler takes up what the head and the end leave over, so the text is exactly at the limit
  // and the extra space below goes one byte past it.
  std::string big = head + std::string(QwenToolCallParser::maximumBytes - head.size() - end.size(), 'x') + end;
  EXPECT_NO_THROW(QwenToolCallParser::parse(big, kTools, ""));
  EXPECT_EQ(errorOf([&] { QwenToolCallParser::parse(big + " ", kTools, ""); }), Err::oversized);
}

}  // namespace
}  // namespace skerrow

/*
 * Exercises a lenient JSON5 reader and a strict plain reader, together with two decoders that turn
 * loosely typed JSON values into typed ones. The readers are run on the same texts, so that where
 * they agree and where they part is pinned down. Both report failures as Json5Error, while the
 * value decoders throw DecodingError. The decoders rely on the readers keeping integers and floats
 * apart.
 */
#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorCommon/Extensions/PlainJson.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/IntOrIntArray.h"
#include "PellucorCommon/Loading/StringOrNumber.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace pellucor;
using nlohmann::json;

TEST(Json5, AcceptsTheJson5Extensions) {
  struct Case {
    const char* input;
    json expected;
  };
  // In nlohmann a braced list of pairs that start with a string builds an object, while json{1, 2,
  // 3} builds an array. A backslash before a line break joins the lines, so a and b become ab, and
  // U+2028 counts as such a break. The row starting with three raw bytes checks that a UTF-8 byte
  // order mark is skipped.
  const Case cases[] = {
      {"{\"a\": 1,}", json{{"a", 1}}},
      {"[1, 2, 3,]", json{1, 2, 3}},
      {"// comment\n{\"a\": /* inline */ 1}", json{{"a", 1}}},
      {"{unquoted_key: 'single'}", json{{"unquoted_key", "single"}}},
      {"{$key_1: 2}", json{{"$key_1", 2}}},
      {"'it\\'s \"x\"'", json("it's \"x\"")},
      {"0x1F", json(31)},
      {"-0xff", json(-255)},
      {"+5", json(5)},
      {".5", json(0.5)},
      {"5.", json(5.0)},
      {"1e3", json(1000.0)},
      {"'a\\\nb'", json("ab")},
      {"\"\\u00e9\\x41\"", json("\xc3\xa9" "A")},
      {"{\"nested\": {a: [true, false, null,],},}", json{{"nested", {{"a", {true, false, nullptr}}}}}},
      {"\xef\xbb\xbf{\"a\":1}", json{{"a", 1}}},
      // Keys may spell their characters as \u escapes; white space beyond ASCII ends a key.
      {"{\\u0061b: 1, a\\u0024\\u0031: 2, \\u00e9: 3}", json{{"ab", 1}, {"a$1", 2}, {"\xc3\xa9", 3}}},
      {"{a\xc2\xa0: 1, b\xe2\x80\xa8: 2}", json{{"a", 1}, {"b", 2}}},
      {"'a\\\xe2\x80\xa8" "b'", json("ab")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(json5().parse(c.input), c.expected);
  }
  // These stay out of the table because NaN never equals itself, so an equality check could not
  // pass.
  EXPECT_TRUE(std::isinf(json5().parse("Infinity").get<double>()));
  EXPECT_LT(json5().parse("-Infinity").get<double>(), 0);
  EXPECT_TRUE(std::isnan(json5().parse("NaN").get<double>()));
}

TEST(Json5, PlainJsonReadsAsTheStrictReader) {
  const char* text = R"({"model_type":"llama","vocab_size":32000,"rope_theta":10000.0,"x":[1,-2,3.5],"u":18446744073709551615,"s":"\ud83d\ude00"})";
  EXPECT_EQ(json5().parse(text), json::parse(text));
  // The reader keeps 7 and 7.0 apart. Reading 7.0 as an integer is left to StringOrNumber further
  // down.
  EXPECT_TRUE(json5().parse("7").is_number_integer());
  EXPECT_TRUE(json5().parse("7.0").is_number_float());
}

TEST(Json5, RejectsBrokenInputWithAPosition) {
  const char* bad[] = {"", "{", "[1 2]", "{a 1}", "{\"a\": 1,,}", "'open", "/* open", "01", "0x", "1e",
                       "tru", "{1: 2}", "[1] 2", "\"\\1\"", "nul", "1.2.3", "-", "{\"a\":\n@}",
                       "'\xff'", "{k\xc3: 1}", "\"\xed\xa0\x80\"", "\"\xc0\xaf\"",
                       "{\\u0031a: 1}", "{a\\u0020: 1}", "{\\x61: 1}", "{\\ud800: 1}"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(json5().parse(text), Json5Error);
  }
  try {
    json5().parse("{\n  \"a\": @\n}");
    FAIL();
  } catch (const Json5Error& e) {
    EXPECT_NE(std::string(e.what()).find("line 2, column 8"), std::string::npos) << e.what();
  }
}

TEST(Json5, DeepNestingIsAnErrorNotACrash) {
  // A recursive reader without a depth limit would use up the stack here, which no catch block can
  // handle.
  std::string deep(100000, '[');
  EXPECT_THROW(json5().parse(deep), Json5Error);
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_NO_THROW(json5().parse(ok));
}

// The plain reader reads strict JSON as the lenient one does and refuses each JSON5 extension,
// within the same nesting bound and with the position in the message.
TEST(Json5, ThePlainReaderReadsStrictJSONOnly) {
  const char* text = R"({"model_type":"gemma","x":[1,-2,3.5e2],"s":"\ud83d\ude00","n":null})";
  EXPECT_EQ(parsePlainJSON(text), json5().parse(text));
  // Every text must first pass the lenient reader, which shows that the strict one refuses the
  // extension itself and not a malformed sample.
  for (const char* extension : {"{\"a\": 1,}", "[1, 2,]", "// note\n{\"a\": 1}", "{\"a\": /* x */ 1}", "{a: 1}", "'single'",
                                "0x1F", "+5", ".5", "5.", "Infinity", "NaN", "\"\\x41\""}) {
    SCOPED_TRACE(extension);
    EXPECT_NO_THROW(json5().parse(extension));
    EXPECT_THROW(parsePlainJSON(extension), Json5Error);
  }
  // The bound is exact: 512 levels read, and level 513 is refused although the brackets balance.
  EXPECT_NO_THROW(parsePlainJSON(std::string(512, '[') + std::string(512, ']')));
  EXPECT_THROW(parsePlainJSON(std::string(513, '[') + std::string(513, ']')), Json5Error);
  EXPECT_THROW(parsePlainJSON(std::string(100000, '{')), Json5Error);
  EXPECT_THROW(parsePlainJSON("\"\xff\""), Json5Error);
  try {
    parsePlainJSON("{\n  \"a\": 1,\n}");
    FAIL();
  } catch (const Json5Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("JSON syntax error at line 3, column 1: ", 0), 0u) << e.what();
  }
}

TEST(LenientValues, IntOrIntArrayDecodesEncodesAndIndexes) {
  EXPECT_EQ(IntOrIntArray::decode(json(7)).values, std::vector<int64_t>{7});
  EXPECT_EQ(IntOrIntArray::decode(json{1, 2}).values, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(IntOrIntArray::decode(json::array()).values, std::vector<int64_t>{});
  // json{1.5} is an array holding one fraction, while json(1.5) is the bare number; both are
  // refused, as is a quoted 7.
  for (const json& bad : {json("7"), json{1.5}, json(1.5), json::object(), json(nullptr)}) {
    try {
      IntOrIntArray::decode(bad, "eos_token_id");
      FAIL() << bad.dump();
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.description(), "Expected Int or [Int]");
      EXPECT_EQ(e.codingPath(), "eos_token_id");
    }
  }
  // One value is written back as a bare number, not as a list of one, while an empty list stays a
  // list.
  EXPECT_EQ(IntOrIntArray(7).encode().dump(), "7");
  EXPECT_EQ(IntOrIntArray(std::vector<int64_t>{}).encode().dump(), "[]");
  EXPECT_EQ(IntOrIntArray(std::vector<int64_t>{1, 2}).encode().dump(), "[1,2]");
  // A lone value also answers for index 5, so callers can index per layer or per axis without
  // checking the length first.
  EXPECT_EQ(IntOrIntArray(7)[5], 7);
  EXPECT_EQ(IntOrIntArray(std::vector<int64_t>{1, 2})[1], 2);
}

TEST(LenientValues, StringOrNumberCasesAndConversions) {
  using K = StringOrNumber::Kind;
  EXPECT_EQ(StringOrNumber::decode(json(2)).kind(), K::int_);
  EXPECT_EQ(StringOrNumber::decode(json(0.5)).kind(), K::float_);
  EXPECT_EQ(StringOrNumber::decode(json{1, 2}).kind(), K::ints);
  EXPECT_EQ(StringOrNumber::decode(json::array()).kind(), K::ints);
  // One fraction makes the whole array floats. An empty array has none and counts as ints, and
  // quoted numbers stay strings.
  EXPECT_EQ(StringOrNumber::decode(json{1, 2.5}).kind(), K::floats);
  EXPECT_EQ(StringOrNumber::decode(json(true)).kind(), K::bool_);
  EXPECT_EQ(StringOrNumber::decode(json("linear")).kind(), K::string);
  EXPECT_EQ(StringOrNumber::decode(json("1.5")).kind(), K::string);
  EXPECT_THROW(StringOrNumber::decode(json::object()), DecodingError);
  EXPECT_THROW(StringOrNumber::decode(json{"a", 1}), DecodingError);
  EXPECT_THROW(StringOrNumber::decode(json(nullptr)), DecodingError);
  // A number no 32-bit float holds is none of the cases (it was an infinity the file never wrote).
  EXPECT_THROW(StringOrNumber::decode(json(1e300)), DecodingError);
  // One entry out of float range spoils the whole array, even beside a valid one.
  EXPECT_THROW(StringOrNumber::decode(json{0.5, -1e300}), DecodingError);
  // A number the file writes with a zero fraction is read as the integer it is, as an integer
  // field of the published configurations reads it ("original_max_position_embeddings": 32768.0
  // must not fall back to a default).
  const struct {
    const char* text;
    StringOrNumber value;
  } wholeNumbers[] = {
      {"32768.0", StringOrNumber(int64_t(32768))},
      {"8.0", StringOrNumber(int64_t(8))},
      {"-2e3", StringOrNumber(int64_t(-2000))},
      {"[1.0, 2.0]", StringOrNumber(std::vector<int64_t>{1, 2})},
      {"[1.0, 2.5]", StringOrNumber(std::vector<float>{1.0f, 2.5f})},
      {"1e30", StringOrNumber(1e30f)},
  };
  // 1e30 is whole but far beyond the int64 limit of about 9.2e18, so it stays a float. In [1.0,
  // 2.5] the second entry keeps the list as floats.
  for (const auto& c : wholeNumbers) EXPECT_EQ(StringOrNumber::decode(json5().parse(c.text)), c.value) << c.text;
  EXPECT_EQ(StringOrNumber::decode(json5().parse("32768.0")).asInt(), 32768);

  // A list of one converts like a scalar, but a list of two has no single value and gives nullopt.
  EXPECT_EQ(StringOrNumber(std::vector<int64_t>{4}).asInt(), 4);
  EXPECT_EQ(StringOrNumber(std::vector<int64_t>{4, 5}).asInt(), std::nullopt);
  // No conversion from float to int happens here. A 2.0 read from a file does give an integer,
  // because decode has already stored it as one.
  EXPECT_EQ(StringOrNumber(2.0f).asInt(), std::nullopt);
  EXPECT_EQ(StringOrNumber(true).asInt(), 1);
  EXPECT_EQ(StringOrNumber(std::string("1.5")).asFloat(), std::nullopt);
  EXPECT_EQ(StringOrNumber(std::vector<float>{0.25f}).asFloat(), 0.25f);
  EXPECT_EQ(StringOrNumber(int64_t(3)).asFloat(), 3.0f);
  EXPECT_EQ(StringOrNumber(int64_t(3)).asInts(), std::vector<int64_t>{3});
  EXPECT_EQ(StringOrNumber(false).asFloats(), std::vector<float>{0.0f});
  EXPECT_EQ(StringOrNumber(std::vector<int64_t>{1, 2}).asFloats(), (std::vector<float>{1, 2}));

  // The comparison is made after decoding again, so it checks that encode keeps both the kind and
  // the value.
  for (const json& j : {json(2), json(0.5), json{1, 2}, json{0.5, 1.5}, json(true), json("x")})
    EXPECT_EQ(StringOrNumber::decode(StringOrNumber::decode(j).encode()), StringOrNumber::decode(j)) << j.dump();
  // Equality follows the floating-point rule for NaN, so a value holding one is not even equal to
  // a copy of itself.
  EXPECT_FALSE(StringOrNumber(std::nanf("")) == StringOrNumber(std::nanf("")));
}

// A number past the largest Double is refused by both readers as the platform's decoder refuses
// it, with the number as written (and, from the lenient reader, where it stands); it is never
// read as an infinity the file did not write. Numbers up to the largest Double read, and smaller
// magnitudes than the smallest round to zero.
TEST(Json5, ANumberPastTheLargestDoubleIsRefused) {
  struct Refused {
    const char* input;
    const char* literal;
    const char* where; // the lenient reader's position
  };
  // The last row is 1.7976931348623159e308, just above the largest double (…157e308), so looking
  // at the exponent alone would not catch it. Positions point to the start of the number, sign
  // included: in the third row the key, colon and space end at column 15.
  const Refused refused[] = {
      {"1e400", "1e400", "line 1, column 1"},
      {"-1e400", "-1e400", "line 1, column 1"},
      {"{\"rope_theta\": 1e400}", "1e400", "line 1, column 16"},
      {"[1.5,\n 2E+309]", "2E+309", "line 2, column 2"},
      {"{\"a\": -17976931348623159e292}", "-17976931348623159e292", "line 1, column 7"},
  };
  // The reader's error text, or "read" when it reads the input.
  auto refusal = [](auto&& parse, const char* input) {
    try {
      parse(input);
    } catch (const Json5Error& e) {
      return std::string(e.what());
    }
    return std::string("read");
  };
  const auto lenient = [](const char* input) { return json5().parse(input); };
  const auto plain = [](const char* input) { return parsePlainJSON(input); };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.input);
    const std::string text = std::string("Parsed JSON number <") + c.literal + "> does not fit in Double.";
    EXPECT_EQ(refusal(lenient, c.input), text + " (" + c.where + ")");
    EXPECT_EQ(refusal(plain, c.input), text);
  }
  // Kept out of the table because a leading plus is a JSON5 extension that the plain reader
  // refuses for its syntax. The message repeats the plus as written.
  EXPECT_EQ(refusal(lenient, "+1e999"), "Parsed JSON number <+1e999> does not fit in Double. (line 1, column 1)");
  // The third entry is the largest finite double itself, which must still read exactly.
  const std::pair<const char*, double> read[] = {
      {"1e308", 1e308}, {"-1e308", -1e308}, {"1.7976931348623157e308", 1.7976931348623157e308}, {"1e-400", 0.0}};
  for (const auto& [input, value] : read) {
    SCOPED_TRACE(input);
    EXPECT_EQ(json5().parse(input).get<double>(), value);
    EXPECT_EQ(parsePlainJSON(input).get<double>(), value);
  }
}

// The schema validator: verdicts agree with python3-jsonschema (recorded in fixtures/), and the
// violation texts, uncertainty and look-ups behave as documented.
#include "PellucorCommon/Tool/ToolSchemaValidator.h"
#include "PellucorCommon/Tool/Text.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace pellucor;
using namespace pellucor::testing;
using SchemaValidatorKind = ToolSchemaValidator::Result::Kind;

namespace {
// The root name "arguments" passed here is the prefix that the violation paths expected below
// start with. The value goes through JSONValue while the schema stays a DynamicValue, so both
// texts must be parsable JSON.
ToolSchemaValidator::Result check(const std::string& schema, const std::string& value) {
  return ToolSchemaValidator::validate(JSONValue::from(DynamicValue::parse(value)), DynamicValue::parse(schema), "arguments");
}
// Keeps the order of the violations but drops the result's kind, so an empty list alone does not
// tell valid from unknown; tests that care about that use check().
std::vector<std::string> violations(const std::string& schema, const std::string& value) {
  std::vector<std::string> out;
  for (const auto& v : check(schema, value).violations) out.push_back(v.description());
  return out;
}
} // namespace

TEST(ToolSchemaValidator, AgreesWithJsonschema) {
  std::ifstream in(std::string(BRINDLE_SOURCE_DIR) + "/Tests/PellucorTool/fixtures/schema_expectations.json");
  ASSERT_TRUE(in.good());
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto table = DynamicValue::parse(buffer.str());
  // Guards the loop below, which would pass without checking anything if the table were empty.
  ASSERT_GT(table.size(), 100u);
  for (const auto& row : table) {
    auto result = ToolSchemaValidator::validate(JSONValue::from(row["value"]), row["schema"]);
    // The table knows only valid and invalid, so an unknown verdict fails its row: fixtures must
    // stay within what the validator can decide.
    EXPECT_EQ(result.kind, row["valid"].get<bool>() ? SchemaValidatorKind::valid : SchemaValidatorKind::invalid)
        << row["schema"].dump() << " on " << row["value"].dump();
  }
}

TEST(ToolSchemaValidator, ViolationTexts) {
  const std::string city = R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})";
  EXPECT_EQ(violations(city, "{}"), std::vector<std::string>{"arguments.city is required"});
  EXPECT_EQ(violations(city, R"({"city":5})"), std::vector<std::string>{"arguments.city must be a string"});
  EXPECT_EQ(violations(R"({"type":"integer"})", "5.5"), std::vector<std::string>{"arguments must be an integer"});
  EXPECT_EQ(violations(R"({"type":["string","null"]})", "1"),
            std::vector<std::string>{"arguments must be one of these types: string, null"});
  // A boolean exclusiveMinimum modifies minimum: 3 equals the bound and is refused, and the text
  // says "greater than" instead of "at least".
  EXPECT_EQ(violations(R"({"minimum":3,"exclusiveMinimum":true})", "3"),
            std::vector<std::string>{"arguments must be greater than 3"});
  EXPECT_EQ(violations(R"({"maximum":2.5})", "3"), std::vector<std::string>{"arguments must be at most 2.5"});
  // Small bounds are written out in plain decimals, not with an exponent.
  EXPECT_EQ(violations(R"({"maximum":1e-7})", "3"), std::vector<std::string>{"arguments must be at most 0.0000001"});
  // A bound above the signed 64-bit range is written as the schema gives it.
  EXPECT_EQ(violations(R"({"exclusiveMaximum":12345678901234567890})", "1e30"),
            std::vector<std::string>{"arguments must be less than 12345678901234567890"});
  // Doubles of this size lie 2048 apart, so the value becomes 12345678901234567168, which is also
  // what the bound would round to. Comparing both as doubles would find them equal and miss the
  // violation; the bound has to keep its exact integer value.
  EXPECT_EQ(violations(R"({"minimum":12345678901234567890})", "12345678901234567000.0"),
            std::vector<std::string>{"arguments must be at least 12345678901234567890"});
  // The next double up, 12345678901234569216, is above the bound and passes.
  EXPECT_TRUE(violations(R"({"minimum":12345678901234567890})", "12345678901234569000.0").empty());
  EXPECT_EQ(violations(R"({"minLength":3})", R"("ab")"), std::vector<std::string>{"arguments must have at least 3 characters"});
  // A count of one takes the singular noun.
  EXPECT_EQ(violations(R"({"maxItems":1})", "[1,2]"), std::vector<std::string>{"arguments must have at most 1 item"});
  // Each failing element gets its own violation under its zero-based index; "a" at index 0 passes.
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(violations(R"({"properties":{"list":{"items":{"type":"string"}}}})", R"({"list":["a",2,3]})"),
            (std::vector<std::string>{"arguments.list[1] must be a string", "arguments.list[2] must be a string"}));
  // The value names b first, yet a is reported first: violations come in name order.
  EXPECT_EQ(violations(R"({"properties":{},"additionalProperties":false})", R"({"b":1,"a":2})"),
            (std::vector<std::string>{"arguments.a is not a declared property", "arguments.b is not a declared property"}));
  // Names that cannot follow a dot, such as one with a space, a slash or a leading digit, are
  // written as quoted subscripts with the slash escaped. A property whose schema is false refuses
  // whatever value it gets.
  EXPECT_EQ(violations(R"({"properties":{"my key":false,"a/b":{"type":"string"},"1x":{"type":"string"}}})",
                       R"({"my key":1,"a/b":1,"1x":1})"),
            (std::vector<std::string>{"arguments[\"1x\"] must be a string", "arguments[\"a\\/b\"] must be a string",
                                      "arguments[\"my key\"] is not permitted"}));
  // A failed anyOf gives one violation for the whole value, not one for each branch.
  EXPECT_EQ(violations(R"({"anyOf":[{"type":"string"},{"type":"null"}]})", "1"),
            std::vector<std::string>{"arguments must satisfy at least one of the allowed schemas"});
  EXPECT_EQ(violations("false", "{}"), std::vector<std::string>{"arguments is not permitted"});
}

TEST(ToolSchemaValidator, Uncertainty) {
  // The type matches but the format is not decided, so the verdict is unknown rather than valid.
  EXPECT_EQ(check(R"({"properties":{"city":{"type":"string","format":"date"}}})", R"({"city":"x"})").kind, SchemaValidatorKind::unknown);
  // A definite violation outweighs the undecided format.
  EXPECT_EQ(check(R"({"properties":{"city":{"type":"string","format":"date"}}})", R"({"city":5})").kind, SchemaValidatorKind::invalid);
  EXPECT_EQ(check(R"({"type":"Integer"})", "1").kind, SchemaValidatorKind::unknown);
  // A repeated entry makes the type list unusable, even though "a" would match it.
  EXPECT_EQ(check(R"({"type":["string","string"]})", R"("a")").kind, SchemaValidatorKind::unknown);
  // Without a minimum beside it, the boolean has no bound to modify.
  EXPECT_EQ(check(R"({"exclusiveMinimum":true})", "1").kind, SchemaValidatorKind::unknown);
  EXPECT_EQ(check(R"({"minimum":true})", "1").kind, SchemaValidatorKind::unknown);
  // The same malformed bound does no harm here, because minimum applies only to numbers.
  EXPECT_EQ(check(R"({"minimum":true})", R"("text")").kind, SchemaValidatorKind::valid);
  EXPECT_EQ(check(R"({"enum":["a","a"]})", R"("a")").kind, SchemaValidatorKind::unknown);
  EXPECT_EQ(check(R"({"enum":[]})", R"("a")").kind, SchemaValidatorKind::unknown);
  EXPECT_EQ(check(R"({"$ref":"#/x"})", "1").kind, SchemaValidatorKind::unknown);
  // The first branch fails and the second is undecided, so anyOf can be called neither met nor
  // broken.
  EXPECT_EQ(check(R"({"anyOf":[{"type":"string"},{"format":"x"}]})", "1").kind, SchemaValidatorKind::unknown);
  EXPECT_EQ(check(R"({"required":["a","a"]})", "{}").kind, SchemaValidatorKind::unknown);
  // Depth: 64 levels are checked, the 65th is not.
  auto nested = [](int levels, const std::string& leafSchema, const std::string& leafValue) {
    std::string schema = leafSchema, value = leafValue;
    // Each round wraps schema and value together, so the leaf ends up exactly that many properties
    // deep.
    for (int i = 0; i < levels; ++i) {
      schema = R"({"properties":{"k":)" + schema + "}}";
      value = R"({"k":)" + value + "}";
    }
    return check(schema, value).kind;
  };
  // The leaf value always breaks the leaf schema, so invalid proves the leaf was reached and
  // unknown, one level deeper, that it was not.
  EXPECT_EQ(nested(64, R"({"type":"string"})", "1"), SchemaValidatorKind::invalid);
  EXPECT_EQ(nested(65, R"({"type":"string"})", "1"), SchemaValidatorKind::unknown);
}

// Property names compare canonically: a decomposed "é" in the arguments is the declared,
// composed name (required, typed and not additional); two equivalent required names make the
// list unusable.
TEST(ToolSchemaValidator, PropertyNamesCompareCanonically) {
  const std::string schema = "{\"type\":\"object\",\"properties\":{\"caf\u00e9\":{\"type\":\"integer\"}},"
                             "\"required\":[\"caf\u00e9\"],\"additionalProperties\":false}";
  EXPECT_EQ(check(schema, "{\"cafe\u0301\":5}").kind, SchemaValidatorKind::valid);
  // The path shows the declared, composed spelling, not the one the arguments used.
  EXPECT_EQ(violations(schema, "{\"cafe\u0301\":\"x\"}"), (std::vector<std::string>{"arguments.caf\u00e9 must be an integer"}));
  EXPECT_EQ(check("{\"required\":[\"caf\u00e9\",\"cafe\u0301\"]}", "{}").kind, SchemaValidatorKind::unknown);
}

TEST(ToolSchemaValidator, LookupAndDescribe) {
  auto tools = weatherTools();
  // This declaration has its name and parameters at the top level, without a "function" wrapper,
  // and lookup must find it too.
  tools.push_back(DynamicValue::parse(R"({"name":"flat","parameters":{"type":"object","required":["x"]}})"));
  tools.push_back(DynamicValue::parse(R"({"function":{"name":"textual","parameters":"oops"}})"));
  EXPECT_EQ(ToolSchemaValidator::validate(args("{}"), "get_weather", &tools).kind, SchemaValidatorKind::invalid);
  EXPECT_EQ(ToolSchemaValidator::validate(args("{}"), "flat", &tools).kind, SchemaValidatorKind::invalid);
  // A tool without a declaration has no schema to break, so its arguments count as valid, as they
  // do with no tool list at all. A declared tool whose parameters are not a schema gives unknown
  // instead.
  EXPECT_EQ(ToolSchemaValidator::validate(args("{}"), "undeclared", &tools).kind, SchemaValidatorKind::valid);
  EXPECT_EQ(ToolSchemaValidator::validate(args("{}"), "textual", &tools).kind, SchemaValidatorKind::unknown);
  EXPECT_EQ(ToolSchemaValidator::validate(args("{}"), "get_weather", nullptr).kind, SchemaValidatorKind::valid);
  std::vector<ToolSchemaValidator::Violation> four = {{"a", "x"}, {"b", "y"}, {"c", "z"}, {"d", "w"}};
  // The limit caps the violations spelled out, and the rest are counted: 4 - 3 leaves "1 more".
  // With a limit of 0 only the total is given.
  EXPECT_EQ(ToolSchemaValidator::describe(four, 3), "a x; b y; c z; and 1 more");
  EXPECT_EQ(ToolSchemaValidator::describe(four, 0), "4 schema violations");
  std::vector<ToolSchemaValidator::Violation> longOne = {{std::string(600, 'p'), "q"}};
  auto d = ToolSchemaValidator::describe(longOne, 3);
  // The full text would take 602 bytes (600 for the path, a space and "q"). It is cut to 511 bytes
  // plus the ellipsis, which takes 3 bytes in UTF-8.
  EXPECT_EQ(d.size(), 511u + 3u);
  EXPECT_TRUE(text::endsWith(d, "\u2026"));
}

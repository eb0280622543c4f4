/*
 * Rewrites string arguments into the type their schema calls for and leaves a value as it is
 * whenever the schema or the text is ambiguous. The call-level normalize looks up the schema of
 * each argument and hands both to the value-level normalize, which asks declaredTypes for the
 * permitted types and recurses through arrays and objects. Numeric text goes through number and
 * decimalInteger, which return none rather than round. The depth counter is shared by the
 * recursion over values and the one over nested unions, so maximumDepth bounds both together.
 */
#include "PellucorCommon/Tool/ToolArgumentNormalization.h"

#include "PellucorCommon/Tool/Parsers/ParserUtilities.h"
#include "PellucorCommon/Tool/Parsers/PythonLiteralParser.h"
#include "PellucorCommon/Tool/Text.h"
#include "PellucorCommon/Tool/ToolSchemaValidator.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace pellucor {

// Exact spellings are tried first, then prefixes, so "int64" reads as integer and "list[str]" as
// array. One unknown spelling makes declaredTypes give up on the whole schema.
std::optional<std::string> ToolArgumentNormalization::canonicalType(std::string_view spelling) {
  std::string s = text::lowercased(spelling);
  auto in = [&](std::initializer_list<const char*> l) {
    return std::any_of(l.begin(), l.end(), [&](const char* x) { return s == x; });
  };
  auto starts = [&](std::initializer_list<const char*> l) {
    return std::any_of(l.begin(), l.end(), [&](const char* x) { return text::startsWith(s, x); });
  };
  if (in({"string", "str", "text", "varchar", "char", "enum"})) return "string";
  if (in({"integer", "int", "uint", "long", "short", "unsigned"})) return "integer";
  if (in({"number", "float"})) return "number";
  if (in({"boolean", "bool", "binary"})) return "boolean";
  if (in({"object", "dict"})) return "object";
  if (in({"array", "arr", "list"})) return "array";
  if (s == "null") return "null";
  if (starts({"int", "uint", "long", "short", "unsigned"})) return "integer";
  if (starts({"num", "float"})) return "number";
  if (starts({"dict"})) return "object";
  if (starts({"list"})) return "array";
  return std::nullopt;
}

std::optional<std::set<std::string>> ToolArgumentNormalization::declaredTypes(const DynamicValue& schema, int depth) {
  if (depth >= maximumDepth || !schema.is_object()) return std::nullopt;
  // These keywords can change what the schema accepts in ways a set of type names cannot express,
  // so their mere presence makes the types undefined.
  for (const char* k : {"$ref", "$dynamicRef", "not", "if", "then", "else"})
    if (schema.contains(k)) return std::nullopt;
  std::optional<std::set<std::string>> result;
  if (auto t = member(&schema, "type")) {
    std::vector<std::string> spellings;
    if (t->is_string()) spellings.push_back(t->get<std::string>());
    else if (t->is_array() && !t->empty()) {
      for (const auto& e : *t) {
        if (!e.is_string()) return std::nullopt;
        spellings.push_back(e.get<std::string>());
      }
    } else return std::nullopt;
    std::set<std::string> set;
    for (const auto& sp : spellings) {
      auto c = canonicalType(sp);
      if (!c) return std::nullopt;
      set.insert(*c);
    }
    // Every integer is also a number. Adding it lets the intersections below work: "number"
    // combined with an allOf branch of "integer" gives {integer, number} ∩ {integer} = {integer}.
    if (set.count("number")) set.insert("integer");
    result = std::move(set);
  }
  for (const char* key : {"anyOf", "oneOf", "allOf"}) {
    auto list = member(&schema, key);
    if (!list) continue;
    if (!list->is_array() || list->empty()) return std::nullopt;
    std::optional<std::set<std::string>> combined;
    // Branches of anyOf and oneOf are alternatives and their types are united; branches of allOf
    // must hold together and are intersected. One undefined branch makes the whole result
    // undefined.
    bool intersect = std::string_view(key) == "allOf";
    for (const auto& m : *list) {
      if (!m.is_object()) return std::nullopt;
      auto inner = declaredTypes(m, depth + 1);
      if (!inner) return std::nullopt;
      if (!combined) combined = std::move(inner);
      else if (intersect) {
        std::set<std::string> r;
        std::set_intersection(combined->begin(), combined->end(), inner->begin(), inner->end(),
                              std::inserter(r, r.begin()));
        combined = std::move(r);
      } else combined->insert(inner->begin(), inner->end());
    }
    // Sibling keywords apply at the same time, so each one narrows what came before. The result
    // may become an empty set, which differs from none: none means that no keyword declared a
    // type.
    if (result) {
      std::set<std::string> r;
      std::set_intersection(result->begin(), result->end(), combined->begin(), combined->end(),
                            std::inserter(r, r.begin()));
      result = std::move(r);
    } else result = std::move(combined);
  }
  return result;
}

// Works on the digits instead of a double, so large values stay exact. The decimal point becomes
// an adjustment of the exponent: "1.50e1" has digits 150, fraction 2 and exponent 1, hence shift
// -1, which drops one zero and gives 15.
std::optional<int64_t> ToolArgumentNormalization::decimalInteger(std::string_view t) {
  bool negative = !t.empty() && t[0] == '-';
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  std::vector<std::string_view> parts;
  for (size_t p = 0;;) {
    size_t f = t.find_first_of("eE", p);
    parts.push_back(t.substr(p, f == std::string_view::npos ? std::string_view::npos : f - p));
    if (f == std::string_view::npos) break;
    p = f + 1;
  }
  if (parts.size() > 2) return std::nullopt;
  int64_t exponent = 0;
  if (parts.size() == 2) {
    auto e = parts[1];
    bool eneg = false;
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) { eneg = e[0] == '-'; e.remove_prefix(1); }
    if (e.empty()) return std::nullopt;
    // Read as a signed 64-bit integer: leading zeros are digits like any other, only a value
    // outside the range fails.
    uint64_t magnitude = 0;
    // The negative range reaches one further than the positive one, so the limit depends on the
    // sign.
    const uint64_t limit = eneg ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
    for (char c : e) {
      if (c < '0' || c > '9') return std::nullopt;
      auto d = static_cast<uint64_t>(c - '0');
      // Tests before multiplying, so magnitude * 10 + d can neither wrap nor pass the limit.
      if (magnitude > (limit - d) / 10) return std::nullopt;
      magnitude = magnitude * 10 + d;
    }
    // The subtraction is done unsigned because a magnitude of 2^63 has no positive int64_t to
    // negate.
    exponent = eneg ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  }
  auto mantissa = parts[0];
  size_t dot = mantissa.find('.');
  std::string digits;
  int64_t fraction = 0;
  if (dot != std::string_view::npos) {
    if (mantissa.find('.', dot + 1) != std::string_view::npos) return std::nullopt;
    digits = std::string(mantissa.substr(0, dot)) + std::string(mantissa.substr(dot + 1));
    fraction = static_cast<int64_t>(mantissa.size() - dot - 1);
  } else digits = std::string(mantissa);
  // Rejects a lone "." or an empty mantissa, while "5." and ".5" still have digits to read.
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  size_t nz = digits.find_first_not_of('0');
  // Zero stays zero under any exponent that could be read, so "0e500" returns here before the
  // length limit below could refuse it.
  if (nz == std::string::npos) return 0;
  digits = digits.substr(nz);
  int64_t shift = 0;
  if (__builtin_sub_overflow(exponent, fraction, &shift)) return std::nullopt;
  if (shift < 0) {
    // Adding 1 before negating keeps this defined when shift is INT64_MIN.
    uint64_t removed = static_cast<uint64_t>(-(shift + 1)) + 1;
    // The first digit is not zero by now, so cutting off all digits would leave a nonzero fraction
    // below 1.
    if (removed >= digits.size()) return std::nullopt;
    size_t keep = digits.size() - static_cast<size_t>(removed);
    // Only zeros may be cut: "12.5" would lose its 5 and is therefore no integer.
    if (digits.find_first_not_of('0', keep) != std::string::npos) return std::nullopt;
    digits.resize(keep);
  } else {
    // An int64_t has at most 19 digits. Testing first also keeps a huge exponent from requesting a
    // huge string; 19-digit values that are still too large fail in strtoll with ERANGE.
    if (digits.size() + static_cast<uint64_t>(shift) > 19) return std::nullopt;
    digits.append(static_cast<size_t>(shift), '0');
  }
  std::string full = (negative ? "-" : "") + digits;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(full.c_str(), &end, 10);
  if (errno == ERANGE || *end != 0) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Plain digits are converted directly. Digits beyond 64 bits fall through, so
// "9223372036854775808" becomes a floating value, or none when integerOnly is set.
std::optional<JSONValue> ToolArgumentNormalization::number(std::string_view t, bool integerOnly) {
  if (t.empty()) return std::nullopt;
  {
    size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    bool digits = i < t.size();
    for (size_t j = i; j < t.size(); ++j) digits = digits && t[j] >= '0' && t[j] <= '9';
    if (digits) {
      std::string s(t);
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(s.c_str(), &end, 10);
      if (errno != ERANGE && *end == 0) return JSONValue::integer(v);
    }
  }
  // A floating-point literal: decimal or hexadecimal, never infinity or NaN.
  auto parsed = text::finiteDouble(t);
  if (!parsed) return std::nullopt;
  double d = *parsed;
  // Whole values become integers even when the schema says number: "3.0" gives 3, while "2.5"
  // gives a floating value or, with integerOnly, none.
  if (auto i = decimalInteger(t)) return JSONValue::integer(*i);
  if (integerOnly) return std::nullopt;
  return JSONValue::floating(d);
}

// Returns the original value, untrimmed, whenever a conversion fails. A schema without a usable
// type declaration also stops the descent, even if it has "properties" or "items".
JSONValue ToolArgumentNormalization::normalize(const JSONValue& value, const DynamicValue* schema, int depth) {
  if (!value.isString() && !value.isArray() && !value.isObject()) return value;
  if (auto t = member(schema, "type"); t && t->is_string() && t->get_ref<const std::string&>() == "string") return value;
  if (!schema || depth >= maximumDepth) return value;
  auto types = declaredTypes(*schema, depth);
  // If a string is allowed, the text is already valid and converting it could change its meaning.
  if (!types || types->count("string")) return value;
  std::set<std::string> nonNull = *types;
  nonNull.erase("null");
  // declaredTypes adds "integer" next to "number"; without this step a plain number schema would
  // look like two candidates and never convert. ["integer", "null"] likewise leaves one target,
  // integer.
  if (nonNull.count("number")) nonNull.erase("integer");
  if (nonNull.size() >= 2) return value;
  std::optional<std::string> target;
  if (!nonNull.empty()) target = *nonNull.begin();

  JSONValue current = value;
  if (value.isString()) {
    auto trimmed = text::trim(value.asString());
    std::string lower = text::lowercased(trimmed);
    // Comes before the target test so that a nullable integer turns "None" into null instead of
    // failing as a number.
    if (types->count("null") && (lower == "null" || lower == "none" || lower == "nil")) return JSONValue::null();
    if (!target) return value;
    if (*target == "integer" || *target == "number") {
      if (auto n = number(trimmed, *target == "integer")) return *n;
      return value;
    }
    if (*target == "boolean") {
      if (lower == "true" || lower == "1" || lower == "yes" || lower == "on") return JSONValue::boolean(true);
      if (lower == "false" || lower == "0" || lower == "no" || lower == "off") return JSONValue::boolean(false);
      return value;
    }
    if (*target != "object" && *target != "array") return value;
    // Text that is not a JSON document gets a second reading as a Python literal.
    std::optional<DynamicValue> parsed = readJSONDocument(trimmed);
    if (!parsed) parsed = PythonLiteralParser::parse(trimmed);
    if (!parsed) return value;
    JSONValue converted = JSONValue::from(*parsed);
    // The parsed shape has to match the target: "[1]" under an object schema stays a string.
    if (!((converted.isArray() && *target == "array") || (converted.isObject() && *target == "object"))) return value;
    current = std::move(converted);
  }
  // Reached by arrays parsed from text and by those that arrived as arrays, so nested strings are
  // converted in both cases.
  if (current.isArray()) {
    auto items = member(schema, "items");
    if (!items || !items->is_object()) return current;
    JSONValue::Array out = current.asArray();
    for (auto& e : out) e = normalize(e, items, depth + 1);
    return JSONValue::array(std::move(out));
  }
  if (current.isObject()) {
    auto props = member(schema, "properties");
    bool haveProps = props && props->is_object() && !props->empty();
    auto fallback = member(schema, "additionalProperties");
    // A boolean "additionalProperties" carries no schema to convert with, so it counts as no
    // fallback.
    if (fallback && !fallback->is_object()) fallback = nullptr;
    if (!haveProps && !fallback) return current;
    JSONValue::Object out = current.asObject();
    for (auto& [k, v] : out) {
      // A declared property schema wins over the fallback; a key with neither keeps its value.
      // Keys are never added or removed.
      const DynamicValue* s = fallback;
      if (haveProps) {
        const DynamicValue* declared = ToolSchemaValidator::propertySchema(*props, k);
        if (declared && declared->is_object()) s = declared;
      }
      if (s) v = normalize(v, s, depth + 1);
    }
    return JSONValue::object(std::move(out));
  }
  return current;
}

ToolCall ToolArgumentNormalization::normalize(const ToolCall& call, const ToolDeclarations* tools) {
  if (call.function.arguments.empty() || !tools) return call;
  auto params = ToolSchemaValidator::rawParametersSchema(call.function.name, tools);
  auto props = member(params, "properties");
  if (!props || !props->is_object()) return call;
  ToolCall result = call;
  for (auto& [k, v] : result.function.arguments) {
    // An undeclared argument gets a null schema and stays unchanged; "additionalProperties" is not
    // consulted at this outermost level.
    const DynamicValue* declared = ToolSchemaValidator::propertySchema(*props, k);
    const DynamicValue* s = declared && declared->is_object() ? declared : nullptr;
    v = normalize(v, s, 0);
  }
  return result;
}

} // namespace pellucor

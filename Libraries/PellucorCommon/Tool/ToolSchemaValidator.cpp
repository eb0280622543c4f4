/*
 * Checks tool arguments against a JSON schema and answers valid, invalid with a list of
 * violations, or unknown when the schema uses something the code cannot judge. The public validate
 * overloads find or take a schema and enter the recursive check, which hands each group of
 * keywords to a helper. The helpers write into one shared Check collector per schema level, and
 * nested results are merged upward. Number and Comparable supply exact, normalized comparison for
 * bounds, constants, enums and uniqueness. A definite violation outranks uncertainty, and
 * strictRejectionDetail turns only violations into text.
 */
#include "PellucorCommon/Tool/ToolSchemaValidator.h"

#include "PellucorCommon/Tool/Parsers/ParserUtilities.h"
#include "PellucorCommon/Tool/Text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <set>

namespace pellucor {

namespace {

using SchemaResult = ToolSchemaValidator::Result;
using SchemaViolation = ToolSchemaValidator::Violation;

// Keywords that the check functions evaluate. A key found neither here nor among the annotations,
// and without an "x-" prefix, makes the result uncertain instead of being ignored. A keyword added
// here therefore needs code that enforces it.
const std::set<std::string_view>& supportedKeywords() {
  static const std::set<std::string_view> s = {
      "type", "properties", "required", "additionalProperties", "items", "minItems", "maxItems", "uniqueItems",
      "minLength", "maxLength", "minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum", "enum", "const",
      "anyOf", "oneOf", "allOf"};
  return s;
}
// Keywords that place no demand on a value in this validator, so their presence does not make the
// result uncertain.
const std::set<std::string_view>& annotationKeywords() {
  static const std::set<std::string_view> s = {
      "$schema", "$id", "$anchor", "$dynamicAnchor", "$comment", "$defs", "definitions", "title", "description",
      "default", "examples", "deprecated", "readOnly", "writeOnly", "contentEncoding", "contentMediaType",
      "contentSchema"};
  return s;
}
bool isSupportedType(const std::string& t) {
  static const std::set<std::string> s = {"null", "boolean", "string", "object", "array", "number", "integer"};
  return s.count(t) > 0;
}

/// An exact number: an integer, or a finite double that is not an integer. Schema numbers above
/// the signed 64-bit range are kept exactly as unsigned ones (`huge`).
struct Number {
  bool isInt = true;
  int64_t i = 0;
  double d = 0;
  std::optional<uint64_t> huge = std::nullopt;
  // Integral doubles in the signed 64-bit range become integers, so 3.0 and 3 compare as equal.
  // Infinities and NaN have no Number.
  static std::optional<Number> of(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    if (auto e = exactInt64(v)) return Number{true, *e, 0};
    return Number{false, 0, v};
  }
  static Number of(int64_t v) { return Number{true, v, 0}; }
  static std::optional<Number> of(const DynamicValue& v) {
    if (v.is_boolean() || !v.is_number()) return std::nullopt;
    // An unsigned value also reports itself as an integer, so it is excluded here and
    // range-checked below before any signed conversion.
    if (v.is_number_integer() && !v.is_number_unsigned()) return of(v.get<int64_t>());
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return of(static_cast<int64_t>(u));
      // The double may be rounded; compare and text use the exact value in huge.
      return Number{false, 0, static_cast<double>(u), u};
    }
    return of(v.get<double>());
  }
  // -1, 0, 1
  int compare(const Number& o) const {
    if (huge || o.huge) {
      if (!huge) return -o.compare(*this);
      if (o.huge) return *huge < *o.huge ? -1 : *huge > *o.huge;
      if (o.isInt) return 1; // above every signed 64-bit integer
      // Doubles from 2^63 to 2^64 are integers and convert exactly.
      if (o.d < 9223372036854775808.0) return 1;
      if (o.d >= 18446744073709551616.0) return -1;
      // The two range tests above must come first, because converting a double outside the
      // unsigned 64-bit range is undefined.
      auto v = static_cast<uint64_t>(o.d);
      return *huge < v ? -1 : *huge > v;
    }
    if (isInt && o.isInt) return i < o.i ? -1 : i > o.i;
    if (!isInt && !o.isInt) return d < o.d ? -1 : d > o.d;
    if (isInt) return -o.compare(*this);
    // this is a non-integral double, o an integer
    if (d >= 9223372036854775808.0) return 1;
    // These limits also keep the cast of the floor within the signed 64-bit range.
    if (d < -9223372036854775808.0) return -1;
    // Comparing the floor is enough: 2.5 against 3 gives 2 < 3 and so -1, 2.5 against 2 gives 1,
    // and -2.5 against -2 floors to -3 and gives -1.
    double t = std::floor(d);
    auto ti = static_cast<int64_t>(t);
    if (ti < o.i) return -1;
    return 1; // floor(d) >= o.i and d is not integral, so d > o.i
  }
  // Writes the number as a plain decimal for violation messages, never with an exponent.
  std::string text() const {
    if (huge) return std::to_string(*huge);
    if (isInt) return std::to_string(i);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, r.ptr);
    size_t e = s.find('e');
    if (e == std::string::npos) return s;
    // Expand the exponent into a plain decimal numeral.
    bool negative = s[0] == '-';
    std::string mantissa = s.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
    int exponent = std::stoi(s.substr(e + 1));
    size_t dot = mantissa.find('.');
    std::string digits = mantissa;
    int intDigits = static_cast<int>(mantissa.size());
    if (dot != std::string::npos) {
      digits.erase(dot, 1);
      intDigits = static_cast<int>(dot);
    }
    // Position of the decimal point within digits. For 1.5e-07 the digits are "15", one of them
    // before the point, so it lands at 1 - 7 = -6 and six zeros are inserted: 0.00000015. For
    // 1e+300 it is 301, which appends 300 zeros.
    int point = intDigits + exponent;
    std::string out;
    if (point <= 0) out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    else if (point >= static_cast<int>(digits.size()))
      out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    else out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    return (negative ? "-" : "") + out;
  }
};

/// The comparable form of values for "const", "enum" and "uniqueItems".
struct Comparable {
  enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
  bool b = false;
  Number n;
  std::string s;
  std::vector<Comparable> a;
  std::map<std::string, Comparable> o;

  // Kinds must match first, so true never equals 1 and "1" never equals 1. Objects compare as
  // sorted maps, which makes member order irrelevant.
  bool operator==(const Comparable& x) const {
    if (kind != x.kind) return false;
    switch (kind) {
    case Kind::null: return true;
    case Kind::boolean: return b == x.b;
    case Kind::number: return n.compare(x.n) == 0;
    case Kind::string: return s == x.s;
    case Kind::array: return a == x.a;
    case Kind::object: return o == x.o;
    }
    return false;
  }
};

// Builds the normalized form of an argument value. A non-finite number anywhere inside makes the
// whole value incomparable, and callers turn that nullopt into uncertainty.
std::optional<Comparable> comparable(const JSONValue& v) {
  Comparable c;
  switch (v.kind()) {
  case JSONValue::Kind::null: return c;
  case JSONValue::Kind::boolean: c.kind = Comparable::Kind::boolean; c.b = v.asBool(); return c;
  case JSONValue::Kind::integer: c.kind = Comparable::Kind::number; c.n = Number::of(v.asInt()); return c;
  case JSONValue::Kind::floating: {
    auto n = Number::of(v.asDouble());
    if (!n) return std::nullopt;
    c.kind = Comparable::Kind::number;
    c.n = *n;
    return c;
  }
  // Strings and object keys are brought to NFC, so a composed letter equals the same letter
  // written with a combining mark.
  case JSONValue::Kind::string: c.kind = Comparable::Kind::string; c.s = text::nfc(v.asString()); return c;
  case JSONValue::Kind::array:
    c.kind = Comparable::Kind::array;
    for (const auto& e : v.asArray()) {
      auto x = comparable(e);
      if (!x) return std::nullopt;
      c.a.push_back(std::move(*x));
    }
    return c;
  case JSONValue::Kind::object:
    c.kind = Comparable::Kind::object;
    for (const auto& [k, e] : v.asObject()) {
      auto x = comparable(e);
      if (!x) return std::nullopt;
      c.o[text::nfc(k)] = std::move(*x);
    }
    return c;
  }
  return std::nullopt;
}

// The same normalization for schema literals. Nesting beyond maximumDepth yields nullopt, which
// bounds the recursion.
std::optional<Comparable> comparable(const DynamicValue& v, int depth = 0) {
  if (depth > ToolSchemaValidator::maximumDepth) return std::nullopt;
  Comparable c;
  if (v.is_null()) return c;
  if (v.is_boolean()) { c.kind = Comparable::Kind::boolean; c.b = v.get<bool>(); return c; }
  if (v.is_number()) {
    auto n = Number::of(v);
    if (!n) return std::nullopt;
    c.kind = Comparable::Kind::number;
    c.n = *n;
    return c;
  }
  if (v.is_string()) { c.kind = Comparable::Kind::string; c.s = text::nfc(v.get<std::string>()); return c; }
  if (v.is_array()) {
    c.kind = Comparable::Kind::array;
    for (const auto& e : v) {
      auto x = comparable(e, depth + 1);
      if (!x) return std::nullopt;
      c.a.push_back(std::move(*x));
    }
    return c;
  }
  if (v.is_object()) {
    c.kind = Comparable::Kind::object;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto x = comparable(it.value(), depth + 1);
      if (!x) return std::nullopt;
      c.o[text::nfc(it.key())] = std::move(*x);
    }
    return c;
  }
  return std::nullopt;
}

// Extends a violation path by one key. An identifier-like key gives arguments.city, another one a
// quoted form such as arguments["a b"]. A digit may not come first, so "2nd" is quoted as well.
std::string childPath(const std::string& parent, const std::string& key) {
  bool identifier = !key.empty();
  bool first = true;
  for (size_t p = 0; p < key.size() && identifier;) {
    size_t l = 0;
    char32_t c = text::decode(key, p, l);
    bool ok = c == '_' || text::isLetter(c) || (!first && text::isNumber(c));
    if (c == 0xFFFD && !(l == 3)) ok = false;
    identifier = ok;
    first = false;
    p += l;
  }
  if (identifier) return parent + "." + key;
  // Tested before dump, so that only valid UTF-8 is serialized.
  if (text::validUTF8(key) != key) return parent + "[<unrepresentable key>]";
  std::string literal = DynamicValue(key).dump();
  std::string escaped;
  for (char c : literal) {
    if (c == '/') escaped += "\\/";
    else escaped += c;
  }
  return parent + "[" + escaped + "]";
}

// Reads a length or item limit. A float is accepted if it is integral, so 3.0 gives 3, while 2.5,
// -1, true and values of 2^63 or more give nullopt.
std::optional<int64_t> nonNegativeInteger(const DynamicValue& v) {
  if (v.is_boolean()) return std::nullopt;
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    return i >= 0 ? std::optional<int64_t>(i) : std::nullopt;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The range test precedes the cast, since converting 2^63 or more to int64_t is undefined.
    if (!std::isfinite(d) || d < 0 || d >= 9223372036854775808.0 || d != std::trunc(d)) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::string plural(int64_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

// Collects the findings of one schema level. Violations and uncertainty are kept apart, so a
// helper can note that one keyword is unusable and still test the others.
class Check {
public:
  std::vector<SchemaViolation> violations;
  bool uncertain = false;

  // A valid result adds nothing. The paths of nested violations are already complete and are
  // copied unchanged.
  void merge(const SchemaResult& r) {
    if (r.kind == SchemaResult::Kind::unknown) uncertain = true;
    else if (r.kind == SchemaResult::Kind::invalid)
      violations.insert(violations.end(), r.violations.begin(), r.violations.end());
  }
  void add(const std::string& path, std::string requirement) { violations.push_back({path, std::move(requirement)}); }
  SchemaResult result() const {
    // A proven violation stands even if another part of the schema could not be judged, so it is
    // tested before uncertainty.
    if (!violations.empty()) return {SchemaResult::Kind::invalid, violations};
    return uncertain ? SchemaResult::unknown() : SchemaResult::valid();
  }
};

// Declared ahead because the array, object and combinator helpers recurse into it while it calls
// them.
SchemaResult check(const JSONValue& value, const DynamicValue& schema, const std::string& path, int depth);

// Accepts a type name or a non-empty list of distinct, supported names. Any other form makes the
// result uncertain, even if one of the names would fit.
void checkType(const JSONValue& value, const DynamicValue& t, const std::string& path, Check& c, bool& failed) {
  std::vector<std::string> names;
  if (t.is_string()) names.push_back(t.get<std::string>());
  else if (t.is_array() && !t.empty()) {
    for (const auto& e : t) {
      if (!e.is_string()) { c.uncertain = true; return; }
      names.push_back(e.get<std::string>());
    }
  } else { c.uncertain = true; return; }
  std::set<std::string> seen;
  for (const auto& n : names)
    if (!isSupportedType(n) || !seen.insert(n).second) { c.uncertain = true; return; }
  auto fits = [&](const std::string& n) {
    switch (value.kind()) {
    case JSONValue::Kind::boolean: return n == "boolean";
    case JSONValue::Kind::integer: return n == "integer" || n == "number";
    case JSONValue::Kind::floating:
      // An integral float also satisfies "integer": 3.0 fits, 3.5 does not.
      return n == "number" || (n == "integer" && std::isfinite(value.asDouble()) &&
                               value.asDouble() == std::trunc(value.asDouble()));
    case JSONValue::Kind::string: return n == "string";
    case JSONValue::Kind::array: return n == "array";
    case JSONValue::Kind::object: return n == "object";
    case JSONValue::Kind::null: return n == "null";
    }
    return false;
  };
  if (std::any_of(names.begin(), names.end(), fits)) return;
  std::string req;
  if (names.size() == 1 && names[0] == "null") req = "must be null";
  else if (names.size() == 1)
    req = std::string("must be ") + (std::string("aeiou").find(names[0][0]) != std::string::npos ? "an " : "a ") + names[0];
  else {
    req = "must be one of these types: ";
    for (size_t i = 0; i < names.size(); ++i) req += (i ? ", " : "") + names[i];
  }
  // A type mismatch is reported alone, and failed tells check to stop, because the remaining
  // keywords would only add follow-up messages.
  c.violations.clear();
  c.add(path, req);
  failed = true;
}

// Both keywords are tested independently, and a value that cannot be normalized makes the result
// uncertain rather than a mismatch.
void checkConstEnum(const JSONValue& value, const DynamicValue& schema, const std::string& path, Check& c) {
  if (auto k = member(&schema, "const")) {
    auto a = comparable(value);
    auto b = comparable(*k);
    if (!a || !b) c.uncertain = true;
    else if (!(*a == *b)) c.add(path, "must equal the declared constant");
  }
  if (auto e = member(&schema, "enum")) {
    if (!e->is_array() || e->empty()) { c.uncertain = true; return; }
    auto a = comparable(value);
    if (!a) { c.uncertain = true; return; }
    std::vector<Comparable> members;
    for (const auto& m : *e) {
      auto x = comparable(m);
      // Duplicate members make the enum unusable, judged by normalized equality: [1, 1.0] counts
      // as a duplicate.
      if (!x || std::find(members.begin(), members.end(), *x) != members.end()) { c.uncertain = true; return; }
      members.push_back(std::move(*x));
    }
    if (std::find(members.begin(), members.end(), *a) == members.end()) c.add(path, "must be one of the allowed values");
  }
}

// Tests the four bound keywords by exact comparison. An unusable bound only sets uncertainty; the
// usable ones are still enforced.
void checkNumber(const JSONValue& value, const DynamicValue& schema, const std::string& path, Check& c) {
  std::optional<Number> v = value.isInt() ? std::optional<Number>(Number::of(value.asInt())) : Number::of(value.asDouble());
  if (!v) { c.uncertain = true; return; }
  // An absent bound and an unreadable one both return nullopt; unusable is what tells them apart.
  auto readBound = [&](const char* key, bool& unusable) -> std::optional<Number> {
    auto m = member(&schema, key);
    if (!m) return std::nullopt;
    auto n = Number::of(*m);
    if (!n) unusable = true;
    return n;
  };
  bool minBad = false, maxBad = false;
  auto minimum = readBound("minimum", minBad);
  auto maximum = readBound("maximum", maxBad);
  // Exclusive bounds come in two schema styles: a boolean that sharpens minimum or maximum, and a
  // number that is a bound of its own. flag marks the boolean style.
  struct Exclusive { bool present = false, flag = false, flagValue = false, unusable = false; std::optional<Number> number; };
  auto readExclusive = [&](const char* key) {
    Exclusive x;
    auto m = member(&schema, key);
    if (!m) return x;
    x.present = true;
    if (m->is_boolean()) { x.flag = true; x.flagValue = m->get<bool>(); }
    else if (auto n = Number::of(*m)) x.number = n;
    else x.unusable = true;
    return x;
  };
  auto exMin = readExclusive("exclusiveMinimum");
  auto exMax = readExclusive("exclusiveMaximum");
  if (minBad || maxBad || exMin.unusable || exMax.unusable) c.uncertain = true;
  // A true flag has nothing to sharpen without its bound, so the schema cannot be judged. A false
  // flag asks for nothing.
  if (exMin.flag && exMin.flagValue && !minimum) c.uncertain = true;
  if (exMax.flag && exMax.flagValue && !maximum) c.uncertain = true;
  bool minFlag = exMin.flag && exMin.flagValue, maxFlag = exMax.flag && exMax.flagValue;
  if (minimum) {
    // With minimum 5 and exclusiveMinimum true, the value 5 compares as 0 and the flag turns that
    // into "must be greater than 5".
    int cmp = v->compare(*minimum);
    if (cmp < 0 || (cmp == 0 && minFlag))
      c.add(path, (minFlag ? "must be greater than " : "must be at least ") + minimum->text());
  }
  // The numeric style is tested in addition to minimum: with minimum 0 and exclusiveMinimum 3, the
  // value 3 passes the first and fails here.
  if (exMin.number && exMin.number->compare(*v) >= 0) c.add(path, "must be greater than " + exMin.number->text());
  if (maximum) {
    int cmp = maximum->compare(*v);
    if (cmp < 0 || (cmp == 0 && maxFlag))
      c.add(path, (maxFlag ? "must be less than " : "must be at most ") + maximum->text());
  }
  if (exMax.number && v->compare(*exMax.number) >= 0) c.add(path, "must be less than " + exMax.number->text());
}

// Shared by string lengths and array sizes. Each limit is read separately, so an unusable minimum
// does not stop the maximum from being enforced.
void checkLengthLike(int64_t count, const DynamicValue& schema, const char* minKey, const char* maxKey,
                     const char* word, const std::string& path, Check& c) {
  if (auto m = member(&schema, minKey)) {
    auto n = nonNegativeInteger(*m);
    if (!n) c.uncertain = true;
    else if (count < *n) c.add(path, "must have at least " + plural(*n, word));
  }
  if (auto m = member(&schema, maxKey)) {
    auto n = nonNegativeInteger(*m);
    if (!n) c.uncertain = true;
    else if (count > *n) c.add(path, "must have at most " + plural(*n, word));
  }
}

void checkArray(const JSONValue& value, const DynamicValue& schema, const std::string& path, int depth, Check& c) {
  const auto& a = value.asArray();
  checkLengthLike(static_cast<int64_t>(a.size()), schema, "minItems", "maxItems", "item", path, c);
  if (auto u = member(&schema, "uniqueItems")) {
    if (!u->is_boolean()) c.uncertain = true;
    else if (u->get<bool>()) {
      std::vector<Comparable> seen;
      // Each item is compared with all earlier ones, and the search ends at the first duplicate,
      // so an array gets at most one such violation. Items are compared normalized, so 1 and 1.0
      // are duplicates.
      for (const auto& e : a) {
        auto x = comparable(e);
        if (!x) { c.uncertain = true; break; }
        if (std::find(seen.begin(), seen.end(), *x) != seen.end()) {
          c.add(path, "must not contain duplicate items");
          break;
        }
        seen.push_back(std::move(*x));
      }
    }
  }
  if (auto items = member(&schema, "items")) {
    // With prefixItems or a list of schemas, one schema no longer applies to each position, so the
    // items are not checked at all.
    if (schema.contains("prefixItems") || items->is_array() || !(items->is_boolean() || items->is_object())) {
      c.uncertain = true;
    } else {
      for (size_t i = 0; i < a.size(); ++i)
        c.merge(check(a[i], *items, path + "[" + std::to_string(i) + "]", depth + 1));
    }
  }
}

/// The object's member named `name`, the exact key first, else a canonically equivalent one.
const JSONValue* objectMember(const JSONValue::Object& o, const std::string& name) {
  if (auto it = o.find(name); it != o.end()) return &it->second;
  // Two different ASCII names cannot be canonically equivalent, and the exact lookup has already
  // failed, so such pairs skip the Unicode comparison.
  const bool ascii = text::isASCII(name);
  for (const auto& [k, v] : o)
    if ((!ascii || !text::isASCII(k)) && text::canonicallyEqual(k, name)) return &v;
  return nullptr;
}

// Handles required, then properties, then additionalProperties. Names match by canonical
// equivalence throughout, so a key counts as the same property in all three steps.
void checkObject(const JSONValue& value, const DynamicValue& schema, const std::string& path, int depth, Check& c) {
  const auto& o = value.asObject();
  if (auto r = member(&schema, "required")) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    bool usable = r->is_array();
    if (usable)
      for (const auto& e : *r) {
        // A non-string entry or a repeated name makes the entire list unusable, and no missing
        // property is reported from it.
        if (!e.is_string() || text::containsCanonically(seen, e.get_ref<const std::string&>())) {
          usable = false;
          break;
        }
        seen.insert(e.get<std::string>());
        names.push_back(e.get<std::string>());
      }
    if (!usable) c.uncertain = true;
    else {
      // Sorted so that missing names are reported in a stable order, whatever order the schema
      // lists them in.
      std::sort(names.begin(), names.end());
      for (const auto& n : names)
        if (!objectMember(o, n)) c.add(childPath(path, n), "is required");
    }
  }
  auto props = member(&schema, "properties");
  std::set<std::string> declared;
  if (props) {
    if (!props->is_object()) {
      c.uncertain = true;
      // Without a readable set of declared names, additionalProperties could not tell which keys
      // are extra.
      return;
    }
    for (auto it = props->begin(); it != props->end(); ++it) {
      declared.insert(it.key());
      if (!(it->is_boolean() || it->is_object())) c.uncertain = true;
    }
    for (const auto& name : declared) {
      const JSONValue* given = objectMember(o, name);
      // An absent property is no violation here; only required demands presence.
      if (!given) continue;
      const auto& ps = (*props)[name];
      if (ps.is_boolean() || ps.is_object()) c.merge(check(*given, ps, childPath(path, name), depth + 1));
    }
  }
  auto additional = member(&schema, "additionalProperties");
  if (!additional) return;
  if (!(additional->is_boolean() || additional->is_object())) { c.uncertain = true; return; }
  // Keys might be covered by a pattern, so none is called undeclared. The result is already
  // uncertain, because check does not list patternProperties as supported.
  if (schema.contains("patternProperties")) return;
  for (const auto& [k, v] : o) {
    if (text::containsCanonically(declared, k)) continue;
    if (additional->is_boolean()) {
      if (!additional->get<bool>()) c.add(childPath(path, k), "is not a declared property");
    } else {
      c.merge(check(v, *additional, childPath(path, k), depth + 1));
    }
  }
}

// Applies the sub-schemas to the same value and path, but one level deeper, so nested combinators
// also reach the depth limit.
void checkCombinators(const JSONValue& value, const DynamicValue& schema, const std::string& path, int depth,
                      Check& c) {
  auto list = [&](const char* key) -> const DynamicValue* {
    auto m = member(&schema, key);
    if (!m) return nullptr;
    if (!m->is_array() || m->empty()) {
      c.uncertain = true;
      return nullptr;
    }
    return m;
  };
  // Each member must hold, so its violations and its uncertainty pass straight into this level.
  if (auto all = list("allOf"))
    for (const auto& m : *all) c.merge(check(value, m, path, depth + 1));
  if (auto any = list("anyOf")) {
    bool valid = false, unknown = false;
    for (const auto& m : *any) {
      auto r = check(value, m, path, depth + 1);
      valid = valid || r.kind == SchemaResult::Kind::valid;
      unknown = unknown || r.kind == SchemaResult::Kind::unknown;
    }
    // One valid branch settles anyOf despite unknown ones. Violations inside the branches are
    // replaced by a single summary, since none of them alone needs mending.
    if (!valid) {
      if (unknown) c.uncertain = true;
      else c.add(path, "must satisfy at least one of the allowed schemas");
    }
  }
  if (auto one = list("oneOf")) {
    int valid = 0;
    bool unknown = false;
    for (const auto& m : *one) {
      auto r = check(value, m, path, depth + 1);
      valid += r.kind == SchemaResult::Kind::valid;
      unknown = unknown || r.kind == SchemaResult::Kind::unknown;
    }
    // Two valid branches already break oneOf, whatever the unknown ones would say. With one valid
    // and one unknown branch, the outcome stays open.
    if (unknown) {
      if (valid >= 2) c.add(path, "must satisfy exactly one of the allowed schemas");
      else c.uncertain = true;
    } else if (valid != 1) {
      c.add(path, "must satisfy exactly one of the allowed schemas");
    }
  }
}

// Judges one value against one schema level. Boolean schemas are settled first, then references,
// unfamiliar keywords and the type, before the checks that depend on the kind of value.
SchemaResult check(const JSONValue& value, const DynamicValue& schema, const std::string& path, int depth) {
  // Bounds the recursion; nesting beyond the limit is reported as unknown, not as a violation.
  if (depth > ToolSchemaValidator::maximumDepth) return SchemaResult::unknown();
  if (schema.is_boolean()) {
    if (schema.get<bool>()) return SchemaResult::valid();
    return {SchemaResult::Kind::invalid, {{path, "is not permitted"}}};
  }
  if (!schema.is_object()) return SchemaResult::unknown();
  // References are not resolved, and since the target could demand anything, the neighbouring
  // keywords are not evaluated either.
  if (schema.contains("$ref") || schema.contains("$dynamicRef") || schema.contains("$recursiveRef"))
    return SchemaResult::unknown();
  Check c;
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    const auto& k = it.key();
    if (!supportedKeywords().count(k) && !annotationKeywords().count(k) && !text::startsWith(k, "x-")) c.uncertain = true;
  }
  if (auto t = member(&schema, "type")) {
    bool failed = false;
    checkType(value, *t, path, c, failed);
    if (failed) return {SchemaResult::Kind::invalid, c.violations};
  }
  checkConstEnum(value, schema, path, c);
  switch (value.kind()) {
  case JSONValue::Kind::integer:
  case JSONValue::Kind::floating: checkNumber(value, schema, path, c); break;
  case JSONValue::Kind::string:
    // Length counts Unicode scalars, not bytes, so a two-byte letter such as é in composed form is
    // one character.
    checkLengthLike(static_cast<int64_t>(text::scalarCount(value.asString())), schema, "minLength", "maxLength",
                    "character", path, c);
    break;
  case JSONValue::Kind::array: checkArray(value, schema, path, depth, c); break;
  case JSONValue::Kind::object: checkObject(value, schema, path, depth, c); break;
  default: break;
  }
  checkCombinators(value, schema, path, depth, c);
  return c.result();
}

} // namespace

// The first declaration whose name matches wins, in either the nested function form or the flat
// form. The pointer refers into tools and lives no longer than it. nullptr covers both an unknown
// tool and one without parameters.
const DynamicValue* ToolSchemaValidator::rawParametersSchema(std::string_view toolName, const ToolDeclarations* tools) {
  if (!tools) return nullptr;
  for (const auto& d : *tools) {
    if (auto f = functionMap(d)) {
      auto n = member(f, "name");
      if (n && n->is_string() && text::canonicallyEqual(n->get_ref<const std::string&>(), toolName))
        return member(f, "parameters");
      // A declaration in nested form is not searched again for a flat name.
      continue;
    }
    auto n = member(&d, "name");
    if (n && n->is_string() && text::canonicallyEqual(n->get_ref<const std::string&>(), toolName))
      return member(&d, "parameters");
  }
  return nullptr;
}

// Narrows the lookup to object schemas, so a boolean schema comes back as nullptr.
const DynamicValue* ToolSchemaValidator::parametersSchema(std::string_view toolName, const ToolDeclarations* tools) {
  auto p = rawParametersSchema(toolName, tools);
  return p && p->is_object() ? p : nullptr;
}

// A tool without a declared schema accepts any arguments. The raw lookup is used so that a boolean
// schema still counts: parameters set to false give "arguments is not permitted" in substance.
SchemaResult ToolSchemaValidator::validate(const JSONValue::Object& arguments, std::string_view toolName,
                                     const ToolDeclarations* tools) {
  if (!tools) return SchemaResult::valid();
  auto schema = rawParametersSchema(toolName, tools);
  if (!schema) return SchemaResult::valid();
  return check(JSONValue::object(arguments), *schema, "arguments", 0);
}

SchemaResult ToolSchemaValidator::validate(const JSONValue::Object& arguments, const DynamicValue* schema) {
  if (!schema) return SchemaResult::valid();
  return check(JSONValue::object(arguments), *schema, "arguments", 0);
}

// Lets the caller name the root, which then starts the path of each violation.
SchemaResult ToolSchemaValidator::validate(const JSONValue& value, const DynamicValue& schema, const std::string& path) {
  return check(value, schema, path, 0);
}

// Finds a property's schema by exact key first, then by canonical equivalence, as objectMember
// does for arguments. The result points into properties.
const DynamicValue* ToolSchemaValidator::propertySchema(const DynamicValue& properties, std::string_view name) {
  if (!properties.is_object()) return nullptr;
  if (auto it = properties.find(std::string(name)); it != properties.end()) return &*it;
  const bool ascii = text::isASCII(name);
  for (auto it = properties.begin(); it != properties.end(); ++it)
    if ((!ascii || !text::isASCII(it.key())) && text::canonicallyEqual(it.key(), name)) return &*it;
  return nullptr;
}

// Only proven violations give a detail text, at most three of them. An unknown result returns
// nullopt just like a valid one, so a schema that cannot be judged does not cause a rejection.
std::optional<std::string> ToolSchemaValidator::strictRejectionDetail(const JSONValue::Object& arguments,
                                                                     std::string_view toolName,
                                                                     const ToolDeclarations* tools) {
  auto result = validate(arguments, toolName, tools);
  switch (result.kind) {
  case SchemaResult::Kind::valid: return std::nullopt;
  case SchemaResult::Kind::invalid: return describe(result.violations, 3);
  case SchemaResult::Kind::unknown: return std::nullopt;
  }
  return std::nullopt;
}

// Joins the first violations and counts the rest: five with a limit of 3 end in "; and 2 more". A
// limit below 1 gives only the total.
std::string ToolSchemaValidator::describe(const std::vector<SchemaViolation>& violations, int limit) {
  if (violations.empty()) return {};
  if (limit < 1) return std::to_string(violations.size()) + " schema violations";
  std::string s;
  size_t shown = std::min(violations.size(), static_cast<size_t>(limit));
  for (size_t i = 0; i < shown; ++i) s += (i ? "; " : "") + violations[i].description();
  if (shown < violations.size()) s += "; and " + std::to_string(violations.size() - shown) + " more";
  // Caps the text at 512 scalars: 511 are kept and the ellipsis is the last. Decoding step by step
  // finds the byte offset of the cut, so no character is split.
  if (text::scalarCount(s) > 512) {
    size_t p = 0;
    for (int i = 0; i < 511; ++i) {
      size_t l = 0;
      text::decode(s, p, l);
      p += l;
    }
    s = s.substr(0, p) + "\u2026";
  }
  return s;
}

} // namespace pellucor

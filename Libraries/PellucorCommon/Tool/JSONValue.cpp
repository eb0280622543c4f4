/*
 * Converts between the untyped JSON tree and the typed one, and gives typed values equality and
 * hashing. Input enters through `decode`, which refuses trees it cannot represent and hands
 * scalars to `from`, or through `from` directly, which accepts every kind. Values leave through
 * `sendableValue` or `templateValue`, which differ only in how they write null. Equality and
 * `hash` both compare texts and keys by canonical equivalence, so a change to one needs the
 * matching change in the other.
 */
#include "PellucorCommon/Tool/JSONValue.h"

#include "PellucorCommon/Tool/Text.h"

#include <cmath>
#include <cstring>

namespace pellucor {

JSONValue JSONValue::from(const DynamicValue& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
  case T::null: return null();
  case T::boolean: return boolean(v.get<bool>());
  case T::number_integer: return integer(v.get<int64_t>());
  case T::number_unsigned: {
    auto u = v.get<uint64_t>();
    // The largest signed value, 9223372036854775807, stays an integer; 9223372036854775808 no
    // longer fits and becomes a double, which may round larger values.
    if (u <= static_cast<uint64_t>(INT64_MAX)) return integer(static_cast<int64_t>(u));
    return floating(static_cast<double>(u));
  }
  case T::number_float: {
    double d = v.get<double>();
    // 3.0 becomes the integer 3 and so equals a parsed 3, while 3.5, infinities and NaN stay
    // doubles. Negative zero becomes integer 0 and loses its sign.
    if (auto i = exactInt64(d)) return integer(*i);
    return floating(d);
  }
  case T::string: return string(v.get<std::string>());
  case T::array: {
    Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(from(e));
    return array(std::move(a));
  }
  case T::object: {
    Object o;
    for (auto it = v.begin(); it != v.end(); ++it) o.emplace(it.key(), from(it.value()));
    return object(std::move(o));
  }
  // Absent and binary values end here as text. A null that went through `templateValue` therefore
  // comes back as the string "<absent>", not as null.
  default: return string(v.is_discarded() ? "<absent>" : writeJSON(v));
  }
}

// One absent or binary value at any depth makes the whole result none; no partial tree is
// returned.
std::optional<JSONValue> JSONValue::decode(const DynamicValue& json) {
  if (json.is_discarded() || json.is_binary()) return std::nullopt;
  if (json.is_array()) {
    Array a;
    for (const auto& e : json) {
      auto d = decode(e);
      if (!d) return std::nullopt;
      a.push_back(std::move(*d));
    }
    return array(std::move(a));
  }
  if (json.is_object()) {
    Object o;
    for (auto it = json.begin(); it != json.end(); ++it) {
      auto d = decode(it.value());
      if (!d) return std::nullopt;
      o.emplace(it.key(), std::move(*d));
    }
    return object(std::move(o));
  }
  // Only scalars get this far, so the describing default case of `from` is not reached.
  return from(json);
}

DynamicValue JSONValue::sendableValue() const {
  switch (kind()) {
  case Kind::null: return DynamicValue(nullptr);
  case Kind::boolean: return DynamicValue(asBool());
  case Kind::integer: return DynamicValue(asInt());
  case Kind::floating: return DynamicValue(asDouble());
  case Kind::string: return DynamicValue(asString());
  case Kind::array: {
    // Starting from an explicit array keeps an empty list as []; a default-constructed value would
    // stay null.
    DynamicValue a = DynamicValue::array();
    for (const auto& e : asArray()) a.push_back(e.sendableValue());
    return a;
  }
  case Kind::object: {
    DynamicValue o = DynamicValue::object();
    for (const auto& [k, e] : asObject()) o[k] = e.sendableValue();
    return o;
  }
  }
  return DynamicValue(nullptr);
}

// Lists and maps need their own cases here, because `sendableValue` would keep the nulls inside
// them as null. A map key whose value is null is kept, with the absent value.
DynamicValue JSONValue::templateValue() const {
  switch (kind()) {
  case Kind::null: return absentValue();
  case Kind::array: {
    DynamicValue a = DynamicValue::array();
    for (const auto& e : asArray()) a.push_back(e.templateValue());
    return a;
  }
  case Kind::object: {
    DynamicValue o = DynamicValue::object();
    for (const auto& [k, e] : asObject()) o[k] = e.templateValue();
    return o;
  }
  default: return sendableValue();
  }
}

DynamicValue JSONValue::asSchema() const {
  DynamicValue s = DynamicValue::object();
  switch (kind()) {
  case Kind::null: s["type"] = "null"; break;
  case Kind::boolean: s["type"] = "boolean"; break;
  case Kind::integer: s["type"] = "integer"; break;
  case Kind::floating: s["type"] = "number"; break;
  case Kind::string: s["type"] = "string"; break;
  case Kind::array:
    s["type"] = "array";
    // The first element alone describes the items: [1, "a"] gives items of type integer, and an
    // empty list gives no items entry.
    if (!asArray().empty()) s["items"] = asArray().front().asSchema();
    break;
  case Kind::object: {
    s["type"] = "object";
    DynamicValue props = DynamicValue::object();
    for (const auto& [k, e] : asObject()) props[k] = e.asSchema();
    s["properties"] = props;
    break;
  }
  }
  return s;
}

namespace {
// Tries the exact key first, then a linear search by canonical equivalence. The result points into
// `o` and lives no longer than that entry.
const JSONValue* findKey(const JSONValue::Object& o, const std::string& key) {
  auto it = o.find(key);
  if (it != o.end()) return &it->second;
  // An ASCII key alone does not rule out a match: the Kelvin sign U+212A is canonically equal to
  // K. The search is skipped only when the map's keys are ASCII too.
  if (text::isASCII(key)) {
    bool allASCII = true;
    for (const auto& [k, v] : o)
      if (!text::isASCII(k)) { allASCII = false; break; }
    if (allASCII) return nullptr;
  }
  for (const auto& [k, v] : o)
    if (text::canonicallyEqual(k, key)) return &v;
  return nullptr;
}
} // namespace

// Kinds must match first, so integer 1 differs from a double 1.0 made with `floating`.
bool JSONValue::operator==(const JSONValue& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
  case Kind::null: return true;
  case Kind::boolean: return asBool() == other.asBool();
  case Kind::integer: return asInt() == other.asInt();
  case Kind::floating: return asDouble() == other.asDouble();
  case Kind::string: return text::canonicallyEqual(asString(), other.asString());
  case Kind::array: return asArray() == other.asArray();
  case Kind::object: {
    const auto& a = asObject();
    const auto& b = other.asObject();
    // The loop looks up only the keys of `a`, so without the size test {"a":1} would equal
    // {"a":1,"b":2}.
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a) {
      const JSONValue* w = findKey(b, k);
      if (!w || !(v == *w)) return false;
    }
    return true;
  }
  }
  return false;
}

size_t JSONValue::hash() const {
  auto mix = [](size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); };
  size_t h = static_cast<size_t>(kind());
  switch (kind()) {
  case Kind::null: return h;
  case Kind::boolean: return mix(h, asBool());
  case Kind::integer: return mix(h, std::hash<int64_t>()(asInt()));
  case Kind::floating: {
    // 0.0 and -0.0 compare equal but have different bits, so both are hashed as 0.0.
    double d = asDouble() == 0.0 ? 0.0 : asDouble();
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return mix(h, std::hash<uint64_t>()(bits));
  }
  case Kind::string: return mix(h, std::hash<std::string>()(text::nfc(asString())));
  case Kind::array:
    h = mix(h, asArray().size());
    for (const auto& e : asArray()) h = mix(h, e.hash());
    return h;
  case Kind::object: {
    // A plain sum ignores order. Maps sort by raw bytes, so a composed é sorts after f but a
    // decomposed one before it, and equal maps may be walked in different orders.
    size_t sum = 0;
    for (const auto& [k, v] : asObject()) sum += mix(std::hash<std::string>()(text::nfc(k)), v.hash());
    return mix(h, sum);
  }
  }
  return h;
}

} // namespace pellucor

/*
 * Turns a JSON value into one of six typed cases and back, and offers lenient numeric readings of
 * the result. Decoding tries the integer reading first, so the stored case follows the value
 * rather than the spelling of the number. The reading methods leave the stored value alone: they
 * wrap a scalar in a list, unwrap a one-element list, or return nothing when the case doesn't fit.
 */
#include "PellucorCommon/Loading/StringOrNumber.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/IntOrIntArray.h"

namespace pellucor {
namespace {
// An integer, also when the file writes it with a zero fraction ("8.0", "2e3"): an integer setting
// such as "original_max_position_embeddings": 32768.0 reads as 32768. 8.5 or 1e30 stay floats.
bool readInt(const nlohmann::json& json, int64_t& out) {
  const auto value = wholeInteger(json);
  if (value) out = *value;
  return value.has_value();
}
bool readFloat(const nlohmann::json& json, float& out) {
  const auto value = float32Value(json);
  if (value) out = *value;
  return value.has_value();
}
} // namespace

StringOrNumber StringOrNumber::decode(const nlohmann::json& json, const std::string& codingPath) {
  int64_t i;
  float f;
  // i and f start unset and may be read just after the matching reader returned true.
  if (readInt(json, i)) return StringOrNumber(i);
  if (readFloat(json, f)) return StringOrNumber(f);
  if (json.is_array()) {
    std::vector<int64_t> ints;
    bool allInts = true;
    // An empty array passes this loop untouched and becomes an empty integer list. For [1, 2.5]
    // the loop stops at 2.5, and the float pass starts again from the first element, giving {1.0,
    // 2.5}.
    for (const auto& e : json) {
      if (!readInt(e, i)) { allInts = false; break; }
      ints.push_back(i);
    }
    if (allInts) return StringOrNumber(std::move(ints));
    std::vector<float> floats;
    bool allFloats = true;
    for (const auto& e : json) {
      if (!readFloat(e, f)) { allFloats = false; break; }
      floats.push_back(f);
    }
    if (allFloats) return StringOrNumber(std::move(floats));
  }
  if (json.is_boolean()) return StringOrNumber(json.get<bool>());
  if (json.is_string()) return StringOrNumber(json.get<std::string>());
  // Also reached by an array that failed both list passes, since no case holds a list of strings
  // or mixed elements.
  throw DecodingError(DecodingError::Kind::typeMismatch, codingPath, "Expected to decode String but found " + std::string(json.type_name()) + " instead.");
}

nlohmann::json StringOrNumber::encode() const {
  // A float is widened to double here, so 0.1f is written as 0.10000000149011612.
  return std::visit([](const auto& v) { return nlohmann::json(v); }, value_);
}

// Floats give nothing rather than being truncated, whereas true reads as 1.
std::optional<int64_t> StringOrNumber::asInt() const {
  switch (kind()) {
  case Kind::int_: return std::get<int64_t>(value_);
  case Kind::ints: {
    const auto& l = std::get<std::vector<int64_t>>(value_);
    if (l.size() == 1) return l[0];
    return std::nullopt;
  }
  case Kind::bool_: return std::get<bool>(value_) ? 1 : 0;
  default: return std::nullopt;
  }
}

// Unlike asInt, a boolean gives nothing here; an integer list of whatever length, even empty, is
// returned whole.
std::optional<std::vector<int64_t>> StringOrNumber::asInts() const {
  switch (kind()) {
  case Kind::int_: return std::vector<int64_t>{std::get<int64_t>(value_)};
  case Kind::ints: return std::get<std::vector<int64_t>>(value_);
  default: return std::nullopt;
  }
}

std::optional<float> StringOrNumber::asFloat() const {
  switch (kind()) {
  // Integers beyond 2^24 may round: 16777217 becomes 16777216.
  case Kind::int_: return static_cast<float>(std::get<int64_t>(value_));
  case Kind::float_: return std::get<float>(value_);
  case Kind::ints: {
    const auto& l = std::get<std::vector<int64_t>>(value_);
    if (l.size() == 1) return static_cast<float>(l[0]);
    return std::nullopt;
  }
  case Kind::floats: {
    const auto& l = std::get<std::vector<float>>(value_);
    if (l.size() == 1) return l[0];
    return std::nullopt;
  }
  case Kind::bool_: return std::get<bool>(value_) ? 1.0f : 0.0f;
  default: return std::nullopt;
  }
}

std::optional<std::vector<float>> StringOrNumber::asFloats() const {
  switch (kind()) {
  case Kind::int_: return std::vector<float>{static_cast<float>(std::get<int64_t>(value_))};
  case Kind::float_: return std::vector<float>{std::get<float>(value_)};
  case Kind::ints: {
    std::vector<float> out;
    for (int64_t v : std::get<std::vector<int64_t>>(value_)) out.push_back(static_cast<float>(v));
    return out;
  }
  case Kind::floats: return std::get<std::vector<float>>(value_);
  case Kind::bool_: return std::vector<float>{std::get<bool>(value_) ? 1.0f : 0.0f};
  default: return std::nullopt;
  }
}

} // namespace pellucor

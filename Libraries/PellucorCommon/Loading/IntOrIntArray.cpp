#include "PellucorCommon/Loading/IntOrIntArray.h"

#include "PellucorCommon/Loading/DecodingError.h"

#include <limits>

namespace pellucor {
namespace {
bool readInt(const nlohmann::json& json, int64_t& out) {
  if (json.is_number_integer() && !json.is_number_unsigned()) { out = json.get<int64_t>(); return true; }
  if (json.is_number_unsigned() && json.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(json.get<uint64_t>());
    return true;
  }
  return false;
}
} // namespace

IntOrIntArray IntOrIntArray::decode(const nlohmann::json& json, const std::string& codingPath) {
  if (json.is_array()) {
    std::vector<int64_t> list;
    list.reserve(json.size());
    for (const auto& element : json) {
      int64_t v;
      if (!readInt(element, v)) throw DecodingError(codingPath, "Expected Int or [Int]");
      list.push_back(v);
    }
    return IntOrIntArray(std::move(list));
  }
  int64_t v;
  if (readInt(json, v)) return IntOrIntArray(v);
  throw DecodingError(codingPath, "Expected Int or [Int]");
}

nlohmann::json IntOrIntArray::encode() const {
  if (values.size() == 1) return values[0];
  return nlohmann::json(values);
}

} // namespace pellucor

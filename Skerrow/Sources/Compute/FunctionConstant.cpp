/*
 * Compares, orders and hashes the typed values that specialise a kernel. Equality and hash take in
 * the index, which alternative the variant holds and the payload, so false and unsigned 0 at one
 * index stay distinct. Sorting goes by index and then by a text key whose prefix names the
 * alternative.
 */
#include "Compute/FunctionConstant.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace skerrow {

bool operator==(const MetalFunctionConstant& a, const MetalFunctionConstant& b) {
  if (a.index != b.index || a.value.index() != b.value.index()) return false;
  switch (a.value.index()) {
  case 0: return std::get<0>(a.value) == std::get<0>(b.value);
  case 1: return std::get<1>(a.value) == std::get<1>(b.value);
  default: return std::get<2>(a.value) == std::get<2>(b.value);
  }
}

std::string MetalFunctionConstant::sortKey() const {
  switch (value.index()) {
  case 0: return std::string("b:") + (std::get<0>(value) ? "1" : "0");
  case 1: return "u:" + std::to_string(std::get<1>(value));
  default: {
    float f = std::get<2>(value);
    uint32_t bits;
    // Takes the exact bits, since decimal text could merge two close floats; 1.0f gives
    // "f:1065353216".
    std::memcpy(&bits, &f, 4);
    return "f:" + std::to_string(bits);
  }
  }
}

FunctionConstants canonicalConstants(FunctionConstants constants) {
  // Keys compare as text, so "u:10" comes before "u:9"; the order is repeatable, not numeric.
  std::stable_sort(constants.begin(), constants.end(), [](const MetalFunctionConstant& a, const MetalFunctionConstant& b) {
    if (a.index != b.index) return a.index < b.index;
    return a.sortKey() < b.sortKey();
  });
  return constants;
}

size_t hashConstant(const MetalFunctionConstant& c) {
  size_t h = std::hash<int64_t>()(c.index) * 31 + c.value.index();
  switch (c.value.index()) {
  case 0: return h * 31 + (std::get<0>(c.value) ? 1 : 0);
  case 1: return h * 31 + std::get<1>(c.value);
  default: {
    float f = std::get<2>(c.value);
    if (f == 0.0f) f = 0.0f;  // -0.0 hashes as 0.0
    return h * 31 + std::hash<float>()(f);
  }
  }
}

} // namespace skerrow

#pragma once
// A function-constant value that specialises a kernel (shape fixed at pipeline creation).
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace skerrow {

struct MetalFunctionConstant {
  /// The value: Boolean, unsigned 32-bit or 32-bit float, in this order.
  using Value = std::variant<bool, uint32_t, float>;

  int64_t index = 0;
  Value value = false;

  static MetalFunctionConstant boolean(int64_t index, bool v) { return {index, Value(std::in_place_index<0>, v)}; }
  static MetalFunctionConstant uint32(int64_t index, uint32_t v) { return {index, Value(std::in_place_index<1>, v)}; }
  static MetalFunctionConstant float32(int64_t index, float v) { return {index, Value(std::in_place_index<2>, v)}; }

  /// Equal when index and case agree and the payloads are equal (floats compare as numbers).
  friend bool operator==(const MetalFunctionConstant& a, const MetalFunctionConstant& b);
  /// The text that orders constants of equal index: "b:0", "u:42", "f:<bit pattern>".
  std::string sortKey() const;
};

using FunctionConstants = std::vector<MetalFunctionConstant>;

/// Constants in canonical order: ascending index, equal indices by sort key.
FunctionConstants canonicalConstants(FunctionConstants constants);

/// A hash consistent with equality (0.0 and -0.0 hash alike).
size_t hashConstant(const MetalFunctionConstant& c);

} // namespace skerrow

#pragma once
// A GGUF (version 3) file writer: the header, typed key/values (scalars, strings and arrays of
// them) and tensor data in float32 or in 4-bit blocks of 32 values with a half-precision scale
// and minimum ("Q4_1"), each tensor aligned to general.alignment (32 bytes).
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace peercheck {

struct GgufValue {
  enum class Kind { u32, i32, f32, boolean, string, i32Array, f32Array, boolArray, stringArray };
  Kind kind;
  uint32_t u = 0;
  int32_t i = 0;
  float f = 0;
  bool b = false;
  std::string s;
  std::vector<int32_t> ints;
  std::vector<float> floats;
  std::vector<bool> bools;
  std::vector<std::string> strings;
};

/// A tensor in row-major order with `shape` outermost first; the file stores the dimensions
/// innermost first, as GGUF does. Float data, or 4-bit codes with one scale and minimum per
/// block of 32 consecutive innermost values (value = scale * code + minimum).
struct GgufTensor {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> values;
  std::vector<uint8_t> codes;
  std::vector<float> scales, minimums;
  bool quantized() const { return !codes.empty(); }
};

class GgufWriter {
public:
  void set(const std::string& key, GgufValue value);
  void add(GgufTensor tensor) { tensors_.push_back(std::move(tensor)); }
  /// Throws std::runtime_error when the file cannot be written or a 4-bit tensor's innermost
  /// dimension is no multiple of 32.
  void write(const std::string& path) const;

private:
  std::vector<std::pair<std::string, GgufValue>> values_;
  std::vector<GgufTensor> tensors_;
};

/// Half precision bits of a float (round to nearest even).
uint16_t toHalf(float value);

} // namespace peercheck

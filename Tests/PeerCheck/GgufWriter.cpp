/*
 * Builds a complete GGUF file in memory and writes it to disk in one go, so a malformed tensor
 * throws before the file is opened. Key/values come first, then one descriptor per tensor, then
 * the tensor data in the same order. Each descriptor carries an offset computed before its data is
 * placed, which holds only while the offset rounding and the padding between blobs agree. Tensors
 * with codes become 4-bit blocks whose scales and minimums pass through the half-precision
 * conversion; the others are copied as float32.
 */
#include "GgufWriter.h"

#include <bit>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace peercheck {

namespace {

constexpr uint64_t alignment = 32;
// The uint32_t base matters: pod deduces its type from the enumerator passed in, and the format
// needs exactly four bytes per type id.
enum : uint32_t { tU32 = 4, tI32 = 5, tF32 = 6, tBool = 7, tString = 8, tArray = 9 };
enum : uint32_t { ggmlF32 = 0, ggmlQ4_1 = 3 };

class Out {
public:
  void bytes(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    buffer.insert(buffer.end(), p, p + size);
  }
  template <typename T> void pod(T value) { bytes(&value, sizeof value); }
  void string(const std::string& s) {
    pod<uint64_t>(s.size());
    bytes(s.data(), s.size());
  }
  void pad() {
    while (buffer.size() % alignment) buffer.push_back(0);
  }
  std::vector<uint8_t> buffer;
};

// Writes the type id, then the payload. An array has its element type and a 64-bit count in
// between: two i32 entries take 4 + 4 + 8 + 8 = 24 bytes.
void value(Out& out, const GgufValue& v) {
  using K = GgufValue::Kind;
  switch (v.kind) {
  case K::u32: out.pod(tU32), out.pod(v.u); break;
  case K::i32: out.pod(tI32), out.pod(v.i); break;
  case K::f32: out.pod(tF32), out.pod(v.f); break;
  case K::boolean: out.pod(tBool), out.pod<uint8_t>(v.b); break;
  case K::string: out.pod(tString), out.string(v.s); break;
  case K::i32Array:
    out.pod(tArray), out.pod(tI32), out.pod<uint64_t>(v.ints.size());
    for (int32_t x : v.ints) out.pod(x);
    break;
  case K::f32Array:
    out.pod(tArray), out.pod(tF32), out.pod<uint64_t>(v.floats.size());
    for (float x : v.floats) out.pod(x);
    break;
  case K::boolArray:
    out.pod(tArray), out.pod(tBool), out.pod<uint64_t>(v.bools.size());
    for (bool x : v.bools) out.pod<uint8_t>(x);
    break;
  case K::stringArray:
    out.pod(tArray), out.pod(tString), out.pod<uint64_t>(v.strings.size());
    for (const auto& x : v.strings) out.string(x);
    break;
  }
}

int64_t count(const GgufTensor& t) {
  int64_t n = 1;
  for (int64_t d : t.shape) n *= d;
  return n;
}

std::vector<uint8_t> encode(const GgufTensor& t) {
  std::vector<uint8_t> data;
  const int64_t n = count(t);
  if (!t.quantized()) {
    if (int64_t(t.values.size()) != n) throw std::runtime_error("tensor " + t.name + ": value count differs from its shape");
    data.resize(n * 4);
    std::memcpy(data.data(), t.values.data(), data.size());
    return data;
  }
  // Shape {2, 64} wants 128 codes with 4 scales and 4 minimums, and gives 80 bytes. Blocks may not
  // cross rows, hence the test on the innermost dimension.
  if (t.shape.back() % 32 || int64_t(t.codes.size()) != n || int64_t(t.scales.size()) != n / 32 ||
      t.minimums.size() != t.scales.size())
    throw std::runtime_error("tensor " + t.name + ": 4-bit blocks of 32 do not fit its shape");
  // One block: scale (f16), minimum (f16), then 16 bytes: value j in the low nibble of byte j,
  // value j + 16 in its high nibble.
  data.resize(n / 32 * 20);
  for (int64_t block = 0; block < n / 32; ++block) {
    uint8_t* p = data.data() + block * 20;
    const uint16_t scale = toHalf(t.scales[block]), minimum = toHalf(t.minimums[block]);
    std::memcpy(p, &scale, 2);
    std::memcpy(p + 2, &minimum, 2);
    const uint8_t* c = t.codes.data() + block * 32;
    // Code 3 at j and code 10 at j + 16 pack into 0xA3.
    for (int j = 0; j < 16; ++j) p[4 + j] = uint8_t((c[j] & 15) | ((c[j + 16] & 15) << 4));
  }
  return data;
}

} // namespace

uint16_t toHalf(float value) {
  const uint32_t x = std::bit_cast<uint32_t>(value);
  const uint32_t sign = (x >> 16) & 0x8000;
  int32_t exponent = int32_t((x >> 23) & 0xff) - 127 + 15;
  uint32_t mantissa = x & 0x7fffff;
  if (((x >> 23) & 0xff) == 0xff) return uint16_t(sign | 0x7c00 | (mantissa ? 0x200 : 0));
  if (exponent >= 31) return uint16_t(sign | 0x7c00);
  if (exponent <= 0) {
    // Less than half the smallest subnormal, 2^-24, rounds to a signed zero.
    if (exponent < -10) return uint16_t(sign);
    mantissa |= 0x800000;
    const int shift = 14 - exponent;
    uint32_t half = mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1), midpoint = 1u << (shift - 1);
    if (rest > midpoint || (rest == midpoint && (half & 1))) ++half;
    return uint16_t(sign | half);
  }
  uint32_t half = (uint32_t(exponent) << 10) | (mantissa >> 13);
  const uint32_t rest = mantissa & 0x1fff;
  // The carry may run into the exponent, which is the right result: 65520 is an exact tie above
  // 0x7bff, and the increment makes 0x7c00, infinity.
  if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) ++half;
  return uint16_t(sign | half);
}

void GgufWriter::set(const std::string& key, GgufValue v) {
  for (auto& [k, existing] : values_)
    if (k == key) {
      existing = std::move(v);
      return;
    }
  values_.emplace_back(key, std::move(v));
}

void GgufWriter::write(const std::string& path) const {
  Out out;
  out.bytes("GGUF", 4);
  out.pod<uint32_t>(3);
  out.pod<uint64_t>(tensors_.size());
  out.pod<uint64_t>(values_.size());
  for (const auto& [key, v] : values_) {
    out.string(key);
    value(out, v);
  }
  std::vector<std::vector<uint8_t>> blobs;
  uint64_t offset = 0;
  for (const auto& t : tensors_) {
    blobs.push_back(encode(t));
    out.string(t.name);
    out.pod<uint32_t>(t.shape.size());
    for (auto d = t.shape.rbegin(); d != t.shape.rend(); ++d) out.pod<uint64_t>(*d);
    out.pod<uint32_t>(t.quantized() ? ggmlQ4_1 : ggmlF32);
    out.pod<uint64_t>(offset);
    // Rounds up as pad will: an 80-byte blob moves the next offset on by 96. Offsets count from
    // the start of the data section, not of the file.
    offset += (blobs.back().size() + alignment - 1) / alignment * alignment;
  }
  out.pad();
  for (const auto& blob : blobs) {
    out.bytes(blob.data(), blob.size());
    out.pad();
  }
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.buffer.data()), std::streamsize(out.buffer.size()));
  if (!file) throw std::runtime_error("cannot write " + path);
}

} // namespace peercheck

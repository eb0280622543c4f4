/*
 * Reads and checks the JSON header at the front of a safetensors shard, without touching tensor
 * data. readHeader does the file access, taking the length prefix and then the JSON text, and
 * passes both text and file size to parseHeader, which does no I/O itself. One bad entry throws
 * and no partial list is returned.
 */
#include "SkerrowRepackCore/Safetensors.h"

#include <fcntl.h>

#include <cmath>

#include "SkerrowFormat/JsonSupport.h"
#include "SkerrowRepackCore/Posix.h"
#include "SkerrowRepackCore/RepackError.h"

namespace skerrow {
using json::Json;

const char* SourceTensor::dtypeName(Dtype d) {
  switch (d) {
    case Dtype::u32: return "u32";
    case Dtype::bf16: return "bf16";
    case Dtype::fp16: return "fp16";
    default: return "fp32";
  }
}

// Accepts a whole number in any JSON form, so 3 and 3.0 both give 3, and leaves out untouched when
// it returns false.
static bool readDim(const Json& v, uint64_t& out) {
  if (v.is_boolean()) return false;
  // Tested before the signed case so that values above the int64_t maximum are not read through a
  // signed type.
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return true;
  }
  if (v.is_number_integer()) {
    int64_t s = v.get<int64_t>();
    if (s < 0) return false;
    out = static_cast<uint64_t>(s);
    return true;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The upper bound is 2^64: converting a double that large to uint64_t would be undefined
    // behaviour.
    if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d >= 1.8446744073709552e19) return false;
    out = static_cast<uint64_t>(d);
    return true;
  }
  return false;
}

Safetensors::Header Safetensors::parseHeader(const std::string& bytes, const std::string& path, uint64_t S) {
  const uint64_t L = bytes.size();
  // S < 8 is tested first so that S - 8 cannot wrap.
  if (S < 8 || L > maxHeaderBytes || L > S - 8) throw RepackError::safetensorsHeaderTooLarge(path, L);
  Json root = Json::parse(bytes);  // decoding failures pass through
  if (!root.is_object()) throw RepackError::safetensorsHeaderInvalid(path, "header is not a JSON object");
  // data_offsets count from the end of the header, so the prefix and the JSON length are added.
  // With 1000 header bytes, [0, 64] becomes the file range 1008 to 1072.
  const uint64_t D = 8 + L;
  Header header;
  header.tensors.reserve(root.size());
  for (auto it = root.begin(); it != root.end(); ++it) {
    const std::string& N = it.key();
    if (N == "__metadata__") continue;
    const Json& v = it.value();
    if (!v.is_object()) throw RepackError::safetensorsHeaderInvalid(path, "entry for " + N + " is not a dict");
    auto dt = v.find("dtype");
    if (dt == v.end() || !dt->is_string()) throw RepackError::safetensorsHeaderInvalid(path, "entry for " + N + " has no dtype");
    std::string dtype = dt->get<std::string>();
    SourceTensor t;
    t.name = N;
    t.shardPath = path;
    // Set for U8 tensors, which are recorded as u32 but have byte counts in their shape until it
    // is converted further down.
    bool packedBytes = false;
    if (dtype == "U32") t.dtype = SourceTensor::Dtype::u32;
    else if (dtype == "U8") { t.dtype = SourceTensor::Dtype::u32; packedBytes = true; }
    else if (dtype == "BF16") t.dtype = SourceTensor::Dtype::bf16;
    else if (dtype == "F16") t.dtype = SourceTensor::Dtype::fp16;
    else if (dtype == "F32") t.dtype = SourceTensor::Dtype::fp32;
    else throw RepackError::safetensorsUnknownDtype(path, dtype);
    auto sh = v.find("shape");
    if (sh == v.end() || !sh->is_array()) throw RepackError::safetensorsHeaderInvalid(path, "entry for " + N + " has no shape");
    for (const auto& d : *sh) {
      uint64_t dim;
      if (!readDim(d, dim)) throw RepackError::safetensorsHeaderInvalid(path, "entry for " + N + " has invalid shape entry");
      t.shape.push_back(dim);
    }
    auto off = v.find("data_offsets");
    uint64_t begin = 0, end = 0;
    if (off == v.end() || !off->is_array() || off->size() != 2 || !readDim((*off)[0], begin) || !readDim((*off)[1], end) ||
        begin > end)
      throw RepackError::safetensorsHeaderInvalid(path, "entry for " + N + " has bad data_offsets");
    uint64_t start, stop;
    // When a sum does not fit in 64 bits the error reports UINT64_MAX as the end. end - begin
    // cannot wrap, as begin > end was rejected above.
    if (__builtin_add_overflow(D, begin, &start)) throw RepackError::safetensorsTensorOutOfRange(path, N, UINT64_MAX, S);
    if (__builtin_add_overflow(start, end - begin, &stop)) throw RepackError::safetensorsTensorOutOfRange(path, N, UINT64_MAX, S);
    if (stop > S) throw RepackError::safetensorsTensorOutOfRange(path, N, stop, S);
    // An empty shape leaves count at 1, a scalar of one element; a zero dimension makes it 0,
    // which then requires an empty byte range.
    uint64_t count = 1;
    for (uint64_t d : t.shape)
      if (__builtin_mul_overflow(count, d, &count))
        throw RepackError::safetensorsHeaderInvalid(path, "shape product overflows UInt64 for " + N);
    uint64_t elemSize = packedBytes ? 1 : (t.dtype == SourceTensor::Dtype::u32 || t.dtype == SourceTensor::Dtype::fp32 ? 4 : 2);
    uint64_t total;
    if (__builtin_mul_overflow(count, elemSize, &total) || total != end - begin)
      throw RepackError::shapeMismatch(N, "shape product " + std::to_string(count) + "*" + std::to_string(elemSize) +
                                              " != size " + std::to_string(end - begin));
    // Turns the last dimension from bytes into 32-bit words. A U8 weight of {10, 256} holds 2560
    // bytes and becomes {10, 64}, and 640 * 4 is 2560 again. unpackedShape depends on this, as it
    // takes the last dimension as words.
    if (packedBytes) {
      bool isWeight = N.size() >= 7 && N.compare(N.size() - 7, 7, ".weight") == 0;
      if (!isWeight || t.shape.empty() || t.shape.back() % 4 != 0)
        throw RepackError::safetensorsHeaderInvalid(path, "U8 tensor " + N + " is not a packed weight row");
      t.shape.back() /= 4;
      uint64_t logical = 1;
      for (uint64_t d : t.shape)
        if (__builtin_mul_overflow(logical, d, &logical))
          throw RepackError::safetensorsHeaderInvalid(path, "logical shape product overflows UInt64 for " + N);
      if (logical * 4 != end - begin)
        throw RepackError::shapeMismatch(N, "shape product " + std::to_string(logical) + "*4 != size " + std::to_string(end - begin));
    }
    t.absoluteOffset = start;
    t.sizeBytes = end - begin;
    header.tensors.push_back(std::move(t));
  }
  return header;
}

// parseHeader repeats the length limits; here they have to hold before the buffer is allocated, so
// a corrupt prefix cannot ask for a huge one.
Safetensors::Header Safetensors::readHeader(const std::string& path) {
  FdGuard fd(Posix::open(path, O_RDONLY | O_CLOEXEC));
  int64_t size = Posix::fileSize(fd.get(), path);
  if (size < 8) throw RepackError::safetensorsHeaderInvalid(path, "file too short");
  uint8_t prefix[8];
  Posix::preadFully(fd.get(), path, prefix, 8, 0);
  uint64_t L = 0;
  // The length is little-endian, so the loop starts at the top byte: 10 02 followed by zeros (hex)
  // gives 0x210, or 528.
  for (int i = 7; i >= 0; --i) L = (L << 8) | prefix[i];
  if (L > maxHeaderBytes || L > static_cast<uint64_t>(size) - 8) throw RepackError::safetensorsHeaderTooLarge(path, L);
  std::string header(static_cast<size_t>(L), '\0');
  Posix::preadFully(fd.get(), path, header.data(), static_cast<int64_t>(L), 8);
  return parseHeader(header, path, static_cast<uint64_t>(size));
}

}  // namespace skerrow

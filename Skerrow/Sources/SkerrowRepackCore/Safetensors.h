/*
 * Plain data types that carry tensor locations and bit widths, plus the entry points that fill the
 * tensor list from a shard.
 */
#pragma once
// Safetensors shard headers turned into source tensors with absolute byte ranges.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace skerrow {

struct SourceTensor {
  // build writes these numbers into the index as dtype bytes, so renumbering them changes the
  // output format.
  enum class Dtype : uint8_t { u32 = 0, bf16 = 1, fp16 = 2, fp32 = 3 };
  std::string name, shardPath;
  Dtype dtype = Dtype::u32;
  std::vector<uint64_t> shape;
  // Counted from the start of the shard file, length prefix and JSON included.
  uint64_t absoluteOffset = 0, sizeBytes = 0;
  bool operator==(const SourceTensor&) const = default;
  static const char* dtypeName(Dtype d);
};

struct QuantSpec {
  int64_t bits = 0;
  bool operator==(const QuantSpec&) const = default;
};

struct Safetensors {
  static constexpr uint64_t maxHeaderBytes = 16777216;
  struct Header {
    std::vector<SourceTensor> tensors;
  };
  static Header parseHeader(const std::string& headerBytes, const std::string& shardPath, uint64_t fileSize);
  static Header readHeader(const std::string& path);
};

}  // namespace skerrow

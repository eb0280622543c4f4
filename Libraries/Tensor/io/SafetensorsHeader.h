#pragma once
// The header of a safetensors file, parsed and checked.
//
// A safetensors file is an 8-byte little-endian header length N, N bytes of JSON, then the data
// area. The JSON maps each tensor name to {"dtype", "shape", "data_offsets": [begin, end]}
// (offsets relative to the data area) and may hold a "__metadata__" object of text values.
// Everything here comes from outside, so every number is checked before it is used: the header
// length against a cap and the file size, each span against the data area and the others, each
// size against the shape and dtype (with checked arithmetic). Failures are `tensor::Error`s that
// name the file, the tensor and the field.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tensor {

/// Element types a safetensors file may hold. `f8e4m3` is read as raw bytes (one per element).
enum class SafetensorsDtype { boolean, u8, i8, u16, i16, u32, i32, u64, i64, f16, bf16, f32, f64, f8e4m3 };

/// Bytes per element.
size_t safetensorsDtypeSize(SafetensorsDtype dtype);
/// The name the format uses ("F32", "BF16", "F8_E4M3", ...).
const char* safetensorsDtypeName(SafetensorsDtype dtype);
/// The dtype of a format name, or nothing when the name is unknown.
std::optional<SafetensorsDtype> safetensorsDtypeFromName(std::string_view name);

/// One tensor of the header. Offsets are absolute positions in the file.
struct SafetensorsEntry {
  std::string name;
  SafetensorsDtype dtype = SafetensorsDtype::u8;
  std::vector<int64_t> shape;
  uint64_t begin = 0;   // first byte in the file
  uint64_t end = 0;     // one past the last byte
  uint64_t byteCount() const { return end - begin; }
};

struct SafetensorsHeader {
  std::vector<SafetensorsEntry> entries;          // in file (offset) order
  std::map<std::string, std::string> metadata;    // the "__metadata__" map
  uint64_t dataOffset = 0;                        // 8 + header length
};

/// Largest header length accepted (512 MiB).
inline constexpr uint64_t maxSafetensorsHeaderLength = uint64_t(1) << 29;

/// Parses and validates the header at the start of `file` (the whole file's bytes, e.g. a
/// mapping). `fileName` names the file in errors. Throws tensor::Error on any fault.
SafetensorsHeader parseSafetensorsHeader(std::span<const std::byte> file, const std::string& fileName);

/// Reads and validates the header of the file at `path` without mapping its data (reads just
/// the header bytes). Throws tensor::Error when the file cannot be read or is malformed.
SafetensorsHeader readSafetensorsHeader(const std::string& path);

/// A tensor to be written: its name, dtype and shape.
struct SafetensorsTensorInfo {
  std::string name;
  SafetensorsDtype dtype = SafetensorsDtype::u8;
  std::vector<int64_t> shape;
};

/// Where the bytes of a file to be written go.
struct SafetensorsLayout {
  std::string header;              // length prefix and JSON, padded so the data area is 8-aligned
  std::vector<uint64_t> offsets;   // per tensor (input order): offset within the data area
  std::vector<size_t> order;       // input indices in the order their data is written
  uint64_t dataSize = 0;
};

/// Lays out a file: the JSON keys are sorted, the data of larger elements comes first (then by
/// name) so every tensor starts aligned to its element size, with no gaps. The metadata map is
/// written as "__metadata__" when not empty. Throws tensor::Error for a name used twice, the
/// reserved name, or text that is not valid UTF-8.
SafetensorsLayout layoutSafetensors(const std::vector<SafetensorsTensorInfo>& tensors,
                                    const std::map<std::string, std::string>& metadata,
                                    const std::string& fileName);

namespace detail {
/// Parses the header JSON given the file size; shared by the two entry points above.
SafetensorsHeader parseSafetensorsHeaderJson(const char* json, uint64_t length, uint64_t fileSize,
                                             const std::string& fileName);
} // namespace detail

} // namespace tensor

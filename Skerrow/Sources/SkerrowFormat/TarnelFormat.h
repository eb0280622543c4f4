#pragma once
// Version 1 of the Tarnel directory format: constants, the element-type code of resident
// tensors, the module's error type, checked 64-bit arithmetic and the relative-path rules.
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace skerrow {

struct TarnelFormatV1 {
  static constexpr const char* magic = "TARNEL";
  static constexpr int64_t versionMajor = 1;
  static constexpr int64_t versionMinor = 0;
  static constexpr uint64_t alignmentBytes = 16384;
  static constexpr int64_t residentHeaderBytes = 24;
  static constexpr int64_t residentEntryBytes = 72;
  static constexpr uint64_t residentIndexMaxBytes = 16777216;
  static const std::set<std::string>& knownFlags();

  enum class DType : uint8_t { u32 = 0, bf16 = 1, fp16 = 2, fp32 = 3 };
  static std::optional<DType> dtypeFromRaw(uint8_t raw) {
    if (raw > 3) return std::nullopt;
    return static_cast<DType>(raw);
  }
};

/// The one error type of the format module. what() is "<field>: <reason>" for invalid,
/// "<field>: arithmetic overflow" and "<field>: truncated" for the other two cases.
class TarnelFormatError : public std::exception {
 public:
  enum class Kind { invalid, overflow, truncated };
  static TarnelFormatError invalid(std::string field, std::string reason) {
    return TarnelFormatError(Kind::invalid, std::move(field), std::move(reason));
  }
  static TarnelFormatError overflow(std::string field) { return TarnelFormatError(Kind::overflow, std::move(field), {}); }
  static TarnelFormatError truncated(std::string field) { return TarnelFormatError(Kind::truncated, std::move(field), {}); }

  Kind kind() const { return kind_; }
  const std::string& field() const { return field_; }
  const std::string& reason() const { return reason_; }
  const char* what() const noexcept override { return text_.c_str(); }
  bool operator==(const TarnelFormatError& o) const {
    return kind_ == o.kind_ && field_ == o.field_ && reason_ == o.reason_;
  }

 private:
  TarnelFormatError(Kind k, std::string f, std::string r);
  Kind kind_;
  std::string field_, reason_, text_;
};

/// Sum or product of two unsigned 64-bit values; throws overflow(field) instead of wrapping.
uint64_t tarnelCheckedAdd(uint64_t a, uint64_t b, const std::string& field);
uint64_t tarnelCheckedMultiply(uint64_t a, uint64_t b, const std::string& field);

struct TarnelPathValidator {
  /// NFC form followed by the locale-neutral full lower-case mapping: equal keys name the same
  /// file on a case- and normalisation-insensitive file system.
  static std::string appleFilesystemKey(const std::string& text);
  static void validateRelativePath(const std::string& path, const std::string& field);
  static void validateBasename(const std::string& name, const std::string& field);
};

/// Unicode canonical composition of UTF-8 text; invalid UTF-8 is returned unchanged.
std::string tarnelNFC(const std::string& text);
/// True when the bytes are well-formed UTF-8.
bool tarnelIsValidUTF8(const std::string& text);
/// Lower-case hexadecimal form of bytes.
std::string tarnelHex(const uint8_t* bytes, size_t count);
/// Exactly 64 characters, each 0-9, a-f or A-F.
bool tarnelIsHexDigest(const std::string& text);
/// ASCII lower-case copy.
std::string tarnelLowerASCII(std::string text);

}  // namespace skerrow

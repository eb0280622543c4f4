#pragma once
// SHA-256 of files and bytes, rendered as 64 lower-case hexadecimal digits.
#include <cstdint>
#include <string>

namespace skerrow {

struct Sha256Verifier {
  static constexpr int64_t defaultChunkBytes = 1048576;
  /// Hashes from the descriptor's current position to end of file with read(2) in chunks.
  static std::string hashFile(int fileDescriptor, const std::string& displayName, int64_t chunkBytes = defaultChunkBytes);
  static std::string hashFile(const std::string& path, int64_t chunkBytes = defaultChunkBytes);
  static std::string hashData(const void* data, size_t size);
  static std::string hashData(const std::string& data) { return hashData(data.data(), data.size()); }
  /// checksumMismatch(named) when the digest differs from `expectedHex` (case ignored).
  static void verifyFile(const std::string& path, const std::string& named, const std::string& expectedHex);
  static void verifyFile(int fileDescriptor, const std::string& named, const std::string& expectedHex);
};

}  // namespace skerrow

#pragma once
// SHA-256 over bytes fed in order, whole-file digests read in tiles, hexadecimal rendering.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace skerrow {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  void update(const void* data, size_t size);
  void update(const std::string& text) { update(text.data(), text.size()); }
  /// Integer as 8 bytes little-endian.
  void updateU64(uint64_t value);
  /// Text as its byte count (8 bytes little-endian) followed by the bytes.
  void updateText(const std::string& text);
  std::array<uint8_t, 32> finalize();
  std::string finalizeHex();

  /// Lower-case hex SHA-256 of a whole file, read with positioned reads of `tileBytes`.
  static std::string hashFile(const std::string& path, int64_t tileBytes, bool noCache, bool noFollow);
  static std::string hex(const std::string& bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha1GitBlobHex(const std::string& bytes);

}  // namespace skerrow

#pragma once
// A read-only memory mapping of a whole file. Arrays read from a safetensors file point into
// the mapping and hold a shared_ptr to it, so the mapping lives as long as any of them.
#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace tensor {

class MappedFile {
public:
  /// Maps the file at `path` read-only. Throws tensor::Error naming the file on failure.
  static std::shared_ptr<MappedFile> open(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const std::byte* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<const std::byte> bytes() const { return {data_, size_}; }
  const std::string& path() const { return path_; }

  /// Asks the kernel to read [offset, offset + size) ahead of use.
  void willNeed(size_t offset, size_t size) const;

private:
  MappedFile() = default;
  const std::byte* data_ = nullptr;
  size_t size_ = 0;
  std::string path_;
};

} // namespace tensor

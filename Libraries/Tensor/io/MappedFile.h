#pragma once
// A read-only memory mapping of a whole file. Arrays read from a safetensors file point into
// the mapping and hold a shared_ptr to it, so the mapping lives as long as any of them.
//
// A file cut short while it is mapped (truncated, or rewritten in place by another program)
// would end the process with SIGBUS at the first read past its new end. A read of a mapping
// made here that faults that way finds zeros from the faulting page to the mapping's end
// instead, and the mapping is marked cut: its owner asks `wasCut()` (or `cutUnder`) and stops
// using what it read, since those zeros are not the file's contents.
#include <cstddef>
#include <memory>
#include <optional>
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

  /// Whether a read of this mapping met the end of its file (see above).
  bool wasCut() const;

  /// The path of a mapping open now whose file was cut under it, the first of those whose path
  /// begins with `prefix` (any one for an empty prefix); nothing when none was.
  static std::optional<std::string> cutUnder(const std::string& prefix);

private:
  MappedFile() = default;
  const std::byte* data_ = nullptr;
  size_t size_ = 0;
  std::string path_;
  int slot_ = -1; // in the table the SIGBUS handler reads; -1 when the mapping is not in it
};

} // namespace tensor

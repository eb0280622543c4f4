#pragma once
// Writes a file so that readers see either the old file or the complete new one: the bytes go
// to a temporary file beside the target, which is flushed to disk and then renamed over the
// target. If the writer is destroyed before commit(), the temporary file is removed and the
// target is untouched.
#include <cstddef>
#include <string>

namespace tensor {

class AtomicFileWriter {
public:
  /// Creates the temporary file in the target's folder. Throws tensor::Error on failure.
  explicit AtomicFileWriter(std::string target);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  /// Appends bytes. Throws tensor::Error on failure (e.g. a full disk).
  void write(const void* data, size_t size);
  /// Flushes, renames the temporary file over the target and flushes the folder.
  void commit();

  const std::string& target() const { return target_; }

private:
  std::string target_;
  std::string temporary_;
  int fd_ = -1;
  bool committed_ = false;
};

} // namespace tensor

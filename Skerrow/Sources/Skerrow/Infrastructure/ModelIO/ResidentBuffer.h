#pragma once
// The resident payload of model_weights.bin, read once into anonymous memory (read-only after
// the read, the file's cached pages dropped) and wrapped as one device buffer without copying.
// The memory belongs to the buffer: it is unmapped when the last reference to the buffer goes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Compute/Buffer.h"

namespace skerrow {

class ResidentBuffer {
 public:
  /// Maps [fileOffset, fileOffset + residentSize) of the file; `fileDescriptor`, when given, is
  /// duplicated and never closed. Throws ModelError.
  ResidentBuffer(const std::string& fileURL, uint64_t fileOffset, uint64_t residentSize, const DevicePtr& device,
                 std::optional<int> fileDescriptor = std::nullopt);
  const BufferPtr& buffer() const { return buffer_; }
  /// Lets `edit` rewrite the payload (at its first byte) in place: the memory is writable only
  /// while it runs. For layouts converted once at load, before any reader has the buffer.
  void rewrite(const std::function<void(uint8_t* payload)>& edit);

 private:
  BufferPtr buffer_;
  void* base_ = nullptr;
  uint64_t total_ = 0;
};

}  // namespace skerrow

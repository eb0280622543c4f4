#pragma once
// An image file opened defensively: no symbolic links, no blocking on special files, regular
// files only, a size cap checked before any byte is read. Bytes are served by positioned reads
// from the open descriptor, never past the size measured at open, so what is decoded later is
// the file that passed the checks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace skerrow {

/// The descriptor of an opened image file; closed when the last holder lets it go.
class VisionFileProvider {
public:
  VisionFileProvider(int descriptor, int64_t encodedBytes) : descriptor_(descriptor), encodedBytes_(encodedBytes) {}
  ~VisionFileProvider();
  VisionFileProvider(const VisionFileProvider&) = delete;
  VisionFileProvider& operator=(const VisionFileProvider&) = delete;

  int descriptor() const { return descriptor_; }
  int64_t encodedBytes() const { return encodedBytes_; }
  /// Reads up to `count` bytes at `position` (never past the recorded size); returns the bytes
  /// delivered. Interrupted reads are repeated; any other failure ends the read short.
  size_t read(void* destination, int64_t position, size_t count) const;

private:
  int descriptor_;
  int64_t encodedBytes_;
};

struct OpenedVisionImage {
  std::shared_ptr<const VisionFileProvider> fileProvider;
  int64_t encodedBytes = 0;
  std::string fileName;  // last path component, for messages

  /// True when the file ends with the PNG IEND chunk and its CRC.
  bool hasCompletePNGStream() const;
  /// True when an end-of-image marker follows the start of the first scan.
  bool hasCompleteJPEGStream() const;
  size_t read(void* destination, int64_t position, size_t count) const {
    return fileProvider->read(destination, position, count);
  }
};

class VisionImageSource {
public:
  /// Takes a "file://" URL or an absolute path; anything else is refused with invalidSource.
  explicit VisionImageSource(const std::string& fileURL);
  /// The standardised path of the file.
  const std::string& path() const { return path_; }
  const std::string& fileURL() const { return fileURL_; }
  /// Opens the file read-only; throws VisionImageError.
  OpenedVisionImage open(int64_t maximumEncodedBytes) const;

private:
  std::string path_;
  std::string fileURL_;
};

} // namespace skerrow

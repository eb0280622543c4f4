/*
 * Turns a URL or path into a normalised absolute path, opens it under a size cap and serves
 * bounded reads from the descriptor. The constructor only parses text, so a missing file is first
 * noticed in open(). The opened image shares ownership of the descriptor through its provider, and
 * both completeness checks read through that provider. They look at stream structure only and
 * decode no pixels.
 */
#include "Skerrow/Vision/VisionImageSource.h"

#include "Skerrow/Vision/VisionImageError.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace skerrow {

namespace {

// The -1 for a non-digit lets the caller test both characters of an escape before combining them.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a file URL ("file:///a/b%20c" or "file://localhost/a"), or of an absolute path.
bool filePathOf(const std::string& url, std::string& path) {
  static const std::string scheme = "file://";
  std::string rest;
  if (url.size() >= scheme.size() && strncasecmp(url.c_str(), scheme.c_str(), scheme.size()) == 0) {
    rest = url.substr(scheme.size());
    // Drops the nine characters of "localhost/" save that the slash goes too, so the next test
    // decides on what is left.
    if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
    if (rest.empty() || rest[0] != '/') return false;
    std::string decoded;
    for (size_t i = 0; i < rest.size(); ++i) {
      // The bound needs two characters after the percent sign: in "/a%20" i is 2 and i + 2 = 4 is
      // below the size 5. An incomplete or non-hex escape is kept literally.
      if (rest[i] == '%' && i + 2 < rest.size() + 0 && hexValue(rest[i + 1]) >= 0 && hexValue(rest[i + 2]) >= 0) {
        char c = char(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
        // An embedded NUL would cut the path short at c_str(), so a different file would be opened
        // than the one named.
        if (c == '\0') return false;
        decoded.push_back(c);
        i += 2;
      } else {
        decoded.push_back(rest[i]);
      }
    }
    rest = decoded;
  } else if (!url.empty() && url[0] == '/') {
    rest = url;
  } else {
    return false;
  }
  // Works on the text alone: "/a/../b" becomes "/b" without consulting the disk.
  path = std::filesystem::path(rest).lexically_normal().string();
  return true;
}

} // namespace

VisionFileProvider::~VisionFileProvider() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

size_t VisionFileProvider::read(void* destination, int64_t position, size_t count) const {
  if (position < 0 || position > encodedBytes_) return 0;
  // The inner clamp keeps a huge count from turning negative when converted to int64_t.
  int64_t n = std::min<int64_t>(encodedBytes_ - position, int64_t(std::min<size_t>(count, size_t(INT64_MAX))));
  if (n <= 0) return 0;
  auto* out = static_cast<unsigned char*>(destination);
  int64_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(descriptor_, out + done, size_t(n - done), off_t(position + done));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file now ends before its recorded size; the caller sees this as a short
    // count.
    if (got <= 0) break;
    done += got;
  }
  return size_t(done);
}

VisionImageSource::VisionImageSource(const std::string& fileURL) {
  if (!filePathOf(fileURL, path_)) throw VisionImageError::invalidSource("a file URL is required");
  fileURL_ = "file://" + path_;
}

OpenedVisionImage VisionImageSource::open(int64_t maximumEncodedBytes) const {
  std::string name = std::filesystem::path(path_).filename().string();
  int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw VisionImageError::invalidSource("open failed for " + name + ": " + std::strerror(errno));
  struct stat st {};
  // Querying the descriptor rather than the path ties the type and size checks to the very file
  // that was opened.
  if (::fstat(fd, &st) != 0) {
    // close() may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fd);
    throw VisionImageError::invalidSource(std::string("fstat failed: ") + std::strerror(e));
  }
  if (!S_ISREG(st.st_mode) || st.st_size < 0) {
    ::close(fd);
    throw VisionImageError::invalidSource("a regular file is required");
  }
  if (int64_t(st.st_size) > maximumEncodedBytes) {
    ::close(fd);
    throw VisionImageError::sourceTooLarge(int64_t(st.st_size), maximumEncodedBytes);
  }
  OpenedVisionImage opened;
  // From here the provider closes the descriptor; the failing exits above had to do it themselves.
  opened.fileProvider = std::make_shared<VisionFileProvider>(fd, int64_t(st.st_size));
  opened.encodedBytes = int64_t(st.st_size);
  opened.fileName = name;
  return opened;
}

bool OpenedVisionImage::hasCompletePNGStream() const {
  // An 8-byte signature and the 12-byte closing chunk already take 20 bytes.
  if (encodedBytes < 20) return false;
  static const unsigned char iend[12] = {0, 0, 0, 0, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  unsigned char tail[12];
  if (read(tail, encodedBytes - 12, 12) != 12) return false;
  return std::memcmp(tail, iend, 12) == 0;
}

bool OpenedVisionImage::hasCompleteJPEGStream() const {
  // Bounds only the walk over header segments; the search for the end marker runs to the end of
  // the file.
  constexpr int64_t walkLimit = 8388608;
  const int64_t end = std::min(encodedBytes, walkLimit);
  // Starts behind the two-byte start-of-image marker, which is not checked here.
  int64_t offset = 2;
  int64_t scanStart = -1;
  while (offset + 4 <= end) {
    unsigned char m[4];
    if (read(m, offset, 4) < 4) break;
    if (m[0] != 0xFF) break;
    unsigned char k = m[1];
    // These markers stand alone without a length field, so only their two bytes are skipped.
    if (k == 0xD8 || k == 0xD9 || k == 0x01 || (k >= 0xD0 && k <= 0xD7)) {
      offset += 2;
    } else if (k == 0xFF) {
      // Extra FF bytes may pad a marker; moving by one retries with the next byte as its prefix.
      offset += 1;
    } else {
      // The big-endian length counts its own two bytes but not the marker: bytes 00 10 give 16,
      // and the walk moves 18. A value below 2 is malformed.
      int64_t length = (int64_t(m[2]) << 8) | m[3];
      if (length < 2) break;
      if (k == 0xDA) {
        scanStart = offset + 2 + length;
        break;
      }
      offset += 2 + length;
    }
  }
  if (scanStart < 0) return false;
  constexpr size_t chunk = 262144;
  std::vector<unsigned char> buffer(chunk);
  // Lives across chunks, so a marker with FF ending one buffer and D9 starting the next is still
  // found.
  bool previousFF = false;
  for (int64_t at = scanStart; at < encodedBytes;) {
    size_t want = size_t(std::min<int64_t>(int64_t(chunk), encodedBytes - at));
    if (read(buffer.data(), at, want) != want) return false;
    for (size_t i = 0; i < want; ++i) {
      // Entropy-coded data follows a literal FF with a zero byte, so this pair cannot be scan
      // data.
      if (previousFF && buffer[i] == 0xD9) return true;
      previousFF = buffer[i] == 0xFF;
    }
    at += int64_t(want);
  }
  return false;
}

} // namespace skerrow

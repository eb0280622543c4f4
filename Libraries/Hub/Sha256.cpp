/*
 * Computes SHA-256 digests with OpenSSL, for files and for bytes in memory, and prepares and
 * compares digest text. A file passes through one fixed buffer, so memory use does not grow with
 * its size. Listing text should go through normalizedSHA256 before sameDigest, which ignores
 * letter case but not a prefix or spaces.
 */
#include "Hub/Sha256.h"

#include "Hub/HubError.h"
#include "PellucorCommon/Tool/Text.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace hub {

namespace {
std::string hex(const unsigned char* d, unsigned n) {
  static const char* h = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += h[d[i] >> 4];
    s += h[d[i] & 15];
  }
  return s;
}
struct CtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
} // namespace

std::string sha256HexOfFile(const std::filesystem::path& file, std::stop_token stop) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw HubError("Couldn't read " + file.filename().string() + ": " + std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buffer(1 << 20);
  while (true) {
    if (stop.stop_requested()) {
      ::close(fd);
      throw CancellationError();
    }
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal came before any data was read; nothing was lost, so the read is tried again.
      if (errno == EINTR) continue;
      // Saved first, as close may overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      throw HubError("Couldn't read " + file.filename().string() + ": " + std::strerror(e));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char out[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  return hex(out, len);
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char out[32];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  return hex(out, len);
}

std::optional<std::string> normalizedSHA256(const std::optional<std::string>& digest) {
  if (!digest) return std::nullopt;
  std::string s(pellucor::text::trim(*digest));
  if (s.empty()) return std::nullopt;
  if (s.size() >= 7 && strncasecmp(s.c_str(), "sha256:", 7) == 0) s = s.substr(7);
  // A digest of just "sha256:" has nothing after its prefix and counts as absent.
  if (s.empty()) return std::nullopt;
  return s;
}

bool sameDigest(std::string_view a, std::string_view b) {
  // The sizes are compared first, which keeps strncasecmp within both views; a view need not end
  // in a NUL.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace hub

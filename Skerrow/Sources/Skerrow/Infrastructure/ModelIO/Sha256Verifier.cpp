/*
 * Computes SHA-256 digests of files and memory ranges and compares file digests with an expected
 * hexadecimal string. Each hash feeds one Digest and ends with its hex(). The path form of
 * hashFile opens a descriptor and passes it to the descriptor form, which reads chunk by chunk;
 * both verifyFile forms build on these. A mismatch or a failed read is thrown, so a normal return
 * from verifyFile means the digests agreed.
 */
#include "Skerrow/Infrastructure/ModelIO/Sha256Verifier.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "Skerrow/Infrastructure/ModelIO/TarnelModelDirectory.h"
#include "SkerrowFormat/TarnelFormat.h"

namespace skerrow {

namespace {
// Good for one digest only: hex() finalizes the context, so every update() must come before it and
// a new hash needs a new Digest.
struct Digest {
  Digest() : ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  }
  // Fed in pieces of at most 1 GiB, so no single update is longer than the digest accepts.
  void update(const void* data, size_t size) {
    auto p = static_cast<const unsigned char*>(data);
    while (size > 0) {
      size_t piece = std::min<size_t>(size, size_t(1) << 30);
      EVP_DigestUpdate(ctx.get(), p, piece);
      p += piece;
      size -= piece;
    }
  }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), out, &len);
    return tarnelHex(out, len);
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx;
};
}  // namespace

std::string Sha256Verifier::hashFile(int fd, const std::string& displayName, int64_t chunkBytes) {
  // A zero-length buffer would make pread return 0, which the loop below takes for end of file,
  // giving the digest of empty input for any file.
  if (chunkBytes < 1) throw ModelError::indexCorrupt("SHA-256 chunk size must be positive");
  Digest digest;
  std::vector<char> buffer(static_cast<size_t>(chunkBytes));
  // The whole file from its first byte, whatever the descriptor's offset.
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n == 0) break;
    if (n < 0) {
      // `at` has not moved yet, so the retry reads the same range.
      if (errno == EINTR) continue;
      throw ModelError::posixFailed("read(" + displayName + ")", errno);
    }
    digest.update(buffer.data(), static_cast<size_t>(n));
    // Advances by what was really read, so a short read leaves no gap in the hashed bytes.
    at += n;
  }
  return digest.hex();
}

std::string Sha256Verifier::hashFile(const std::string& path, int64_t chunkBytes) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) throw ModelError::posixFailed("open(" + path + ")", errno);
  ScopedFD fd(raw);
  return hashFile(fd.get(), path, chunkBytes);
}

std::string Sha256Verifier::hashData(const void* data, size_t size) {
  Digest digest;
  digest.update(data, size);
  return digest.hex();
}

void Sha256Verifier::verifyFile(const std::string& path, const std::string& named, const std::string& expectedHex) {
  if (tarnelLowerASCII(hashFile(path)) != tarnelLowerASCII(expectedHex)) throw ModelError::checksumMismatch(named);
}

void Sha256Verifier::verifyFile(int fd, const std::string& named, const std::string& expectedHex) {
  // `named` labels read errors here as well as the mismatch; the path form reports read errors
  // under the path.
  if (tarnelLowerASCII(hashFile(fd, named)) != tarnelLowerASCII(expectedHex)) throw ModelError::checksumMismatch(named);
}

}  // namespace skerrow

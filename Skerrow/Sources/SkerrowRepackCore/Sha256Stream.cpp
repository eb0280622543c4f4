/*
 * Computes SHA-256 piece by piece through OpenSSL, with helpers for strings and whole files, and
 * the SHA-1 that Git gives a blob. Updates feed one context until finalize closes it, so a stream
 * yields one digest and takes no data afterwards.
 */
#include "SkerrowRepackCore/Sha256Stream.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

#include "SkerrowFormat/TarnelFormat.h"
#include "SkerrowRepackCore/Posix.h"

namespace skerrow {

// Owned through state_, so moving a stream hands over the context and leaves the source without
// one, fit only for destruction or assignment.
struct Sha256Stream::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(const void* data, size_t size) {
  if (size) EVP_DigestUpdate(state_->ctx, data, size);
}
// Least significant byte first whatever the host's byte order, so digests match across machines.
void Sha256Stream::updateU64(uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  update(b, 8);
}
// The length prefix keeps field boundaries in the digest: "ab", "c" and "a", "bc" hash
// differently.
void Sha256Stream::updateText(const std::string& t) {
  updateU64(t.size());
  update(t.data(), t.size());
}
std::array<uint8_t, 32> Sha256Stream::finalize() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  return out;
}
std::string Sha256Stream::finalizeHex() {
  auto d = finalize();
  return tarnelHex(d.data(), d.size());
}

std::string Sha256Stream::hex(const std::string& bytes) {
  Sha256Stream s;
  s.update(bytes);
  return s.finalizeHex();
}

// tileBytes sets the read size and does not affect the digest. With noFollow, opening fails if the
// last path component is a symbolic link.
std::string Sha256Stream::hashFile(const std::string& path, int64_t tileBytes, bool noCache, bool noFollow) {
  FdGuard fd(Posix::open(path, O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0)));
  if (noCache) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  if (tileBytes < 1) throw RepackError::configurationInvalid("SHA-256 tile size must be positive");
  AlignedBuffer buffer(static_cast<size_t>(tileBytes));
  Sha256Stream stream;
  int64_t offset = 0;
  while (true) {
    ssize_t n = ::pread(fd.get(), buffer.data(), static_cast<size_t>(tileBytes), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw RepackError::preadShort(path, tileBytes, 0, errno);
    if (n == 0) break;
    stream.update(buffer.data(), static_cast<size_t>(n));
    if (noCache) ::posix_fadvise(fd.get(), offset, n, POSIX_FADV_DONTNEED);
    // Advances by what was really read, so a short read continues at the right byte.
    offset += n;
  }
  return stream.finalizeHex();
}

std::string sha1GitBlobHex(const std::string& bytes) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  std::string header = "blob " + std::to_string(bytes.size());
  // For two bytes of content the header is "blob 2", and seven bytes are hashed: the string's own
  // terminator supplies the NUL.
  EVP_DigestUpdate(ctx, header.data(), header.size() + 1);  // with the NUL
  EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
  uint8_t out[20];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  return tarnelHex(out, 20);
}

}  // namespace skerrow

// The self-update feed from outside: the appcast document is read, the versions it offers are
// compared, and each release's signature is checked against a download. Reading gives releases
// or a readable error; version order is antisymmetric; and no signature in a feed ever passes for
// bytes it was not made for (the target signs one payload with a key of its own at start, and
// only that signature may pass, and only for that payload).
#include "App/Shell/UpdateController.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

using brindle::UpdateController;

namespace {

struct Signer {
  QString publicKey;
  QByteArray signature; // of `payload`
  QByteArray payload = "Brindle-1.2.tar.xz bytes";
  Signer() {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(pctx);
    EVP_PKEY_keygen(pctx, &key);
    EVP_PKEY_CTX_free(pctx);
    unsigned char raw[32];
    std::size_t rawLength = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &rawLength);
    publicKey = QString::fromLatin1(QByteArray(reinterpret_cast<char*>(raw), int(rawLength)).toBase64());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    std::size_t sigLength = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &sigLength, reinterpret_cast<const unsigned char*>(payload.constData()),
                   std::size_t(payload.size()));
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    signature = QByteArray(reinterpret_cast<char*>(sig), int(sigLength));
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Signer signer;
  // The key and signature of the build, spelled out: a release of the feed may carry it.
  static const bool sane = UpdateController::verifySignature(signer.payload, QString::fromLatin1(signer.signature.toBase64()),
                                                             signer.publicKey);
  if (!sane) std::abort();
  const QByteArray xml(reinterpret_cast<const char*>(data), qsizetype(size));
  std::vector<UpdateController::Release> releases;
  try {
    releases = UpdateController::parseFeed(xml);
  } catch (const std::runtime_error&) {
    return 0;
  }
  for (const auto& r : releases) {
    if (r.version.isEmpty() || r.url.isEmpty() || r.signature.isEmpty()) std::abort();
    for (const auto& s : releases)
      if (UpdateController::compareVersions(r.version, s.version) != -UpdateController::compareVersions(s.version, r.version))
        std::abort();
    const bool forPayload = UpdateController::verifySignature(signer.payload, r.signature, signer.publicKey);
    const bool forOther = UpdateController::verifySignature(xml, r.signature, signer.publicKey);
    if (forOther && xml != signer.payload) std::abort();
    if (forPayload && QByteArray::fromBase64(r.signature.toLatin1()) != signer.signature) std::abort();
    (void)UpdateController::isUsableKey(r.signature);
  }
  return 0;
}

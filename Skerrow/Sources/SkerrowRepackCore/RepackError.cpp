/*
 * Builds the error objects of the repacker, one factory for each case, and answers whether an
 * error means "not found" on the remote side. A factory picks the case and formats the complete
 * message at once, so whoever catches the error can print what() without knowing the case. Most
 * details survive only as text; errno for open and stat failures, the HTTP status and the
 * Retry-After value are also stored as fields. Code that needs to branch on a detail must
 * therefore use one of those fields or the case, not the wording.
 */
#include "SkerrowRepackCore/RepackError.h"

namespace skerrow {
using std::to_string;
using C = RepackError::Case;

// The errno is passed in as an argument and not read here, because building strings or closing
// files on the way could overwrite the global. It is kept in errno_ as well as in the text.
RepackError RepackError::fileOpenFailed(std::string p, int e) {
  RepackError r(C::fileOpenFailed, "open(" + p + ") failed: errno " + to_string(e));
  r.errno_ = e;
  return r;
}
RepackError RepackError::fileStatFailed(std::string p, int e) {
  RepackError r(C::fileStatFailed, "fstat(" + p + ") failed: errno " + to_string(e));
  r.errno_ = e;
  return r;
}
// From here on the system call errors put errno in the message only, so errnoValue() returns 0 for
// them.
RepackError RepackError::ftruncateFailed(std::string p, int e) {
  return RepackError(C::ftruncateFailed, "ftruncate(" + p + ") failed: errno " + to_string(e));
}
// Names both byte counts, which tells a partial write from a call that wrote nothing. With 4096
// expected, 1024 written and errno 28 for a.bin the text is "pwrite(a.bin) short: expected 4096,
// wrote 1024, errno 28".
RepackError RepackError::pwriteShort(std::string p, int64_t ex, int64_t w, int e) {
  return RepackError(C::pwriteShort, "pwrite(" + p + ") short: expected " + to_string(ex) + ", wrote " + to_string(w) +
                                         ", errno " + to_string(e));
}
// The read counterpart of pwriteShort, with the same layout of expected count, actual count and
// errno.
RepackError RepackError::preadShort(std::string p, int64_t ex, int64_t g, int e) {
  return RepackError(C::preadShort, "pread(" + p + ") short: expected " + to_string(ex) + ", got " + to_string(g) +
                                        ", errno " + to_string(e));
}
RepackError RepackError::mmapFailed(std::string p, int e) {
  return RepackError(C::mmapFailed, "mmap(" + p + ") failed: errno " + to_string(e));
}
// Names both ends of the move, since either path can be the cause of the failure.
RepackError RepackError::renameFailed(std::string f, std::string t, int e) {
  return RepackError(C::renameFailed, "rename(" + f + " -> " + t + ") failed: errno " + to_string(e));
}
RepackError RepackError::fsyncFailed(std::string p, int e) {
  return RepackError(C::fsyncFailed, "fsync(" + p + ") failed: errno " + to_string(e));
}
RepackError RepackError::installBusy(std::string p) { return RepackError(C::installBusy, "another installer holds " + p); }
RepackError RepackError::installPathUnsafe(std::string p, std::string r) {
  return RepackError(C::installPathUnsafe, "unsafe installer path " + p + ": " + r);
}
// Kept apart from the corrupt and incompatible cases, so a handler can tell "nothing to resume"
// from "state found but not usable".
RepackError RepackError::installStateMissing(std::string p) {
  return RepackError(C::installStateMissing, "no resumable install state exists for " + p);
}
RepackError RepackError::installStateCorrupt(std::string p, std::string r) {
  return RepackError(C::installStateCorrupt, "install state at " + p + " is corrupt: " + r);
}
// Unlike the two state errors above, this one takes no path, so the reason has to say enough by
// itself.
RepackError RepackError::installStateIncompatible(std::string r) {
  return RepackError(C::installStateIncompatible, "install state is incompatible: " + r);
}
RepackError RepackError::promotionUnsupported(std::string p, int e) {
  return RepackError(C::promotionUnsupported, "atomic directory promotion is unsupported for " + p + ": errno " + to_string(e));
}
RepackError RepackError::safetensorsHeaderTooLarge(std::string p, uint64_t s) {
  return RepackError(C::safetensorsHeaderTooLarge, "safetensors header at " + p + " size " + to_string(s) + " exceeds bound");
}
RepackError RepackError::safetensorsHeaderInvalid(std::string p, std::string r) {
  return RepackError(C::safetensorsHeaderInvalid, "safetensors header at " + p + " invalid: " + r);
}
RepackError RepackError::safetensorsUnknownDtype(std::string p, std::string d) {
  return RepackError(C::safetensorsUnknownDtype, "safetensors at " + p + " has unsupported dtype " + d);
}
// Takes the end offset of the tensor beside the file size, so the message shows how far past the
// file it reaches: end 1200 with size 1000 is 200 bytes too far.
RepackError RepackError::safetensorsTensorOutOfRange(std::string p, std::string n, uint64_t end, uint64_t size) {
  return RepackError(C::safetensorsTensorOutOfRange,
                     "safetensors " + p + ": tensor " + n + " ends at " + to_string(end) + ", file size " + to_string(size));
}
RepackError RepackError::indexJsonInvalid(std::string p, std::string r) {
  return RepackError(C::indexJsonInvalid, "index.json " + p + " invalid: " + r);
}
RepackError RepackError::configJsonInvalid(std::string p, std::string r) {
  return RepackError(C::configJsonInvalid, "config.json " + p + " invalid: " + r);
}
RepackError RepackError::missingTensor(std::string n) { return RepackError(C::missingTensor, "expected tensor missing: " + n); }
RepackError RepackError::unknownTensorPrefix(std::string n) { return RepackError(C::unknownTensorPrefix, "unknown tensor prefix: " + n); }
// Takes the name of the quantized weight, not of the absent companion; buildLayer passes the full
// name including ".weight".
RepackError RepackError::missingScalesCompanion(std::string n) {
  return RepackError(C::missingScalesCompanion, "quantized tensor " + n + " missing .scales companion");
}
RepackError RepackError::missingBiasesCompanion(std::string n) {
  return RepackError(C::missingBiasesCompanion, "quantized tensor " + n + " missing .biases companion");
}
RepackError RepackError::shapeMismatch(std::string n, std::string d) {
  return RepackError(C::shapeMismatch, "shape mismatch for " + n + ": " + d);
}
RepackError RepackError::dtypeMismatch(std::string n, std::string d) {
  return RepackError(C::dtypeMismatch, "dtype mismatch for " + n + ": " + d);
}
RepackError RepackError::sourceFingerprintRejected(std::string f, std::string s) {
  return RepackError(C::sourceFingerprintRejected, "source fingerprint " + s + " for " + f + " is not in known set");
}
RepackError RepackError::remoteProtocolInvalid(std::string d) {
  return RepackError(C::remoteProtocolInvalid, "remote protocol invalid: " + d);
}
// For a status without header details. The status is stored as well as printed, because
// isRemoteNotFound compares the number.
RepackError RepackError::remoteHTTPStatus(std::string url, int64_t status) {
  RepackError r(C::remoteHTTPStatus, "remote HTTP " + to_string(status) + ": " + url);
  r.status_ = status;
  return r;
}
// Carries the Retry-After header as the raw string, unparsed. An absent header adds nothing to the
// message and leaves retryAfter() empty.
RepackError RepackError::remoteHTTPResponse(std::string url, int64_t status, std::optional<std::string> retryAfter) {
  std::string text = "remote HTTP " + to_string(status) + ": " + url;
  if (retryAfter) text += ", Retry-After " + *retryAfter;
  RepackError r(C::remoteHTTPResponse, text);
  r.status_ = status;
  // The move comes after the text is built, because the message still reads the header value.
  r.retryAfter_ = std::move(retryAfter);
  return r;
}
// For a body that ended early; both counts are in bytes, and remoteBodyExceeded covers the
// opposite case.
RepackError RepackError::remoteBodyTruncated(std::string l, uint64_t ex, uint64_t ac) {
  return RepackError(C::remoteBodyTruncated,
                     "remote body for " + l + " was truncated: expected " + to_string(ex) + ", received " + to_string(ac));
}
// The second number is the byte position at which the limit was passed, so it is expected to be
// larger than the limit.
RepackError RepackError::remoteBodyExceeded(std::string l, uint64_t lim, uint64_t at) {
  return RepackError(C::remoteBodyExceeded,
                     "remote body for " + l + " exceeded " + to_string(lim) + " bytes at " + to_string(at) + " bytes");
}
RepackError RepackError::remoteRedirectRejected(std::string u, std::string r) {
  return RepackError(C::remoteRedirectRejected, "remote redirect rejected for " + u + ": " + r);
}
// The delay is passed as text, while the cap is a number of seconds.
RepackError RepackError::remoteRetryDelayExceeded(std::string v, uint64_t cap) {
  return RepackError(C::remoteRetryDelayExceeded, "remote Retry-After " + v + " exceeds " + to_string(cap) + "-second cap");
}
RepackError RepackError::remoteFileTooLarge(std::string n, uint64_t s, uint64_t cap) {
  return RepackError(C::remoteFileTooLarge, "remote file " + n + " size " + to_string(s) + " exceeds cap " + to_string(cap));
}
RepackError RepackError::diskSpaceInsufficient(std::string p, uint64_t req, uint64_t av) {
  return RepackError(C::diskSpaceInsufficient,
                     "insufficient disk space for " + p + ": required " + to_string(req) + ", available " + to_string(av));
}
// The message speaks of the resident index although the case is named for scratch, so search logs
// for the wording and code for the case.
RepackError RepackError::scratchExceeded(int64_t req, int64_t lim) {
  return RepackError(C::scratchExceeded, "resident index size " + to_string(req) + " exceeds limit " + to_string(lim));
}
RepackError RepackError::configurationInvalid(std::string d) {
  return RepackError(C::configurationInvalid, "configuration invalid: " + d);
}

// Accepts any std::exception, so a handler can call it without knowing the type. The pointer form
// of dynamic_cast gives null for a foreign type instead of throwing, and the result is then false.
// The case is tested along with the status, so both HTTP errors count and nothing else does.
bool RepackError::isRemoteNotFound(const std::exception& error) {
  const auto* r = dynamic_cast<const RepackError*>(&error);
  return r && (r->case_ == C::remoteHTTPStatus || r->case_ == C::remoteHTTPResponse) && r->status_ == 404;
}

}  // namespace skerrow

/*
 * Turns a repository, revision and filename into hub requests, and checks what comes back before a
 * file is handed on. A HEAD request first yields the commit, size and validators of a file; the
 * download methods take that result and pin their URLs to its commit, so that metadata and bytes
 * belong to the same revision. Range downloads leave a new file at the path they return, while
 * small files are also compared with a published digest, where there is one, and then renamed into
 * place. The public fetching methods run their attempts through the retry policy, and the
 * single-attempt range method is what they share.
 */
#include "SkerrowRepackCore/Remote/HuggingFaceRemoteSource.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "SkerrowRepackCore/Posix.h"
#include "SkerrowRepackCore/Sha256Stream.h"

namespace skerrow {

bool isFullCommitID(const std::string& t) {
  // A full commit is 40 characters long; the characters themselves are the hub's business.
  size_t characters = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so this counts code points:
  // 40 two-byte characters count as 40, not 80.
  for (unsigned char c : t) characters += (c & 0xC0) != 0x80;
  return characters == 40;
}

std::string randomUUIDString() {
  // Each thread seeds and advances its own engine, so concurrent calls need no lock.
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  uint8_t b[16];
  for (int i = 0; i < 16; i += 8) {
    uint64_t v = engine();
    for (int j = 0; j < 8; ++j) b[i + j] = static_cast<uint8_t>(v >> (8 * j));
  }
  // The high four bits of byte 6 become version 4 and the top two bits of byte 8 the variant: 0x5C
  // turns into 0x4C, and 0xFF into 0xBF. The other 122 bits stay random.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

static std::vector<std::string> nonEmptyPieces(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // With no further slash the end of the text acts as one, which moves start past the size and
  // ends the loop. "a//b/" gives "a" and "b".
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    if (slash > start) out.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

HuggingFaceRemoteSource HuggingFaceRemoteSource::withResolvedCommit(const std::string& commit) const {
  // The copy shares the download session through its pointer; only the commit differs, and this
  // object keeps its own.
  HuggingFaceRemoteSource copy = *this;
  copy.resolvedCommit = commit;
  return copy;
}

void HuggingFaceRemoteSource::validateRepoID(const std::string& id) {
  auto pieces = nonEmptyPieces(id);
  // Exactly two non-empty pieces are needed: "org/model" passes, "model" and "org/model/x" throw.
  // ".." is refused anywhere in a piece, even inside a longer name.
  if (pieces.size() != 2 || pieces[0].find("..") != std::string::npos || pieces[1].find("..") != std::string::npos)
    throw RepackError::configurationInvalid("invalid repo id " + id);
}

void HuggingFaceRemoteSource::validateFilename(const std::string& n) {
  // "?" and "#" would start a query or fragment, and a leading "/" or any ".." could point outside
  // the repository's tree, so "a..b" is refused as well.
  if (n.empty() || n[0] == '/' || n.find("..") != std::string::npos || n.find('?') != std::string::npos ||
      n.find('#') != std::string::npos)
    throw RepackError::configurationInvalid("invalid remote filename " + n);
}

std::string HuggingFaceRemoteSource::resolveURL(const std::string& filename) const {
  validateRepoID(repoID);
  validateFilename(filename);
  std::string url = baseURL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  for (const auto& p : nonEmptyPieces(repoID)) url.append(1, '/').append(percentEncodeSegment(p));
  // The commit or revision is encoded as one segment, unlike the repository id and filename, whose
  // slashes stay separators. Revision "refs/pr/1" becomes "refs%2Fpr%2F1" and so cannot be taken
  // for part of the file path. A resolved commit wins over the requested revision.
  url.append("/resolve/").append(percentEncodeSegment(resolvedCommit.value_or(requestedRevision)));
  for (const auto& p : nonEmptyPieces(filename)) url.append(1, '/').append(percentEncodeSegment(p));
  return url;
}

void HuggingFaceRemoteSource::applyRequestHeaders(HttpRequest& request) const {
  // Reads request.url, so the URL has to be set before this call. If either URL does not parse, no
  // token is sent.
  auto target = ParsedURL::parse(request.url);
  auto hub = ParsedURL::parse(baseURL);
  if (token && !token->empty() && target && hub && target->origin() == hub->origin())
    request.setHeader("Authorization", "Bearer " + *token);
  request.setHeader("Accept-Encoding", "identity");
}

RemoteFileInfo HuggingFaceRemoteSource::resolveFileInfo(const std::string& filename, RepackAudit* audit) const {
  return retryPolicy.run<RemoteFileInfo>("resolveFileInfo:" + filename, audit, [&]() -> RemoteFileInfo {
    HttpRequest request;
    request.method = "HEAD";
    request.url = resolveURL(filename);
    applyRequestHeaders(request);
    HttpResponse r = downloadSession->metadata(request);
    // Redirect statuses pass because the session hands back a redirect it does not follow, and the
    // hub's headers on that response describe the file.
    if (r.status < 200 || r.status > 399)
      throw RepackError::remoteHTTPResponse(redactedURLString(request.url), r.status, httpHeaderValue("Retry-After", r.headers));
    std::optional<std::string> commit = httpHeaderValue("X-Repo-Commit", r.headers);
    if (!commit) commit = resolvedCommit;
    if (!commit || !isFullCommitID(*commit))
      throw RepackError::remoteProtocolInvalid("missing full X-Repo-Commit for " + filename);
    std::optional<uint64_t> size;
    // The linked size comes first, as it describes the file itself. Content-Length is used only
    // for a 2xx status: on a redirect it would give the length of the redirect's own body. A
    // linked size that does not parse counts as absent.
    if (auto linked = httpHeaderValue("X-Linked-Size", r.headers)) size = parseDecimalInteger(*linked);
    if (!size && r.status >= 200 && r.status <= 299)
      if (auto cl = httpHeaderValue("Content-Length", r.headers)) size = parseDecimalInteger(*cl);
    if (!size) throw RepackError::remoteProtocolInvalid("missing remote size for " + filename);
    RemoteFileInfo info;
    info.filename = filename;
    info.resolvedCommit = *commit;
    info.size = *size;
    // The linked tag is preferred for the same reason as the linked size; publishedDigest later
    // reads the content digest from it.
    info.etag = httpHeaderValue("X-Linked-ETag", r.headers);
    if (!info.etag) info.etag = httpHeaderValue("ETag", r.headers);
    info.xetHash = httpHeaderValue("X-Xet-Hash", r.headers);
    std::string ranges = httpHeaderValue("Accept-Ranges", r.headers).value_or("");
    for (char& c : ranges) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    info.acceptsRanges = ranges.find("bytes") != std::string::npos;
    return info;
  });
}

std::string HuggingFaceRemoteSource::newTemporaryRangePath() const {
  return joinPath(tempDirectory, "skerrow-range-" + randomUUIDString() + ".tmp");
}

TemporaryRangeFile HuggingFaceRemoteSource::downloadRangeOnce(const std::string& filename, const RemoteFileInfo& info,
                                                              uint64_t offset, int64_t length,
                                                              const std::optional<std::string>& target,
                                                              const std::function<void(uint64_t)>& progress) const {
  if (length < 0) throw RepackError::remoteProtocolInvalid("negative range length");
  // A "first-last" byte range cannot express zero bytes, so an empty range creates an empty file
  // without any request.
  if (length == 0) {
    Posix::createDirectory(tempDirectory);
    std::string path = target.value_or(newTemporaryRangePath());
    Posix::close(Posix::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return {path, 0};
  }
  // The last byte is inclusive: offset 100 with length 50 ends at 149 and needs a file of at least
  // 150 bytes.
  uint64_t last = offset + static_cast<uint64_t>(length) - 1;
  if (last >= info.size)
    throw RepackError::remoteProtocolInvalid("range " + std::to_string(offset) + "-" + std::to_string(last) + " exceeds " +
                                             info.filename);
  HttpRequest request;
  // Uses the commit found by the HEAD request rather than the requested revision, which may have
  // moved to other content since.
  request.url = withResolvedCommit(info.resolvedCommit).resolveURL(filename);
  request.setHeader("Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(last));
  applyRequestHeaders(request);
  Posix::createDirectory(tempDirectory);
  // A caller's target must not exist yet, since the session creates it exclusively.
  std::string path = target.value_or(newTemporaryRangePath());
  RemoteRangeExpectation x{filename, offset, static_cast<uint64_t>(length), info.size, info.xetHash};
  auto result = downloadSession->downloadRange(request, path, x, progress);
  return {result.path, result.byteCount};
}

TemporaryRangeFile HuggingFaceRemoteSource::downloadRangeToTempFile(const std::string& filename, const RemoteFileInfo& info,
                                                                    uint64_t offset, int64_t length,
                                                                    const std::optional<std::string>& target,
                                                                    const std::function<void(uint64_t)>& progress,
                                                                    RepackAudit* audit) const {
  return retryPolicy.run<TemporaryRangeFile>("downloadRangeToTempFile:" + filename, audit, [&] {
    // Each attempt starts again from the first byte, so progress goes back to 0 before it. A
    // failed transfer removes its file, which lets the next attempt create the same target again.
    if (progress) progress(0);
    return downloadRangeOnce(filename, info, offset, length, target, progress);
  });
}

/// What the hub published about a file's content, if anything we can check a whole file with.
static std::pair<std::string, std::string> publishedDigest(const RemoteFileInfo& info) {
  // Lower-casing is already done here, so the hex test need only accept a to f. The length alone
  // tells the kinds apart: 64 digits are SHA-256, 40 a git blob SHA-1. An empty kind means there
  // is nothing to compare with.
  auto etag = normalizedETag(info.etag);
  if (!etag) return {"", ""};
  auto isHex = [](const std::string& s) {
    for (char c : s)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
  };
  if (etag->size() == 64 && isHex(*etag)) return {"sha256", *etag};
  if (etag->size() == 40 && isHex(*etag)) return {"git-blob-sha1", *etag};
  return {"", ""};
}

void HuggingFaceRemoteSource::fetchSmallFile(const std::string& filename, const RemoteFileInfo& info, uint64_t maxBytes,
                                             const std::string& destination, RepackAudit* audit) const {
  // Checked outside the retry loop and before any request, because another attempt cannot change
  // the size.
  if (maxBytes < info.size) throw RepackError::remoteFileTooLarge(filename, info.size, maxBytes);
  auto [kind, digest] = publishedDigest(info);
  retryPolicy.run<int>("fetchSmallFile:" + filename, audit, [&, kind = kind, digest = digest] {
    TemporaryRangeFile temp = downloadRangeOnce(filename, info, 0, static_cast<int64_t>(info.size), std::nullopt, nullptr);
    try {
      if (!kind.empty()) {
        // The comparison comes before the rename, so content that fails it never replaces an
        // existing destination.
        std::string bytes = Posix::readFile(temp.path, info.size);
        std::string actual = kind == "sha256" ? Sha256Stream::hex(bytes) : sha1GitBlobHex(bytes);
        if (actual != digest)
          throw RepackError::remoteProtocolInvalid("content of " + filename + " does not match the hub's " + kind + " " + digest);
      }
      Posix::createDirectory(parentPath(destination));
      // Only a missing entry or a regular file may be replaced; a directory, link or other entry
      // at the destination throws.
      auto k = Posix::entryKind(destination);
      if (k != Posix::EntryKind::absent && k != Posix::EntryKind::regular)
        throw RepackError::installPathUnsafe(destination, "metadata destination has the wrong entry type");
      Posix::rename(temp.path, destination);
    } catch (...) {
      ::unlink(temp.path.c_str());
      throw;
    }
    return 0;
  });
  // Reached only after the file is in place, so the audit records no verification for a fetch that
  // threw.
  if (audit) {
    std::string how = kind.empty() ? "none published (size and commit only)" : kind + " " + digest;
    audit->sourceVerification.emplace_back(filename, how);
  }
}

}  // namespace skerrow

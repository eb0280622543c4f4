/*
 * Writes an install receipt as JSON, reads it back and compares it with a manifest. load fetches
 * the text and hands it to decode, but neither judges the contents: the caller must still run
 * validate, which begins with validateManifestBinding. These checks compare recorded sizes and
 * digests with those in the manifest and do not open the listed files. Rejections carry the one
 * error kind made by invalid().
 */
#include "Skerrow/Infrastructure/ModelIO/VerifiedInstallReceipt.h"

#include <cerrno>

#include <set>

#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "Skerrow/Infrastructure/ModelIO/TarnelModelDirectory.h"
#include "SkerrowFormat/JsonSupport.h"
#include "SkerrowFormat/TarnelFormat.h"
#include "SkerrowFormat/TarnelVision.h"

namespace skerrow {
using json::Json;

static ModelError invalid(const std::string& detail) { return ModelError::trustedReceiptInvalid(detail); }

// decode() reads these same key names, so a key changed here must change there too.
std::string VerifiedInstallReceipt::encode() const {
  Json fileMap = Json::object();
  for (const auto& [path, f] : files) fileMap[path] = {{"sha256", f.sha256}, {"size", f.size}};
  Json root = {{"schemaVersion", schemaVersion},   {"manifestSha256", manifestSha256},
               {"modelDirectoryPath", modelDirectoryPath}, {"verificationTimestamp", verificationTimestamp},
               {"toolVersion", toolVersion},       {"files", fileMap}};
  if (sourceRepoID) root["sourceRepoID"] = *sourceRepoID;
  if (sourceRevision) root["sourceRevision"] = *sourceRevision;
  if (sourcePinned) root["sourcePinned"] = *sourcePinned;
  return json::canonical(root);
}

// Checks shape and types only; the schema version is stored as found and judged later by
// validateManifestBinding. A DecodeError from any field is turned into the receipt's own error
// kind.
VerifiedInstallReceipt VerifiedInstallReceiptReader::decode(const std::string& data) {
  try {
    Json root = json::parse(data);
    if (!root.is_object()) throw json::DecodeError("top level is not an object");
    VerifiedInstallReceipt r;
    r.schemaVersion = json::reqI64(root, "schemaVersion");
    r.manifestSha256 = json::reqString(root, "manifestSha256");
    r.modelDirectoryPath = json::reqString(root, "modelDirectoryPath");
    r.sourceRepoID = json::optString(root, "sourceRepoID");
    r.sourceRevision = json::optString(root, "sourceRevision");
    r.sourcePinned = json::optBool(root, "sourcePinned");
    r.verificationTimestamp = json::reqString(root, "verificationTimestamp");
    r.toolVersion = json::reqString(root, "toolVersion");
    const Json& files = json::required(root, "files");
    if (!files.is_object()) throw json::DecodeError("\"files\" is not an object");
    for (auto it = files.begin(); it != files.end(); ++it) {
      if (!it.value().is_object()) throw json::DecodeError("file entry \"" + it.key() + "\" is not an object");
      // Filled by position, so the order must follow FileEntry: size first, then digest.
      r.files[it.key()] = {json::reqU64(it.value(), "size"), json::reqString(it.value(), "sha256")};
    }
    return r;
  } catch (const json::DecodeError& e) {
    throw invalid(std::string("verified-install.json: ") + e.what());
  }
}

// Read through the anchored directory, like every other file of a pack: a receipt that is a
// symbolic link, or a path that leaves the directory, is not followed.
VerifiedInstallReceipt VerifiedInstallReceiptReader::load(const std::string& directoryURL, uint64_t maxBytes) {
  std::string data;
  try {
    TarnelModelDirectory directory(directoryURL);
    // One descriptor serves both the size check and the read, so the path is resolved once.
    // readMetadata measures again under the same cap, so a file that grew in between is still
    // refused.
    ScopedFD fd(directory.openFile(fileName));
    uint64_t size = TarnelModelDirectory::fileSize(fd.get(), fileName);
    if (size > maxBytes)
      throw invalid("verified-install.json size " + std::to_string(size) + " exceeds metadata cap " + std::to_string(maxBytes));
    data = TarnelModelDirectory::readMetadata(fd.get(), fileName, maxBytes);
  } catch (const ModelError& e) {
    // The size error thrown inside this try block is already in its final form; passing it on
    // avoids wrapping its message a second time.
    if (e.kind() == ModelError::Kind::trustedReceiptInvalid) throw;
    // missingFile comes from openFile, while a plain ENOENT arises when the model directory itself
    // does not exist. Both are reported as a missing receipt.
    if (e.kind() == ModelError::Kind::missingFile || (e.kind() == ModelError::Kind::posixFailed && e.errnoValue() == ENOENT))
      throw invalid("verified-install.json is missing");
    throw invalid(std::string("verified-install.json: ") + e.what());
  }
  return decode(data);
}

void VerifiedInstallReceiptReader::validateManifestBinding(const VerifiedInstallReceipt& r, const std::string& directoryURL,
                                                           const std::string& manifestSha256) {
  if (r.schemaVersion != 1) throw invalid("unsupported schemaVersion " + std::to_string(r.schemaVersion));
  if (tarnelLowerASCII(r.manifestSha256) != tarnelLowerASCII(manifestSha256)) throw invalid("manifest SHA mismatch");
  // An exact, case-sensitive comparison: only the argument is standardized, so the receipt must
  // already hold that form. A receipt moved along with its directory fails here.
  if (r.modelDirectoryPath != tarnelStandardizePath(directoryURL)) throw invalid("model directory mismatch");
}

// Renders {a, b} as ["a", "b"] and an empty set as [].
static std::string quotedList(const std::set<std::string>& names) {
  std::string s = "[";
  bool first = true;
  for (const auto& n : names) {
    s += (first ? "\"" : ", \"") + n + "\"";
    first = false;
  }
  return s + "]";
}

// Compares the file sets first and the entries after, so the later loop meets only paths present
// on both sides.
void VerifiedInstallReceiptReader::validate(const VerifiedInstallReceipt& r, const std::string& directoryURL,
                                            const Manifest& manifest, const std::string& manifestSha256,
                                            uint64_t manifestSize) {
  validateManifestBinding(r, directoryURL, manifestSha256);
  // manifest.json is added by hand because the receipt must list it even when the manifest does
  // not list itself. With manifest files a and b and a receipt holding manifest.json, a and c,
  // missing is ["b"] and extra is ["c"].
  std::set<std::string> expected{"manifest.json"}, actual, missing, extra;
  for (const auto& [path, entry] : manifest.files) expected.insert(path);
  for (const auto& [path, entry] : r.files) actual.insert(path);
  for (const auto& p : expected)
    if (!actual.count(p)) missing.insert(p);
  for (const auto& p : actual)
    if (!expected.count(p)) extra.insert(p);
  if (!missing.empty() || !extra.empty())
    throw invalid("receipt file set mismatch missing=" + quotedList(missing) + " extra=" + quotedList(extra));
  auto self = r.files.find("manifest.json");
  if (self == r.files.end()) throw invalid("receipt missing manifest.json");
  // The manifest's own entry is checked against the size and digest passed in, since they describe
  // the manifest as the caller has it.
  if (self->second.size != manifestSize) throw invalid("manifest.json size mismatch");
  if (tarnelLowerASCII(self->second.sha256) != tarnelLowerASCII(manifestSha256)) throw invalid("manifest.json SHA mismatch");
  for (const auto& [path, entry] : manifest.files) {
    auto it = r.files.find(path);
    if (it == r.files.end()) throw invalid("receipt missing " + path);
    if (it->second.size != entry.size) throw invalid("receipt size mismatch for " + path);
    if (tarnelLowerASCII(it->second.sha256) != tarnelLowerASCII(entry.sha256)) throw invalid("receipt SHA mismatch for " + path);
  }
}

}  // namespace skerrow

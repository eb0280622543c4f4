/*
 * Finds the companion directory of a text pack, opens it after a chain of checks, and maps groups
 * of its tensors. open reads the manifest and the receipt, ties both to the loaded text pack and
 * to each other, then compares the directory's entries and file sizes with them before it opens
 * the weights file. The store owns that descriptor until it is destroyed, and mapRegion hands it
 * to each mapping. Metadata reads and decodes go through wrapped, which turns other standard
 * exceptions into VisionPackError.
 */
#include "Skerrow/Vision/VisionWeightStore.h"

#include "Skerrow/Infrastructure/ModelIO/Sha256Verifier.h"
#include "Skerrow/Vision/VisionPackError.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace skerrow {

namespace {

constexpr const char* kTarnel = ".tarnel";
constexpr size_t kTarnelLength = 7;

// Compares hex digests without regard to letter case. The size test comes first because
// strncasecmp looks at no more than a.size() bytes and would accept a longer b with the same
// start.
bool sameDigest(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// "/a/b" gives "/a"; "/a" and a path without a slash both give "/".
std::string parentOf(const std::string& standardized) {
  auto slash = standardized.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return standardized.substr(0, slash);
}

std::string lastComponent(const std::string& standardized) {
  auto slash = standardized.find_last_of('/');
  return slash == std::string::npos ? standardized : standardized.substr(slash + 1);
}

// The comparable form of a directory path: links resolved in the parent only.
std::string canonicalVisionDirectoryPath(const std::string& url) {
  // Two spellings of one location match when their parents resolve to the same real directory,
  // while a link as the last component keeps its own name. If realpath fails, the unresolved
  // parent is used and the comparison is purely textual.
  const std::string path = tarnelStandardizePath(url);
  std::string parent = parentOf(path);
  if (char* real = ::realpath(parent.c_str(), nullptr)) {
    parent = real;
    std::free(real);
  }
  return tarnelStandardizePath(parent + "/" + lastComponent(path));
}

// Runs f and returns its result. A VisionPackError passes through unchanged so that its kind
// survives; another standard exception becomes invalidMetadata carrying its text.
template <typename F> auto wrapped(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const VisionPackError&) {
    throw;
  } catch (const std::exception& e) {
    throw VisionPackError::invalidMetadata(e.what());
  }
}

} // namespace

namespace VisionPackLocation {

std::string companionURL(const std::string& textModelURL) {
  const std::string path = tarnelStandardizePath(textModelURL);
  const std::string name = lastComponent(path);
  // The length test rejects a bare ".tarnel", which has no name before the suffix, and keeps the
  // subtraction in the compare call from wrapping.
  if (name.size() <= kTarnelLength || name.compare(name.size() - kTarnelLength, kTarnelLength, kTarnel) != 0)
    throw VisionPackError::invalidTextModelPath(path);
  const std::string parent = parentOf(path);
  // "/m/a.tarnel" gives "/m/a.vision.tarnel". A root parent is dropped, since "/a.tarnel" would
  // otherwise yield two leading slashes.
  return (parent == "/" ? "" : parent) + "/" + name.substr(0, name.size() - kTarnelLength) + ".vision.tarnel";
}

bool packLooksPresent(const std::string& textModelURL) {
  try {
    struct stat st {};
    // lstat does not follow a link in the last component, so a manifest that is a dangling link
    // still counts as present. This is a cheap hint; the real checks happen in open.
    return ::lstat((companionURL(textModelURL) + "/" + TarnelVisionFormatV1::manifestFile).c_str(), &st) == 0;
  } catch (...) {
    return false;
  }
}

} // namespace VisionPackLocation

int64_t VisionMappedWeightRegion::offset(const std::string& name) const {
  auto it = offsets.find(name);
  if (it == offsets.end()) throw VisionPackError::invalidMetadata("tensor " + name + " is outside mapped region");
  return it->second;
}

VisionWeightStore::~VisionWeightStore() {
  if (weightsFD_ >= 0) ::close(weightsFD_);
}

std::unique_ptr<VisionWeightStore> VisionWeightStore::open(const std::string& directoryURL,
                                                           const std::string& snapshotHash,
                                                           const std::string& textManifestSha256) {
  using F = TarnelVisionFormatV1;
  const std::string path = tarnelStandardizePath(directoryURL);
  std::error_code ec;
  // With the error_code overload a failed lookup counts as "no directory" and does not throw a
  // filesystem_error.
  if (!std::filesystem::is_directory(path, ec)) throw VisionPackError::packNotFound(path);
  auto directory = wrapped([&] { return std::make_unique<TarnelModelDirectory>(path); });
  const std::string manifestBytes = wrapped([&] { return directory->readMetadata(F::manifestFile, F::metadataMaxBytes); });
  const std::string receiptBytes = wrapped([&] { return directory->readMetadata(F::receiptFile, F::metadataMaxBytes); });
  const TarnelVisionManifestV1 manifest = wrapped([&] { return TarnelVisionManifestCodec::decode(manifestBytes); });
  const TarnelVisionReceiptV1 receipt = wrapped([&] { return TarnelVisionReceiptCodec::decode(receiptBytes); });

  // Tested before the receipt, so a companion made for another text pack is reported as
  // incompatible and not as a broken receipt.
  if (manifest.compatibleTextSourceSnapshotHash != snapshotHash ||
      !sameDigest(manifest.compatibleTextManifestSha256, textManifestSha256))
    throw VisionPackError::incompatibleTextArtifact();
  const std::string manifestDigest = Sha256Verifier::hashData(manifestBytes);
  // The receipt is bound to the exact manifest bytes, the text pack, the source revision and the
  // install location. A companion moved to a different directory therefore fails here even if its
  // files are unchanged.
  if (!sameDigest(receipt.manifestSha256, manifestDigest) ||
      !sameDigest(receipt.compatibleTextManifestSha256, textManifestSha256) || receipt.sourceRepoID != manifest.modelID ||
      receipt.sourceRevision != manifest.sourceRevision ||
      canonicalVisionDirectoryPath(receipt.companionDirectoryPath) != canonicalVisionDirectoryPath(path))
    throw VisionPackError::invalidReceipt("path or manifest binding mismatch");
  // The receipt must also list the manifest itself, with the size and digest of the bytes just
  // read.
  auto manifestEntry = receipt.files.find(F::manifestFile);
  if (manifestEntry == receipt.files.end() || manifestEntry->second.size != manifestBytes.size() ||
      !sameDigest(manifestEntry->second.sha256, manifestDigest))
    throw VisionPackError::invalidReceipt("manifest entry mismatch");
  for (const auto& [name, entry] : manifest.files) {
    auto r = receipt.files.find(name);
    if (r == receipt.files.end() || r->second.size != entry.size || !sameDigest(r->second.sha256, entry.sha256))
      throw VisionPackError::invalidReceipt("payload entry mismatch for " + name);
  }
  // Apart from sidecar entries the directory must hold exactly these four names: a missing file
  // and an extra one both fail.
  std::set<std::string> actual;
  for (const auto& name : wrapped([&] { return directory->basenames(); }))
    if (!F::isSidecarEntry(name)) actual.insert(name);
  const std::set<std::string> expected = {F::manifestFile, F::weightsFile, F::processorFile, F::receiptFile};
  if (actual != expected) throw VisionPackError::invalidDirectoryEntries(F::entryDifference(expected, actual));
  // Compares the real size of each listed file with its manifest entry, so a cut-off weights file
  // is refused before a region of it can be mapped.
  for (const auto& [name, entry] : manifest.files) {
    const uint64_t size = wrapped([&, n = name] {
      ScopedFD fd(directory->openFile(n));
      return TarnelModelDirectory::fileSize(fd.get(), n);
    });
    if (size != entry.size) throw VisionPackError::fileSizeMismatch(name, entry.size, size);
  }
  auto processor = manifest.files.find(F::processorFile);
  if (processor == manifest.files.end())
    throw VisionPackError::invalidMetadata(std::string("manifest has no ") + F::processorFile);
  if (!sameDigest(manifest.processorConfigSha256, processor->second.sha256))
    throw VisionPackError::invalidMetadata("processor hash binding mismatch");
  // The processor file is hashed by content here, while for the weights file this function
  // compares the recorded digests and the size.
  ScopedFD processorFD(wrapped([&] { return directory->openFile(F::processorFile); }));
  std::string processorDigest;
  try {
    processorDigest = Sha256Verifier::hashFile(processorFD.get(), F::processorFile, 1048576);
  } catch (const std::exception&) {
  }
  if (!sameDigest(processorDigest, processor->second.sha256))
    throw VisionPackError::invalidMetadata(std::string(F::processorFile) + " does not match its manifest hash");
  ScopedFD weights(wrapped([&] { return directory->openFile(F::weightsFile); }));
  // release hands the descriptor over to the store, whose destructor closes it; until this line
  // ScopedFD closes it on a throw.
  return std::unique_ptr<VisionWeightStore>(new VisionWeightStore(path, manifest, std::move(directory), weights.release()));
}

std::vector<std::string> VisionWeightStore::tensorNames(const std::string& prefix) const {
  std::vector<std::string> names;
  for (const auto& t : manifest_.tensors)
    if (t.name.compare(0, prefix.size(), prefix) == 0) names.push_back(t.name);
  return names;
}

VisionMappedWeightRegion VisionWeightStore::mapRegion(const std::vector<std::string>& tensorNames,
                                                      const DevicePtr& device, uint64_t maximumBufferLength) const {
  // The pointers refer to elements of manifest_, which this const method leaves alone, so they
  // stay valid for the whole call.
  std::map<std::string, const TarnelVisionTensorRegionV1*> byName;
  for (const auto& t : manifest_.tensors) byName.emplace(t.name, &t);
  VisionMappedWeightRegion region;
  uint64_t start = UINT64_MAX, end = 0;
  for (const auto& name : tensorNames) {
    auto it = byName.find(name);
    if (it == byName.end()) throw VisionPackError::invalidMetadata("missing tensor " + name);
    const auto& t = *it->second;
    region.tensors.push_back(t);
    uint64_t tensorEnd = 0;
    if (__builtin_add_overflow(t.offset, t.size, &tensorEnd))
      throw VisionPackError::invalidMetadata("tensor " + name + " region overflows");
    start = std::min(start, t.offset);
    end = std::max(end, tensorEnd);
  }
  if (region.tensors.empty() || end <= start) throw VisionPackError::invalidMetadata("empty mapped tensor group");
  // The range runs from the lowest start to the highest end, gaps included. Tensors at 4096 (100
  // bytes) and 8192 (200 bytes) give start 4096, end 8392 and 4296 bytes, with region offsets 0
  // and 4096.
  const uint64_t bytes = end - start;
  if (maximumBufferLength == 0 || maximumBufferLength < bytes)
    throw VisionPackError::regionExceedsDevice(tensorNames.front(), bytes, maximumBufferLength);
  region.resident = std::make_shared<ResidentBuffer>(directoryURL_ + "/" + TarnelVisionFormatV1::weightsFile, start,
                                                     bytes, device, weightsFD_);
  // Offsets count from the region's start, not from the start of the file. A name requested twice
  // appears twice in tensors but once in this map.
  for (const auto& t : region.tensors) region.offsets[t.name] = int64_t(t.offset - start);
  return region;
}

} // namespace skerrow

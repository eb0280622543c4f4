/*
 * Checks an installed pack against its own manifest and then writes a receipt of what was
 * verified. The manifest is read once; its bytes give both the recorded digest and the parsed file
 * table. The expert layout is checked next, then each listed file is sized and hashed, and the
 * directory is searched for entries nobody accounts for. Failures throw, so the receipt is written
 * only after the earlier checks pass, while unexpected entries are merely returned to the caller.
 */
#include "SkerrowRepackCore/VerifiedInstallTool.h"

#include <time.h>

#include <algorithm>
#include <map>
#include <set>

#include "SkerrowFormat/JsonSupport.h"
#include "SkerrowFormat/TarnelFormat.h"
#include "SkerrowFormat/TarnelVision.h"
#include "SkerrowRepackCore/Posix.h"
#include "SkerrowRepackCore/RepackError.h"
#include "SkerrowRepackCore/Sha256Stream.h"
#include "SkerrowRepackCore/TarnelDirectoryAccess.h"

namespace skerrow {
using json::Json;

// Current time in UTC to the second; the text takes 20 characters, well within the buffer.
static std::string isoNow() {
  time_t t = ::time(nullptr);
  struct tm tm;
  ::gmtime_r(&t, &tm);
  char buf[32];
  ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Builds the receipt text without writing it. Optional facts that are absent leave their key out
// instead of storing null. The directory path is recorded in standardized form, so the receipt
// names the location that was checked.
std::string VerifiedInstallTool::receiptData(const std::string& dir, const std::string& manifestSha256, uint64_t manifestSize,
                                             const std::optional<std::string>& repo, const std::optional<std::string>& rev,
                                             const std::string& tool, const std::vector<RepackAudit::OutputFile>& files,
                                             const std::vector<std::pair<std::string, std::string>>& verification,
                                             std::optional<bool> sourcePinned) {
  Json fileMap = Json::object();
  for (const auto& f : files) fileMap[f.relativePath] = {{"sha256", f.sha256}, {"size", f.size}};
  // Set after the loop so that this digest and size win even if the list also names manifest.json.
  fileMap["manifest.json"] = {{"sha256", manifestSha256}, {"size", manifestSize}};
  Json root = {{"schemaVersion", 1}, {"manifestSha256", manifestSha256}, {"modelDirectoryPath", tarnelStandardizePath(dir)},
               {"verificationTimestamp", isoNow()}, {"toolVersion", tool}, {"files", fileMap}};
  if (repo) root["sourceRepoID"] = *repo;
  if (rev) root["sourceRevision"] = *rev;
  if (sourcePinned) root["sourcePinned"] = *sourcePinned;
  if (!verification.empty()) {
    Json v = Json::object();
    for (const auto& [file, how] : verification) v[file] = how;
    root["sourceVerification"] = v;
  }
  return json::canonical(root);
}

namespace {
struct ManifestFile {
  uint64_t size;
  std::string sha256;
};
// Declared noreturn because callers go on to use values, such as a map iterator, that the failed
// check would have left invalid.
[[noreturn]] void fail(const std::string& m) { throw RepackError::configurationInvalid(m); }

struct LayoutExpert {
  int64_t id;
  uint64_t offset, size;
};
struct LayoutLayer {
  int64_t layer;
  std::string file;
  std::vector<LayoutExpert> experts;
};

// Cross-checks layout, manifest and file sizes without reading the layer files' contents. The
// checks run from the overall dimensions down to single experts, and later ones rely on earlier
// ones, such as the non-zero stride.
void verifyPackedExperts(const TarnelDirectoryAccess& access, const std::map<std::string, ManifestFile>& files,
                         int64_t expertsPerLayer, int64_t numLayers, uint64_t expertStride) {
  if (files.empty() || !files.count("packed_experts/layout.json")) fail("manifest missing packed_experts/layout.json");
  // The whole file is decoded before any of its values is checked, so a malformed entry is
  // reported as such whatever else is wrong.
  uint64_t lStride = 0;
  int64_t lLayers = 0, lExperts = 0;
  std::vector<LayoutLayer> layers;
  try {
    Json layout = json::parse(access.readFile("packed_experts/layout.json", VerifiedInstallTool::maxMetadataBytes));
    lStride = json::reqU64(layout, "expertStride");
    lLayers = json::reqI64(layout, "numLayers");
    lExperts = json::reqI64(layout, "expertsPerLayer");
    const Json& list = json::required(layout, "layers");
    if (!list.is_array()) throw json::DecodeError("\"layers\" is not an array");
    for (const auto& lj : list) {
      LayoutLayer l{json::reqI64(lj, "layer"), json::reqString(lj, "file"), {}};
      const Json& experts = json::required(lj, "experts");
      if (!experts.is_array()) throw json::DecodeError("\"experts\" is not an array");
      // An expert entry without an id takes its position in the array, so the third such entry
      // becomes expert 2.
      for (size_t j = 0; j < experts.size(); ++j)
        l.experts.push_back({json::optI64(experts[j], "expert").value_or(static_cast<int64_t>(j)),
                             json::reqU64(experts[j], "offset"), json::reqU64(experts[j], "size")});
      layers.push_back(std::move(l));
    }
  } catch (const RepackError&) {
    // Read failures, such as exceeding the metadata cap, keep their own message; only decoding
    // errors are wrapped below.
    throw;
  } catch (const std::exception& e) {
    fail(std::string("packed_experts/layout.json invalid: ") + e.what());
  }
  const uint64_t P = VerifiedInstallTool::alignmentBytes;
  if (lLayers < 1 || lExperts < 1 || lStride == 0) fail("packed expert layout dimensions must be positive");
  // The layout must agree with the manifest on all three dimensions, so the values used from here
  // on hold for both.
  if (lStride != expertStride || lLayers != numLayers || lExperts != expertsPerLayer)
    fail("packed expert layout dimensions mismatch manifest");
  if (lStride % P != 0) fail("expertStride " + std::to_string(lStride) + " is not page-aligned");
  if (static_cast<int64_t>(layers.size()) != lLayers) fail("packed expert layout layer count mismatch");
  uint64_t L;
  // L is the exact size every layer file must have: 4 experts with a stride of 32768 give 131072
  // bytes. An overflowing product is rejected, since a wrapped value would make the size checks
  // meaningless.
  if (__builtin_mul_overflow(static_cast<uint64_t>(lExperts), lStride, &L)) fail("packed expert layer size overflowed");
  std::set<int64_t> seen;
  for (const auto& l : layers) {
    if (l.layer < 0 || l.layer >= lLayers) fail("packed expert layer index out of range");
    // Together with the range check and the earlier count check, uniqueness means that each layer
    // from 0 to lLayers-1 appears once.
    if (!seen.insert(l.layer).second) fail("duplicate packed expert layer " + std::to_string(l.layer));
    try {
      // The name must be a bare file name, checked before it is joined to the directory prefix.
      TarnelPathValidator::validateBasename(l.file, "packed_experts.file");
    } catch (const TarnelFormatError& e) {
      fail("unsafe packed expert layer filename " + l.file + ": " + e.what());
    }
    const std::string rel = "packed_experts/" + l.file;
    if (static_cast<int64_t>(l.experts.size()) != lExperts) fail(rel + " expert count mismatch");
    auto mf = files.find(rel);
    if (mf == files.end()) fail("manifest missing " + rel);
    // The manifest's size and the size on disk are compared with L separately, so the message
    // shows which one is off.
    if (mf->second.size != L) fail(rel + " manifest size " + std::to_string(mf->second.size) + " != " + std::to_string(L));
    int64_t actual = access.fileSize(rel);
    if (static_cast<uint64_t>(actual) != L) fail(rel + " size " + std::to_string(actual) + " != " + std::to_string(L));
    std::set<int64_t> ids;
    std::set<uint64_t> regions;
    for (const auto& x : l.experts) {
      const std::string ex = rel + " expert " + std::to_string(x.id);
      if (x.id < 0 || x.id >= lExperts) fail(rel + " expert id out of range");
      // As the list holds exactly lExperts entries, unique ids in range leave no expert out.
      if (!ids.insert(x.id).second) fail(rel + " duplicate expert " + std::to_string(x.id));
      if (x.size != lStride) fail(ex + " size mismatch");
      if (x.offset % P != 0) fail(ex + " offset is not page-aligned");
      // Subtracting from L avoids the overflow that offset plus stride could hit. With L 131072
      // and stride 32768, offset 98304 leaves exactly one stride and passes; anything larger
      // fails.
      if (x.offset > L || L - x.offset < lStride) fail(ex + " range exceeds file size");
      // Two experts naming one region would silently alias each other's weights.
      if (!regions.insert(x.offset).second) fail(ex + " shares its region with another expert");
    }
  }
}
}  // namespace

// Returns only if every listed file matches. A failure before the final write leaves an existing
// receipt as it was.
VerifyInstallResult VerifiedInstallTool::verify(const VerifyInstallOptions& options) {
  TarnelDirectoryAccess access(options.inputTarnel);
  std::string manifestBytes = access.readFile("manifest.json", maxMetadataBytes);
  const uint64_t manifestSize = manifestBytes.size();
  // Hashes the same bytes that are parsed below, so the digest cannot describe a different version
  // of the file.
  const std::string manifestSha = Sha256Stream::hex(manifestBytes);
  std::map<std::string, ManifestFile> files;
  int64_t expertsPerLayer = 0, numLayers = 0;
  uint64_t expertStride = 0;
  std::optional<std::string> snapshot;
  try {
    Json m = json::parse(manifestBytes);
    const Json& f = json::required(m, "files");
    if (!f.is_object()) throw json::DecodeError("\"files\" is not an object");
    for (auto it = f.begin(); it != f.end(); ++it)
      files[it.key()] = {json::reqU64(it.value(), "size"), json::reqString(it.value(), "sha256")};
    expertsPerLayer = json::reqI64(m, "expertsPerLayer");
    numLayers = json::reqI64(m, "numLayers");
    expertStride = json::reqU64(m, "expertStride");
    snapshot = json::optString(m, "sourceSnapshotHash");
  } catch (const std::exception& e) {
    fail(std::string("manifest.json invalid: ") + e.what());
  }
  // Runs before the hashing loop so that a bad layout is reported without first reading all the
  // file contents.
  verifyPackedExperts(access, files, expertsPerLayer, numLayers, expertStride);
  uint64_t total = manifestSize;
  std::vector<RepackAudit::OutputFile> records;
  for (const auto& [path, entry] : files) {
    // One descriptor serves both the size and the digest, so both describe the same file even if
    // the path is replaced meanwhile.
    FdGuard fd(access.openRegularFile(path));
    int64_t size = access.fileSize(fd.get(), path);
    if (static_cast<uint64_t>(size) != entry.size)
      fail(path + " size " + std::to_string(size) + " != manifest " + std::to_string(entry.size));
    std::string digest = access.sha256(fd.get(), path, true);
    // The manifest digest is lowered before comparison because the computed one is lower-case hex;
    // upper-case entries therefore match.
    if (digest != tarnelLowerASCII(entry.sha256)) fail(path + " SHA mismatch");
    if (__builtin_add_overflow(total, entry.size, &total)) fail("verified byte total overflowed");
    records.push_back({path, entry.size, digest});
  }
  // Names that are expected although the manifest need not list them, including the receipt of an
  // earlier run.
  std::set<std::string> accounted{"manifest.json", "verified-install.json", "tokenizer"};
  // Parent directories count as accounted for too. For "packed_experts/layout.json" the slash at
  // 14 adds "packed_experts", and the next search starts at 15.
  for (const auto& [path, entry] : files) {
    (void)entry;
    accounted.insert(path);
    size_t slash = 0;
    while ((slash = path.find('/', slash)) != std::string::npos) accounted.insert(path.substr(0, slash++));
  }
  VerifyInstallResult result;
  // The scan itself throws beyond 16 levels or 100000 entries. Finder's .DS_Store is ignored at
  // the root only, as the comparison uses the full relative path.
  for (const auto& e : access.listEntries(16, 100000))
    if (e != ".DS_Store" && e != "tokenizer" && e.rfind("tokenizer/", 0) != 0 && !accounted.count(e))
      result.unexpectedEntries.push_back(e);
  // No repository is passed, so the receipt has no sourceRepoID; the manifest's snapshot value,
  // when present, becomes sourceRevision.
  std::string receipt = receiptData(access.rootPath(), manifestSha, manifestSize, std::nullopt, snapshot,
                                    "SkerrowRepack verify-install", records);
  access.atomicWrite(receipt, "verified-install.json");
  result.receiptPath = access.rootPath() + "/verified-install.json";
  // The extra one is manifest.json, whose size also started the byte total.
  result.fileCount = static_cast<int64_t>(records.size()) + 1;
  result.bytesVerified = total;
  return result;
}

}  // namespace skerrow

/*
 * Turns the vision companion's manifest and install receipt into canonical JSON and back, and
 * derives the path of its lock file. Both codecs follow one path: decode checks the text size,
 * parses, fills a record and then validates it; encode validates first, serialises and then checks
 * the size. A record that breaks the structural rules is therefore neither returned nor written.
 * The JSON helpers report trouble as json::DecodeError, which the codecs rethrow as a
 * TarnelFormatError naming the metadata file. The validators work on the records alone and open no
 * payload file.
 */
#include "SkerrowFormat/TarnelVision.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "SkerrowFormat/JsonSupport.h"

namespace skerrow {
using json::Json;

// Recognises by name the entries that macOS and iCloud leave in directories, such as
// "._weights.bin" or "x.icloud". The match is case-sensitive and does not look at the entry
// itself.
bool TarnelVisionFormatV1::isSidecarEntry(const std::string& n) {
  // rfind with position 0 can match only at the start, so this is a prefix test that does not
  // search the rest of the name.
  auto starts = [&](const char* p) { return n.rfind(p, 0) == 0; };
  // The length test must come first: for a shorter name the subtraction would wrap around.
  auto ends = [&](const std::string& s) { return n.size() >= s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0; };
  return n == ".DS_Store" || starts("._") || starts(".Spotlight-") || starts(".fseventsd") || starts(".TemporaryItems") ||
         ends(".icloud");
}

// JSON quoting keeps control characters and quotes in a file name from garbling the message. The
// replace handler matters because file names need not be valid UTF-8, and the default handler
// would throw on such bytes.
static std::string quotedList(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += Json(names[i]).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return out + "]";
}

// Describes both directions of the difference, for example: missing ["a"], unexpected ["b"]. The
// names come out sorted, as the sets are ordered. Equal sets still give a non-empty text, so the
// result can go straight into an error message.
std::string TarnelVisionFormatV1::entryDifference(const std::set<std::string>& expected, const std::set<std::string>& actual) {
  std::vector<std::string> missing, unexpected;
  for (const auto& e : expected)
    if (!actual.count(e)) missing.push_back(e);
  for (const auto& a : actual)
    if (!expected.count(a)) unexpected.push_back(a);
  std::string text;
  if (!missing.empty()) text = "missing " + quotedList(missing);
  if (!unexpected.empty()) text += (text.empty() ? "" : ", ") + std::string("unexpected ") + quotedList(unexpected);
  return text.empty() ? "entries differ" : text;
}

// The match is exact; an unknown text gives nullopt, which the manifest decoder turns into an
// error.
std::optional<TarnelVisionDTypeV1> tarnelVisionDTypeFromText(const std::string& t) {
  if (t == "u32") return TarnelVisionDTypeV1::u32;
  if (t == "bf16") return TarnelVisionDTypeV1::bf16;
  return std::nullopt;
}
const char* tarnelVisionDTypeText(TarnelVisionDTypeV1 d) { return d == TarnelVisionDTypeV1::u32 ? "u32" : "bf16"; }

static void checkDigest(const std::string& value, const std::string& field) {
  if (!tarnelIsHexDigest(value)) throw TarnelFormatError::invalid(field, "expected 64 hexadecimal characters");
}

// Throws at the first rule broken and returns nothing on success. Identity, digests and the file
// set come before the tensors, because the tensor loop needs the weights entry to be present for
// its size limit.
void TarnelVisionStructuralValidator::validate(const TarnelVisionManifestV1& m) {
  if (m.magic != TarnelVisionFormatV1::magic || m.artifactKind != TarnelVisionFormatV1::artifactKind)
    throw TarnelFormatError::invalid("vision.manifest.identity", "unsupported artifact");
  if (m.versionMajor != 1 || m.versionMinor != 0) throw TarnelFormatError::invalid("vision.manifest.version", "unsupported version");
  if (m.modelID.empty() || m.sourceRevision.empty() || m.compatibleTextSourceSnapshotHash.empty())
    throw TarnelFormatError::invalid("vision.manifest", "missing source identity");
  checkDigest(m.sourceIndexSha256, "vision.sourceIndexSha256");
  checkDigest(m.processorConfigSha256, "vision.processorConfigSha256");
  checkDigest(m.compatibleTextManifestSha256, "vision.compatibleTextManifestSha256");
  // A count of two together with both names present leaves no room for a third file. It also makes
  // the later at() call for the weights file succeed.
  if (m.files.size() != 2 || !m.files.count(TarnelVisionFormatV1::weightsFile) || !m.files.count(TarnelVisionFormatV1::processorFile))
    throw TarnelFormatError::invalid("vision.manifest.files", "expected exactly two payload files");
  std::set<std::string> keys;
  for (const auto& [name, entry] : m.files) {
    const std::string field = "vision.manifest.files." + name;
    TarnelPathValidator::validateBasename(name, field);
    if (!keys.insert(TarnelPathValidator::appleFilesystemKey(name)).second)
      throw TarnelFormatError::invalid(field, "filesystem-equivalent duplicate path");
    checkDigest(entry.sha256, field + ".sha256");
  }
  if (m.tensors.empty()) throw TarnelFormatError::invalid("vision.manifest.tensors", "expected at least one tensor");
  // The limit is the size the manifest itself declares for the weights file, not one measured on
  // disk.
  const uint64_t limit = m.files.at(TarnelVisionFormatV1::weightsFile).size;
  uint64_t previousEnd = 0;
  std::set<std::string> names;
  for (size_t i = 0; i < m.tensors.size(); ++i) {
    const auto& t = m.tensors[i];
    if (t.name.empty() || t.name.find('\0') != std::string::npos || !names.insert(tarnelNFC(t.name)).second)
      throw TarnelFormatError::invalid("vision.tensor.name", "empty or duplicate tensor name");
    // Each position must equal its index in the array, so the list order is the execution order,
    // without gaps or repeats.
    if (t.executionPosition != static_cast<int64_t>(i))
      throw TarnelFormatError::invalid("vision.tensor.executionPosition", "regions are reordered or duplicated");
    if (t.file != TarnelVisionFormatV1::weightsFile)
      throw TarnelFormatError::invalid("vision.tensor.file", "tensor must use vision_weights.bin");
    // previousEnd makes the regions ascend in the file as they do in the list; gaps for alignment
    // are allowed. After a region covering [0, 20000) the next one may start at 32768, the first
    // multiple of 16384 not below 20000.
    if (t.offset % TarnelVisionFormatV1::alignmentBytes != 0 || t.offset < previousEnd)
      throw TarnelFormatError::invalid("vision.tensor.offset", "misaligned or overlapping region");
    // An empty shape would otherwise count as one element, and a zero dimension as an empty
    // region.
    if (t.shape.empty() || std::find(t.shape.begin(), t.shape.end(), 0u) != t.shape.end())
      throw TarnelFormatError::invalid("vision.tensor.shape", "invalid shape");
    uint64_t elements = 1;
    // Both products are checked, so huge dimensions raise an error instead of wrapping to a size
    // that happens to match. A u32 tensor of shape {1024, 80} has 81920 elements and must declare
    // 327680 bytes; as bf16 it would be 163840.
    for (uint64_t d : t.shape) elements = tarnelCheckedMultiply(elements, d, "vision.tensor.shape");
    uint64_t bytes = tarnelCheckedMultiply(elements, t.dtype == TarnelVisionDTypeV1::u32 ? 4 : 2, "vision.tensor.size");
    if (bytes != t.size) throw TarnelFormatError::invalid("vision.tensor.size", "size does not match storage shape");
    bool quantized = t.dtype == TarnelVisionDTypeV1::u32;
    // u32 storage and a quantization record go together: one without the other is refused. This
    // also guarantees that the optional holds a value when it is dereferenced next.
    if (quantized != t.quantization.has_value())
      throw TarnelFormatError::invalid("vision.tensor.quantization", "dtype and quantization disagree");
    // Only the default-constructed parameters are accepted, so changing a default in
    // TarnelVisionQuantizationV1 changes which manifests are valid.
    if (quantized && !(*t.quantization == TarnelVisionQuantizationV1{}))
      throw TarnelFormatError::invalid("vision.tensor.quantization", "unsupported quantization");
    uint64_t end = tarnelCheckedAdd(t.offset, t.size, "vision.tensor.range");
    previousEnd = end;
    if (end > limit) throw TarnelFormatError::invalid("vision.tensor.range", "region exceeds vision_weights.bin");
  }
}

// Shared by the manifest and the receipt. It checks only the JSON types; which names must be
// present is left to the two validators. Its DecodeError relies on the try block of the caller for
// conversion.
static std::map<std::string, TarnelManifestFileV1> decodeFiles(const Json& o) {
  if (!o.is_object()) throw json::DecodeError("\"files\" is not an object");
  std::map<std::string, TarnelManifestFileV1> files;
  for (auto it = o.begin(); it != o.end(); ++it)
    files[it.key()] = {json::reqU64(it.value(), "size"), json::reqString(it.value(), "sha256")};
  return files;
}

static Json encodeFiles(const std::map<std::string, TarnelManifestFileV1>& files) {
  Json o = Json::object();
  for (const auto& [k, f] : files) o[k] = {{"size", f.size}, {"sha256", f.sha256}};
  return o;
}

TarnelVisionManifestV1 TarnelVisionManifestCodec::decode(const std::string& data) {
  // Tested before parsing, so that oversized text costs no parsing work.
  if (data.size() > TarnelVisionFormatV1::metadataMaxBytes)
    throw TarnelFormatError::invalid("manifest.json", "metadata exceeds 4 MiB");
  TarnelVisionManifestV1 m;
  try {
    Json root = json::parse(data);
    if (!root.is_object()) throw json::DecodeError("top level is not an object");
    m.magic = json::reqString(root, "magic");
    m.artifactKind = json::reqString(root, "artifactKind");
    m.versionMajor = json::reqI64(root, "versionMajor");
    m.versionMinor = json::reqI64(root, "versionMinor");
    m.modelID = json::reqString(root, "modelID");
    m.sourceRevision = json::reqString(root, "sourceRevision");
    m.sourceIndexSha256 = json::reqString(root, "sourceIndexSha256");
    m.processorConfigSha256 = json::reqString(root, "processorConfigSha256");
    m.compatibleTextSourceSnapshotHash = json::reqString(root, "compatibleTextSourceSnapshotHash");
    m.compatibleTextManifestSha256 = json::reqString(root, "compatibleTextManifestSha256");
    m.files = decodeFiles(json::required(root, "files"));
    const Json& tensors = json::required(root, "tensors");
    if (!tensors.is_array()) throw json::DecodeError("\"tensors\" is not an array");
    for (const auto& tj : tensors) {
      TarnelVisionTensorRegionV1 t;
      t.name = json::reqString(tj, "name");
      t.executionPosition = json::reqI64(tj, "executionPosition");
      t.file = json::reqString(tj, "file");
      t.offset = json::reqU64(tj, "offset");
      t.size = json::reqU64(tj, "size");
      const Json& shape = json::required(tj, "shape");
      if (!shape.is_array()) throw json::DecodeError("\"shape\" is not an array");
      for (const auto& d : shape) t.shape.push_back(json::asU64(d, "shape"));
      // The dtype has to be known before the record is built, since the enum has no value for an
      // unknown one.
      auto dtype = tarnelVisionDTypeFromText(json::reqString(tj, "dtype"));
      if (!dtype) throw json::DecodeError("unknown dtype");
      t.dtype = *dtype;
      // An absent key leaves the optional empty; whether that suits the dtype is decided by the
      // validator.
      if (const Json* q = json::member(tj, "quantization")) {
        t.quantization = json::decodeQuantization<TarnelVisionQuantizationV1>(*q);
      }
      m.tensors.push_back(std::move(t));
    }
  } catch (const json::DecodeError& e) {
    throw TarnelFormatError::invalid("manifest.json", e.what());
  }
  // Stands outside the try block: the validator already throws TarnelFormatError, with the field
  // at fault, and needs no conversion.
  TarnelVisionStructuralValidator::validate(m);
  return m;
}

// Validating before writing means that encode refuses the same records as decode does.
std::string TarnelVisionManifestCodec::encode(const TarnelVisionManifestV1& m) {
  TarnelVisionStructuralValidator::validate(m);
  Json tensors = Json::array();
  for (const auto& t : m.tensors) {
    Json tj = {{"name", t.name}, {"executionPosition", t.executionPosition}, {"file", t.file}, {"offset", t.offset},
               {"size", t.size}, {"shape", t.shape}, {"dtype", tarnelVisionDTypeText(t.dtype)}};
    // The key is left out altogether when there is no quantization, which after validation means
    // for the bf16 tensors.
    if (t.quantization)
      tj["quantization"] = json::encodeQuantization(*t.quantization);
    tensors.push_back(tj);
  }
  Json root = {{"magic", m.magic}, {"artifactKind", m.artifactKind}, {"versionMajor", m.versionMajor},
               {"versionMinor", m.versionMinor}, {"modelID", m.modelID}, {"sourceRevision", m.sourceRevision},
               {"sourceIndexSha256", m.sourceIndexSha256}, {"processorConfigSha256", m.processorConfigSha256},
               {"compatibleTextSourceSnapshotHash", m.compatibleTextSourceSnapshotHash},
               {"compatibleTextManifestSha256", m.compatibleTextManifestSha256}, {"files", encodeFiles(m.files)},
               {"tensors", tensors}};
  std::string text;
  try {
    text = json::canonical(root);
  } catch (const json::DecodeError& e) {
    throw TarnelFormatError::invalid("manifest.json", e.what());
  }
  // The same cap as in decode, so text that is returned here is not too large to be read back.
  if (text.size() > TarnelVisionFormatV1::metadataMaxBytes)
    throw TarnelFormatError::invalid("manifest.json", "metadata exceeds 4 MiB");
  return text;
}

// Serves both directions of the receipt codec. The path, timestamp and tool version need only be
// non-empty; their form is not examined.
static void validateReceipt(const TarnelVisionReceiptV1& r) {
  if (r.schemaVersion != 1 || r.artifactKind != TarnelVisionFormatV1::artifactKind || r.companionDirectoryPath.empty() ||
      r.sourceRepoID.empty() || r.sourceRevision.empty() || r.verificationTimestamp.empty() || r.toolVersion.empty())
    throw TarnelFormatError::invalid("vision.receipt", "invalid identity");
  checkDigest(r.manifestSha256, "vision.receipt.manifestSha256");
  checkDigest(r.compatibleTextManifestSha256, "vision.receipt.compatibleTextManifestSha256");
  // The receipt covers the manifest as well as the two payload files, one more than the manifest
  // lists. It has no entry for itself.
  if (r.files.size() != 3 || !r.files.count(TarnelVisionFormatV1::manifestFile) ||
      !r.files.count(TarnelVisionFormatV1::weightsFile) || !r.files.count(TarnelVisionFormatV1::processorFile))
    throw TarnelFormatError::invalid("vision.receipt.files", "file set mismatch");
  for (const auto& [name, entry] : r.files) {
    const std::string field = "vision.receipt.files." + name;
    TarnelPathValidator::validateBasename(name, field);
    checkDigest(entry.sha256, field + ".sha256");
  }
}

TarnelVisionReceiptV1 TarnelVisionReceiptCodec::decode(const std::string& data) {
  if (data.size() > TarnelVisionFormatV1::metadataMaxBytes)
    throw TarnelFormatError::invalid("verified-install.json", "metadata exceeds 4 MiB");
  TarnelVisionReceiptV1 r;
  try {
    Json root = json::parse(data);
    if (!root.is_object()) throw json::DecodeError("top level is not an object");
    r.schemaVersion = json::reqI64(root, "schemaVersion");
    r.artifactKind = json::reqString(root, "artifactKind");
    r.manifestSha256 = json::reqString(root, "manifestSha256");
    r.companionDirectoryPath = json::reqString(root, "companionDirectoryPath");
    r.compatibleTextManifestSha256 = json::reqString(root, "compatibleTextManifestSha256");
    r.sourceRepoID = json::reqString(root, "sourceRepoID");
    r.sourceRevision = json::reqString(root, "sourceRevision");
    r.verificationTimestamp = json::reqString(root, "verificationTimestamp");
    r.toolVersion = json::reqString(root, "toolVersion");
    r.files = decodeFiles(json::required(root, "files"));
  } catch (const json::DecodeError& e) {
    throw TarnelFormatError::invalid("verified-install.json", e.what());
  }
  // As with the manifest, a receipt that parses but breaks a rule is not handed out.
  validateReceipt(r);
  return r;
}

std::string TarnelVisionReceiptCodec::encode(const TarnelVisionReceiptV1& r) {
  // Runs before any JSON is built, so an incomplete receipt yields an exception and no text.
  validateReceipt(r);
  Json root = {{"schemaVersion", r.schemaVersion}, {"artifactKind", r.artifactKind}, {"manifestSha256", r.manifestSha256},
               {"companionDirectoryPath", r.companionDirectoryPath},
               {"compatibleTextManifestSha256", r.compatibleTextManifestSha256}, {"sourceRepoID", r.sourceRepoID},
               {"sourceRevision", r.sourceRevision}, {"verificationTimestamp", r.verificationTimestamp},
               {"toolVersion", r.toolVersion}, {"files", encodeFiles(r.files)}};
  std::string text;
  try {
    text = json::canonical(root);
  } catch (const json::DecodeError& e) {
    throw TarnelFormatError::invalid("verified-install.json", e.what());
  }
  if (text.size() > TarnelVisionFormatV1::metadataMaxBytes)
    throw TarnelFormatError::invalid("verified-install.json", "metadata exceeds 4 MiB");
  return text;
}

// Works on the text alone and does not follow links: "/link/../x" becomes "/x" wherever the link
// points. For example "/a/./b/../c/" has the pieces a, ., b, .., c and gives "/a/c". An empty path
// gives the current directory.
std::string tarnelStandardizePath(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char buf[PATH_MAX];
    // If the current directory cannot be read, the path is taken from the root. The doubled slash
    // this produces is dropped with the empty pieces below.
    std::string cwd = getcwd(buf, sizeof buf) ? buf : "/";
    full = cwd + "/" + full;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound includes size() itself: a trailing slash then yields one last empty piece, which is
  // skipped. The final step moves start beyond the end and stops the loop.
  while (start <= full.size()) {
    size_t slash = full.find('/', start);
    if (slash == std::string::npos) slash = full.size();
    std::string piece = full.substr(start, slash - start);
    if (piece == "..") {
      // ".." at the root has nothing to remove and is ignored, so "/../a" is "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

/// The real path of a directory, or, when it cannot be resolved, the path with the links of its
/// longest existing ancestor resolved.
static std::string resolveAsFarAsExists(const std::string& dir) {
  char buf[PATH_MAX];
  // realpath succeeds only if the whole path can be resolved, hence the search upwards below.
  if (::realpath(dir.c_str(), buf)) return buf;
  std::string head = dir, tail;
  // Moves one component at a time from head to tail. If /tmp links to /private/tmp and
  // "/tmp/new/dir" does not exist, "dir" and then "new" move over, "/tmp" resolves, and the result
  // is "/private/tmp/new/dir". The path must be absolute, which useLockURL ensures by
  // standardising first.
  while (head != "/" && !head.empty()) {
    size_t slash = head.rfind('/');
    std::string last = head.substr(slash + 1);
    head = slash == 0 ? "/" : head.substr(0, slash);
    tail = "/" + last + tail;
    if (::realpath(head.c_str(), buf)) return tarnelStandardizePath(std::string(buf) + tail);
  }
  return dir;
}

// Builds the path only and creates nothing. Just the parent is resolved, so different spellings of
// it lead to one lock while the companion keeps its own name, even if it is a link or does not
// exist yet. "/packs/vision", with no links in the parent, gives "/packs/.vision.use.lock".
std::string TarnelVisionLockPathsV1::useLockURL(const std::string& companionDirectory) {
  std::string standard = tarnelStandardizePath(companionDirectory);
  size_t slash = standard.rfind('/');
  std::string parent = slash == 0 ? "/" : standard.substr(0, slash);
  std::string name = standard.substr(slash + 1);
  std::string real = resolveAsFarAsExists(parent);
  // A root parent becomes an empty string, or the result would begin with two slashes.
  return (real == "/" ? "" : real) + "/." + name + ".use.lock";
}

}  // namespace skerrow

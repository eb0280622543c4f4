/*
 * Turns the progress of an install into JSON and back, and works out which finished ranges a later
 * run may keep. Writing and loading both go through validate, so one set of rules holds on either
 * side of the disk. Whether the state fits a new plan is a separate question: matches compares
 * identities, and reusableRanges holds the saved ranges against the plan and the bytes in the
 * partial directory.
 */
#include "SkerrowRepackCore/Remote/RemoteInstallCheckpoint.h"

#include <algorithm>
#include <map>
#include <set>

#include "PellucorCommon/Tool/Text.h"
#include "SkerrowFormat/JsonSupport.h"
#include "SkerrowRepackCore/Posix.h"
#include "SkerrowRepackCore/RangeCopyPlanner.h"
#include "SkerrowRepackCore/Remote/HTTPRangeSourceByteProvider.h"
#include "SkerrowRepackCore/RepackError.h"

namespace skerrow {
using json::Json;

namespace {

// Lengths count characters, whatever they are; a checkpoint the repacker wrote holds ASCII only.
bool hasLength(const std::string& text, size_t characters) {
  // Text has at least as many bytes as characters, so short text is refused without counting.
  return text.size() >= characters && pellucor::text::characterCount(text) == characters;
}

}  // namespace

// An empty completedRanges is valid: nothing has finished yet. The path serves only to name the
// file in the error.
void RemoteInstallCheckpoint::validate(const std::string& path) const {
  if (schema != 1 || repoID.empty() || requestedRevision.empty() || !hasLength(resolvedCommit, 40) ||
      !hasLength(sourceIndexSHA256, 64) || !hasLength(planFingerprint, 64) || totalSourceBytes == 0)
    throw RepackError::installStateCorrupt(path, "invalid checkpoint identity");
  std::set<std::string> ids;
  // insert reports false for an id already seen, so a repeated range cannot be counted twice
  // below.
  for (const auto& r : completedRanges)
    if (r.id.empty() || !ids.insert(r.id).second || !hasLength(r.destinationDigest, 64) || r.sourceBytes == 0 ||
        r.destinationBytes == 0)
      throw RepackError::installStateCorrupt(path, "invalid completed range");
  uint64_t source = 0, destination = 0;
  // With totalSourceBytes 100, source sizes 60 and 40 pass, while 60 and 41 throw. Destination
  // bytes are tested only for overflow here; completedDestinationBytes holds them to a limit.
  for (const auto& r : completedRanges)
    if (__builtin_add_overflow(source, r.sourceBytes, &source) || source > totalSourceBytes ||
        __builtin_add_overflow(destination, r.destinationBytes, &destination))
      throw RepackError::installStateCorrupt(path, "completed range byte totals are invalid");
}

std::string RemoteInstallCheckpoint::encode() const {
  Json ranges = Json::array();
  for (const auto& r : completedRanges)
    ranges.push_back({{"destinationBytes", r.destinationBytes}, {"destinationDigest", r.destinationDigest}, {"id", r.id},
                      {"sourceBytes", r.sourceBytes}});
  Json root = {{"completedRanges", ranges}, {"planFingerprint", planFingerprint}, {"repoID", repoID},
               {"requestedRevision", requestedRevision}, {"resolvedCommit", resolvedCommit}, {"schema", schema},
               {"sourceIndexSHA256", sourceIndexSHA256}, {"totalSourceBytes", totalSourceBytes}};
  // The strict handler throws on text that is not valid UTF-8 instead of replacing the bad bytes.
  std::string compact = root.dump(-1, ' ', false, Json::error_handler_t::strict);
  // "/" can only stand inside strings in JSON text; escape it the way the application's own
  // encoder writes it.
  std::string out;
  out.reserve(compact.size() + 8);
  for (char c : compact) {
    // A repoID "a/b" is written as "a\/b", which a JSON parser reads back as "a/b".
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

void RemoteInstallCheckpoint::write(const std::string& path, const std::string& directory) const {
  validate(path);
  std::string bytes = encode();
  // Measured after escaping, because load reads with the same cap and must be able to take in what
  // is written here.
  if (bytes.size() > maxBytes)
    throw RepackError::installStateCorrupt(path, "checkpoint exceeds " + std::to_string(maxBytes) + "-byte cap");
  Posix::atomicWrite(bytes, path, directory);
}

RemoteInstallCheckpoint RemoteInstallCheckpoint::load(const std::string& path) {
  std::string bytes = Posix::readFile(path, maxBytes, false);
  RemoteInstallCheckpoint c;
  // Decode errors become installStateCorrupt with the path added; a failure to read the file
  // arises before this block and passes through unchanged.
  try {
    Json root = json::parse(bytes);
    if (!root.is_object()) throw json::DecodeError("top level is not an object");
    c.schema = json::reqI64(root, "schema");
    c.repoID = json::reqString(root, "repoID");
    c.requestedRevision = json::reqString(root, "requestedRevision");
    c.resolvedCommit = json::reqString(root, "resolvedCommit");
    c.sourceIndexSHA256 = json::reqString(root, "sourceIndexSHA256");
    c.planFingerprint = json::reqString(root, "planFingerprint");
    c.totalSourceBytes = json::reqU64(root, "totalSourceBytes");
    const Json& ranges = json::required(root, "completedRanges");
    if (!ranges.is_array()) throw json::DecodeError("\"completedRanges\" is not an array");
    // The values follow the field order of RemoteCompletedRange; swapping the two byte counts
    // would still compile.
    for (const auto& r : ranges)
      c.completedRanges.push_back({json::reqString(r, "id"), json::reqString(r, "destinationDigest"),
                                   json::reqU64(r, "sourceBytes"), json::reqU64(r, "destinationBytes")});
  } catch (const json::DecodeError& e) {
    throw RepackError::installStateCorrupt(path, e.what());
  }
  c.validate(path);
  return c;
}

bool RemoteInstallCheckpoint::matches(const std::string& r, const std::string& rev, const std::string& sha,
                                      const std::string& fp) const {
  // resolvedCommit and totalSourceBytes take no part in the comparison.
  return repoID == r && requestedRevision == rev && sourceIndexSHA256 == sha && planFingerprint == fp;
}

uint64_t RemoteInstallCheckpoint::completedDestinationBytes(uint64_t limit, const std::string& path) const {
  validate(path);
  uint64_t sum = 0;
  // A sum equal to limit is accepted; only going past it throws.
  for (const auto& r : completedRanges)
    if (__builtin_add_overflow(sum, r.destinationBytes, &sum) || sum > limit)
      throw RepackError::installStateCorrupt(path, "completed destination bytes exceed the installed model");
  return sum;
}

std::vector<RemoteCompletedRange> RemoteInstallCheckpoint::reusableRanges(const std::vector<CoalescedRangeCopy>& copies,
                                                                          const std::string& partialDirectory) const {
  // The map points into copies, so copies must stay unchanged while it is in use. If two copies
  // shared an id, the later one would win.
  std::map<std::string, const CoalescedRangeCopy*> byID;
  for (const auto& c : copies) byID[c.id] = &c;
  std::vector<RemoteCompletedRange> kept;
  for (const auto& saved : completedRanges) {
    auto it = byID.find(saved.id);
    uint64_t destinationBytes = 0;
    if (it != byID.end())
      for (const auto& d : it->second->destinations) destinationBytes += d.size;
    // An unknown id or a different size means the checkpoint belongs to another plan, so the whole
    // load of ranges is refused.
    if (it == byID.end() || it->second->size != saved.sourceBytes || destinationBytes != saved.destinationBytes)
      throw RepackError::installStateCorrupt(partialDirectory, "checkpoint contains an unknown range");
    // A digest mismatch is milder: the range is left out of the result and the others are still
    // kept.
    if (DestinationDigest::compute(*it->second, partialDirectory, nullptr) == saved.destinationDigest) kept.push_back(saved);
  }
  // Ids compare as text, which matches numeric order when they are zero-padded: "range-00000009"
  // sorts before "range-00000010".
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return kept;
}

}  // namespace skerrow

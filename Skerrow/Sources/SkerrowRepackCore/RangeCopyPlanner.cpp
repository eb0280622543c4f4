/*
 * Lists the byte copies a packing plan needs, checks that no two of them write the same
 * destination bytes, cuts and merges them into download ranges no longer than the chunk size, and
 * hashes the outcome into a fingerprint. installPlan and visionCompanionPlan are the two ways in
 * and share one path: validateDestinations, then build, then finish. finish must come last,
 * because it hashes the ranges, expected outputs and index digest already stored in the plan. No
 * state is kept between calls.
 */
#include "SkerrowRepackCore/RangeCopyPlanner.h"

#include <algorithm>
#include <cstdio>

#include "SkerrowFormat/JsonSupport.h"
#include "SkerrowFormat/TarnelFormat.h"
#include "SkerrowFormat/TarnelVision.h"
#include "SkerrowRepackCore/Posix.h"
#include "SkerrowRepackCore/Remote/RemoteInstallCheckpoint.h"
#include "SkerrowRepackCore/RepackError.h"
#include "SkerrowRepackCore/Sha256Stream.h"

namespace skerrow {

// The keys and value types must stay in step with decode, which reads the same two fields back.
std::string RemoteExpectedOutput::encode() const {
  return json::canonical(json::Json{{"relativePath", relativePath}, {"size", size}});
}

RemoteExpectedOutput RemoteExpectedOutput::decode(const std::string& text) {
  json::Json o = json::parse(text);
  return {json::reqString(o, "relativePath"), json::reqU64(o, "size")};
}

// Returns the part of path below root in NFC form. With root "/out" or "/out/",
// "/out/packed_experts/a.bin" gives "packed_experts/a.bin", while "/output/a.bin" is refused
// because the compared prefix includes the slash.
std::string RangeCopyPlanner::relativeDestinationPath(const std::string& path, const std::string& root) {
  std::string trimmed = root;
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  // Root "/" is empty after the strip above, so the prefix becomes "/" again.
  std::string prefix = !trimmed.empty() && trimmed.back() == '/' ? trimmed : trimmed + "/";
  if (path.rfind(prefix, 0) != 0)
    throw RepackError::configurationInvalid("destination " + path + " is outside partial output " + trimmed);
  std::string rest = tarnelNFC(path.substr(prefix.size()));
  bool bad = rest.empty() || rest[0] == '/';
  if (!bad) {
    size_t start = 0;
    while (true) {
      size_t slash = rest.find('/', start);
      std::string piece = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      // A doubled or trailing slash shows up as an empty piece: for "a/" the second turn starts at
      // the end of the text and yields "". Refusing ".." keeps the path from climbing out of root.
      if (piece.empty() || piece == "." || piece == "..") {
        bad = true;
        break;
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  if (bad) throw RepackError::configurationInvalid("invalid relative destination path " + rest);
  return rest;
}

// Throws if a destination lies outside the partial directory, if its end overflows, or if two
// copies overlap in one file. Paths are compared in their relative NFC form, so two spellings that
// normalise alike count as the same file.
void RangeCopyPlanner::validateDestinations(const std::vector<RangeCopy>& copies, const std::string& partial) {
  std::vector<std::pair<std::string, const RangeCopy*>> pairs;
  pairs.reserve(copies.size());
  for (const auto& c : copies) pairs.emplace_back(relativeDestinationPath(c.destinationPath, partial), &c);
  // Once sorted by file and offset, comparing neighbours is enough: each accepted copy starts at
  // or after the previous end, so the ends never go down within a file.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->destinationOffset < b.second->destinationOffset;
  });
  const std::string* previousPath = nullptr;
  uint64_t previousEnd = 0;
  for (const auto& [rel, c] : pairs) {
    uint64_t end;
    if (__builtin_add_overflow(c->destinationOffset, c->size, &end))
      throw RepackError::configurationInvalid("destination range overflows " + rel);
    // Ranges are half open: 0-100 followed by an offset of 100 passes, an offset of 99 throws.
    if (previousPath && *previousPath == rel && c->destinationOffset < previousEnd)
      throw RepackError::configurationInvalid("overlapping destination ranges in " + rel);
    previousPath = &rel;
    previousEnd = end;
  }
}

// Cuts copies into pieces of at most chunk bytes, then merges neighbours in the same shard while
// their whole span still fits in one chunk. With a chunk of 100, source pieces 0-40 and 60-90
// become one range of 90 bytes that also fetches the 20 unused bytes between them; a piece 95-120
// would stretch the span to 120, so it opens a new range.
std::vector<CoalescedRangeCopy> RangeCopyPlanner::build(const std::vector<RangeCopy>& copies, int64_t chunk) {
  if (chunk < 1) throw RepackError::configurationInvalid("rangeChunkBytes must be positive");
  const uint64_t limit = static_cast<uint64_t>(chunk);
  // A download whose checkpoint cannot record it to the end could never finish: refuse it, and
  // before its pieces are made, as the sizes a server claims could ask for more of them than
  // memory holds (a full chunk fills a whole range).
  const uint64_t most = RemoteInstallCheckpoint::maxRecordableRanges;
  auto tooMany = [&] {
    return RepackError::configurationInvalid("copy plan needs more than " + std::to_string(most) + " ranges of " +
                                             std::to_string(limit) + " bytes, more than its checkpoint can record");
  };
  uint64_t fullChunks = 0;
  // Rounding down leaves out at most one short piece per copy, so passing this test caps the
  // pieces at the limit plus the number of copies.
  for (const auto& c : copies)
    if (__builtin_add_overflow(fullChunks, c.size / limit, &fullChunks) || fullChunks > most) throw tooMany();
  std::vector<RangeCopy> pieces;
  for (const auto& c : copies) {
    // A copy of 250 bytes with a limit of 100 yields pieces of 100, 100 and 50; a copy of size
    // zero yields none.
    for (uint64_t done = 0; done < c.size;) {
      uint64_t n = std::min(c.size - done, limit);
      pieces.push_back({c.shardID, c.sourceOffset + done, n, c.destinationPath, c.destinationOffset + done});
      done += n;
    }
  }
  // The merge below looks only at the range currently open, so pieces must arrive grouped by shard
  // and in rising source offset.
  std::stable_sort(pieces.begin(), pieces.end(), [](const RangeCopy& a, const RangeCopy& b) {
    return a.shardID != b.shardID ? a.shardID < b.shardID : a.sourceOffset < b.sourceOffset;
  });
  std::vector<CoalescedRangeCopy> ranges;
  CoalescedRangeCopy open;
  bool isOpen = false;
  uint64_t end = 0;
  // The size is known only now, as the distance from the range's start to the furthest end
  // reached. The fresh value gives the next range an empty destination list after the move.
  auto close = [&]() {
    open.size = end - open.sourceOffset;
    ranges.push_back(std::move(open));
    open = CoalescedRangeCopy{};
  };
  for (auto& p : pieces) {
    uint64_t pieceEnd = p.sourceOffset + p.size;
    // The larger end is used because sources may overlap: after 0-80, a piece 10-30 must not pull
    // the end back to 30.
    if (isOpen && p.shardID == open.shardID && std::max(end, pieceEnd) - open.sourceOffset <= limit) {
      end = std::max(end, pieceEnd);
      open.destinations.push_back(std::move(p));
      continue;
    }
    if (isOpen) close();
    isOpen = true;
    // The shard and offset are read before the piece is moved into the list below.
    open.shardID = p.shardID;
    open.sourceOffset = p.sourceOffset;
    end = pieceEnd;
    open.destinations.push_back(std::move(p));
  }
  if (isOpen) close();
  // The earlier test counted full chunks only; ranges made of shorter pieces are counted here.
  if (ranges.size() > most) throw tooMany();
  // Ids follow the sorted position, so the same copies and chunk size give the same ids again,
  // which lets a caller name finished ranges to skip.
  for (size_t i = 0; i < ranges.size(); ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "range-%08zu", i);
    ranges[i].id = id;
    // The fingerprint and the destination digest both walk this list in order, so the order must
    // be fully determined by the copies.
    std::stable_sort(ranges[i].destinations.begin(), ranges[i].destinations.end(), [](const RangeCopy& a, const RangeCopy& b) {
      if (a.destinationPath != b.destinationPath) return a.destinationPath < b.destinationPath;
      if (a.destinationOffset != b.destinationOffset) return a.destinationOffset < b.destinationOffset;
      return a.sourceOffset < b.sourceOffset;
    });
  }
  return ranges;
}

// Layers without experts produce no file. A layer file is counted in whole strides, so 8 experts
// with a stride of 4096 give 32768 bytes even if the sub-tensors fill less.
std::vector<RemoteExpectedOutput> RangeCopyPlanner::expectedOutputs(const RepackPlan& plan) {
  std::vector<RemoteExpectedOutput> out{{"model_weights.bin", plan.resident.indexSize + plan.resident.residentSize}};
  for (const auto& l : plan.layers)
    if (l.expertsPerLayer > 0)
      out.push_back({"packed_experts/" + lastComponent(l.path), static_cast<uint64_t>(l.expertsPerLayer) * l.expertStride});
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.relativePath < b.relativePath; });
  return out;
}

// Entry order is part of the digest, so reordering entries changes it even when the offsets stay
// the same.
std::string RangeCopyPlanner::visionPlanDigest(const VisionPackPlan& plan) {
  Sha256Stream s;
  s.updateText("Skerrow.VisionCompanionPlan.v1");
  s.updateU64(plan.entries.size());
  s.updateU64(plan.sourcePayloadBytes);
  s.updateU64(plan.weightsFileSize);
  for (const auto& e : plan.entries) {
    s.updateText(e.source.name);
    s.updateText(tarnelNFC(e.source.shardPath));
    s.updateU64(e.source.absoluteOffset);
    s.updateU64(e.source.sizeBytes);
    s.updateU64(e.fileOffset);
    s.updateU64(static_cast<uint64_t>(e.executionPosition));
  }
  return s.finalizeHex();
}

// Fills in the fingerprint and the byte totals. The order and set of hashed fields define the
// fingerprint; changing either makes earlier fingerprints stop matching.
static void finish(RangeCopyPlan& plan, const std::string& partial, int64_t chunk, const std::string& layoutText,
                   const std::string& qualifier) {
  Sha256Stream s;
  s.updateText("Skerrow.RemoteInstallPlan.v1");
  s.updateU64(TarnelFormatV1::versionMajor);
  s.updateU64(TarnelFormatV1::versionMinor);
  s.updateU64(static_cast<uint64_t>(chunk));
  s.updateText(layoutText);
  s.updateText(qualifier);
  s.updateText(plan.residentIndexSha256);
  s.updateU64(plan.expectedOutputs.size());
  for (const auto& o : plan.expectedOutputs) {
    s.updateText(o.relativePath);
    s.updateU64(o.size);
  }
  s.updateU64(plan.coalescedCopies.size());
  uint64_t total = 0, scalar = 0;
  for (const auto& r : plan.coalescedCopies) {
    s.updateText(r.id);
    s.updateText(tarnelNFC(r.shardID));
    s.updateU64(r.sourceOffset);
    s.updateU64(r.size);
    s.updateU64(r.destinations.size());
    for (const auto& d : r.destinations) {
      // Hashing the relative path keeps the fingerprint independent of where the partial directory
      // sits.
      s.updateText(RangeCopyPlanner::relativeDestinationPath(d.destinationPath, partial));
      s.updateU64(d.destinationOffset);
      s.updateU64(d.sourceOffset - r.sourceOffset);
      s.updateU64(d.size);
    }
    if (__builtin_add_overflow(total, r.size, &total)) throw RepackError::configurationInvalid("download total overflows");
  }
  plan.canonicalFingerprint = s.finalizeHex();
  for (const auto& c : plan.scalarCopies)
    if (__builtin_add_overflow(scalar, c.size, &scalar)) throw RepackError::configurationInvalid("copy total overflows");
  plan.remoteBytesToDownload = total;
  // Two copies of 40 and 30 bytes served by one 90-byte range give a gap of 20. When copies share
  // source bytes the total can be below the copied sum, and the result is then zero instead of
  // wrapping.
  plan.remoteGapBytesDownloaded = total > scalar ? total - scalar : 0;
}

// Collects weights, optional scales and optional biases for the resident file, then one copy per
// expert and sub-tensor for each layer file.
RangeCopyPlan RangeCopyPlanner::installPlan(const RepackPlan& plan, int64_t chunk, const std::string& layoutMode,
                                            const std::optional<std::string>& layoutOrder) {
  RangeCopyPlan out;
  const auto& res = plan.resident;
  for (const auto& e : res.entries) {
    out.scalarCopies.push_back({e.sourceWeight.shardPath, e.sourceWeight.absoluteOffset, e.sizeBytes, res.path, e.fileOffset});
    if (e.sourceScales)
      out.scalarCopies.push_back({e.sourceScales->shardPath, e.sourceScales->absoluteOffset, e.scaleSize, res.path, e.scaleOffset});
    if (e.sourceBiases)
      out.scalarCopies.push_back({e.sourceBiases->shardPath, e.sourceBiases->absoluteOffset, e.biasSize, res.path, e.biasOffset});
  }
  for (const auto& l : plan.layers) {
    if (l.expertsPerLayer < 1) continue;
    // Source and destination advance by different steps. For expert 2, a tensor at 5000 with 1000
    // bytes per expert is read at 7000; with a stride of 4096 and a blob offset of 512 it is
    // written at 8704.
    for (int64_t e = 0; e < l.expertsPerLayer; ++e)
      for (const auto& s : l.subTensors)
        out.scalarCopies.push_back({s.sourceTensor.shardPath,
                                    s.sourceTensor.absoluteOffset + static_cast<uint64_t>(e) * s.sourceOffsetPerExpert,
                                    s.sizeInExpertBlob, l.path,
                                    static_cast<uint64_t>(e) * l.expertStride + s.offsetInExpertBlob});
  }
  // The resident file's directory becomes the root, so layer files must lie below it.
  const std::string partial = parentPath(res.path);
  validateDestinations(out.scalarCopies, partial);
  out.coalescedCopies = build(out.scalarCopies, chunk);
  out.residentIndexSha256 = Sha256Stream::hex(res.encodeIndexRegion());
  out.expectedOutputs = expectedOutputs(plan);
  finish(out, partial, chunk, layoutMode, layoutOrder.value_or(""));
  return out;
}

RangeCopyPlan RangeCopyPlanner::visionCompanionPlan(const VisionPackPlan& plan, const std::string& weightsPath, int64_t chunk) {
  RangeCopyPlan out;
  for (const auto& e : plan.entries)
    out.scalarCopies.push_back({e.source.shardPath, e.source.absoluteOffset, e.source.sizeBytes, weightsPath, e.fileOffset});
  const std::string partial = parentPath(weightsPath);
  validateDestinations(out.scalarCopies, partial);
  out.coalescedCopies = build(out.scalarCopies, chunk);
  out.expectedOutputs = {{TarnelVisionFormatV1::weightsFile, plan.weightsFileSize}};
  // The vision plan has no resident index, so its own digest takes that field and ties the
  // fingerprint to the entries.
  out.residentIndexSha256 = visionPlanDigest(plan);
  finish(out, partial, chunk, "vision-companion", "");
  return out;
}

}  // namespace skerrow

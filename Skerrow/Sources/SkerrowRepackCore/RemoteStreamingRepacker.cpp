/*
 * Installs a remote checkpoint by copying byte ranges into full-size output files in a partial
 * directory, then moves that directory to its final name in one step. A run holds the install lock
 * while it settles whether saved state can be resumed, fetches metadata, plans, checks disk space,
 * copies, hashes, and writes the manifest and receipt. The checkpoint file carries state from one
 * run to the next: it lists the finished ranges and is rewritten after each one. The audit
 * collects the digest of each output as it is hashed, and the manifest and receipt are built from
 * that list, so hashing has to come before both.
 */
#include "SkerrowRepackCore/RemoteStreamingRepacker.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "SkerrowFormat/TarnelFormat.h"
#include "SkerrowFormat/TarnelManifest.h"
#include "SkerrowFormat/TarnelVision.h"
#include "SkerrowRepackCore/InstallLock.h"
#include "SkerrowRepackCore/Posix.h"
#include "SkerrowRepackCore/Sha256Stream.h"
#include "SkerrowRepackCore/TarnelJSON.h"
#include "SkerrowRepackCore/VerifiedInstallTool.h"

namespace skerrow {

// The row supplies two revisions: requestedRevision() is what the hub is asked for, while
// row.revision is the pin the served commit is compared with. requireKnownSource keeps its default
// of true, so the row's index digest takes effect; an empty one replaces the "*" default and
// accepts the index as resolved. Chunk, tile and retry settings also keep their defaults.
RemoteStreamingRepackOptions RemoteStreamingRepackOptions::fromSource(const SupportedModelSource& row, const std::string& out,
                                                                      std::optional<std::string> token, bool overwrite,
                                                                      bool resume, bool dryRun, const std::string& hub) {
  RemoteStreamingRepackOptions o;
  o.repoID = row.repoID;
  o.revision = row.requestedRevision();
  o.outputDir = tarnelStandardizePath(out);
  o.token = std::move(token);
  o.minFreeReserveBytes = row.reserveBytes;
  o.overwrite = overwrite;
  o.resume = resume;
  o.dryRunSpaceCheck = dryRun;
  o.downloadSession = catalogueDownloadSession();
  o.baseURL = hub;
  o.pinnedCommit = row.revision;
  o.knownIndexSHA256 = row.sourceIndexSHA256;
  o.rowModelID = row.modelID;
  return o;
}

// The settings are signed so that a negative value is caught here, before later code casts it to
// an unsigned type. The chunk may be 1 to 67108864 bytes, and the default sits exactly on that
// upper limit. The tile must stay below 1048576, and zero retries is a valid choice.
void validateRemoteTransferSettings(int64_t rangeChunkBytes, int64_t writeTileBytes, int64_t rangeRetryAttempts) {
  if (rangeChunkBytes < 1 || rangeChunkBytes > 67108864)
    throw RepackError::configurationInvalid("bad range chunk bytes " + std::to_string(rangeChunkBytes));
  if (writeTileBytes < 1 || writeTileBytes > 1048575)
    throw RepackError::configurationInvalid("bad write tile bytes " + std::to_string(writeTileBytes));
  if (rangeRetryAttempts < 0)
    throw RepackError::configurationInvalid("bad range retry attempts " + std::to_string(rangeRetryAttempts));
}

// With 1000 output bytes, saved ranges of 300 and 200 and a chunk of 64, the result is 1000 - 500
// + 64 = 564. If the saved ranges cover the outputs or more, the difference is held at 0 instead
// of wrapping, and only the 64 remain.
uint64_t remainingInstallBytes(uint64_t outputBytes, const std::vector<RemoteCompletedRange>& savedRanges,
                               int64_t rangeChunkBytes) {
  uint64_t reused = 0, required;
  // Destination bytes are summed because outputBytes also measures output files; the source bytes
  // of the same ranges are summed separately in body for progress and the result.
  for (const auto& r : savedRanges)
    if (__builtin_add_overflow(reused, r.destinationBytes, &reused))
      throw RepackError::configurationInvalid("disk-space requirement overflows UInt64");
  if (__builtin_add_overflow(outputBytes > reused ? outputBytes - reused : 0, static_cast<uint64_t>(rangeChunkBytes), &required))
    throw RepackError::configurationInvalid("disk-space requirement overflows UInt64");
  return required;
}

// Each call makes a new session; copies of one options value share it through the pointer.
std::shared_ptr<RemoteDownloadSession> catalogueDownloadSession() {
  return std::make_shared<RemoteDownloadSession>(RemoteDownloadSessionPolicy{300, 604800, true, 1, 5});
}

// An empty pin lets any commit pass. body calls this straight after the metadata fetch, so a
// mismatch ends the run before any payload is copied.
void requirePinnedCommit(const std::string& servedCommit, const std::string& pinnedCommit) {
  if (!pinnedCommit.empty() && tarnelLowerASCII(servedCommit) != tarnelLowerASCII(pinnedCommit))
    throw RepackError::remoteProtocolInvalid("hub served commit " + servedCommit + " for pinned revision " + pinnedCommit);
}

// execute calls this before it takes the lock, so a bad setting fails with nothing on disk
// touched.
void RemoteStreamingRepackOptions::validate() const {
  validateRemoteTransferSettings(rangeChunkBytes, writeTileBytes, rangeRetryAttempts);
}

// The clock starts at construction, so the wall time in the audit includes any wait before run().
// The audit is held by reference and must outlive this object.
RemoteStreamingRepacker::RemoteStreamingRepacker(RemoteStreamingRepackOptions options, RepackAudit& audit)
    : options_(std::move(options)), audit_(audit), start_(std::chrono::steady_clock::now()) {}

// The meaning of a, b and c depends on the stage. For planning, a is the bytes to download and b
// the total output; for copyingPayload, a is the source bytes reused, b the count reported by the
// copy and c the bytes to download.
static void emit(const ProgressCallback& p, ModelInstallProgress::Stage stage, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) {
  if (!p) return;
  ModelInstallProgress v;
  v.stage = stage;
  v.a = a;
  v.b = b;
  v.c = c;
  p(v);
}

// The file sizes set here are what partialOutputsIntact compares on a resume, so both must follow
// the same plan. The packed_experts directory comes first because the layer files are created
// inside it.
void reserveTextOutputs(const RepackPlan& plan, const std::string& partial, RepackAudit& audit) {
  Posix::createDirectory(joinPath(partial, "packed_experts"));
  {
    FdGuard fd(plan.resident.createFile(audit));
    Posix::fsync(fd.get(), plan.resident.path);
  }
  for (const auto& l : plan.layers) {
    // A layer without experts gets no file; the list of outputs to hash in body skips the same
    // layers.
    if (l.expertsPerLayer <= 0) continue;
    FdGuard fd(Posix::createTruncating(l.path));
    // The length is experts times stride, multiplied as unsigned 64-bit: 8 experts with a stride
    // of 4096 give 32768 bytes. ftruncate sets the length without necessarily allocating blocks,
    // so it does not replace the disk-space check.
    Posix::ftruncate(fd.get(), l.path, static_cast<int64_t>(static_cast<uint64_t>(l.expertsPerLayer) * l.expertStride));
    Posix::fsync(fd.get(), l.path);
  }
  // Makes the new names in the partial directory durable before the caller writes a checkpoint
  // that relies on them.
  Posix::fsync(partial);
}

namespace {
// Returned by value from the hashing threads, so that only the calling thread touches the audit.
struct FileDigest {
  uint64_t size = 0, tiles = 0;
  std::string sha256;
};

// The size is read once and exactly that many bytes are hashed. `tiles` counts successful reads: a
// 1200000-byte file read without short reads takes 524288, 524288 and 151424 bytes, so 3 tiles. An
// empty file takes no reads and yields the digest of empty input.
FileDigest digestOutputFile(const std::string& path) {
  FdGuard fd(Posix::openReadOnlyNoFollow(path));
  int64_t size = Posix::fileSize(fd.get(), path);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  AlignedBuffer buffer(524288);
  Sha256Stream s;
  FileDigest d;
  int64_t offset = 0;
  while (offset < size) {
    int64_t want = std::min<int64_t>(524288, size - offset);
    ssize_t n = ::pread(fd.get(), buffer.data(), static_cast<size_t>(want), offset);
    // The offset moves only after a successful read, so an interrupted call is repeated at the
    // same place.
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 means the file ended before the size read above, and it becomes an error so
    // that a shortened file never gets a digest. pread sets no errno in that case, hence the 0.
    if (n <= 0) throw RepackError::preadShort(path, want, 0, n == 0 ? 0 : errno);
    s.update(buffer.data(), static_cast<size_t>(n));
    ::posix_fadvise(fd.get(), offset, n, POSIX_FADV_DONTNEED);
    d.tiles += 1;
    offset += n;
  }
  d.size = static_cast<uint64_t>(size);
  d.sha256 = s.finalizeHex();
  return d;
}

void emitHashing(const std::string& relativePath, const ProgressCallback& progress) {
  if (!progress) return;
  ModelInstallProgress v;
  v.stage = ModelInstallProgress::Stage::hashingOutput;
  v.path = relativePath;
  progress(v);
}
}  // namespace

// Call this once per file, when its content is final and before the manifest is built: each call
// appends an entry, and the manifest takes the entries in this order.
void hashOutputFile(const std::string& relativePath, const std::string& path, RepackAudit& audit,
                    const ProgressCallback& progress) {
  emitHashing(relativePath, progress);
  audit.raiseScratch(524288);
  FileDigest d = digestOutputFile(path);
  audit.byteCopyTiles += d.tiles;
  audit.outputFiles.push_back({relativePath, d.size, d.sha256});
}

/// Hashes several large outputs on up to three threads; results enter the audit in list order.
static void hashOutputFiles(const std::vector<std::pair<std::string, std::string>>& files, RepackAudit& audit,
                            const ProgressCallback& progress) {
  // Files are launched in list order, so results[i] belongs to files[i]. If one get() throws, the
  // destructors of the remaining std::async futures wait for their threads before the error leaves
  // this function.
  std::vector<std::future<FileDigest>> results;
  size_t next = 0;
  auto launch = [&] {
    const std::string path = files[next++].second;
    // The path is captured by value because the thread can outlive the local in `launch`.
    results.push_back(std::async(std::launch::async, [path] { return digestOutputFile(path); }));
  };
  audit.raiseScratch(524288);
  // The window is tied to the file being collected. At i = 0 files 0, 1 and 2 are started; file 3
  // starts only once file 0 has been collected, even if file 2 finished earlier.
  for (size_t i = 0; i < files.size(); ++i) {
    while (next < files.size() && next < i + 3) launch();
    emitHashing(files[i].first, progress);
    // An error from a worker is rethrown here, on the calling thread, before that file or a later
    // one is recorded.
    FileDigest d = results[i].get();
    audit.byteCopyTiles += d.tiles;
    audit.outputFiles.push_back({files[i].first, d.size, d.sha256});
  }
}

// The parent is synced before the old tree is deleted, so the exchange is on disk before the
// previous install starts to disappear.
void promoteDirectory(const std::string& partial, const std::string& final, const std::string& parent,
                      bool removalMustSucceed) {
  if (Posix::entryKind(final) == Posix::EntryKind::directory) {
    Posix::swap(partial, final);
    Posix::fsync(parent);
    Posix::removeTree(partial, !removalMustSucceed);
  } else {
    Posix::rename(partial, final);
    Posix::fsync(parent);
  }
}

// Checks structure only: each expected output is a regular file of the planned size, and the index
// region of the resident file equals the one encoded from the plan. Payload bytes are not compared
// here; reusableRanges decides which saved ranges count. A false result makes body drop the saved
// ranges and rebuild the directory.
static bool partialOutputsIntact(const RepackPlan& plan, const RangeCopyPlan& copyPlan, const std::string& partial) {
  for (const auto& out : copyPlan.expectedOutputs) {
    std::string path = joinPath(partial, out.relativePath);
    if (Posix::entryKind(path) != Posix::EntryKind::regular) return false;
    FdGuard fd(Posix::openReadOnlyNoFollow(path));
    if (static_cast<uint64_t>(Posix::fileSize(fd.get(), path)) != out.size) return false;
  }
  std::string region = plan.resident.encodeIndexRegion();
  FdGuard fd(Posix::openReadOnlyNoFollow(plan.resident.path));
  std::string onDisk(region.size(), '\0');
  Posix::preadFully(fd.get(), plan.resident.path, onDisk.data(), static_cast<int64_t>(onDisk.size()), 0);
  return onDisk == region;
}

// The slots are, in order, embeddings, attention projection, router, feed-forward gate projection
// and expert weights. For the first four the loop does not stop at a match, so the last matching
// entry wins: a q_proj of 4 bits followed by one of 8 gives 8.
static std::array<int64_t, 5> slotBits(const RepackPlan& plan) {
  // These defaults stand for slots without a matching quantised entry. The router slot depends on
  // the family: 32 for lfm2moe, 16 for flint and 8 otherwise.
  std::array<int64_t, 5> bits{4, 4, plan.arch.family == RepackModelFamily::lfm2moe ? 32 : plan.arch.family == RepackModelFamily::flint ? 16 : 8, 8, 4};
  for (const auto& e : plan.resident.entries) {
    if (!e.quantSpec) continue;
    const std::string& n = e.name;
    if (n == "language_model.model.embed_tokens.weight" || n == "model.embed_tokens.weight") bits[0] = e.quantSpec->bits;
    if (n.ends_with(".self_attn.q_proj.weight") || n.ends_with(".linear_attn.in_proj_qkv.weight")) bits[1] = e.quantSpec->bits;
    if (n.ends_with(".router.proj.weight") || n.ends_with(".mlp.gate.weight")) bits[2] = e.quantSpec->bits;
    if (n.ends_with(".mlp.gate_proj.weight") || n.ends_with(".mlp.shared_expert.gate_proj.weight") ||
        n.ends_with(".feed_forward.gate_proj.weight"))
      bits[3] = e.quantSpec->bits;
  }
  // Unlike the slots above, the first layer with sub-tensors decides, through its first
  // sub-tensor; 4 is used when that one states no width.
  for (const auto& l : plan.layers)
    if (!l.subTensors.empty()) {
      bits[4] = l.subTensors.front().bitsForWeights.value_or(4);
      break;
    }
  return bits;
}

/// The experts per layer and the stride of the first layer that has experts (0 and 0 without one).
static std::pair<int64_t, uint64_t> firstExpertLayer(const RepackPlan& plan) {
  for (const auto& l : plan.layers)
    if (l.expertsPerLayer > 0) return {l.expertsPerLayer, l.expertStride};
  return {0, 0};
}

// The working state of one run() call. It refers to the repacker, the callback and the options, so
// it must not outlive that call.
struct RemoteStreamingRepacker::Run {
  RemoteStreamingRepacker& self;
  const ProgressCallback& progress;
  const RemoteStreamingRepackOptions& o;
  // Filled by body once the snapshot is fetched and written out by installTokenizerFiles, which
  // installs no config.json when this is empty.
  std::string configBytes;
  // Whatever the hook throws travels through body to execute, which treats SimulatedCrash apart
  // from other errors.
  void stage(const char* name) {
    if (o.stageHookForTesting) o.stageHookForTesting(name);
  }

  // Used twice, first with placeholder digests before the download and then with the real ones, so
  // the early check sees the same plan, model ID and widths as the final manifest.
  std::string manifestFor(const RepackPlan& plan, const RemoteSnapshot& snapshot,
                          const std::vector<std::pair<std::string, TarnelJSON::FileEntry>>& files) const {
    const auto [experts, stride] = firstExpertLayer(plan);
    // A model matched by the plan wins over the catalogue row's ID; with neither, the fixed name
    // is used.
    const std::string modelID = plan.matchedModelID.value_or(o.rowModelID.value_or("unknown/snapshot"));
    return TarnelJSON::manifestData(plan, modelID, "sha256:" + snapshot.metadata.indexSha256Hex, files, experts,
                                    static_cast<int64_t>(plan.layers.size()), stride, slotBits(plan));
  }

  /// The engine refuses a pack whose manifest it cannot run (no routed experts, a head width of 0,
  /// more experts per token than experts, a layer list of another length...): the manifest this
  /// plan will write is checked now, with the digests still unknown, rather than after the download.
  void requireLoadableManifest(const RepackPlan& plan, const RangeCopyPlan& copyPlan, const RemoteSnapshot& snapshot) const {
    std::vector<std::pair<std::string, TarnelJSON::FileEntry>> files;
    // Sizes are already known from the plan; the 64 zeros only give each digest the length of a
    // hex SHA-256.
    for (const auto& out : copyPlan.expectedOutputs) files.push_back({out.relativePath, {out.size, std::string(64, '0')}});
    // The layout is generated after the copy, so its size is entered as 0 for now.
    files.push_back({"packed_experts/layout.json", {0, std::string(64, '0')}});
    try {
      TarnelManifestCodec::decode(manifestFor(plan, snapshot, files));
    } catch (const TarnelFormatError& e) {
      throw RepackError::configurationInvalid(std::string("checkpoint would make a pack the engine cannot load: ") + e.what());
    }
  }

  // Decides between a fresh install and a resume, hands over to body and cleans up if that fails.
  RemoteStreamingRepackResult execute() {
    o.validate();
    // The lock is a local of this method, so it covers body and the clean-up as well; `paths`
    // refers into it.
    InstallLock lock = InstallLock::acquire(o.outputDir, !o.dryRunSpaceCheck);
    const RemoteInstallPaths& paths = lock.paths;
    using K = Posix::EntryKind;
    // Comes before any saved state is cleared, so a run refused for lack of `overwrite` leaves a
    // saved download as it was.
    if (Posix::entryKind(paths.finalDirectory) == K::directory && !o.overwrite)
      throw RepackError::configurationInvalid("output directory already exists: " + paths.finalDirectory);
    // A saved download counts only when P and C are both true. The branches below turn a half
    // state into false and false, so from there on the two are equal.
    bool P = Posix::entryKind(paths.partialDirectory) == K::directory;
    bool C = Posix::entryKind(paths.checkpointFile) == K::regular;
    if (P != C && !o.dryRunSpaceCheck) {
      // A run killed before its first checkpoint write (or after promotion, before removing the
      // checkpoint) leaves half a saved download that can never be resumed: clear it.
      if (P) Posix::removeTree(paths.partialDirectory, false);
      if (C && ::unlink(paths.checkpointFile.c_str()) < 0) throw RepackError::fileOpenFailed(paths.checkpointFile, errno);
      Posix::fsync(paths.parentDirectory);
      if (o.notice)
        o.notice(std::string("note: discarded an incomplete saved download (") +
                 (P ? "partial directory without checkpoint" : "checkpoint without partial directory") +
                 ") that could not be resumed");
      P = C = false;
    } else if (P != C) {
      P = C = false;  // a dry run changes nothing and plans as a fresh install
    }
    // Saved state is used only on request, and a request needs saved state. A resume that found a
    // partial directory without a checkpoint has just had it removed above and ends with
    // installStateMissing.
    if (!o.resume && P && C) throw RepackError::installStateIncompatible("saved download exists; resume or discard it");
    if (o.resume && !P && !C) throw RepackError::installStateMissing(paths.checkpointFile);
    // Remembered for the clean-up below, which must not delete a download that existed before this
    // run.
    const bool savedAtStart = P && C;
    // Passed by reference so that the handler below can remove the temporary folder even when body
    // throws soon after creating it.
    std::string dryMetadata;
    try {
      return body(paths, savedAtStart, dryMetadata);
    } catch (const SimulatedCrash&) {
      throw;
    } catch (...) {
      if (!dryMetadata.empty()) Posix::removeTree(dryMetadata, true);
      // A failed fresh run keeps its partial directory once a checkpoint has been written, since
      // that pair can be resumed; before that point the directory is removed.
      if (!savedAtStart && !o.dryRunSpaceCheck) {
        K k = K::other;
        // An error while inspecting the checkpoint is swallowed so that the final throw passes on
        // the original one; k then stays `other` and the partial directory is removed.
        try {
          k = Posix::entryKind(paths.checkpointFile);
        } catch (...) {
        }
        if (k != K::regular) Posix::removeTree(paths.partialDirectory, true);
      }
      throw;
    }
  }

  // `resuming` requires both the partial directory and the checkpoint to exist. A dry run follows
  // the same path through planning and the disk check, then returns before anything is reserved.
  RemoteStreamingRepackResult body(const RemoteInstallPaths& paths, bool resuming, std::string& dryMetadata) {
    RepackAudit& audit = self.audit_;
    std::optional<RemoteInstallCheckpoint> saved;
    if (resuming) {
      saved = RemoteInstallCheckpoint::load(paths.checkpointFile);
      // Tested before the first hub request, so a wrong source fails at once and the saved
      // download stays.
      if (saved->repoID != o.repoID || saved->requestedRevision != o.revision)
        throw RepackError::installStateIncompatible("saved download belongs to a different source");
    }
    // A resume asks for the commit saved in the checkpoint, so a branch that has moved since does
    // not change the plan.
    HuggingFaceRemoteSource meta = remoteMetadataSource(
        o, saved ? std::optional<std::string>(saved->resolvedCommit) : std::nullopt, paths.partialDirectory);
    std::string metadataDirectory = paths.metadataDirectory;
    if (o.dryRunSpaceCheck) {
      // A dry run works in a private temporary folder and leaves the output's area untouched.
      std::string pattern = (std::filesystem::temp_directory_path() / "skerrow-dry-run-XXXXXX").string();
      // mkdtemp replaces the X characters in place, so `pattern` then holds the real folder name.
      if (!::mkdtemp(pattern.data())) throw RepackError::fileOpenFailed(pattern, errno);
      dryMetadata = pattern;
      metadataDirectory = joinPath(dryMetadata, "metadata");
      meta.tempDirectory = dryMetadata;
    }
    emit(progress, ModelInstallProgress::Stage::downloadingMetadata);
    RemoteSnapshot snapshot = RemoteSnapshot::fetch(meta, metadataDirectory, o.requireKnownSource, &audit, o.knownIndexSHA256);
    requirePinnedCommit(snapshot.resolvedCommit, o.pinnedCommit);
    // Kept in memory: a resume that rebuilds the partial directory removes the metadata folder.
    configBytes = Posix::readFile(snapshot.metadata.configPath, 1048576, false);
    stage("afterSnapshot");
    RepackPlan plan = RepackPlan::build(snapshot.metadata, snapshot.shardHeaders, snapshot.arch, paths.partialDirectory);
    RangeCopyPlan copyPlan = RangeCopyPlanner::installPlan(plan, o.rangeChunkBytes, "identity", std::nullopt);
    const uint64_t totalOutput = plan.totalOutputBytes();
    requireLoadableManifest(plan, copyPlan, snapshot);

    RemoteInstallCheckpoint checkpoint;
    // Records everything a later resume has to match, with no completed ranges yet.
    if (!saved) {
      checkpoint.repoID = o.repoID;
      checkpoint.requestedRevision = o.revision;
      checkpoint.resolvedCommit = snapshot.resolvedCommit;
      checkpoint.sourceIndexSHA256 = snapshot.metadata.indexSha256Hex;
      checkpoint.planFingerprint = copyPlan.canonicalFingerprint;
      checkpoint.totalSourceBytes = copyPlan.remoteBytesToDownload;
    } else {
      checkpoint = *saved;
      // Saved ranges have meaning only for the same source and copy plan, so one differing field
      // stops the run. The saved files are left in place.
      if (saved->resolvedCommit != snapshot.resolvedCommit || saved->totalSourceBytes != copyPlan.remoteBytesToDownload ||
          saved->repoID != o.repoID || saved->requestedRevision != o.revision ||
          saved->sourceIndexSHA256 != snapshot.metadata.indexSha256Hex ||
          saved->planFingerprint != copyPlan.canonicalFingerprint)
        throw RepackError::installStateIncompatible("saved download source or copy plan changed");
      if (partialOutputsIntact(plan, copyPlan, paths.partialDirectory)) {
        // The checkpoint is rewritten at once, so ranges that no longer qualify are off the list
        // on disk before the copy starts.
        checkpoint.completedRanges = saved->reusableRanges(copyPlan.coalescedCopies, paths.partialDirectory);
        if (!o.dryRunSpaceCheck) checkpoint.write(paths.checkpointFile, paths.parentDirectory);
      } else {
        // Damaged outputs make all saved ranges worthless. The list is emptied first, so that the
        // checkpoint written after the rebuild claims nothing; a dry run only counts the whole
        // download as still to do.
        checkpoint.completedRanges.clear();
        if (!o.dryRunSpaceCheck) {
          Posix::removeTree(paths.partialDirectory, false);
          Posix::createDirectory(paths.partialDirectory);
          reserveTextOutputs(plan, paths.partialDirectory, audit);
          checkpoint.write(paths.checkpointFile, paths.parentDirectory);
        }
      }
    }
    emit(progress, ModelInstallProgress::Stage::planning, copyPlan.remoteBytesToDownload, totalOutput);
    uint64_t reusedSource = 0;
    for (const auto& r : checkpoint.completedRanges) reusedSource += r.sourceBytes;
    // The space check comes before the reservation below, so a fresh install without enough room
    // has not sized any output yet.
    const uint64_t required = remainingInstallBytes(totalOutput, checkpoint.completedRanges, o.rangeChunkBytes);
    DiskSpaceRequirement disk;
    if (o.dryRunSpaceCheck) {
      disk = DiskSpaceChecker::requirement(paths.parentDirectory, required, o.minFreeReserveBytes);
      if (!disk.isSatisfied()) throw RepackError::diskSpaceInsufficient(disk.path, disk.requiredBytes, disk.availableBytes);
    } else {
      disk = DiskSpaceChecker::check(paths.parentDirectory, required, o.minFreeReserveBytes);
    }
    if (progress) {
      ModelInstallProgress v;
      v.stage = ModelInstallProgress::Stage::checkingDisk;
      v.disk = disk;
      progress(v);
    }
    audit.remoteRepoID = o.repoID;
    audit.remoteRequestedRevision = o.revision;
    audit.remoteResolvedCommit = snapshot.resolvedCommit;
    audit.remoteRangeStreamingSupported = true;
    audit.remoteGapBytesDownloaded = copyPlan.remoteGapBytesDownloaded;
    audit.sourceSnapshotSha256 = snapshot.metadata.indexSha256Hex;
    audit.bitWidthOverridesHonored = static_cast<int64_t>(snapshot.metadata.bitsOverrides.size());
    audit.tensorsDroppedMultimodal = plan.excludedMultimodalTensorNames;
    audit.packedExpertLayoutMode = "identity";

    RemoteStreamingRepackResult result;
    result.outputDir = o.outputDir;
    result.resolvedCommit = snapshot.resolvedCommit;
    result.plan = plan;
    result.rangeRequestCount = static_cast<int64_t>(copyPlan.coalescedCopies.size());
    result.remoteBytesToDownload = copyPlan.remoteBytesToDownload;
    result.remoteGapBytesDownloaded = copyPlan.remoteGapBytesDownloaded;
    result.reusedBytes = reusedSource;
    if (o.dryRunSpaceCheck) {
      // Emptying the name tells the handler in execute that nothing is left to remove.
      Posix::removeTree(dryMetadata, true);
      dryMetadata.clear();
      result.remoteRetryCount = audit.remoteRangeRetries;
      result.dryRun = true;
      return result;
    }
    // Outputs are reserved before the first checkpoint, so a checkpoint implies that the files
    // exist at full size. A run killed in between leaves a directory without a checkpoint, which
    // the next run discards.
    if (!saved) {
      emit(progress, ModelInstallProgress::Stage::reservingOutput, totalOutput);
      reserveTextOutputs(plan, paths.partialDirectory, audit);
      stage("afterReserve");
      checkpoint.write(paths.checkpointFile, paths.parentDirectory);
      stage("afterFirstCheckpoint");
    }
    // Payload requests are tied to the commit the plan was built from, so a branch update during
    // the run cannot mix two versions.
    HuggingFaceRemoteSource payload = meta.withResolvedCommit(snapshot.resolvedCommit);
    HTTPRangeSourceByteProvider provider(payload, snapshot.remoteFiles, o.writeTileBytes);
    // The audit counter may already include earlier traffic, so the result reports only the growth
    // from here.
    const uint64_t downloadedBefore = audit.remoteBytesDownloaded;
    emit(progress, ModelInstallProgress::Stage::copyingPayload, reusedSource, 0, copyPlan.remoteBytesToDownload);
    std::set<std::string> skipping;
    for (const auto& r : checkpoint.completedRanges) skipping.insert(r.id);
    provider.copy(
        copyPlan.coalescedCopies, skipping, paths.partialDirectory, paths.rangeTemporaryFile, audit,
        [&](uint64_t n) { emit(progress, ModelInstallProgress::Stage::copyingPayload, reusedSource, n, copyPlan.remoteBytesToDownload); },
        [&](const RemoteCompletedRange& range) {
          auto& list = checkpoint.completedRanges;
          // Removing the old entry first keeps one entry per id, and sorting makes the list
          // independent of finishing order: {a, c} plus b becomes {a, b, c}, while a repeated c
          // replaces the old c.
          list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& r) { return r.id == range.id; }), list.end());
          list.push_back(range);
          std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
          checkpoint.write(paths.checkpointFile, paths.parentDirectory);
          stage("afterRange");
        });
    stage("afterCopy");
    // Pack contents.
    std::vector<std::pair<std::string, std::string>> outputs{{"model_weights.bin", plan.resident.path}};
    for (const auto& l : plan.layers)
      if (l.expertsPerLayer > 0) outputs.emplace_back("packed_experts/" + lastComponent(l.path), l.path);
    // Reads the files back from disk, so it must wait until the copy has returned.
    hashOutputFiles(outputs, audit, progress);
    const uint64_t stride = firstExpertLayer(plan).second;
    std::string layoutPath = joinPath(paths.partialDirectory, "packed_experts/layout.json");
    std::string layout = TarnelJSON::layoutData(plan.layers, stride);
    Posix::createDirectory(parentPath(layoutPath));
    Posix::atomicWrite(layout, layoutPath, parentPath(layoutPath));
    audit.addOutputBytes(static_cast<int64_t>(layout.size()));
    // The written layout is checked against the plan before its digest is recorded.
    TarnelJSON::validateLayout(layoutPath, plan);
    hashOutputFile("packed_experts/layout.json", layoutPath, audit, progress);
    installTokenizerFiles(snapshot, meta.withResolvedCommit(snapshot.resolvedCommit), paths.partialDirectory);
    ::unlink(paths.rangeTemporaryFile.c_str());
    // The metadata folder lies in the partial directory and would be promoted with the pack. The
    // config is no longer needed from it, as configBytes holds the content.
    Posix::removeTree(paths.metadataDirectory, true);
    emit(progress, ModelInstallProgress::Stage::finalizing);
    stage("beforeManifest");
    // Manifest and receipt.
    std::vector<std::pair<std::string, TarnelJSON::FileEntry>> files;
    // A file that was not hashed would be absent from the manifest, and entries left in the audit
    // by an earlier run would appear in it, so the audit must start without output files.
    for (const auto& f : audit.outputFiles) files.push_back({f.relativePath, {f.size, f.sha256}});
    std::string manifest = manifestFor(plan, snapshot, files);
    std::string manifestPath = joinPath(paths.partialDirectory, "manifest.json");
    Posix::atomicWrite(manifest, manifestPath + ".tmp", paths.partialDirectory);
    audit.addOutputBytes(static_cast<int64_t>(manifest.size()));
    Posix::rename(manifestPath + ".tmp", manifestPath);
    // The manifest does not list itself; its digest and size go into the receipt instead.
    std::string manifestSha = Sha256Stream::hashFile(manifestPath, 65536, false, false);
    // The receipt says whether the revision was held to a pinned commit: a row without a pin
    // takes whatever its branch resolved to, and that must not pass for a verified source.
    std::string receipt = VerifiedInstallTool::receiptData(o.outputDir, manifestSha, manifest.size(), o.repoID,
                                                           snapshot.resolvedCommit, "SkerrowRepack", audit.outputFiles,
                                                           audit.sourceVerification, !o.pinnedCommit.empty());
    Posix::atomicWrite(receipt, joinPath(paths.partialDirectory, "verified-install.json"), paths.partialDirectory);
    audit.addOutputBytes(static_cast<int64_t>(receipt.size()));
    stage("beforePromote");
    // Promotion comes before the checkpoint is removed: a kill in between leaves a checkpoint
    // without a partial directory, a state execute knows how to clear. A failure to delete the
    // replaced install does not fail the run.
    promoteDirectory(paths.partialDirectory, paths.finalDirectory, paths.parentDirectory);
    stage("afterPromote");
    ::unlink(paths.checkpointFile.c_str());
    audit.wallTimeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - self.start_).count();
    audit.wholeFileHeapBuffers = false;
    // Written last so that it includes the wall time; an error here leaves the promoted pack in
    // place.
    if (o.copyAuditPath) {
      Posix::createDirectory(parentPath(*o.copyAuditPath));
      const std::string report = audit.auditJSON(o.outputDir);
      FdGuard fd(Posix::createTruncating(*o.copyAuditPath));
      Posix::pwriteFully(fd.get(), *o.copyAuditPath, report.data(), static_cast<int64_t>(report.size()), 0);
    }
    result.remoteRetryCount = audit.remoteRangeRetries;
    result.downloadedThisRunBytes = audit.remoteBytesDownloaded - downloadedBefore;
    return result;
  }

  void installTokenizerFiles(const RemoteSnapshot& snapshot, const HuggingFaceRemoteSource& remote, const std::string& partial) {
    RepackAudit& audit = self.audit_;
    const std::string dir = joinPath(partial, "tokenizer");
    (void)snapshot;
    if (!configBytes.empty()) {
      Posix::createDirectory(dir);
      const std::string target = joinPath(dir, "config.json");
      ::unlink(target.c_str());
      const std::string& bytes = configBytes;
      // A resumed directory can hold this file from the earlier run, so it is unlinked first.
      // O_EXCL then insists on a newly created file, and O_NOFOLLOW refuses a symbolic link.
      FdGuard fd(Posix::open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      Posix::pwriteFully(fd.get(), target, bytes.data(), static_cast<int64_t>(bytes.size()), 0);
      Posix::fsync(fd.get(), target);
      hashOutputFile("tokenizer/config.json", target, audit, progress);
    }
    struct Row {
      const char* name;
      uint64_t cap;
      bool required;
    };
    // The caps are 64 MiB, 4 MiB and 1 MiB, and the row order is also the order of these files in
    // the manifest.
    static const Row rows[] = {{"tokenizer.json", 67108864, true},
                               {"tokenizer_config.json", 4194304, true},
                               {"special_tokens_map.json", 1048576, false},
                               {"chat_template.jinja", 4194304, false},
                               {"chat_template.json", 4194304, false}};
    for (const auto& row : rows) {
      RemoteFileInfo info;
      try {
        info = remote.resolveFileInfo(row.name, &audit);
      } catch (const RepackError& e) {
        // Only "not found" on an optional file is skipped. A missing tokenizer.json, or another
        // error on chat_template.jinja, ends the run, so a failed request is not taken for a file
        // the repository lacks.
        if (!row.required && RepackError::isRemoteNotFound(e)) continue;
        throw;
      }
      const std::string target = joinPath(dir, row.name);
      remote.fetchSmallFile(row.name, info, row.cap, target, &audit);
      hashOutputFile(std::string("tokenizer/") + row.name, target, audit, progress);
    }
  }
};

RemoteStreamingRepackResult RemoteStreamingRepacker::run(const ProgressCallback& progress) {
  Run run{*this, progress, options_, {}};
  return run.execute();
}

// Accepts either half of a saved download, whatever kind of entry it is. If the run stops between
// the two removals, the checkpoint alone remains and a second call can still delete it.
void RemoteStreamingRepacker::discardPartial(const std::string& outputPath) {
  InstallLock lock = InstallLock::acquire(outputPath);
  const auto& p = lock.paths;
  auto partial = Posix::entryKind(p.partialDirectory);
  auto checkpoint = Posix::entryKind(p.checkpointFile);
  if (partial == Posix::EntryKind::absent && checkpoint == Posix::EntryKind::absent)
    throw RepackError::installStateMissing(p.checkpointFile);
  if (partial != Posix::EntryKind::absent) Posix::removeTree(p.partialDirectory, false);
  if (checkpoint != Posix::EntryKind::absent && ::unlink(p.checkpointFile.c_str()) < 0)
    throw RepackError::fileOpenFailed(p.checkpointFile, errno);
  Posix::fsync(p.parentDirectory);
}

// Reports a half state as corrupt instead of clearing it as execute does. The lock is released on
// return, so the answer can be out of date by the time a run starts; that run makes its own
// checks.
std::optional<RemoteInstallCheckpoint> RemoteStreamingRepacker::savedCheckpoint(const std::string& outputPath,
                                                                                 const std::string& repoID,
                                                                                 const std::string& revision) {
  InstallLock lock = InstallLock::acquire(outputPath);
  const auto& p = lock.paths;
  using K = Posix::EntryKind;
  const K partial = Posix::entryKind(p.partialDirectory), checkpoint = Posix::entryKind(p.checkpointFile);
  if (partial == K::absent && checkpoint == K::absent) return std::nullopt;
  if (partial != K::directory || checkpoint != K::regular)
    throw RepackError::installStateCorrupt(p.partialDirectory, "partial directory and checkpoint must exist together");
  RemoteInstallCheckpoint saved = RemoteInstallCheckpoint::load(p.checkpointFile);
  if (saved.repoID != repoID || saved.requestedRevision != revision)
    throw RepackError::installStateIncompatible("saved download belongs to a different source");
  return saved;
}

}  // namespace skerrow

/*
 * Builds, installs and checks the vision companion that belongs to a text pack. A local write
 * copies tensors out of mapped shards and a remote run downloads byte ranges; both fill a weights
 * file in a partial directory and then go through writeManifestAndReceipt, which hashes, records
 * and promotes it. The text pack's manifest is the link between the two packs: its hashes are
 * loaded as a binding, written into the companion and compared again by the verifier. The remote
 * run also keeps a checkpoint file beside the partial directory, and the two must exist together
 * for a download to be resumed.
 */
#include "SkerrowRepackCore/RemoteVisionCompanionInstaller.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <set>

#include "SkerrowFormat/TarnelManifest.h"
#include "SkerrowFormat/TarnelVision.h"
#include "SkerrowRepackCore/InstallLock.h"
#include "SkerrowRepackCore/Posix.h"
#include "SkerrowRepackCore/Sha256Stream.h"
#include "SkerrowRepackCore/TarnelDirectoryAccess.h"
#include "SkerrowRepackCore/WriterCore.h"

namespace skerrow {

static const char* kGemmaIDs[] = {"mlx-community/gemma-4-26b-a4b-it-4bit", "mlx-community/gemma-4-26B-A4B-it-qat-4bit"};
// The comparison is exact, including case, and the two ids differ in case as well as in the qat
// part, so an id must be passed on as it was matched.
static bool isGemmaID(const std::string& id) { return id == kGemmaIDs[0] || id == kGemmaIDs[1]; }

// The binding holds two hashes with different reach. sourceSnapshotHash names the checkpoint the
// text pack came from, while textManifestSHA covers the exact manifest bytes. Rewriting the text
// manifest for the same checkpoint therefore keeps the first and changes the second, and verify
// then rejects the companion.
VisionPackTextBinding VisionPackTextBinding::load(const std::string& textModelDirectory) {
  std::string bytes = Posix::readFile(joinPath(textModelDirectory, "manifest.json"), TarnelVisionFormatV1::metadataMaxBytes);
  TarnelManifestV1 m = TarnelManifestCodec::decode(bytes);
  if (!m.sourceSnapshotHash || m.sourceSnapshotHash->empty())
    throw RepackError::configurationInvalid("text manifest has no sourceSnapshotHash");
  return {*m.sourceSnapshotHash, Sha256Stream::hex(bytes)};
}

void VisionPackTextBinding::requireSameCheckpoint(const std::string& sourceIndexSha256) const {
  // The stored hash carries a "sha256:" prefix and the index digest does not. With a digest of
  // "AB12", a stored "sha256:ab12" or "sha256:AB12" matches, and a bare "ab12" is refused.
  if (tarnelLowerASCII(sourceSnapshotHash) != "sha256:" + tarnelLowerASCII(sourceIndexSha256))
    throw RepackError::installStateIncompatible("vision companion belongs to a different text checkpoint");
}

std::string VisionPackWriter::visionSourceModelID(const std::string& digest) {
  // No match and a match to a model outside the Gemma list end in the same rejection. The local
  // writer relies on this strict form; the remote run does its own lookup because it lets an
  // unmatched digest through.
  auto matched = SourceFingerprint::matchedModelID(digest);
  if (matched && isGemmaID(*matched)) return *matched;
  throw RepackError::sourceFingerprintRejected("model.safetensors.index.json", digest);
}

VisionPackWriteResult VisionPackWriter::writeManifestAndReceipt(const VisionPackPlan& plan, const std::string& modelID,
                                                                const std::string& revision, const std::string& indexSha,
                                                                const std::string& processor, const std::string& W,
                                                                const std::string& P, const std::string& F,
                                                                const VisionPackTextBinding& binding, RepackAudit& audit) {
  const std::string processorSha = Sha256Stream::hex(processor);
  Posix::atomicWrite(processor, joinPath(P, TarnelVisionFormatV1::processorFile), P);
  // The digest is taken from the finished file and not from the bytes as they were copied, because
  // after a resumed download part of the file was written by an earlier run.
  const std::string weightsSha = WriterCore::sha256OfFile(W, plan.weightsFileSize, audit);
  TarnelVisionManifestV1 m;
  m.modelID = modelID;
  m.sourceRevision = revision;
  m.sourceIndexSha256 = indexSha;
  m.processorConfigSha256 = processorSha;
  m.compatibleTextSourceSnapshotHash = binding.sourceSnapshotHash;
  m.compatibleTextManifestSha256 = binding.textManifestSHA;
  // These entries hold the size and hash of the companion's two data files. The same map is copied
  // into the receipt below, and verify demands that both copies agree.
  m.files[TarnelVisionFormatV1::weightsFile] = {plan.weightsFileSize, weightsSha};
  m.files[TarnelVisionFormatV1::processorFile] = {processor.size(), processorSha};
  for (const auto& e : plan.entries) {
    TarnelVisionTensorRegionV1 t;
    t.name = e.source.name;
    t.executionPosition = e.executionPosition;
    t.offset = e.fileOffset;
    t.size = e.source.sizeBytes;
    t.shape = e.source.shape;
    t.dtype = e.source.dtype == SourceTensor::Dtype::u32 ? TarnelVisionDTypeV1::u32 : TarnelVisionDTypeV1::bf16;
    // Quantization stays unset for a tensor without a quantSpec, so readers must treat it as
    // optional.
    if (e.quantSpec) t.quantization = TarnelVisionQuantizationV1{e.quantSpec->bits, "affine", "bf16", "bf16", e.groupSize};
    m.tensors.push_back(std::move(t));
  }
  const std::string manifest = TarnelVisionManifestCodec::encode(m);
  Posix::atomicWrite(manifest, joinPath(P, TarnelVisionFormatV1::manifestFile), P);
  const std::string manifestSha = Sha256Stream::hex(manifest);
  // The receipt can be built only once the manifest bytes are final, since it stores their hash.
  // The manifest cannot contain its own hash, so its size and digest appear just in the receipt's
  // file list.
  TarnelVisionReceiptV1 r;
  r.manifestSha256 = manifestSha;
  // The path recorded is the final directory, although the receipt is written while the files
  // still sit in the partial one. Verification compares this path, so recording the partial path
  // would make the promoted companion fail.
  r.companionDirectoryPath = tarnelStandardizePath(F);
  r.compatibleTextManifestSha256 = binding.textManifestSHA;
  r.sourceRepoID = modelID;
  r.sourceRevision = revision;
  r.verificationTimestamp = "source-revision:" + revision;
  r.toolVersion = "SkerrowRepack/vision-v1";
  r.files = m.files;
  r.files[TarnelVisionFormatV1::manifestFile] = {manifest.size(), manifestSha};
  Posix::atomicWrite(TarnelVisionReceiptCodec::encode(r), joinPath(P, TarnelVisionFormatV1::receiptFile), P);
  // The directory is synced after its last file is written and before promotion, so that its
  // entries are on disk before it takes the final name.
  Posix::fsync(P);
  {
    // This lock is separate from the InstallLock the callers already hold, and it covers just the
    // swap. The slow hashing above runs without it, and the block's end releases it.
    VisionPackMutationLock lock = VisionPackMutationLock::acquire(F);
    // The old companion that cannot be removed is reported; the new one is in place already.
    promoteDirectory(P, F, parentPath(tarnelStandardizePath(F)), true);
    audit.sampleRSS();
  }
  return {static_cast<int64_t>(plan.entries.size()), plan.sourcePayloadBytes, plan.weightsFileSize, manifestSha,
          audit.peakRssBytes, audit.largestScratchBytes};
}

VisionPackWriteResult VisionPackWriter::write(const VisionPackWriteOptions& o, RepackAudit& audit) {
  // Everything that can reject the source or the text pack runs before the lock is taken and
  // before a directory is touched. A wrong checkpoint or a missing processor file thus leaves
  // existing output as it was, even with overwrite set.
  IndexLoader::SourceMetadata metadata = IndexLoader::load(o.inputDirectory);
  std::string modelID = visionSourceModelID(metadata.indexSha256Hex);
  std::vector<Safetensors::Header> headers;
  for (const auto& shard : metadata.shardFilenames) headers.push_back(Safetensors::readHeader(joinPath(o.inputDirectory, shard)));
  VisionPackPlan plan = VisionPackPlan::build(metadata, headers);
  VisionPackTextBinding binding = VisionPackTextBinding::load(o.textModelDirectory);
  binding.requireSameCheckpoint(metadata.indexSha256Hex);
  std::string processor = Posix::readFile(joinPath(o.inputDirectory, TarnelVisionFormatV1::processorFile),
                                          TarnelVisionFormatV1::metadataMaxBytes, true);
  InstallLock lock = InstallLock::acquire(o.outputDirectory);
  const auto& paths = lock.paths;
  // A leftover partial directory counts as existing output here, because this path has no
  // checkpoint to resume from. With overwrite it is deleted and rebuilt from nothing.
  if (Posix::entryKind(paths.partialDirectory) != Posix::EntryKind::absent) {
    if (!o.overwrite) throw RepackError::configurationInvalid("output exists: " + paths.partialDirectory + "; pass --overwrite");
    Posix::removeTree(paths.partialDirectory, false);
  }
  // With overwrite the old final directory is not deleted at this point. It stays in place until
  // promotion, so a failed copy does not cost the user the companion they had.
  if (Posix::entryKind(paths.finalDirectory) != Posix::EntryKind::absent && !o.overwrite)
    throw RepackError::configurationInvalid("output exists: " + paths.finalDirectory + "; pass --overwrite");
  Posix::createDirectory(paths.partialDirectory);
  const std::string W = joinPath(paths.partialDirectory, TarnelVisionFormatV1::weightsFile);
  FdGuard out(Posix::createTruncating(W));
  // The file gets its full size first, and each tensor is then written at its planned offset. Gaps
  // between tensors that no copy touches read as zero.
  Posix::ftruncate(out.get(), W, static_cast<int64_t>(plan.weightsFileSize));
  // Mappings are kept per shard path, so a shard holding many tensors is mapped once and stays
  // mapped until the function returns.
  std::map<std::string, std::unique_ptr<MmapHandle>> maps;
  for (const auto& e : plan.entries) {
    auto& map = maps[e.source.shardPath];
    if (!map) map = std::make_unique<MmapHandle>(e.source.shardPath);
    // The range is checked against the mapped length before copying, because reading past the end
    // of a mapping would crash the process instead of raising an error. For a 100-byte shard,
    // offset 90 with size 10 passes and size 11 throws.
    if (e.source.absoluteOffset + e.source.sizeBytes > static_cast<uint64_t>(map->length()))
      throw RepackError::preadShort(e.source.shardPath, static_cast<int64_t>(e.source.sizeBytes), 0, 0);
    WriterCore::copyTiles(*map, e.source.absoluteOffset, e.source.sizeBytes, out.get(), W, e.fileOffset, audit);
  }
  Posix::fsync(out.get(), W);
  return writeManifestAndReceipt(plan, modelID, o.sourceRevision, metadata.indexSha256Hex, processor, W, paths.partialDirectory,
                                 paths.finalDirectory, binding, audit);
}

RemoteVisionCompanionOptions RemoteVisionCompanionOptions::fromSource(const SupportedModelSource& row, const std::string& text,
                                                                      const std::string& output, std::optional<std::string> token,
                                                                      bool overwrite, bool resume, const std::string& hub) {
  // The row is checked before its fields are used. The chunk size, tile size and retry settings
  // are not taken from the row and keep the defaults of the struct.
  if (!row.supportsVisionCompanion()) throw RepackError::configurationInvalid("vision-write accepts only gemma4 or gemma4-qat");
  RemoteVisionCompanionOptions o;
  o.repoID = row.repoID;
  o.revision = row.requestedRevision();
  o.textModelDirectory = tarnelStandardizePath(text);
  o.outputDirectory = tarnelStandardizePath(output);
  o.token = std::move(token);
  o.minFreeReserveBytes = row.reserveBytes;
  o.overwrite = overwrite;
  o.resume = resume;
  o.downloadSession = catalogueDownloadSession();
  o.baseURL = hub;
  // The requested revision and the pinned commit are separate values: the first is what gets asked
  // for, the second is what the resolved commit is held against in run.
  o.pinnedCommit = row.revision;
  o.knownIndexSHA256 = row.sourceIndexSHA256;
  o.rowModelID = row.modelID;
  return o;
}

void RemoteVisionCompanionOptions::validate() const {
  validateRemoteTransferSettings(rangeChunkBytes, writeTileBytes, rangeRetryAttempts);
}

// On a fresh run this call also creates the partial directory, as the parent of the weights file.
// Truncating discards whatever the path held, so it must not be used on a file whose ranges are to
// be reused.
static void reserveWeightsFile(uint64_t size, const std::string& path) {
  Posix::createDirectory(parentPath(path));
  FdGuard fd(Posix::createTruncating(path));
  Posix::ftruncate(fd.get(), path, static_cast<int64_t>(size));
  Posix::fsync(fd.get(), path);
}

RemoteVisionCompanionResult RemoteVisionCompanionInstaller::run(const ProgressCallback& progress) {
  const auto& o = options_;
  auto stage = [&](const char* s) {
    if (o.stageHookForTesting) o.stageHookForTesting(s);
  };
  auto emit = [&](ModelInstallProgress::Stage st, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) {
    if (!progress) return;
    ModelInstallProgress v;
    v.stage = st;
    v.a = a;
    v.b = b;
    v.c = c;
    progress(v);
  };
  o.validate();
  // The result is dropped on purpose: an unreadable or unbound text pack should fail here, before
  // the lock is taken and before a download starts.
  VisionPackTextBinding::load(o.textModelDirectory);
  InstallLock lock = InstallLock::acquire(o.outputDirectory);
  const auto& paths = lock.paths;
  using K = Posix::EntryKind;
  if (Posix::entryKind(paths.finalDirectory) == K::directory && !o.overwrite)
    throw RepackError::configurationInvalid("output directory already exists: " + paths.finalDirectory);
  bool P = Posix::entryKind(paths.partialDirectory) == K::directory;
  bool C = Posix::entryKind(paths.checkpointFile) == K::regular;
  // The partial directory and the checkpoint are useful only as a pair. A directory alone can
  // remain when a run stops between reserving the weights and writing the checkpoint; a checkpoint
  // alone can remain when it stops between promotion and deleting the checkpoint. Whichever half
  // is left is removed.
  if (P != C) {
    if (P) Posix::removeTree(paths.partialDirectory, false);
    if (C && ::unlink(paths.checkpointFile.c_str()) < 0) throw RepackError::fileOpenFailed(paths.checkpointFile, errno);
    Posix::fsync(paths.parentDirectory);
    if (o.notice) o.notice("note: discarded an incomplete saved download that could not be resumed");
    P = C = false;
  }
  // A complete saved download is never dropped silently. Without resume the run stops here, and
  // overwrite does not change that, since it concerns the final directory.
  if (!o.resume && P && C) throw RepackError::installStateIncompatible("saved download exists; resume or discard it");
  // A resume whose lone half was discarded just above also ends here instead of turning into a
  // fresh download.
  if (o.resume && !P && !C) throw RepackError::installStateMissing(paths.checkpointFile);
  // This is fixed before the try block because the cleanup at the end must know whether the saved
  // state came from an earlier run.
  const bool saved = P && C;
  try {
    std::optional<RemoteInstallCheckpoint> loaded;
    if (saved) {
      loaded = RemoteInstallCheckpoint::load(paths.checkpointFile);
      if (loaded->repoID != o.repoID || loaded->requestedRevision != o.revision)
        throw RepackError::installStateIncompatible("saved download belongs to a different source");
    }
    // A resumed run passes the commit stored in its checkpoint, so that it does not depend on
    // where the requested revision points now.
    HuggingFaceRemoteSource meta = remoteMetadataSource(
        o, loaded ? std::optional<std::string>(loaded->resolvedCommit) : std::nullopt, paths.partialDirectory);
    emit(ModelInstallProgress::Stage::downloadingMetadata);
    RemoteSnapshot snapshot = snapshotOverride ? *snapshotOverride
                                               : RemoteSnapshot::fetch(meta, paths.metadataDirectory, true, &audit_,
                                                                       o.knownIndexSHA256);
    requirePinnedCommit(snapshot.resolvedCommit, o.pinnedCommit);
    // This early binding is used just for the checkpoint comparison below, which rejects a
    // mismatched text pack before the payload is downloaded. The binding that gets recorded is
    // loaded again after the download.
    VisionPackTextBinding early = VisionPackTextBinding::load(o.textModelDirectory);
    std::string modelID;
    // A digest that matches a known model must belong to a Gemma id. An unmatched one is accepted
    // here and takes its id from the catalogue row, or from the repository id when there is none;
    // the text pack check below still applies to it.
    if (auto matched = SourceFingerprint::matchedModelID(snapshot.metadata.indexSha256Hex)) {
      if (!isGemmaID(*matched))
        throw RepackError::sourceFingerprintRejected("model.safetensors.index.json", snapshot.metadata.indexSha256Hex);
      modelID = *matched;
    } else {
      modelID = o.rowModelID.value_or(o.repoID);
    }
    early.requireSameCheckpoint(snapshot.metadata.indexSha256Hex);
    stage("afterSnapshot");
    VisionPackPlan plan = VisionPackPlan::build(snapshot.metadata, snapshot.shardHeaders);
    const std::string W = joinPath(paths.partialDirectory, TarnelVisionFormatV1::weightsFile);
    RangeCopyPlan copyPlan = RangeCopyPlanner::visionCompanionPlan(plan, W, o.rangeChunkBytes);
    RemoteInstallCheckpoint checkpoint;
    // A new checkpoint starts with an empty range list and exists only in memory until the weights
    // file has been reserved.
    if (!loaded) {
      checkpoint = {1, o.repoID, o.revision, snapshot.resolvedCommit, snapshot.metadata.indexSha256Hex,
                    copyPlan.canonicalFingerprint, copyPlan.remoteBytesToDownload, {}};
    } else {
      checkpoint = *loaded;
      // Saved ranges make sense only against the same source and the same copy plan. If the
      // commit, total, index digest or plan fingerprint differs, the bytes already on disk may lie
      // at other offsets, so the run stops instead of mixing them.
      if (loaded->resolvedCommit != snapshot.resolvedCommit || loaded->totalSourceBytes != copyPlan.remoteBytesToDownload ||
          loaded->sourceIndexSHA256 != snapshot.metadata.indexSha256Hex ||
          loaded->planFingerprint != copyPlan.canonicalFingerprint)
        throw RepackError::installStateIncompatible("saved download source or copy plan changed");
      // The weights file must be a regular file of exactly the planned size before its ranges are
      // considered. Otherwise the directory is rebuilt and the range list emptied, which turns the
      // resume into a full download under the same checkpoint.
      bool reusable = Posix::entryKind(W) == K::regular;
      if (reusable) {
        FdGuard fd(Posix::openReadOnlyNoFollow(W));
        reusable = static_cast<uint64_t>(Posix::fileSize(fd.get(), W)) == plan.weightsFileSize;
      }
      if (reusable) {
        checkpoint.completedRanges = loaded->reusableRanges(copyPlan.coalescedCopies, paths.partialDirectory);
      } else {
        checkpoint.completedRanges.clear();
        Posix::removeTree(paths.partialDirectory, false);
        Posix::createDirectory(paths.partialDirectory);
        reserveWeightsFile(plan.weightsFileSize, W);
      }
      // The reduced list is saved before copying goes on, so a further interruption does not bring
      // back ranges that were just ruled out.
      checkpoint.write(paths.checkpointFile, paths.parentDirectory);
    }
    emit(ModelInstallProgress::Stage::planning, copyPlan.remoteBytesToDownload, plan.weightsFileSize);
    uint64_t reusedSource = 0;
    // For example, completed ranges of 100 and 200 source bytes give 300, which is then shown as
    // the reused share of the progress and returned as reusedBytes.
    for (const auto& r : checkpoint.completedRanges) reusedSource += r.sourceBytes;
    const uint64_t required = remainingInstallBytes(plan.weightsFileSize, checkpoint.completedRanges, o.rangeChunkBytes);
    DiskSpaceRequirement disk = DiskSpaceChecker::check(paths.parentDirectory, required, o.minFreeReserveBytes);
    if (progress) {
      ModelInstallProgress v;
      v.stage = ModelInstallProgress::Stage::checkingDisk;
      v.disk = disk;
      progress(v);
    }
    if (!loaded) {
      emit(ModelInstallProgress::Stage::reservingOutput, plan.weightsFileSize);
      // The weights file is reserved before the checkpoint is written. A failure in between leaves
      // no checkpoint, so the handler at the end removes the partial directory and the next run
      // starts afresh.
      reserveWeightsFile(plan.weightsFileSize, W);
      checkpoint.write(paths.checkpointFile, paths.parentDirectory);
    }
    HuggingFaceRemoteSource payload = meta.withResolvedCommit(snapshot.resolvedCommit);
    HTTPRangeSourceByteProvider http(payload, snapshot.remoteFiles, o.writeTileBytes);
    SourceByteProvider& provider = sourceProvider ? *sourceProvider : http;
    // audit_ belongs to the caller and already includes earlier traffic such as the snapshot
    // metadata. Subtracting this mark limits downloadedThisRunBytes to what is counted from here
    // on.
    const uint64_t before = audit_.remoteBytesDownloaded;
    emit(ModelInstallProgress::Stage::copyingPayload, reusedSource, 0, copyPlan.remoteBytesToDownload);
    std::set<std::string> skipping;
    // Ranges listed in the checkpoint are passed by id, so the provider can leave them out while
    // still receiving the full plan.
    for (const auto& r : checkpoint.completedRanges) skipping.insert(r.id);
    provider.copy(
        copyPlan.coalescedCopies, skipping, paths.partialDirectory, paths.rangeTemporaryFile, audit_,
        [&](uint64_t n) { emit(ModelInstallProgress::Stage::copyingPayload, reusedSource, n, copyPlan.remoteBytesToDownload); },
        [&](const RemoteCompletedRange& range) {
          auto& list = checkpoint.completedRanges;
          // An older entry with the same id is replaced, so a range repeated within the run is
          // counted once when a later run sums the list. Sorting makes the saved order independent
          // of the order of completion; ids compare as text, so "10" would sort before "9".
          list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& r) { return r.id == range.id; }), list.end());
          list.push_back(range);
          std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
          // The checkpoint is rewritten after each finished range, which limits what an
          // interruption can cost to the ranges still under way.
          checkpoint.write(paths.checkpointFile, paths.parentDirectory);
          stage("afterRange");
        });
    if (progress) {
      ModelInstallProgress v;
      v.stage = ModelInstallProgress::Stage::hashingOutput;
      v.path = TarnelVisionFormatV1::weightsFile;
      progress(v);
    }
    std::string processor;
    // The processor file is obtained after the payload and is not part of the range plan, so a
    // resumed run fetches it again.
    if (processorOverride) {
      processor = *processorOverride;
    } else {
      const std::string processorPath = joinPath(paths.metadataDirectory, TarnelVisionFormatV1::processorFile);
      RemoteFileInfo info = payload.resolveFileInfo(TarnelVisionFormatV1::processorFile, &audit_);
      payload.fetchSmallFile(TarnelVisionFormatV1::processorFile, info, TarnelVisionFormatV1::metadataMaxBytes, processorPath,
                             &audit_);
      processor = Posix::readFile(processorPath, TarnelVisionFormatV1::metadataMaxBytes, true);
    }
    ::unlink(paths.rangeTemporaryFile.c_str());
    Posix::removeTree(paths.metadataDirectory, true);
    emit(ModelInstallProgress::Stage::finalizing);
    // The text pack is read again because the download can take long and its manifest may have
    // been rewritten meanwhile. The companion must record the manifest hash as it is now, and the
    // pack must still come from the same checkpoint.
    VisionPackTextBinding binding = VisionPackTextBinding::load(o.textModelDirectory);
    binding.requireSameCheckpoint(snapshot.metadata.indexSha256Hex);
    stage("beforePromote");
    // Promotion happens inside this call, and the checkpoint is deleted only after it returns. If
    // hashing, writing or promotion throws, the checkpoint is still there for a later resume.
    VisionPackWriteResult written =
        VisionPackWriter::writeManifestAndReceipt(plan, modelID, snapshot.resolvedCommit, snapshot.metadata.indexSha256Hex,
                                                  processor, W, paths.partialDirectory, paths.finalDirectory, binding, audit_);
    ::unlink(paths.checkpointFile.c_str());
    RemoteVisionCompanionResult result;
    result.outputDir = o.outputDirectory;
    result.resolvedCommit = snapshot.resolvedCommit;
    result.tensorCount = written.tensorCount;
    result.sourcePayloadBytes = written.sourcePayloadBytes;
    result.weightsFileSize = written.weightsFileSize;
    result.manifestSha256 = written.manifestSha256;
    // This is the size of the whole plan, including ranges reused from an earlier run, so it can
    // exceed the number of requests made now.
    result.rangeRequestCount = static_cast<int64_t>(copyPlan.coalescedCopies.size());
    result.remoteBytesToDownload = copyPlan.remoteBytesToDownload;
    result.reusedBytes = reusedSource;
    result.downloadedThisRunBytes = audit_.remoteBytesDownloaded - before;
    return result;
  } catch (const SimulatedCrash&) {
    throw;
  } catch (...) {
    // A failed fresh run keeps its partial directory only if it got as far as writing a
    // checkpoint, since without one the data could not be resumed. A run that began from saved
    // state removes nothing here.
    if (!saved) {
      // If the checkpoint's kind cannot be read, k stays other and the directory is treated as not
      // resumable. The inner catch keeps that second error from replacing the one being reported.
      K k = K::other;
      try {
        k = Posix::entryKind(paths.checkpointFile);
      } catch (...) {
      }
      if (k != K::regular) Posix::removeTree(paths.partialDirectory, true);
    }
    throw;
  }
}

std::string VisionPackVerifier::canonicalDirectoryPath(const std::string& path) {
  std::string standard = tarnelStandardizePath(path);
  std::string parent = parentPath(standard);
  char buf[PATH_MAX];
  // Just the parent is resolved, so the last component may be missing or be a link itself. If /a
  // links to /b, "/a/vis" becomes "/b/vis" and both spellings compare equal. When realpath fails,
  // the unresolved parent is used.
  std::string real = ::realpath(parent.c_str(), buf) ? std::string(buf) : parent;
  return tarnelStandardizePath(joinPath(real, lastComponent(standard)));
}

VisionPackVerification VisionPackVerifier::verify(const std::string& companion, const std::optional<std::string>& receiptDir,
                                                  const std::string& textDir, bool hashWeightsFlag,
                                                  const std::function<void(uint64_t, uint64_t)>& progress) {
  const std::string standard = tarnelStandardizePath(companion);
  // receiptDir lets a companion be checked in one place while its receipt names another. Without
  // it the receipt must name the directory being checked.
  const std::string bindingDir = receiptDir ? tarnelStandardizePath(*receiptDir) : standard;
  TarnelDirectoryAccess access(standard);
  std::set<std::string> actual;
  // Sidecar entries are ignored; apart from them the directory must hold exactly the four expected
  // names, so an extra file fails just as a missing one does.
  for (const auto& e : access.listEntries(0, 64))
    if (!TarnelVisionFormatV1::isSidecarEntry(e)) actual.insert(e);
  const std::set<std::string> expected{TarnelVisionFormatV1::manifestFile, TarnelVisionFormatV1::weightsFile,
                                       TarnelVisionFormatV1::processorFile, TarnelVisionFormatV1::receiptFile};
  if (actual != expected)
    throw RepackError::configurationInvalid("vision companion directory does not match the v1 contract: " +
                                            TarnelVisionFormatV1::entryDifference(expected, actual));
  const std::string manifestBytes = access.readFile(TarnelVisionFormatV1::manifestFile, TarnelVisionFormatV1::metadataMaxBytes);
  const std::string receiptBytes = access.readFile(TarnelVisionFormatV1::receiptFile, TarnelVisionFormatV1::metadataMaxBytes);
  TarnelVisionManifestV1 m = TarnelVisionManifestCodec::decode(manifestBytes);
  TarnelVisionReceiptV1 r = TarnelVisionReceiptCodec::decode(receiptBytes);
  TarnelDirectoryAccess text(tarnelStandardizePath(textDir));
  const std::string textBytes = text.readFile("manifest.json", TarnelVisionFormatV1::metadataMaxBytes);
  TarnelManifestV1 tm = TarnelManifestCodec::decode(textBytes);
  if (!tm.sourceSnapshotHash || *tm.sourceSnapshotHash != m.compatibleTextSourceSnapshotHash)
    throw RepackError::installStateIncompatible("vision companion belongs to a different text checkpoint");
  const std::string textSha = Sha256Stream::hex(textBytes);
  // Manifest and receipt each carry the text manifest hash, and both must equal the hash of the
  // bytes just read. This catches a text pack that was rebuilt from the same checkpoint, which the
  // test above lets through.
  if (tarnelLowerASCII(m.compatibleTextManifestSha256) != textSha || tarnelLowerASCII(r.compatibleTextManifestSha256) != textSha)
    throw RepackError::installStateIncompatible("vision companion text manifest binding changed");
  const std::string manifestSha = Sha256Stream::hex(manifestBytes);
  if (tarnelLowerASCII(r.manifestSha256) != manifestSha)
    throw RepackError::configurationInvalid("vision companion receipt manifest binding mismatch");
  // Both sides are canonicalised, so a link in the parent path does not count as a move, while a
  // renamed companion directory does.
  if (canonicalDirectoryPath(r.companionDirectoryPath) != canonicalDirectoryPath(bindingDir))
    throw RepackError::configurationInvalid("vision companion receipt directory binding mismatch");
  if (r.sourceRepoID != m.modelID || r.sourceRevision != m.sourceRevision)
    throw RepackError::configurationInvalid("vision companion receipt source binding mismatch");
  auto weights = m.files.find(TarnelVisionFormatV1::weightsFile);
  // The iterator is used again for the returned size, so a manifest without the weights entry must
  // be refused here.
  if (weights == m.files.end()) throw RepackError::configurationInvalid("vision manifest missing vision_weights.bin");
  uint64_t total = 0, done = 0;
  // The total covers just the files that will be hashed, so that progress can reach it. With
  // weights of 1000 bytes and a processor file of 10, it is 1010 with weight hashing and 10
  // without.
  for (const auto& [name, f] : m.files)
    if ((hashWeightsFlag || name != TarnelVisionFormatV1::weightsFile) && __builtin_add_overflow(total, f.size, &total))
      throw RepackError::configurationInvalid("vision manifest byte total overflowed");
  for (const auto& [name, f] : m.files) {
    FdGuard fd(access.openRegularFile(name));
    int64_t size = access.fileSize(fd.get(), name);
    if (static_cast<uint64_t>(size) != f.size)
      throw RepackError::configurationInvalid(name + " size " + std::to_string(size) + " != " + std::to_string(f.size));
    auto re = r.files.find(name);
    if (re == r.files.end() || !(re->second == f)) throw RepackError::configurationInvalid(name + " receipt mismatch");
    // Skipping the weights hash still leaves their size and receipt entry checked, as both tests
    // come before this line. A change of content at equal size is found only with hashWeightsFlag
    // set.
    if (!hashWeightsFlag && name == TarnelVisionFormatV1::weightsFile) continue;
    std::string digest = access.sha256(fd.get(), name, true);
    if (__builtin_add_overflow(done, f.size, &done)) throw RepackError::configurationInvalid("vision verified byte total overflowed");
    // Progress is reported once a file has been read through, before its digest is compared, so a
    // final call with done equal to total does not yet mean that verification passed.
    if (progress) progress(done, total);
    if (digest != tarnelLowerASCII(f.sha256)) throw RepackError::configurationInvalid(name + " hash mismatch");
  }
  // The loop above walks the manifest's own file list, which has no entry for the manifest itself,
  // so the receipt's entry for it is checked separately.
  auto me = r.files.find(TarnelVisionFormatV1::manifestFile);
  if (me == r.files.end() || me->second.size != manifestBytes.size() || tarnelLowerASCII(me->second.sha256) != manifestSha)
    throw RepackError::configurationInvalid("vision manifest receipt entry mismatch");
  return {manifestSha, weights->second.size, m.sourceRevision, m.sourceIndexSha256, textSha};
}

}  // namespace skerrow

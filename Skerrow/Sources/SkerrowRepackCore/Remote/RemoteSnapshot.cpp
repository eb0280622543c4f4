/*
 * Gathers what is needed to plan an install before any tensor data is fetched: index, config and
 * the header of each shard, all held to one resolved commit. When the repository has an index, it
 * names the shards; otherwise numbered shard names are probed and an index is built from their
 * headers. Both routes leave the index and config in the metadata directory before finishSnapshot
 * loads them, checks the source and parses the architecture.
 */
#include "SkerrowRepackCore/Remote/RemoteSnapshot.h"

#include <unistd.h>

#include <cstdio>

#include "SkerrowRepackCore/Posix.h"
#include "SkerrowRepackCore/SupportedModelSource.h"

namespace skerrow {

// Makes two ranged requests: the first 8 bytes give the JSON header's length, and the second
// fetches just that many bytes from offset 8.
Safetensors::Header RemoteSnapshot::fetchShardHeader(const HuggingFaceRemoteSource& remote, const RemoteFileInfo& file,
                                                     RepackAudit* audit) {
  std::vector<std::string> temps;
  // Removes the temporary files on return and on a throw alike. It holds a reference to temps,
  // which must be declared first so that it is still alive when this destructor runs.
  struct Cleanup {
    std::vector<std::string>& t;
    ~Cleanup() {
      for (const auto& p : t) ::unlink(p.c_str());
    }
  } cleanup{temps};
  auto prefix = remote.downloadRangeToTempFile(file.filename, file, 0, 8, std::nullopt, nullptr, audit);
  temps.push_back(prefix.path);
  std::string bytes = Posix::readFile(prefix.path, 8);
  if (bytes.size() != 8) throw RepackError::safetensorsHeaderInvalid(file.filename, "short header prefix");
  uint64_t N = 0;
  // The length is little-endian, so the loop starts at the last byte. Bytes 10 01 followed by six
  // zeros, in hex, give 0x110, or 272.
  for (int i = 7; i >= 0; --i) N = (N << 8) | static_cast<uint8_t>(bytes[static_cast<size_t>(i)]);
  // N comes from the remote file, so it is bounded before it sets the size of the next request and
  // read.
  if (N > Safetensors::maxHeaderBytes || N > file.size - 8) throw RepackError::safetensorsHeaderTooLarge(file.filename, N);
  auto header = remote.downloadRangeToTempFile(file.filename, file, 8, static_cast<int64_t>(N), std::nullopt, nullptr, audit);
  temps.push_back(header.path);
  std::string json = Posix::readFile(header.path, N);
  return Safetensors::parseHeader(json, file.filename, file.size);
}

static void finishSnapshot(RemoteSnapshot& s, bool requireKnownSource, const std::string& knownDigest) {
  s.metadata = IndexLoader::load(s.metadataDirectory);
  if (requireKnownSource) {
    const std::string& digest = s.metadata.indexSha256Hex;
    // Three cases: the catalogue marker accepts a digest that matches some known model, an empty
    // knownDigest accepts any digest, and any other value must equal the digest exactly.
    bool known = knownDigest == kAnyCatalogueDigest ? SourceFingerprint::matchedModelID(digest).has_value()
                                                     : knownDigest.empty() || digest == knownDigest;
    if (!known) throw RepackError::sourceFingerprintRejected(s.metadata.indexPath, digest);
  }
  s.arch = ArchInfo::parse(s.metadata.configPath);
}

static RemoteSnapshot fetchUnindexed(const HuggingFaceRemoteSource& remote, const std::string& dir, bool requireKnown,
                                     RepackAudit* audit, const std::string& knownDigest) {
  RemoteSnapshot s;
  s.metadataDirectory = dir;
  RemoteFileInfo config = remote.resolveFileInfo("config.json", audit);
  // The config request settles the commit; later requests use the pinned source, so a branch that
  // moves meanwhile cannot mix two revisions.
  HuggingFaceRemoteSource pinned = remote.withResolvedCommit(config.resolvedCommit);
  s.resolvedCommit = config.resolvedCommit;
  pinned.fetchSmallFile("config.json", config, 1048576, joinPath(dir, "config.json"), audit);
  std::vector<RemoteFileInfo> shards;
  // Probes model-00000.safetensors upwards, at most 32 names. The first name not found ends the
  // list, so a shard after a gap in the numbering is not seen.
  for (int i = 0; i < 32; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "model-%05d.safetensors", i);
    try {
      RemoteFileInfo info = pinned.resolveFileInfo(name, audit);
      if (info.resolvedCommit != s.resolvedCommit)
        throw RepackError::remoteProtocolInvalid(std::string("shard ") + name + " commit differs from config commit");
      if (!info.acceptsRanges)
        throw RepackError::remoteProtocolInvalid(std::string("shard ") + name + " does not advertise byte ranges");
      shards.push_back(info);
    } catch (const RepackError& e) {
      // Only a not-found answer ends the probe. Other errors, including the commit and range
      // errors thrown above, go on to the caller.
      if (!RepackError::isRemoteNotFound(e)) throw;
      if (i == 0) throw RepackError::remoteProtocolInvalid("checkpoint has no weight shards");
      break;
    }
  }
  std::map<std::string, std::string> weightMap;
  uint64_t total = 0;
  s.remoteFiles["config.json"] = config;
  for (const auto& shard : shards) {
    Safetensors::Header h = RemoteSnapshot::fetchShardHeader(pinned, shard, audit);
    for (const auto& t : h.tensors) {
      // The index maps a tensor to a single shard, so a second entry would silently replace the
      // first.
      if (weightMap.count(t.name)) throw RepackError::configurationInvalid("duplicate tensor " + t.name);
      weightMap[t.name] = shard.filename;
      total += t.sizeBytes;
    }
    s.shardHeaders.push_back(std::move(h));
    s.remoteFiles[shard.filename] = shard;
  }
  std::string indexPath = joinPath(dir, "model.safetensors.index.json");
  std::string bytes = IndexLoader::canonicalIndexData(weightMap, total);
  // The index must be on disk before finishSnapshot, which loads the metadata from this directory.
  // It has no entry in remoteFiles because it was built locally.
  Posix::atomicWrite(bytes, indexPath, dir);
  finishSnapshot(s, requireKnown, knownDigest);
  return s;
}

RemoteSnapshot RemoteSnapshot::fetch(const HuggingFaceRemoteSource& remote, const std::string& dir, bool requireKnown,
                                     RepackAudit* audit, const std::string& knownDigest) {
  Posix::createDirectory(dir);
  RemoteFileInfo index;
  // The try covers the index lookup alone, so a config or shard that is not found later is an
  // error and does not start the unindexed route.
  try {
    index = remote.resolveFileInfo("model.safetensors.index.json", audit);
  } catch (const RepackError& e) {
    if (RepackError::isRemoteNotFound(e)) return fetchUnindexed(remote, dir, requireKnown, audit, knownDigest);
    throw;
  }
  HuggingFaceRemoteSource pinned = remote.withResolvedCommit(index.resolvedCommit);
  RemoteSnapshot s;
  s.metadataDirectory = dir;
  s.resolvedCommit = index.resolvedCommit;
  RemoteFileInfo config = pinned.resolveFileInfo("config.json", audit);
  // Checks that the server really answered for the pinned commit; the shards get the same test
  // below.
  if (config.resolvedCommit != s.resolvedCommit)
    throw RepackError::remoteProtocolInvalid("config commit differs from index commit");
  // The size limits are 4 MiB for the index and 1 MiB for the config.
  pinned.fetchSmallFile("model.safetensors.index.json", index, 4194304, joinPath(dir, "model.safetensors.index.json"), audit);
  pinned.fetchSmallFile("config.json", config, 1048576, joinPath(dir, "config.json"), audit);
  // Runs before the shard requests, so a rejected source costs no header downloads. It also fills
  // metadata.shardFilenames, which the loop below walks.
  finishSnapshot(s, requireKnown, knownDigest);
  s.remoteFiles["model.safetensors.index.json"] = index;
  s.remoteFiles["config.json"] = config;
  for (const auto& name : s.metadata.shardFilenames) {
    RemoteFileInfo info = pinned.resolveFileInfo(name, audit);
    if (info.resolvedCommit != s.resolvedCommit)
      throw RepackError::remoteProtocolInvalid("shard " + name + " commit differs from index commit");
    // Shard headers are read through ranged requests, so a server without them is refused before
    // the first one.
    if (!info.acceptsRanges) throw RepackError::remoteProtocolInvalid("shard " + name + " does not advertise byte ranges");
    s.remoteFiles[name] = info;
    // Headers are appended in the order of shardFilenames.
    s.shardHeaders.push_back(fetchShardHeader(pinned, info, audit));
  }
  return s;
}

}  // namespace skerrow

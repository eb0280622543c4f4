#pragma once
// The metadata of one pinned remote checkpoint: config, index and shard headers, all from one
// repository commit, without any tensor data.
#include <map>
#include <string>
#include <vector>

#include "SkerrowRepackCore/ArchInfo.h"
#include "SkerrowRepackCore/IndexLoader.h"
#include "SkerrowRepackCore/Remote/HuggingFaceRemoteSource.h"
#include "SkerrowRepackCore/Safetensors.h"

namespace skerrow {

/// Known-source rule meaning "any digest pinned in the catalogue".
inline const std::string kAnyCatalogueDigest = "*";

struct RemoteSnapshot {
  IndexLoader::SourceMetadata metadata;
  ArchInfo arch;
  std::vector<Safetensors::Header> shardHeaders;
  std::map<std::string, RemoteFileInfo> remoteFiles;
  std::string resolvedCommit, metadataDirectory;

  /// `knownIndexSHA256`, used when requireKnownSource is set: the digest the index must have
  /// (the install's own catalogue row); empty when that row has no pinned digest, in which case
  /// the index as resolved is accepted; kAnyCatalogueDigest for any digest of the catalogue.
  static RemoteSnapshot fetch(const HuggingFaceRemoteSource& remote, const std::string& metadataDirectory,
                              bool requireKnownSource, RepackAudit* audit, const std::string& knownIndexSHA256 = kAnyCatalogueDigest);
  static Safetensors::Header fetchShardHeader(const HuggingFaceRemoteSource& remote, const RemoteFileInfo& file,
                                             RepackAudit* audit);
};

}  // namespace skerrow

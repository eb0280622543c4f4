// Listing pages, "Link" headers and names from the hub never crash the client, and every file it
// keeps has a path that stays inside the destination.
#include "Hub/HubError.h"
#include "Hub/LinkHeader.h"
#include "Hub/RepoID.h"
#include "Hub/SnapshotDownloader.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)hub::nextLink(text);
  (void)hub::resolveSameOrigin("https://huggingface.co/api/models/a/b/tree/main?recursive=true", text);
  (void)hub::isSafeRepoID(text);
  (void)hub::isSafeRevision(text);
  (void)hub::percentEncodePath(text);
  try {
    for (const auto& file : hub::SnapshotDownloader::remoteFiles(text, std::string("sub"))) {
      if (!hub::isCanonicalRelativePath(file.localPath)) std::abort();
      if (!hub::SnapshotDownloader::safeStagedFileURL("/tmp/x.partial", file.localPath)) std::abort();
    }
  } catch (const hub::HubError&) {
  }
  return 0;
}

#pragma once
// Tiled file operations of the writers: a digest of a file's first bytes and a copy out of a
// read-only mapping, each one 512 KiB tile at a time so that memory stays at one tile whatever
// the size, with the tiles counted in the install's audit.
#include <cstdint>
#include <functional>
#include <string>

namespace skerrow {

class MmapHandle;
class RepackAudit;

struct WriterCore {
  static constexpr int64_t tileBytes = 524288;

  /// Lower-case hex SHA-256 of the first `byteCount` bytes of the file. `beforeTile` runs before
  /// each tile (its exception ends the digest). A file shorter than `byteCount` is preadShort.
  static std::string sha256OfFile(const std::string& path, uint64_t byteCount, RepackAudit& audit,
                                  const std::function<void()>& beforeTile = {});

  /// Writes `byteCount` bytes of the mapping from `sourceOffset` to the descriptor at
  /// `destinationOffset` (positioned writes, short writes continued), releasing each tile's
  /// mapped pages once it is written.
  static void copyTiles(const MmapHandle& source, uint64_t sourceOffset, uint64_t byteCount, int destination,
                        const std::string& destinationPath, uint64_t destinationOffset, RepackAudit& audit);
};

}  // namespace skerrow

#pragma once
// The I/O engine of expert streaming: one descriptor per shard, batches of positioned copies
// sorted and merged into few reads, an optional page-cache bypass (16 KiB-aligned reads through
// aligned bounce buffers) and large batches spread over worker threads.

#include "PellucorZuruvod2/Streaming/Zuruvod2ShardIdentity.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace pellucor {

class Zuruvod2AlignedShardReader {
public:
  struct ReadTask {
    int64_t shardIndex = 0;
    uint64_t fileOffset = 0;
    int64_t byteCount = 0;
    void* destination = nullptr;
  };

  static constexpr uint64_t alignment = 16384;
  static constexpr uint64_t maxRunBytes = 33554432;
  static constexpr uint64_t bounceMargin = 32768;
  static constexpr uint64_t parallelBytesPerWorker = 2097152;

  /// Opens every shard; throws Zuruvod2StreamingError (nothing stays open on failure). With
  /// `expectedIdentities` (one per shard, as the expert index recorded them) a shard whose name
  /// now leads to another file, or whose size changed, is refused: the offsets to be read were
  /// derived from the file recorded.
  Zuruvod2AlignedShardReader(const std::vector<std::filesystem::path>& shardURLs,
                             int64_t maxAlignedSliceBytes, int64_t workerCount,
                             bool bypassPageCache,
                             const std::vector<Zuruvod2ShardIdentity>& expectedIdentities = {});
  ~Zuruvod2AlignedShardReader();
  Zuruvod2AlignedShardReader(const Zuruvod2AlignedShardReader&) = delete;
  Zuruvod2AlignedShardReader& operator=(const Zuruvod2AlignedShardReader&) = delete;

  /// Performs every task; gives (payload bytes, bytes read after alignment). Concurrent calls
  /// run one after the other; destinations must not overlap and stay writable until the call
  /// returns.
  std::pair<uint64_t, uint64_t> readSlicesConcurrently(std::vector<ReadTask> tasks);

  /// Idempotent: waits for a call in progress, then closes the descriptors and frees buffers.
  void close();

  bool bypassPageCache() const { return bypassPageCache_; }
  int64_t maxWorkers() const { return maxWorkers_; }
  int64_t bounceCapacity() const { return bounceCapacity_; }
  const std::vector<std::filesystem::path>& shardPaths() const { return shardPaths_; }

  /// Runs of the last call (for tests of the merge rule).
  size_t lastRunCount() const { return lastRunCount_; }

  /// Called with the shard's index once its buffered descriptor is open, before the direct one
  /// (lets a test replace the file in between).
  static std::function<void(size_t)>& afterBufferedOpenForTesting();

private:
  struct Run {
    int64_t shard;
    uint64_t offset;
    uint64_t length;
    unsigned char* destination;
  };
  void readRun(const Run& run, const std::vector<int>& fds, const std::vector<int>& directFds,
               void* bounce, uint64_t& raw, uint64_t& aligned) const;
  static int openDirect(int fd, const std::filesystem::path& path);
  void preadFully(int fd, int64_t shard, unsigned char* out, uint64_t count, uint64_t offset) const;

  // Calls share the bounce buffers: a second caller waits for the first rather than
  // overwriting its reads. Never taken together with mutex_ by close().
  std::mutex callMutex_;
  std::mutex mutex_;
  std::condition_variable stateCondition_;
  int64_t activeReaders_ = 0;
  std::vector<int> fds_;
  // With the bypass, a second descriptor per shard opened with O_DIRECT when the file system
  // allows it (-1 otherwise: the buffered descriptor is used and its pages dropped after use).
  std::vector<int> directFds_;
  std::vector<uint64_t> fileSizes_;
  std::vector<std::filesystem::path> shardPaths_;
  bool bypassPageCache_;
  int64_t maxWorkers_;
  std::vector<void*> bounceBuffers_;
  int64_t bounceCapacity_ = 0;
  bool isClosed_ = false;
  size_t lastRunCount_ = 0;
};

} // namespace pellucor

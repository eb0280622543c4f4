#pragma once
// Which file a shard name led to when its header was read: the expert index derives every offset
// from that file, so whoever opens the shard later must find the same one there.

#include <cstdint>

namespace pellucor {

struct Zuruvod2ShardIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  bool operator==(const Zuruvod2ShardIdentity&) const = default;
};

} // namespace pellucor

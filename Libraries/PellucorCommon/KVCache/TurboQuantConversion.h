#pragma once
// Replacing a model's plain growing caches by TurboQuant caches once they hold more than the
// compression start: the boundary layers that the bit widths call for are kept in 8-bit affine
// form instead, sliding-window and every other kind of cache are left alone (with a one-time
// notice for sliding-window layers).
#include "PellucorCommon/KVCache/KVCache.h"

#include <functional>

namespace pellucor {

/// Converts in place; true when no plain leaf is left waiting below the start.
bool turboQuantizeKVCacheLeaves(std::vector<KVCachePtr>& cache, int keyBits, int valueBits, int64_t quantizedKVStart);

/// Where the one-time sliding-window notice goes (standard output by default); for tests.
void setTurboQuantNoticeSink(std::function<void(const std::string&)> sink);
/// Lets the notice be printed again (for tests).
void resetTurboQuantNoticeForTesting();

} // namespace pellucor

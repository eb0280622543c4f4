/*
 * Turns a model's plain growing caches into TurboQuant caches in place, once they hold more rows
 * than a start offset. A first pass over the leaves logs the sliding-window layers and works out
 * which paths are protected; a second pass, through convertLeaves, builds a replacement for a leaf
 * or hands the same leaf back. Handing back leaf.cache is how a layer stays plain, and setting
 * pending marks it as still waiting for the start. The notice state is one mutex-guarded object
 * shared by the whole process.
 */
#include "PellucorCommon/KVCache/TurboQuantConversion.h"

#include "PellucorCommon/KVCache/KVCacheCompression.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/KVCacheTree.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "PellucorCommon/KVCache/TurboQuantKVCache.h"

#include <cstdio>
#include <mutex>

namespace pellucor {

namespace {

constexpr uint64_t turboSeed = 42;
constexpr int defaultKeyGroupSize = 64;

struct RotatingSkipNotice {
    std::mutex lock;
    bool logged = false;
    std::function<void(const std::string&)> sink;
};
RotatingSkipNotice& notice() {
    static RotatingSkipNotice n;
    return n;
}

// The path list is built before the lock is taken, and a call that finds no rotating leaf returns
// without using up the notice. A path of {3, 1} is written as 3.1.
void logRotatingKVCacheSkipOnce(const std::vector<KVCacheLeaf>& leaves) {
    std::string paths;
    for (const auto& leaf : leaves) {
        if (leaf.kind() != KVCacheLeaf::Kind::rotating) continue;
        std::string p;
        for (size_t i = 0; i < leaf.path.size(); ++i) {
            if (i) p += '.';
            p += std::to_string(leaf.path[i]);
        }
        if (!paths.empty()) paths += ", ";
        paths += p;
    }
    if (paths.empty()) return;
    auto& n = notice();
    std::lock_guard<std::mutex> guard(n.lock);
    if (n.logged) return;
    n.logged = true;
    const std::string line = "[TurboQuant] KV compression was requested, but layer(s) at index " + paths + " " +
                             "use RotatingKVCache (sliding-window) and will stay fp16. TurboQuant only " +
                             "compresses non-rotating (global) KV cache layers.";
    // The sink runs with the lock held, so it must not call the two notice functions below: the
    // mutex is not recursive.
    if (n.sink) n.sink(line);
    else std::printf("%s\n", line.c_str());
}

} // namespace

void setTurboQuantNoticeSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> guard(notice().lock);
    notice().sink = std::move(sink);
}

void resetTurboQuantNoticeForTesting() {
    std::lock_guard<std::mutex> guard(notice().lock);
    notice().logged = false;
}

bool turboQuantizeKVCacheLeaves(std::vector<KVCachePtr>& cache, int keyBits, int valueBits, int64_t quantizedKVStart) {
    // The list of leaves taken here holds every layer's rows: it must be gone before the layers
    // convert, or none of the full-precision rows could be freed until the end.
    const auto protectedPaths = [&] {
        const auto leaves = KVCacheTree::leaves(cache);
        logRotatingKVCacheSkipOnce(leaves);
        return KVCacheTree::turboQuantProtectedPaths(leaves, keyBits, valueBits);
    }();
    return convertLeaves(cache, [&](const KVCacheLeaf& leaf, bool& pending) -> KVCachePtr {
        // The cast is unchecked and relies on convertLeaves passing KVCacheSimple leaves to this
        // callback.
        auto* simple = static_cast<KVCacheSimple*>(leaf.cache.get());
        // The start itself still waits: with a start of 512, offset 512 stays plain and 513
        // converts.
        if (simple->offset() <= quantizedKVStart) {
            pending = true;
            return leaf.cache;
        }
        const auto arrays = simple->innerState();
        const bool both = arrays.size() >= 2;
        const int64_t keyHeadDim = both ? arrays[0].shape(3) : 0, valueHeadDim = both ? arrays[1].shape(3) : 0;
        if (protectedPaths.count(leaf.path)) {
            try {
                return simple->toQuantized(64, 8);
            } catch (const KVCacheError&) {
                // A layer that cannot take the affine form stays plain and is not marked pending.
                return leaf.cache;
            }
        }
        // Packed values are encoded with the key head size: layers whose sizes differ stay plain.
        if (both && keyHeadDim != valueHeadDim) return leaf.cache;
        int groupSize = defaultKeyGroupSize;
        // Keys of 8 bits are stored in affine groups that must fit the head size. Testing this
        // first leaves such a layer plain, where TurboQuantKVCache would stop with a fatal error.
        if (keyBits == 8) {
            if (!both) return leaf.cache;
            auto r = resolvedKVQuantizationGroupSize(defaultKeyGroupSize, keyHeadDim, valueHeadDim);
            if (!r) return leaf.cache;
            groupSize = *r;
        }
        auto turbo = std::make_shared<TurboQuantKVCache>(std::max(keyBits, valueBits), keyBits, valueBits, turboSeed,
                                                         groupSize);
        const int64_t offset = simple->offset();
        // The rows enter raw: the cache compresses them at its first single-position step, so
        // the prompt's later chunks still attend over them in full precision.
        if (both && offset >= 1) turbo->update(firstPositions(arrays[0], offset), firstPositions(arrays[1], offset));
        return turbo;
    });
}

} // namespace pellucor

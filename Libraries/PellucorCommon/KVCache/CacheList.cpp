/*
 * Lets several caches act as one layer cache by passing each operation to the children in list
 * order and merging their answers. That order is what ties the flattened arrays and texts to their
 * owners, so saving, setting and restoring must all walk it alike. Saving writes a record per
 * child, and fromState reads those records back and rebuilds each child through the type registry,
 * which re-enters fromState for nested lists.
 */
#include "PellucorCommon/KVCache/CacheList.h"

#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/KVCacheFatal.h"
#include "PellucorCommon/KVCache/KVCacheTree.h"
#include "PellucorCommon/KVCache/KVCacheTypeRegistry.h"

#include <algorithm>
#include <climits>

namespace pellucor {

using namespace tensor;

const KVCachePtr& CacheList::operator[](int64_t index) const {
    if (index < 0 || index >= int64_t(caches_.size())) PELLUCOR_KV_FATAL("CacheList index out of range");
    return caches_[size_t(index)];
}

// The new child must not be null, because the forwarding methods dereference children without a
// check.
void CacheList::setChild(int64_t index, KVCachePtr cache) {
    if (index < 0 || index >= int64_t(caches_.size())) PELLUCOR_KV_FATAL("CacheList index out of range");
    caches_[size_t(index)] = std::move(cache);
}

KeyValues CacheList::update(const Array&, const Array&) {
    PELLUCOR_KV_FATAL("CacheList should not use update(keys:values:) - use subscript access instead");
}

std::vector<Array> CacheList::innerState() const {
    std::vector<Array> out;
    for (const auto& c : caches_)
        for (auto& a : c->innerState()) out.push_back(a);
    return out;
}

std::vector<Array> CacheList::state() const {
    std::vector<Array> out;
    for (const auto& c : caches_)
        for (auto& a : c->state()) out.push_back(a);
    return out;
}

// Splits the arrays by how many each child holds at this moment, so the children must already be
// filled like the source. Children holding 2 and 3 arrays take [0, 2) and [2, 5); a child that is
// still empty is given none.
void CacheList::setState(const std::vector<Array>& state) {
    size_t position = 0;
    for (const auto& c : caches_) {
        const size_t count = c->state().size();
        if (position + count > state.size()) PELLUCOR_KV_FATAL("CacheList state has fewer arrays than its children hold");
        c->setState({state.begin() + long(position), state.begin() + long(position + count)});
        position += count;
    }
}

// Writes the child count, then for each child its class name, array count, text count and texts. A
// list of one chunked cache with two arrays, chunk size 256 and start 0 gives "1",
// "ChunkedKVCache", "2", "2", "256", "0". A nested list's whole output becomes the texts of its
// record. fromState depends on this layout.
std::vector<std::string> CacheList::metaState() const {
    std::vector<std::string> out = {std::to_string(caches_.size())};
    for (const auto& c : caches_) {
        auto meta = c->metaState();
        out.push_back(c->serializedClassName().value_or(c->typeName()));
        out.push_back(std::to_string(c->state().size()));
        out.push_back(std::to_string(meta.size()));
        for (auto& m : meta) out.push_back(m);
    }
    return out;
}

KVCachePtr CacheList::copy() const {
    std::vector<KVCachePtr> children;
    for (const auto& c : caches_) children.push_back(c->copy());
    return std::make_shared<CacheList>(std::move(children));
}

void CacheList::prepare(const std::optional<std::vector<int64_t>>& lengths) {
    for (const auto& c : caches_) c->prepare(lengths);
}

void CacheList::prepare(const std::optional<Array>& lengths) {
    for (const auto& c : caches_) c->prepare(lengths);
}

void CacheList::finalize() {
    for (const auto& c : caches_) c->finalize();
}

bool CacheList::isTrimmable(int64_t after) const {
    for (const auto& c : caches_)
        if (!c->isTrimmable(after)) return false;
    return true;
}

// The child that can give up the fewest positions sets the limit. The empty list is handled first,
// or the INT64_MAX starting value would be returned.
int64_t CacheList::maxTrimCount() const {
    if (caches_.empty()) return 0;
    int64_t out = INT64_MAX;
    for (const auto& c : caches_) out = std::min(out, c->maxTrimCount());
    return out;
}

// Reports the child that has lost the most, not a sum, since the children are parallel caches of
// one layer.
int64_t CacheList::evictedTokenCount() const {
    int64_t out = 0;
    for (const auto& c : caches_) out = std::max(out, c->evictedTokenCount());
    return out;
}

// The check comes before any child is touched, so a refusal leaves them all as they were. The
// count returned is the last child's.
int64_t CacheList::trim(int64_t n) {
    if (!canRewindConvolutionCache(*this, n)) return 0;
    int64_t last = 0;
    for (const auto& c : caches_) last = c->trim(n);
    return last;
}

// Unlike rewriteLeaves, this also hands auxiliary caches to the transform.
void CacheList::mapChildren(const std::function<KVCachePtr(const KVCachePtr&)>& transform) {
    for (auto& c : caches_) {
        if (auto* list = dynamic_cast<CacheList*>(c.get())) list->mapChildren(transform);
        else c = transform(c);
    }
}

// Each leaf is passed with its index path from the root: under path {1}, leaf 2 of child list 0
// gets {1, 0, 2}. Auxiliary caches are skipped but still use up an index, so paths match positions
// in children().
void CacheList::rewriteLeaves(const std::vector<int64_t>& path,
                              const std::function<KVCachePtr(const KVCacheLeaf&)>& transform) {
    for (size_t i = 0; i < caches_.size(); ++i) {
        std::vector<int64_t> childPath = path;
        childPath.push_back(int64_t(i));
        KVCachePtr& c = caches_[i];
        if (auto* list = dynamic_cast<CacheList*>(c.get())) list->rewriteLeaves(childPath, transform);
        else if (!dynamic_cast<AuxiliaryKVCache*>(c.get())) c = transform(KVCacheLeaf{childPath, c});
    }
}

std::shared_ptr<CacheList> CacheList::fromState(const std::vector<Array>& state, const std::vector<std::string>& m) {
    // Nesting is bounded so that a crafted file cannot exhaust the stack.
    static thread_local int depth = 0;
    // The destructor lowers the depth on exceptions too; otherwise one failed restore would leave
    // the thread's counter raised for later ones. Being per thread, the counter does not mix
    // parallel restores.
    struct DepthGuard {
        DepthGuard() { ++depth; }
        ~DepthGuard() { --depth; }
    } guard;
    if (depth > 64) throw KVCacheError("CacheList metaState truncated");

    // An empty text list is rejected here, which keeps the size() - 1 below from wrapping around.
    auto count = m.empty() ? std::nullopt : parseDecimalInteger(m[0]);
    if (!count || *count < 0) throw KVCacheError("CacheList metaState missing child count");
    // Each child takes at least three texts: a count beyond that cannot be what the file holds.
    if (*count > int64_t(m.size() - 1) / 3) throw KVCacheError("CacheList metaState truncated");
    std::vector<KVCachePtr> children;
    size_t text = 1, arrays = 0;
    for (int64_t child = 0; child < *count; ++child) {
        if (m.size() < text + 3) throw KVCacheError("CacheList metaState truncated");
        const std::string& className = m[text];
        auto stateCount = parseDecimalInteger(m[text + 1]);
        if (!stateCount || *stateCount < 0) throw KVCacheError("CacheList: invalid stateCount for child");
        auto metaCount = parseDecimalInteger(m[text + 2]);
        if (!metaCount || *metaCount < 0) throw KVCacheError("CacheList: invalid metaStateCount for child");
        text += 3;
        // A declared count longer than what is left is cut short at the end of its list; the
        // child's own restore then judges what it got.
        const size_t metaEnd = text + size_t(std::min<int64_t>(*metaCount, int64_t(m.size() - text)));
        const size_t stateStart = std::min(arrays, state.size());
        // The minimum is taken on the signed counts before the addition, so a huge declared count
        // cannot overflow: 5 declared with 2 arrays left ends 2 past the start.
        const size_t stateEnd = stateStart + size_t(std::min<int64_t>(*stateCount, int64_t(state.size() - stateStart)));
        std::vector<std::string> childMeta(m.begin() + long(text), m.begin() + long(metaEnd));
        std::vector<Array> childState(state.begin() + long(stateStart), state.begin() + long(stateEnd));
        children.push_back(KVCacheTypeRegistry::shared().restoreCacheFromMetaState(className, childState, childMeta));
        // The positions move by the declared counts, stopping at the end of their lists.
        text = metaEnd;
        arrays = stateEnd;
    }
    return std::make_shared<CacheList>(std::move(children));
}

} // namespace pellucor

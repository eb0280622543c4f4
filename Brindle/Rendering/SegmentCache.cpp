/*
 * Answers from the cache when the whole stored text equals the current one; otherwise segments
 * again and inserts the result.
 */
#include "Rendering/SegmentCache.h"

#include "Rendering/MessageSegmenter.h"

namespace brindle {

SegmentCache& SegmentCache::shared() {
    static SegmentCache instance;
    return instance;
}

std::vector<RenderBlock> SegmentCache::blocks(const std::string& messageID, std::string_view text) {
    // The id alone is not enough, since a growing reply keeps it.
    if (auto entry = cache.value(messageID); entry && entry->content == text) return std::move(entry->blocks);
    auto result = MessageSegmenter::segment(text);
    cache.insert(Entry{std::string(text), result}, messageID);
    return result;
}

} // namespace brindle

#pragma once

// The segments of each message by message id, so a transcript redraw does not segment
// unchanged messages again. Used from the main thread only.

#include "Rendering/RenderBlock.h"
#include "Rendering/TwoGenerationCache.h"

#include <string>
#include <string_view>
#include <vector>

namespace brindle {

class SegmentCache {
public:
    struct Entry {
        std::string content;
        std::vector<RenderBlock> blocks;
    };

    static SegmentCache& shared();

    /// The blocks of the message's current text: the stored ones when the text is unchanged,
    /// otherwise segmented afresh and stored under the message id.
    std::vector<RenderBlock> blocks(const std::string& messageID, std::string_view text);

    TwoGenerationCache<std::string, Entry> cache{256};
};

} // namespace brindle

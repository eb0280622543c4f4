#pragma once

// Which prompt tokens the streamed runner's key-value state holds, and how much of it a new turn
// may reuse. The decode runner reuses its state only for the same conversation, system prompt
// and thinking switch: over attention-only layers it goes back to the longest prefix the new
// prompt shares with what it holds (the held reply and its thought channel are rendered
// differently in the next prompt), and with delta-net layers only when the new prompt extends
// what it holds. A runner that can rewind across conversations compares token prefixes only and
// goes back to the longest shared prefix.

#include "PellucorCommon/Utilities/Uuid.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brindle {

struct StreamedMoEKVCacheState {
    pellucor::Uuid conversationID;
    std::string systemPrompt;
    bool thinkingEnabled = false;
    std::vector<std::int32_t> kvTokenIDs;
    bool operator==(const StreamedMoEKVCacheState&) const = default;
};

struct StreamedMoEKVReusePolicy {
    // What a turn knows of its runner.
    struct Runner {
        bool rewindable = false;
        // Positions the runner can go back from its current one (sliding-window rings); the largest
        // value otherwise.
        std::int64_t maxRewindDistance = INT64_MAX;
        // The runner's current position.
        std::int64_t position = 0;
        // Goes back within its own conversation (the decode runner over attention-only layers).
        bool keepsPrefix = false;
    };
    // What a turn is about to prompt.
    struct Turn {
        pellucor::Uuid conversationID;
        std::string systemPrompt;
        bool thinkingEnabled = false;
        bool hasImages = false;
    };

    // The number of prompt tokens the completion may take from the cache (at least 1 and always
    // fewer than the prompt), or nothing for a fresh start.
    static std::optional<std::int64_t> cachedPromptTokens(const std::optional<StreamedMoEKVCacheState>& cache,
                                                          const std::vector<std::int32_t>& promptIDs,
                                                          const Turn& turn, const Runner& runner);
};

} // namespace brindle

#pragma once

// Routes the streamed engine's generated tokens into thinking and answer events. On top of the
// think-tag filter it handles what only the token level shows: marker tokens whose text is
// empty, and an open marker that the reply repeats at its start although the prompt opened the
// reasoning already. Owned by one turn; no locks.

#include "Engine/ThinkTagFilter.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace skerrow {
class SkTokenizer;
}

namespace brindle {

class StreamedMoEEventRouter {
public:
    using Emit = ThinkingEventRouter::Emit;

    StreamedMoEEventRouter(const skerrow::SkTokenizer& tokenizer, bool thinkingEnabled);

    // One generated token and the text it adds.
    void consume(std::int32_t tokenID, std::string_view delta, const Emit& emit);
    // Text released at the end that belongs to no single token.
    void consumeTail(std::string_view text, const Emit& emit);
    // At the normal end of the turn: held leading text goes to the filter, then it finishes.
    void finish(const Emit& emit);
    // When the turn is cancelled.
    void flushOnCancel(const Emit& emit);

    ThinkingEventRouter router;
    std::int32_t thoughtOpenID = -1;
    std::string thoughtOpenMarker;
    std::int32_t thoughtCloseID = -1;
    std::string thoughtCloseMarker;
    bool awaitingThoughtClose = false;
    std::optional<std::string> leadingOpenBuffer;

private:
    void phaseB(std::int32_t tokenID, std::string delta, const Emit& emit);
};

} // namespace brindle

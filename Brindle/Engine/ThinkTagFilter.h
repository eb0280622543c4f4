#pragma once

// Splits a streamed reply into thinking text and answer text while it streams, without ever
// releasing a half-written marker; the router turns the split into engine events.
//
// Lengths count characters as the user sees them (extended grapheme clusters). Text may arrive
// cut anywhere, even inside a UTF-8 sequence: a released piece never ends inside one (an
// incomplete tail waits for its remaining bytes), so the split is the same whatever the chunking.

#include "Engine/ChatEngine.h"
#include "Engine/UserDefaults.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace brindle {

class ThinkTagFilter {
public:
    enum class Mode { pending, thinking, content };

    struct Output {
        std::string thinking;
        std::string answer;
        bool operator==(const Output&) const = default;
    };
    struct FinishOutput {
        std::string thinking;
        std::string answer;
        bool reclassified = false;
        bool operator==(const FinishOutput&) const = default;
    };

    // A filter in the given mode with the given markers; the held-back tail is the close
    // marker's length in characters, at least 1.
    ThinkTagFilter(Mode mode, std::string openMarker, std::string closeMarker);

    // A filter by the rules engines share: disabled means `content` with empty markers; enabled
    // means `thinking` when preopened (or the model starts inside), `pending` otherwise.
    static ThinkTagFilter make(bool enabled, bool preopened, bool startsInside, std::string openMarker,
                               std::string closeMarker);

    // One chunk of reply text; the thinking and answer text it releases.
    Output consume(std::string_view chunk);
    // At the normal end of the reply. A reply that never closed its reasoning is reclassified:
    // all of its thinking comes back as answer text.
    FinishOutput finish();
    // When the reply is cancelled: what can be released, less a partial close marker.
    Output flushPartialOnCancel();

    Mode mode() const { return mode_; }
    std::size_t holdback() const { return holdback_; }
    const std::string& emittedThinking() const { return emittedThinking_; }

private:
    void consumeThinking(std::string_view text, Output& out);
    void releaseAnswer(std::string_view text, Output& out);
    std::string_view candidate() const;
    void rememberLeadingWhitespace(std::size_t candidateBytes);
    static std::size_t safePrefixExcludingPartialMarker(std::string_view text, std::string_view marker);
    // Forgets everything held back once the stream has ended either way.
    void clearHeldText();

    Mode mode_;
    std::string pendingBuffer_;
    std::string carry_;
    std::string emittedThinking_;
    std::string openMarker_;
    std::string closeMarker_;
    std::size_t holdback_;
    // Bytes at the start of `pendingBuffer` known to be whole white-space characters, so that a
    // long run of white space is scanned once, not again with every chunk.
    std::size_t pendingWhitespace_ = 0;
};

// Feeds a filter and reports its output as engine events.
class ThinkingEventRouter {
public:
    using Emit = std::function<void(EngineEvent)>;

    explicit ThinkingEventRouter(ThinkTagFilter filter) : filter(std::move(filter)) {}

    // `thinkingDelta`, then `delta`, each only when not empty; an empty chunk does nothing.
    void consume(std::string_view chunk, const Emit& emit);
    // As consume; a reclassified reply sends its `delta` and then always `thinkingReclassified`.
    void finish(const Emit& emit);
    void flushOnCancel(const Emit& emit);

    ThinkTagFilter filter;
};

// The user's thinking switch: on unless "thinking.enabled" holds a false Boolean.
struct ThinkingPreference {
    static constexpr const char* key = "thinking.enabled";
    static bool isEnabled(const UserDefaults& defaults);
};

} // namespace brindle

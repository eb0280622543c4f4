/*
 * Sorts a streamed reply into thinking and answer text and passes the pieces on as events. The
 * filter's mode only moves forward: pending until the first visible text shows whether the reply
 * starts with the open marker, thinking until the close marker, then content. Bytes that can't be
 * released yet wait in pendingBuffer_ while pending and in carry_ afterwards. Released thinking is
 * also kept, so that finish can hand all of it back as answer text. Chunks must come in order,
 * followed by either finish or flushPartialOnCancel, which clear the held text.
 */
#include "Engine/ThinkTagFilter.h"

#include "Engine/CatalogModel.h"
#include "PellucorCommon/Utilities/UnicodeText.h"

#include <algorithm>

namespace brindle {

namespace {

// Length of a UTF-8 sequence that has started at the end of the text but misses bytes; 0 when
// the text ends on a complete scalar (or on bytes that can never complete one).
std::size_t incompleteUtf8Tail(std::string_view text) {
    const std::size_t n = text.size();
    // A UTF-8 sequence has at most four bytes, so an unfinished one has at most three. For a text
    // ending in E2 82, the second step back finds the lead E2, which needs 3 bytes but has 2, so
    // the result is 2.
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, n); ++back) {
        auto byte = static_cast<unsigned char>(text[n - back]);
        if ((byte & 0xC0) == 0x80) continue; // continuation byte: keep looking for the lead
        std::size_t need = 0;
        if (byte >= 0xC2 && byte <= 0xDF) need = 2;
        else if (byte >= 0xE0 && byte <= 0xEF) need = 3;
        else if (byte >= 0xF0 && byte <= 0xF4) need = 4;
        // A byte that can't lead a sequence leaves need at 0 and gives 0, so broken input is
        // passed on and not held forever.
        return need > back ? back : 0;
    }
    return 0;
}

} // namespace

// closeMarker_ is declared before holdback_, so it is already filled when its characters are
// counted.
ThinkTagFilter::ThinkTagFilter(Mode mode, std::string openMarker, std::string closeMarker)
    : mode_(mode), openMarker_(std::move(openMarker)), closeMarker_(std::move(closeMarker)),
      holdback_(std::max<std::size_t>(1, pellucor::unicode::characterCount(closeMarker_))) {}

ThinkTagFilter ThinkTagFilter::make(bool enabled, bool preopened, bool startsInside, std::string openMarker,
                                    std::string closeMarker) {
    if (!enabled) return ThinkTagFilter(Mode::content, {}, {});
    return ThinkTagFilter(preopened || startsInside ? Mode::thinking : Mode::pending, std::move(openMarker),
                          std::move(closeMarker));
}

ThinkTagFilter ThinkingConfig::makeFilter(bool enabled, bool preopened) const {
    return ThinkTagFilter::make(enabled, preopened, startsInside, open, close);
}

// The result is a view into pendingBuffer_, so callers must copy it before they clear that buffer.
std::string_view ThinkTagFilter::candidate() const {
    return pellucor::unicode::trimLeadingWhitespace(std::string_view(pendingBuffer_).substr(pendingWhitespace_));
}

void ThinkTagFilter::rememberLeadingWhitespace(std::size_t candidateBytes) {
    const std::size_t whitespace = pendingBuffer_.size() - candidateBytes;
    // The last white-space character stays unscanned: a combining mark may still join it.
    if (whitespace <= pendingWhitespace_) return;
    auto bounds = pellucor::unicode::characterBoundaries(
        std::string_view(pendingBuffer_).substr(pendingWhitespace_, whitespace - pendingWhitespace_));
    // The boundaries include both ends of the text. Three new spaces give 0, 1, 2, 3, and the
    // second to last, 2, is added; a single space gives 0, 1 and adds nothing.
    pendingWhitespace_ += bounds[bounds.size() - 2];
}

ThinkTagFilter::Output ThinkTagFilter::consume(std::string_view chunk) {
    Output out;
    switch (mode_) {
    case Mode::content:
        releaseAnswer(chunk, out);
        break;
    case Mode::thinking:
        consumeThinking(chunk, out);
        break;
    case Mode::pending: {
        pendingBuffer_ += chunk;
        std::string_view c = candidate();
        rememberLeadingWhitespace(c.size());
        // Nothing but white space yet, or a first character whose bytes are still arriving.
        if (c.empty() || incompleteUtf8Tail(c) == c.size()) break;
        // The full marker must be tested first, since a candidate equal to it would also pass the
        // prefix test below. With the marker "<t>", "<t" keeps waiting, "<t>hi" starts thinking
        // with "hi", and "<b" becomes answer text. Leading white space is dropped in the last two
        // cases.
        if (c.starts_with(openMarker_)) {
            std::string rest(c.substr(openMarker_.size()));
            pendingBuffer_.clear();
            pendingWhitespace_ = 0;
            mode_ = Mode::thinking;
            consumeThinking(rest, out);
        } else if (std::string_view(openMarker_).starts_with(c)) {
            // An open marker still being written.
        } else {
            std::string text(c);
            pendingBuffer_.clear();
            pendingWhitespace_ = 0;
            mode_ = Mode::content;
            releaseAnswer(text, out);
        }
        break;
    }
    }
    return out;
}

void ThinkTagFilter::consumeThinking(std::string_view text, Output& out) {
    carry_ += text;
    // The search covers the held text too, so a marker split over several chunks is found once its
    // last byte arrives.
    if (auto pos = carry_.find(closeMarker_); pos != std::string::npos) {
        out.thinking.append(carry_, 0, pos);
        emittedThinking_.append(carry_, 0, pos);
        // The line feeds that follow the marker in the same chunk separate it from the answer;
        // line feeds that come only with a later chunk are the answer's own.
        std::string_view after = std::string_view(carry_).substr(pos + closeMarker_.size());
        // When only line feeds follow, the search gives npos and min limits it to the whole
        // length, so all of them are removed.
        after.remove_prefix(std::min(after.size(), after.find_first_not_of('\n')));
        // Copied because the view points into carry_, which must be empty before releaseAnswer
        // appends to it.
        std::string answer(after);
        carry_.clear();
        mode_ = Mode::content;
        releaseAnswer(answer, out);
        return;
    }
    auto bounds = pellucor::unicode::characterBoundaries(carry_);
    const std::size_t characters = bounds.size() - 1;
    if (characters <= holdback_) return;
    // With the close marker "</t>" four characters are held: "abcdef" has six, so the cut falls at
    // 2, "ab" goes out and "cdef" stays.
    std::size_t cut = bounds[characters - holdback_];
    // Never release the start of a close marker or a character whose bytes are still arriving,
    // even where grapheme clusters make the held characters fewer bytes than that.
    cut = std::min(cut, carry_.size() - pellucor::unicode::heldBackSuffixBytes(carry_, {closeMarker_}));
    cut = std::min(cut, carry_.size() - incompleteUtf8Tail(carry_));
    out.thinking.append(carry_, 0, cut);
    emittedThinking_.append(carry_, 0, cut);
    carry_.erase(0, cut);
}

// For "a" followed by the lone byte C3, "a" goes out and C3 waits in carry_ for the next chunk, so
// at most three bytes stay held here.
void ThinkTagFilter::releaseAnswer(std::string_view text, Output& out) {
    carry_ += text;
    const std::size_t keep = incompleteUtf8Tail(carry_);
    out.answer.append(carry_, 0, carry_.size() - keep);
    carry_.erase(0, carry_.size() - keep);
}

ThinkTagFilter::FinishOutput ThinkTagFilter::finish() {
    FinishOutput out;
    switch (mode_) {
    case Mode::pending:
        // A reply that ends while pending may hold just the start of an open marker; it is then
        // plain answer text.
        out.answer = std::string(pellucor::unicode::trimWhitespace(pendingBuffer_));
        break;
    case Mode::thinking:
        // This includes thinking that consume has already released, so the flag must tell the
        // receiver that the text is not new.
        out.answer = emittedThinking_ + carry_;
        out.reclassified = true;
        break;
    case Mode::content:
        out.answer = carry_;
        break;
    }
    clearHeldText();
    return out;
}

ThinkTagFilter::Output ThinkTagFilter::flushPartialOnCancel() {
    Output out;
    switch (mode_) {
    case Mode::pending: {
        std::string_view c = candidate();
        // Unlike finish, a cancelled reply drops an open marker that was only partly written.
        if (!c.empty() && !std::string_view(openMarker_).starts_with(c)) out.answer = std::string(c);
        break;
    }
    case Mode::thinking:
        out.thinking = carry_.substr(0, safePrefixExcludingPartialMarker(carry_, closeMarker_));
        break;
    case Mode::content:
        out.answer = carry_;
        break;
    }
    clearHeldText();
    return out;
}

// The mode is left alone, so mode() still tells where the stream ended.
void ThinkTagFilter::clearHeldText() {
    pendingBuffer_.clear();
    pendingWhitespace_ = 0;
    carry_.clear();
    emittedThinking_.clear();
}

std::size_t ThinkTagFilter::safePrefixExcludingPartialMarker(std::string_view text, std::string_view marker) {
    if (marker.empty()) return text.size();
    auto bounds = pellucor::unicode::characterBoundaries(text);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        std::size_t start = bounds[i];
        // A tail longer than the marker can't be its beginning. For "ab</" and "</t>", the tail
        // starting at 2 is the first to match, so 2 is returned and "ab" can be released.
        if (text.size() - start > marker.size()) continue;
        if (marker.starts_with(text.substr(start))) return start;
    }
    return text.size();
}

void ThinkingEventRouter::consume(std::string_view chunk, const Emit& emit) {
    if (chunk.empty()) return;
    auto out = filter.consume(chunk);
    // One chunk can close the thinking and begin the answer, so thinking must be sent first to
    // keep the reply's order.
    if (!out.thinking.empty()) emit(EngineEvent::thinkingDelta(std::move(out.thinking)));
    if (!out.answer.empty()) emit(EngineEvent::delta(std::move(out.answer)));
}

void ThinkingEventRouter::finish(const Emit& emit) {
    auto out = filter.finish();
    if (out.reclassified) {
        // The delta repeats thinking that was sent earlier as thinkingDelta events; the event
        // after it marks that change.
        if (!out.answer.empty()) emit(EngineEvent::delta(std::move(out.answer)));
        emit(EngineEvent::thinkingReclassified());
        return;
    }
    if (!out.thinking.empty()) emit(EngineEvent::thinkingDelta(std::move(out.thinking)));
    if (!out.answer.empty()) emit(EngineEvent::delta(std::move(out.answer)));
}

void ThinkingEventRouter::flushOnCancel(const Emit& emit) {
    auto out = filter.flushPartialOnCancel();
    if (!out.thinking.empty()) emit(EngineEvent::thinkingDelta(std::move(out.thinking)));
    if (!out.answer.empty()) emit(EngineEvent::delta(std::move(out.answer)));
}

bool ThinkingPreference::isEnabled(const UserDefaults& defaults) {
    // A missing key and a value of another type both give no Boolean, so even a stored string
    // "false" leaves thinking on.
    auto value = defaults.boolean(key);
    return !(value && !*value);
}

} // namespace brindle

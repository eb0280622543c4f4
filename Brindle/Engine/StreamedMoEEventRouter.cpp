/*
 * Sorts the pieces of a reply into events by steering a tag filter with what the token ids add.
 * The constructor picks the markers and ids for the tokenizer's dialect. consume() then holds back
 * leading text until it is clear whether the reply repeats the open marker, and phaseB() writes a
 * marker's text into the stream when its token came without it. Feed the tokens in order, then the
 * tail, and end with finish() or flushOnCancel(); both empty the held text before they close the
 * filter.
 */
#include "Engine/StreamedMoEEventRouter.h"

#include "PellucorCommon/Utilities/UnicodeText.h"
#include "Skerrow/Tokenization/SkTokenizer.h"

namespace brindle {

namespace {

constexpr const char* gemmaOpen = "<|channel>thought";
constexpr const char* gemmaClose = "<channel|>";
constexpr const char* thinkOpen = "<think>";
constexpr const char* thinkClose = "</think>";

ThinkTagFilter makeFilter(bool thinking, const char* open, const char* close) {
    return ThinkTagFilter::make(thinking, true, false, open, close);
}

} // namespace

StreamedMoEEventRouter::StreamedMoEEventRouter(const skerrow::SkTokenizer& tokenizer, bool thinkingEnabled)
    : router(ThinkTagFilter(ThinkTagFilter::Mode::content, "", "")) {
    switch (tokenizer.dialect) {
    case skerrow::ChatDialect::gemma:
        router = ThinkingEventRouter(makeFilter(thinkingEnabled, gemmaOpen, gemmaClose));
        thoughtOpenMarker = gemmaOpen;
        thoughtCloseMarker = gemmaClose;
        thoughtCloseID = tokenizer.channelEndID;
        awaitingThoughtClose = thinkingEnabled;
        // An engaged buffer, even an empty one, means the start of the reply is still being
        // examined; with thinking off nothing is held back.
        if (thinkingEnabled) leadingOpenBuffer = std::string();
        break;
    case skerrow::ChatDialect::chatml:
        router = ThinkingEventRouter(makeFilter(thinkingEnabled, thinkOpen, thinkClose));
        thoughtOpenMarker = thinkOpen;
        thoughtCloseMarker = thinkClose;
        thoughtCloseID = tokenizer.thinkEndID.value_or(tokenizer.channelEndID);
        awaitingThoughtClose = thinkingEnabled;
        break;
    case skerrow::ChatDialect::flint:
        // The Flint reply always begins inside its reasoning, whatever the user's switch.
        router = ThinkingEventRouter(makeFilter(true, thinkOpen, thinkClose));
        // A missing id becomes -1. The id checks ask for 0 or more, so the marker is then
        // recognised by its text alone.
        thoughtOpenID = tokenizer.thinkStartID.value_or(-1);
        thoughtOpenMarker = thinkOpen;
        thoughtCloseID = tokenizer.thinkEndID.value_or(-1);
        thoughtCloseMarker = thinkClose;
        awaitingThoughtClose = true;
        leadingOpenBuffer = std::string();
        break;
    }
}

void StreamedMoEEventRouter::consume(std::int32_t tokenID, std::string_view delta, const Emit& emit) {
    std::string text(delta);
    if (leadingOpenBuffer) {
        const std::string held = std::move(*leadingOpenBuffer);
        if (!thoughtOpenMarker.empty() && thoughtOpenID >= 0 && tokenID == thoughtOpenID) {
            leadingOpenBuffer.reset();
            const std::string joined = held + text;
            const std::string_view rest = pellucor::unicode::trimLeadingWhitespace(joined);
            text = rest.starts_with(thoughtOpenMarker) ? std::string(rest.substr(thoughtOpenMarker.size())) : joined;
        } else if (!thoughtCloseMarker.empty() && thoughtCloseID >= 0 && tokenID == thoughtCloseID) {
            // A close token ends the wait: the held text goes to the filter first to keep the
            // order, then phaseB() handles the closing token itself.
            leadingOpenBuffer.reset();
            router.consume(held, emit);
        } else {
            const std::string joined = held + text;
            const std::string_view rest = pellucor::unicode::trimLeadingWhitespace(joined);
            if (rest.empty()) {
                leadingOpenBuffer = joined;
                return;
            }
            if (rest.starts_with(thoughtOpenMarker)) {
                leadingOpenBuffer.reset();
                text = std::string(rest.substr(thoughtOpenMarker.size()));
            } else if (thoughtOpenMarker.starts_with(rest)) {
                // The text so far is a beginning of the marker. "<|chan" is kept, and when
                // "nel>thought\nHi" follows, the joined text loses the marker and "\nHi" goes on.
                leadingOpenBuffer = joined;
                return;
            } else {
                leadingOpenBuffer.reset();
                // No marker after all, so everything held goes out, leading whitespace included.
                text = joined;
            }
        }
    }
    phaseB(tokenID, std::move(text), emit);
}

void StreamedMoEEventRouter::phaseB(std::int32_t tokenID, std::string delta, const Emit& emit) {
    const auto mode = router.filter.mode();
    if (mode == ThinkTagFilter::Mode::pending && !thoughtOpenMarker.empty() && thoughtOpenID >= 0 &&
        tokenID == thoughtOpenID) {
        // The filter works on text, so a marker token that decoded to nothing gets its marker
        // written in; text that already has it is not given a second one.
        if (delta.find(thoughtOpenMarker) == std::string::npos) delta += thoughtOpenMarker;
        router.consume(delta, emit);
        awaitingThoughtClose = router.filter.mode() == ThinkTagFilter::Mode::thinking;
        return;
    }
    // The flag lets a close token count even while the filter's mode is not thinking. Once it is
    // used up, a further close token passes as ordinary text unless the filter is thinking again.
    if ((mode == ThinkTagFilter::Mode::thinking || awaitingThoughtClose) && !thoughtCloseMarker.empty() &&
        thoughtCloseID >= 0 && tokenID == thoughtCloseID) {
        awaitingThoughtClose = false;
        if (delta.find(thoughtCloseMarker) == std::string::npos) delta += thoughtCloseMarker;
        router.consume(delta, emit);
        return;
    }
    router.consume(delta, emit);
    if (router.filter.mode() == ThinkTagFilter::Mode::thinking) awaitingThoughtClose = true;
}

void StreamedMoEEventRouter::consumeTail(std::string_view text, const Emit& emit) {
    if (leadingOpenBuffer) {
        // The tail carries no token id, so the held text is released in front of it without
        // another look for the marker.
        std::string joined = std::move(*leadingOpenBuffer) + std::string(text);
        leadingOpenBuffer.reset();
        router.consume(joined, emit);
        return;
    }
    router.consume(text, emit);
}

void StreamedMoEEventRouter::finish(const Emit& emit) {
    if (leadingOpenBuffer) {
        if (!leadingOpenBuffer->empty()) router.consume(*leadingOpenBuffer, emit);
        leadingOpenBuffer.reset();
    }
    router.finish(emit);
}

void StreamedMoEEventRouter::flushOnCancel(const Emit& emit) {
    if (leadingOpenBuffer) {
        const std::string held = std::move(*leadingOpenBuffer);
        leadingOpenBuffer.reset();
        const std::string_view rest = pellucor::unicode::trimLeadingWhitespace(held);
        // Blank text or a partial marker is dropped here, while finish() passes it on.
        if (!rest.empty() && !thoughtOpenMarker.starts_with(rest)) router.consume(held, emit);
    }
    router.flushOnCancel(emit);
}

} // namespace brindle

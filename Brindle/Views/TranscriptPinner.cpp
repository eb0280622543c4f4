#include "Views/TranscriptPinner.h"

namespace brindle {

void TranscriptPinner::setStreamingHere(bool streaming) { set(streamingHere_, streaming); }

bool TranscriptPinner::geometryChanged(double offset, double viewportHeight, double contentHeight) {
    const bool now = isAtBottom(offset, viewportHeight, contentHeight);
    if (!primed_) {
        // The first layout of a conversation on screen: it opens where the view put it.
        primed_ = true;
        lastAtBottom_ = now;
        lastContentHeight_ = contentHeight;
        set(atBottom_, now);
        return false;
    }
    if (now == lastAtBottom_ && contentHeight == lastContentHeight_) return false;
    const bool was = lastAtBottom_;
    const bool heightChanged = contentHeight != lastContentHeight_;
    lastAtBottom_ = now;
    lastContentHeight_ = contentHeight;
    set(atBottom_, now);
    if (now) set(paused_, false);
    else if (scrolling_) set(paused_, true);
    if (!heightChanged) return false; // scrolling alone never scrolls
    // While the user scrolls, the list measures rows as they come into view: its content height
    // moves under the user's hand and must not take the view away from them.
    if (scrolling_) return false;
    if (was || now) return true;
    return streamingHere_ && !paused_;
}

void TranscriptPinner::phaseChanged(Phase phase, double offset, double viewportHeight, double contentHeight) {
    const bool bottom = isAtBottom(offset, viewportHeight, contentHeight);
    switch (phase) {
    case Phase::Tracking:
    case Phase::Interacting:
    case Phase::Decelerating:
        set(scrolling_, true);
        if (!bottom) set(paused_, true);
        break;
    case Phase::Idle:
        if (scrolling_) set(paused_, !bottom);
        set(scrolling_, false);
        break;
    case Phase::Animating: break;
    }
}

bool TranscriptPinner::messagesChanged() const { return atBottom_ || (streamingHere_ && !paused_); }

bool TranscriptPinner::streamedTextChanged() const { return streamingHere_ && (atBottom_ || !paused_); }

void TranscriptPinner::streamingMessageChanged() {
    if (atBottom_) set(paused_, false);
}

void TranscriptPinner::jumpToEnd() {
    set(atBottom_, true);
    set(paused_, false);
}

void TranscriptPinner::reset() {
    set(atBottom_, true);
    set(paused_, false);
    set(scrolling_, false);
    lastAtBottom_ = true;
    lastContentHeight_ = -1;
    primed_ = false;
}

} // namespace brindle

#include "Views/TranscriptPinner.h"

#include <gtest/gtest.h>

using brindle::TranscriptPinner;
using Phase = TranscriptPinner::Phase;

// Geometry below: (offset from the top of the content, visible height 600, content height).
TEST(TranscriptPinner, AConversationOpensWhereItIsPutAndShowsTheJumpControlWhenLong) {
    TranscriptPinner pin;
    EXPECT_FALSE(pin.geometryChanged(0, 600, 5000)); // opened at its first message, not moved
    EXPECT_FALSE(pin.atBottom());
    EXPECT_FALSE(pin.messagesChanged()); // not at the end and nothing streams: stays put
    pin.reset();
    EXPECT_FALSE(pin.geometryChanged(0, 600, 300)); // shorter than the view: at the end
    EXPECT_TRUE(pin.atBottom());
    EXPECT_TRUE(pin.messagesChanged());
}

TEST(TranscriptPinner, FollowsAStreamUntilTheUserScrollsAwayAndAgainWhenTheyComeBack) {
    TranscriptPinner pin;
    pin.setStreamingHere(true);
    pin.geometryChanged(0, 600, 500);
    EXPECT_TRUE(pin.geometryChanged(0, 600, 900));    // the reply grew past the view: follow it
    EXPECT_FALSE(pin.geometryChanged(300, 600, 900)); // the scroll itself: same height, no scroll
    EXPECT_TRUE(pin.atBottom());
    EXPECT_TRUE(pin.streamedTextChanged());

    // A drag more than 60 points above the end pauses following.
    pin.phaseChanged(Phase::Tracking, 200, 600, 900);
    EXPECT_TRUE(pin.userIsScrolling());
    EXPECT_TRUE(pin.userPausedAutoScroll());
    EXPECT_FALSE(pin.geometryChanged(200, 600, 900));
    EXPECT_FALSE(pin.geometryChanged(200, 600, 950)); // rows measured while scrolling: no jump
    pin.phaseChanged(Phase::Idle, 200, 600, 950);
    EXPECT_TRUE(pin.userPausedAutoScroll());
    EXPECT_FALSE(pin.atBottom()); // the jump-to-end control shows
    EXPECT_FALSE(pin.geometryChanged(200, 600, 1400)); // later text does not move the view
    EXPECT_FALSE(pin.streamedTextChanged());

    // Back down by hand: following resumes.
    pin.phaseChanged(Phase::Tracking, 780, 600, 1400);
    EXPECT_FALSE(pin.geometryChanged(780, 600, 1400));
    EXPECT_TRUE(pin.atBottom());
    EXPECT_FALSE(pin.userPausedAutoScroll());
    pin.phaseChanged(Phase::Idle, 780, 600, 1400);
    EXPECT_FALSE(pin.userIsScrolling());
    EXPECT_TRUE(pin.streamedTextChanged());

    // The jump control resumes following; a programmatic animation is not a user scroll.
    pin.phaseChanged(Phase::Tracking, 0, 600, 1400);
    pin.geometryChanged(0, 600, 1400);
    ASSERT_TRUE(pin.userPausedAutoScroll());
    pin.jumpToEnd();
    EXPECT_TRUE(pin.atBottom());
    EXPECT_FALSE(pin.userPausedAutoScroll());
    pin.phaseChanged(Phase::Animating, 400, 600, 1400);
    EXPECT_FALSE(pin.userPausedAutoScroll());
}

TEST(TranscriptPinner, AnotherConversationsReplyMovesTheViewOnlyAtTheEnd) {
    TranscriptPinner pin;
    pin.setStreamingHere(false);
    pin.geometryChanged(0, 600, 2000);
    EXPECT_FALSE(pin.geometryChanged(0, 600, 2100)); // away from the end: stays
    EXPECT_FALSE(pin.streamedTextChanged());
    EXPECT_FALSE(pin.messagesChanged());
    pin.geometryChanged(1500, 600, 2100);
    EXPECT_TRUE(pin.atBottom());
    EXPECT_TRUE(pin.messagesChanged());
    EXPECT_FALSE(pin.streamedTextChanged());
    EXPECT_TRUE(pin.geometryChanged(1500, 600, 2300)); // at the end: a new message keeps it there
}

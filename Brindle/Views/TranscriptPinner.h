#pragma once

// When the transcript scrolls by itself. It follows a streamed reply to the end while the user
// stays near the end, stops as soon as the user scrolls away, resumes when the user comes back or
// jumps to the end, and keeps a conversation at its end when messages arrive while the user is
// there. The rules are plain logic over the scroll geometry and the scroll phases the view
// reports; each handler says whether the view should now scroll to the end.

#include <QObject>

namespace brindle {

class TranscriptPinner : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool atBottom READ atBottom NOTIFY changed)
    Q_PROPERTY(bool userPausedAutoScroll READ userPausedAutoScroll NOTIFY changed)
    Q_PROPERTY(bool userIsScrolling READ userIsScrolling NOTIFY changed)
    // A reply is streaming into the conversation on screen.
    Q_PROPERTY(bool streamingHere READ streamingHere WRITE setStreamingHere NOTIFY changed)

public:
    // How close to the end (in points) still counts as at the end.
    static constexpr double bottomTolerance = 60;
    enum class Phase { Idle, Tracking, Interacting, Decelerating, Animating }; // capitalised for QML
    Q_ENUM(Phase)

    explicit TranscriptPinner(QObject* parent = nullptr) : QObject(parent) {}

    bool atBottom() const { return atBottom_; }
    bool userPausedAutoScroll() const { return paused_; }
    bool userIsScrolling() const { return scrolling_; }
    bool streamingHere() const { return streamingHere_; }
    void setStreamingHere(bool streaming);

    static bool isAtBottom(double offset, double viewportHeight, double contentHeight) {
        return offset + viewportHeight >= contentHeight - bottomTolerance;
    }

    // The view was laid out or scrolled: `offset` from the top of the content, the visible height
    // and the content's height.
    Q_INVOKABLE bool geometryChanged(double offset, double viewportHeight, double contentHeight);
    // The scroll phase changed, with the geometry at that moment.
    Q_INVOKABLE void phaseChanged(Phase phase, double offset, double viewportHeight, double contentHeight);
    // A message was added or removed.
    Q_INVOKABLE bool messagesChanged() const;
    // The streamed text grew.
    Q_INVOKABLE bool streamedTextChanged() const;
    // A reply started or ended.
    Q_INVOKABLE void streamingMessageChanged();
    // The jump-to-end control was clicked: the view then scrolls to the end.
    Q_INVOKABLE void jumpToEnd();
    // Another conversation is on screen.
    Q_INVOKABLE void reset();

signals:
    void changed();

private:
    template <typename T> void set(T& field, T value) {
        if (field == value) return;
        field = value;
        emit changed();
    }

    bool atBottom_ = true;
    bool paused_ = false;
    bool scrolling_ = false;
    bool streamingHere_ = false;
    // The reduced geometry last seen; scrolling alone that keeps it changes nothing.
    bool lastAtBottom_ = true;
    double lastContentHeight_ = -1;
    bool primed_ = false;
};

} // namespace brindle

#pragma once

// A blinking text cursor redraws the whole window twice a second. Like the desktop's own text
// fields, the cursor stops blinking (and stays shown) once the user has left the keyboard and
// mouse alone for a while, and blinks again at the next input, so an idle window draws nothing.

#include <QObject>
#include <QTimer>

#include <chrono>

namespace brindle {

class CursorBlinkPause : public QObject {
public:
    static constexpr std::chrono::milliseconds defaultIdleTime{10000};

    // Watches the application's input; the blink pauses after `idle` without any.
    explicit CursorBlinkPause(std::chrono::milliseconds idle = defaultIdleTime, QObject* parent = nullptr);
    ~CursorBlinkPause() override;

    bool paused() const { return paused_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void pause();
    void resume();

    QTimer idle_;
    int flashTime_ = 0; // the platform's blink period, restored at the next input
    bool paused_ = false;
};

} // namespace brindle

/*
 * Sets the application-wide cursor flash time to 0 after a stretch without input and puts it back
 * at the next key, button, wheel, input-method or touch event. An event filter on the application
 * restarts a single-shot timer, whose timeout pauses.
 */
#include "App/Shell/CursorBlinkPause.h"

#include <QEvent>
#include <QGuiApplication>
#include <QStyleHints>

namespace brindle {

CursorBlinkPause::CursorBlinkPause(std::chrono::milliseconds idle, QObject* parent) : QObject(parent) {
    // Read before the first pause, since afterwards the style hints would give 0.
    flashTime_ = QGuiApplication::styleHints()->cursorFlashTime();
    idle_.setSingleShot(true);
    idle_.setInterval(idle);
    connect(&idle_, &QTimer::timeout, this, [this] { pause(); });
    qApp->installEventFilter(this);
    idle_.start();
}

CursorBlinkPause::~CursorBlinkPause() {
    if (qApp) qApp->removeEventFilter(this);
    resume();
}

bool CursorBlinkPause::eventFilter(QObject*, QEvent* event) {
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::Wheel:
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
        resume();
        idle_.start();
        break;
    default: break;
    }
    // False lets the event go on to its receiver.
    return false;
}

void CursorBlinkPause::pause() {
    if (paused_ || flashTime_ <= 0) return;
    paused_ = true;
    QGuiApplication::styleHints()->setCursorFlashTime(0);
}

void CursorBlinkPause::resume() {
    if (!paused_) return;
    paused_ = false;
    QGuiApplication::styleHints()->setCursorFlashTime(flashTime_);
}

} // namespace brindle

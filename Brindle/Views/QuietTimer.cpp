/*
 * Wraps a single-shot `QTimer` and emits `runningChanged` when its activity flips, so restarting a
 * running timer emits nothing.
 */
#include "Views/QuietTimer.h"

namespace brindle {

QuietTimer::QuietTimer(QObject* parent) : QObject(parent) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // A single-shot `QTimer` is already inactive when it times out, so `running` reads false
        // here.
        emit runningChanged();
        emit triggered();
    });
}

void QuietTimer::setInterval(int milliseconds) {
    if (milliseconds == timer_.interval()) return;
    timer_.setInterval(milliseconds);
    emit intervalChanged();
}

void QuietTimer::restart() {
    const bool was = timer_.isActive();
    timer_.start();
    if (!was) emit runningChanged();
}

void QuietTimer::stop() {
    if (!timer_.isActive()) return;
    timer_.stop();
    emit runningChanged();
}

} // namespace brindle

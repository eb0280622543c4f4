#pragma once

// A one-shot timer for the window's QML that does not keep the window drawing. QML's own Timer
// runs on the scene graph's animation clock: while one is running the window renders a frame at
// every tick, whether or not anything changed. A timer restarted at every update of a streaming
// answer thus drew a second frame for every one the answer needed, on the cores the model runs on.

#include <QObject>
#include <QTimer>

namespace brindle {

class QuietTimer : public QObject {
    Q_OBJECT
    Q_PROPERTY(int interval READ interval WRITE setInterval NOTIFY intervalChanged)
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)

public:
    explicit QuietTimer(QObject* parent = nullptr);

    int interval() const { return timer_.interval(); }
    void setInterval(int milliseconds);
    bool running() const { return timer_.isActive(); }

    // Starts the interval again from now (a running timer fires once, an interval after the last restart).
    Q_INVOKABLE void restart();
    Q_INVOKABLE void stop();

signals:
    void triggered();
    void intervalChanged();
    void runningChanged();

private:
    QTimer timer_;
};

} // namespace brindle

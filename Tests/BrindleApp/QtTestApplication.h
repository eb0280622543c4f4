#pragma once

// The one offscreen application of the window tests, made on first use, and a way to let its
// event loop run until something holds.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickStyle>

namespace brindle::testing {

inline QGuiApplication& application() {
    static int argc = 1;
    static char name[] = "brindle_app_tests";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QT_QUICK_BACKEND", "software");
        auto* a = new QGuiApplication(argc, argv);
        QQuickStyle::setStyle("Basic");
        return a;
    }();
    return *app;
}

template <typename Pred> bool spinUntil(Pred done, int ms = 3000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

} // namespace brindle::testing

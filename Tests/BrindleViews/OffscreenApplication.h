#pragma once
// The one QGuiApplication of the views test binary, on the offscreen platform with the software
// scene graph, made by whichever test needs it first.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickItem>

#include <gtest/gtest.h>

namespace viewtests {

// A warning from the window's own QML (a binding that throws, a value of the wrong type) fails the
// test that caused it: in the app nobody reads it, and the binding has done nothing.
inline void failOnQmlWarnings() {
    static QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context,
                                                                 const QString& message) {
        if (type == QtWarningMsg && message.startsWith(QLatin1String("qrc:/brindle/qml/")))
            ADD_FAILURE() << "QML warning: " << message.toStdString();
        if (previous) previous(type, context, message);
    });
}

inline QGuiApplication& application() {
    static int argc = 1;
    static char name[] = "brindle_views_tests";
    static char* argv[] = {name, nullptr};
    failOnQmlWarnings();
    static QGuiApplication* app = [] {
        if (auto* existing = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return existing;
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QT_QUICK_BACKEND", "software");
        return new QGuiApplication(argc, argv);
    }();
    return *app;
}

// The item named `name` at or under `root` in the visual tree.
inline QQuickItem* findNamedItem(QQuickItem* root, const QString& name) {
    if (!root) return nullptr;
    if (root->objectName() == name) return root;
    for (auto* child : root->childItems())
        if (auto* found = findNamedItem(child, name)) return found;
    return nullptr;
}

} // namespace viewtests

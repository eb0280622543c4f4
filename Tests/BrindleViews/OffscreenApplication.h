#pragma once
// The one QGuiApplication of the views test binary, on the offscreen platform with the software
// scene graph, made by whichever test needs it first.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickItem>

namespace viewtests {

inline QGuiApplication& application() {
    static int argc = 1;
    static char name[] = "brindle_views_tests";
    static char* argv[] = {name, nullptr};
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

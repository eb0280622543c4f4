#pragma once

// The web engine behind the artifact cards' live preview, as the rest of the app sees it: set up
// before the application object exists, offered to QML as the "WebPreview" singleton of the
// "Brindle" module (with the "WebHTMLBridge" type that WebHTMLView.qml is made of). Builds
// without Qt WebEngine, or processes where it cannot run, report it unavailable and the cards
// show the source instead.

#include <QObject>
#include <QString>

class QQmlEngine;

namespace brindle {

class WebPreview : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool available READ available CONSTANT)
    Q_PROPERTY(QString unavailableReason READ unavailableReason CONSTANT)

public:
    /// Readies the web engine; call once, before the QGuiApplication is created.
    static void prepare();
    /// Whether previews can be shown in this process (built with the engine, and prepared).
    static bool available();
    /// Why previews cannot be shown, in words for the card; empty when they can.
    static QString unavailableReason();
    /// Registers the QML types and the singleton in `engine`'s "Brindle" module.
    static void install(QQmlEngine& engine);

    /// The page an SVG drawing is previewed in.
    Q_INVOKABLE QString svgPage(const QString& svg) const;
};

} // namespace brindle

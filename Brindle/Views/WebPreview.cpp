#include "Views/WebPreview.h"

#include "Views/WebHTMLView.h"

#include <QQmlEngine>

#include <cstdio>
#include <unistd.h>

#if BRINDLE_HAS_WEB_ENGINE
#include "Views/WebEngine/WebHTMLBridge.h"
#include <QtWebEngineQuick/qtwebenginequickglobal.h>
#endif

namespace brindle {

namespace {
bool prepared = false;
bool refusedAsRoot = false;
}

void WebPreview::prepare() {
#if BRINDLE_HAS_WEB_ENGINE
    if (prepared) return;
    // The engine's own process sandbox refuses to start as root and takes the whole process down
    // with it. A root session previews nothing unless its user turned that sandbox off knowingly.
    const bool sandboxOff = !qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX") ||
                            qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").contains("--no-sandbox");
    if (geteuid() == 0 && !sandboxOff) {
        std::fprintf(stderr, "brindle: artifact previews are off when running as root "
                             "(QTWEBENGINE_DISABLE_SANDBOX=1 turns them on without the engine's process sandbox)\n");
        refusedAsRoot = true;
        return;
    }
    // Peer connections (WebRTC) open sockets of their own, which no request filter sees: no UDP
    // without a proxy, and the only proxy is one that cannot be reached, loopback included.
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    flags += " --force-webrtc-ip-handling-policy=disable_non_proxied_udp"
             " --proxy-server=http://127.0.0.1:1 --proxy-bypass-list=<-loopback>";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.trimmed());
    QtWebEngineQuick::initialize();
    prepared = true;
#endif
}

bool WebPreview::available() { return prepared; }

QString WebPreview::unavailableReason() {
    if (prepared) return {};
#if BRINDLE_HAS_WEB_ENGINE
    if (refusedAsRoot)
        return QStringLiteral("Live preview is off because Brindle is running as the root user: the web engine's "
                              "sandbox cannot run as root. Showing the source instead.");
    return QStringLiteral("Live preview is not available in this window. Showing the source instead.");
#else
    return QStringLiteral("Live preview needs Qt WebEngine, which this build of Brindle does not include. "
                          "Showing the source instead.");
#endif
}

void WebPreview::install(QQmlEngine&) {
    static const bool registered = [] {
#if BRINDLE_HAS_WEB_ENGINE
        qmlRegisterType<WebHTMLBridge>("Brindle", 1, 0, "WebHTMLBridge");
#endif
        qmlRegisterSingletonType<WebPreview>("Brindle", 1, 0, "WebPreview",
                                             [](QQmlEngine*, QJSEngine*) -> QObject* { return new WebPreview(); });
        return true;
    }();
    (void)registered;
}

QString WebPreview::svgPage(const QString& svg) const {
    return QString::fromStdString(WebHTMLView::svgPage(svg.toStdString()));
}

} // namespace brindle

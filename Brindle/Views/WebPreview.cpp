#include "Views/WebPreview.h"

#include "Views/WebHTMLView.h"

#include <QQmlEngine>

#if BRINDLE_HAS_WEB_ENGINE
#include "Views/WebEngine/WebHTMLBridge.h"
#include <QtWebEngineQuick/qtwebenginequickglobal.h>
#endif

namespace brindle {

namespace {
bool prepared = false;
}

void WebPreview::prepare() {
#if BRINDLE_HAS_WEB_ENGINE
    if (prepared) return;
    QtWebEngineQuick::initialize();
    prepared = true;
#endif
}

bool WebPreview::available() { return prepared; }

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

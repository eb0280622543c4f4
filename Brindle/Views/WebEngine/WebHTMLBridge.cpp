#include "Views/WebEngine/WebHTMLBridge.h"

#include "Views/WebEngine/NetworkBlockInterceptor.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QMetaMethod>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QQuickWebEngineProfile>

namespace brindle {

namespace {

// How long after the user's click or key press a link navigation counts as the user's own.
constexpr qint64 userActivationMilliseconds = 1000;

std::optional<std::string> urlText(const QUrl& url) {
    if (url.isEmpty()) return std::nullopt;
    return url.toString(QUrl::FullyEncoded).toStdString();
}

} // namespace

WebHTMLBridge::WebHTMLBridge(QObject* parent) : QObject(parent) {
    // A profile of its own per preview, kept in memory only: cookies, storage and cache of one
    // artifact's page never reach another preview or a later launch.
    auto* profile = new QQuickWebEngineProfile(this);
    profile->setOffTheRecord(true);
    profile->setHttpCacheType(QQuickWebEngineProfile::MemoryHttpCache);
    profile->setPersistentCookiesPolicy(QQuickWebEngineProfile::NoPersistentCookies);
    profile_ = profile;
}

WebHTMLBridge::~WebHTMLBridge() {
    if (!coordinator_->isDismantled) dismantle();
}

QQuickWebEngineProfile* WebHTMLBridge::profile() const { return profile_; }

void WebHTMLBridge::setHtml(const QString& html) {
    if (html == html_) return;
    html_ = html;
    emit htmlChanged();
    if (attached_) WebHTMLView{html_.toStdString()}.updateView(*this, *coordinator_);
}

QString WebHTMLBridge::contentRulesState() const {
    switch (coordinator_->contentRulesState) {
    case WebHTMLView::Coordinator::ContentRulesState::pending: return QStringLiteral("pending");
    case WebHTMLView::Coordinator::ContentRulesState::installed: return QStringLiteral("installed");
    case WebHTMLView::Coordinator::ContentRulesState::failed: return QStringLiteral("failed");
    }
    return QStringLiteral("failed");
}

void WebHTMLBridge::attach(QObject* webEngineView) {
    if (attached_ || !webEngineView || coordinator_->isDismantled) return;
    attached_ = true;
    view_ = webEngineView;
    // The page must go before its profile: as the view's child the profile outlives it.
    if (profile_) profile_->setParent(webEngineView);
    // Input reaches the view through its window; watching the application sees it first.
    if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
    // The installation runs after the view is set up, as its own step; a preview torn down in
    // between installs and loads nothing.
    QMetaObject::invokeMethod(
        this,
        [this] {
            coordinator_->networkBlockResolved(WebHTMLView::resolveNetworkBlockRuleList(), *this);
            emit contentRulesStateChanged();
        },
        Qt::QueuedConnection);
    WebHTMLView{html_.toStdString()}.updateView(*this, *coordinator_);
}

bool WebHTMLBridge::decidePolicy(const QUrl& url, bool isLinkClicked) {
    return coordinator_->decidePolicy(urlText(url), isLinkClicked && userActivated(), *this);
}

void WebHTMLBridge::handleNewWindow(const QUrl& url, bool userInitiated) {
    // Whatever the policy says, no second window is opened: at most the system browser.
    (void)coordinator_->decidePolicy(urlText(url), userInitiated && userActivated(), *this);
}

bool WebHTMLBridge::userActivated() const {
    return lastUserInput_.isValid() && lastUserInput_.elapsed() <= userActivationMilliseconds;
}

bool WebHTMLBridge::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if (type != QEvent::MouseButtonRelease && type != QEvent::KeyPress) return false;
    auto* item = qobject_cast<QQuickItem*>(view_.data());
    if (!item || !item->window() || watched != item->window()) return false;
    if (type == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (item->contains(item->mapFromScene(mouse->scenePosition()))) lastUserInput_.start();
    } else {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool activates = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Space;
        auto* focus = item->window()->activeFocusItem();
        if (activates && focus && (focus == item || item->isAncestorOf(focus))) lastUserInput_.start();
    }
    return false;
}

void WebHTMLBridge::dismantle() {
    if (coordinator_->isDismantled) return;
    if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
    WebHTMLView::dismantleView(*this, *coordinator_);
}

bool WebHTMLBridge::installNetworkBlock(std::shared_ptr<const NetworkBlockRuleList> rules) {
    if (!profile_ || !view_) return false;
    profile_->setUrlRequestInterceptor(new NetworkBlockInterceptor(std::move(rules), profile_));
    return true;
}

void WebHTMLBridge::loadHTML(const std::string& html) {
    if (!view_) return;
    QMetaObject::invokeMethod(view_, "loadHtml", Q_ARG(QString, QString::fromStdString(html)), Q_ARG(QUrl, QUrl()));
    ++loadCount_;
    emit loadCountChanged();
}

void WebHTMLBridge::stopLoading() {
    if (view_) QMetaObject::invokeMethod(view_, "stop");
}

void WebHTMLBridge::removeNavigationDelegate() {
    // The coordinator refuses every navigation once dismantled; the view keeps no other link to us.
    view_ = nullptr;
}

void WebHTMLBridge::openExternally(const std::string& url) {
    const QString link = QString::fromStdString(url);
    // The window opens it when it listens (and says when nothing did); alone, the desktop does.
    if (isSignalConnected(QMetaMethod::fromSignal(&WebHTMLBridge::openExternallyRequested)))
        emit openExternallyRequested(link);
    else
        QDesktopServices::openUrl(QUrl(link));
}

} // namespace brindle

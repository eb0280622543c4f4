#pragma once

// The QML side of one sandboxed preview (WebHTMLView.qml): owns the view's coordinator and its
// own off-the-record web profile (nothing of the page is written to disk, nothing is shared with
// another preview), installs the network block on that profile, loads the page into the
// WebEngineView it is attached to, and answers the view's navigation requests.

#include "Views/WebHTMLView.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QQuickWebEngineProfile>
#include <QString>
#include <QUrl>

#include <memory>

namespace brindle {

class WebHTMLBridge : public QObject, private WebHTMLView::WebView {
    Q_OBJECT
    Q_PROPERTY(QQuickWebEngineProfile* profile READ profile CONSTANT)
    Q_PROPERTY(QString html READ html WRITE setHtml NOTIFY htmlChanged)
    Q_PROPERTY(QString contentRulesState READ contentRulesState NOTIFY contentRulesStateChanged)
    Q_PROPERTY(int loadCount READ loadCount NOTIFY loadCountChanged)

public:
    explicit WebHTMLBridge(QObject* parent = nullptr);
    ~WebHTMLBridge() override;

    QQuickWebEngineProfile* profile() const;
    QString html() const { return html_; }
    void setHtml(const QString& html);
    /// "pending", "installed" or "failed".
    QString contentRulesState() const;
    /// How many pages were handed to the web view.
    int loadCount() const { return loadCount_; }

    /// Takes the WebEngineView (its `profile` already bound to ours) and starts the installation
    /// of the network block; the current page loads once it is in force.
    Q_INVOKABLE void attach(QObject* webEngineView);
    /// The view's navigation request: true to let it happen. The engine reports navigations that
    /// scripts start (a scripted click, a location change) as link clicks too, so a link counts
    /// as activated only right after the user clicked or pressed a key in the view.
    Q_INVOKABLE bool decidePolicy(const QUrl& url, bool isLinkClicked);
    /// A request for a new window (a link with a target, window.open): never opens one here; a
    /// user-initiated request for a browser link goes to the system browser.
    Q_INVOKABLE void handleNewWindow(const QUrl& url, bool userInitiated);
    /// Tears the preview down; nothing loads afterwards.
    Q_INVOKABLE void dismantle();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    /// A link the policy sends to the system browser; the view hands it to the window, which says
    /// when no program takes it.
    void openExternallyRequested(const QString& url);
    void htmlChanged();
    void contentRulesStateChanged();
    void loadCountChanged();

private:
    bool installNetworkBlock(std::shared_ptr<const NetworkBlockRuleList> rules) override;
    void loadHTML(const std::string& html) override;
    void stopLoading() override;
    void removeNavigationDelegate() override;
    void openExternally(const std::string& url) override;

    QString html_;
    std::unique_ptr<WebHTMLView::Coordinator> coordinator_ = WebHTMLView::makeCoordinator();
    QPointer<QQuickWebEngineProfile> profile_;
    QPointer<QObject> view_;
    bool attached_ = false;
    QElapsedTimer lastUserInput_; ///< the user's last click or key in the view, if any
    bool userActivated() const;
    int loadCount_ = 0;
};

} // namespace brindle

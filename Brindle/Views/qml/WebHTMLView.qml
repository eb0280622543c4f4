import QtQuick
import QtWebEngine
import Brindle 1.0

// The sandboxed live preview of one page given as text. Loaded only where the web engine is
// available (WebPreview.available); scripts run, but the page reaches neither the network nor
// local files, nothing of it is stored, and links leave it only for the system browser.
Item {
    id: root
    property string html: ""
    // For tests and diagnostics: the state of the network block and the number of pages loaded.
    readonly property string contentRulesState: bridge.contentRulesState
    readonly property int loadCount: bridge.loadCount
    // The page's process ended under it (it crashed, or the system ended it, as when the page used
    // up the memory): what is left on screen is blank until the page is loaded again.
    property bool pageEnded: false
    function reloadPage() {
        pageEnded = false
        web.reload()
    }

    WebHTMLBridge {
        id: bridge
        html: root.html
        // Through the window, which says when no browser or mail program took the link; without
        // one (a preview on its own), through the desktop.
        onOpenExternallyRequested: function(url) {
            if (typeof shell !== "undefined" && shell) shell.openLink(url)
            else Qt.openUrlExternally(url)
        }
    }

    WebEngineView {
        id: web
        objectName: "webHTMLEngineView"
        anchors.fill: parent
        profile: bridge.profile
        settings.javascriptEnabled: true
        settings.javascriptCanOpenWindows: false
        settings.javascriptCanAccessClipboard: false
        settings.localContentCanAccessRemoteUrls: false
        settings.localContentCanAccessFileUrls: false
        settings.localStorageEnabled: true
        settings.pluginsEnabled: false
        settings.dnsPrefetchEnabled: false
        settings.autoLoadIconsForPage: false
        settings.errorPageEnabled: false
        settings.allowRunningInsecureContent: false
        settings.navigateOnDropEnabled: false

        onNavigationRequested: function(request) {
            if (bridge.decidePolicy(request.url, request.navigationType === WebEngineNavigationRequest.LinkClickedNavigation))
                request.accept()
            else
                request.reject()
        }
        onNewWindowRequested: function(request) { bridge.handleNewWindow(request.requestedUrl, request.userInitiated) }
        // No downloads, permissions or file pickers for a preview.
        onFeaturePermissionRequested: function(origin, feature) { web.grantFeaturePermission(origin, feature, false) }
        onFileDialogRequested: function(request) { request.accepted = true; request.dialogReject() }
        onRenderProcessTerminated: function(terminationStatus, exitCode) {
            if (terminationStatus !== WebEngineView.NormalTerminationStatus) root.pageEnded = true
        }
        Component.onCompleted: bridge.attach(web)
    }

    Component.onDestruction: bridge.dismantle()
}

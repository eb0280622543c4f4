/*
 * Moves one preview from "page wanted" to "page loaded". A page waits in pendingHTML until the
 * network block is installed, and both networkBlockResolved (on success) and updateView end in
 * loadPendingHTML, so whichever of the two comes last starts the load. Dismantling sets a flag
 * that these paths and decidePolicy test first, so a late callback does nothing.
 */
#include "Views/WebHTMLView.h"

#include "Support/ArtifactNavigationPolicy.h"
#include "Views/NetworkBlockRuleList.h"

namespace brindle {

namespace {

// Set on the first successful compilation and never cleared; read and written on the main thread.
std::shared_ptr<const NetworkBlockRuleList>& networkBlockCache() {
    static std::shared_ptr<const NetworkBlockRuleList> cache;
    return cache;
}

} // namespace

void WebHTMLView::Coordinator::networkBlockResolved(std::shared_ptr<const NetworkBlockRuleList> rules,
                                                    WebView& webView) {
    if (isDismantled) return;
    // A null list and a refused installation end alike: while the state is failed, loadPendingHTML
    // turns every page away, so no page loads without the block.
    if (!rules || !webView.installNetworkBlock(std::move(rules))) {
        contentRulesState = ContentRulesState::failed;
        return;
    }
    contentRulesState = ContentRulesState::installed;
    loadPendingHTML(webView);
}

void WebHTMLView::Coordinator::loadPendingHTML(WebView& webView) {
    if (isDismantled || contentRulesState != ContentRulesState::installed) return;
    if (!pendingHTML) return;
    if (lastHTML == pendingHTML) return; // an unchanged page is never reloaded
    // Recorded before the call, so a call back into this method during loadHTML finds the page
    // already handed over.
    lastHTML = pendingHTML;
    webView.loadHTML(*pendingHTML);
}

bool WebHTMLView::Coordinator::decidePolicy(const std::optional<std::string>& url, bool isLinkActivated,
                                           WebView& webView) {
    if (isDismantled) return false;
    switch (ArtifactNavigationPolicy::decision(url, isLinkActivated)) {
    case ArtifactNavigationDecision::allow: return true;
    case ArtifactNavigationDecision::openInBrowser:
        if (url) webView.openExternally(*url);
        return false;
    case ArtifactNavigationDecision::cancel: return false;
    }
    return false;
}

void WebHTMLView::updateView(WebView& webView, Coordinator& coordinator) const {
    if (coordinator.isDismantled) return;
    coordinator.pendingHTML = html;
    coordinator.loadPendingHTML(webView);
}

void WebHTMLView::dismantleView(WebView& webView, Coordinator& coordinator) {
    // The flag goes up first: a navigation or installation callback that arrives while the view is
    // being stopped is then refused.
    coordinator.isDismantled = true;
    coordinator.pendingHTML.reset();
    webView.stopLoading();
    webView.removeNavigationDelegate();
}

std::shared_ptr<const NetworkBlockRuleList> WebHTMLView::resolveNetworkBlockRuleList() {
    auto& cache = networkBlockCache();
    if (cache) return cache;
    try {
        // If compile throws, the assignment never happens and the cache stays null.
        cache = std::make_shared<const NetworkBlockRuleList>(
            NetworkBlockRuleList::compile(NetworkBlockRuleList::artifactRulesSource));
    } catch (const NetworkBlockRuleListError&) {
        return nullptr; // not remembered: the next view tries again
    }
    return cache;
}

std::shared_ptr<const NetworkBlockRuleList> WebHTMLView::cachedNetworkBlockRuleList() { return networkBlockCache(); }

std::string WebHTMLView::svgPage(std::string_view svg) {
    std::string page = "<!doctype html><html><body style=\"margin:0;display:grid;place-items:center;min-height:100vh\">";
    page += svg;
    page += "</body></html>";
    return page;
}

} // namespace brindle

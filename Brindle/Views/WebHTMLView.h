#pragma once

// The sandboxed web preview of one HTML page given as text: the live preview of an HTML artifact,
// or of an SVG artifact wrapped in a page. The page comes from a language model, so it runs in a
// sandbox: its scripts run, but nothing is written to disk, no resource is fetched from the
// network or from local files, and a link the user clicks either stays in the page, opens in the
// system browser, or is refused.
//
// This is the engine-independent half: the coordinator's state machine (the network block must be
// installed before any page loads; an unchanged page is never reloaded; nothing happens once the
// view is torn down) and the navigation decisions. The embedded web engine sits behind `WebView`.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brindle {

class NetworkBlockRuleList;

class WebHTMLView {
public:
    /// The embedded web view as the coordinator drives it.
    class WebView {
    public:
        virtual ~WebView() = default;
        /// Puts the network block in force for every later load of this view; false when it could
        /// not be (the view then never loads a page).
        virtual bool installNetworkBlock(std::shared_ptr<const NetworkBlockRuleList> rules) = 0;
        /// Loads a page given as text, with no base URL (relative references resolve to nothing).
        virtual void loadHTML(const std::string& html) = 0;
        virtual void stopLoading() = 0;
        /// From now on the view asks nobody about navigations: it refuses them all.
        virtual void removeNavigationDelegate() = 0;
        /// Hands a URL to the system's default handler for its scheme (browser, mail client).
        virtual void openExternally(const std::string& url) = 0;
    };

    /// One per web view: what the view should show and what it has shown.
    class Coordinator {
    public:
        enum class ContentRulesState {
            pending,   ///< the rule list is being obtained
            installed, ///< the list is in force in this view; pages may load
            failed,    ///< no list could be obtained; nothing will ever load in this view
        };

        std::optional<std::string> lastHTML;    ///< the page most recently handed to the view
        std::optional<std::string> pendingHTML; ///< the page the view should show
        ContentRulesState contentRulesState = ContentRulesState::pending;
        bool isDismantled = false;

        /// The end of the installation task: `rules` is the resolved list, or null when none could
        /// be had. Nothing is installed once the view is torn down.
        void networkBlockResolved(std::shared_ptr<const NetworkBlockRuleList> rules, WebView& webView);
        /// Loads `pendingHTML` when the block is installed, the view is alive and the page differs
        /// from the one last loaded.
        void loadPendingHTML(WebView& webView);
        /// The navigation-policy callback: whether the view may perform the navigation. Links that
        /// belong in the browser are handed to the system (and refused here).
        bool decidePolicy(const std::optional<std::string>& url, bool isLinkActivated, WebView& webView);
    };

    /// The complete page to show.
    std::string html;

    static std::unique_ptr<Coordinator> makeCoordinator() { return std::make_unique<Coordinator>(); }
    /// Called after creation and whenever `html` may have changed.
    void updateView(WebView& webView, Coordinator& coordinator) const;
    /// Tears the view down: nothing loads in it afterwards.
    static void dismantleView(WebView& webView, Coordinator& coordinator);

    /// The compiled network block, compiled at most once per process after its first success and
    /// shared by every preview; null when it cannot be compiled (a later call tries again).
    /// Main thread only.
    static std::shared_ptr<const NetworkBlockRuleList> resolveNetworkBlockRuleList();
    /// The compiled list held for the process, if any.
    static std::shared_ptr<const NetworkBlockRuleList> cachedNetworkBlockRuleList();

    /// The page an SVG drawing is shown in: centred, no margins, at least as tall as the view.
    static std::string svgPage(std::string_view svg);
};

} // namespace brindle

/*
 * Tests the block that keeps previewed pages off the network, from two sides. The rule list is
 * compiled and asked about single URLs, and the coordinator is driven against a recording view
 * that only notes its calls. A page goes from an update to the coordinator, waits there until the
 * rules are resolved and installed, and then reaches the view. Teardown ends this path for good.
 * The resolved rule list is cached for the whole process and so is shared between tests, while
 * views and coordinators are made afresh.
 */
#include "Views/NetworkBlockRuleList.h"
#include "Views/WebHTMLView.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace brindle;

namespace {

// A web view that records what the coordinator asks of it.
class RecordingWebView : public WebHTMLView::WebView {
public:
    // Set it to false before the rules are resolved: that is how a test reaches the failed state
    // with a valid list.
    bool installs = true; ///< what installNetworkBlock answers
    // Counts successful installs only, so it stays 0 when the view refuses the list.
    int installed = 0;
    // Keeps order and repeats, so a needless reload shows up as an extra entry.
    std::vector<std::string> loads;
    std::vector<std::string> opened;
    int stops = 0;
    bool delegateRemoved = false;

    bool installNetworkBlock(std::shared_ptr<const NetworkBlockRuleList> rules) override {
        // A null list must be turned into the failed state before this call; passing one on fails
        // the test.
        EXPECT_TRUE(rules);
        if (installs) ++installed;
        return installs;
    }
    void loadHTML(const std::string& html) override { loads.push_back(html); }
    void stopLoading() override { ++stops; }
    void removeNavigationDelegate() override { delegateRemoved = true; }
    void openExternally(const std::string& url) override { opened.push_back(url); }
};

using State = WebHTMLView::Coordinator::ContentRulesState;

// Goes through the process-wide cache, so repeated calls hand out the same list. The check does
// not stop the test: a null list would still be returned and then show as a failed state in the
// caller.
std::shared_ptr<const NetworkBlockRuleList> rules() {
    auto list = WebHTMLView::resolveNetworkBlockRuleList();
    EXPECT_TRUE(list);
    return list;
}

// The view value lives for this one call, so whatever must survive between updates, such as the
// last page loaded, has to be kept in the coordinator.
void update(const std::string& html, RecordingWebView& view, WebHTMLView::Coordinator& c) {
    WebHTMLView{html}.updateView(view, c);
}

} // namespace

TEST(NetworkBlockRuleList, ArtifactRulesBlockRemoteAndLocalLoads) {
    const auto list = NetworkBlockRuleList::compile(NetworkBlockRuleList::artifactRulesSource);
    // The count is tied to the rule source: adding or removing a rule there means changing it here
    // and in the once-per-process test.
    EXPECT_EQ(list.size(), 4u);
    struct Case {
        std::string url;
        bool blocked;
    };
    // About a million characters, used behind both a blocked and an allowed scheme, so a long
    // match and a long miss are both covered. The failure message prints only the first 60
    // characters of a URL.
    const std::string longPath(1 << 20, 'a');
    for (const auto& c : std::vector<Case>{
             {"http://127.0.0.1:8080/x", true},
             {"https://example.org/a.png", true},
             {"ws://127.0.0.1/socket", true},
             {"wss://example.org/socket", true},
             {"ftp://example.org/file", true},
             {"file:///etc/passwd", true},
             {"file://localhost/etc/passwd", true},
             {"HTTPS://EXAMPLE.ORG/", true},   // odd casing
             {"HtTp://example.org", true},
             {"FiLe:///tmp/x", true},
             {"  https://example.org", true},  // whitespace a URL parser drops
             {"\thttp://example.org\n", true},
             {"ht\ntp://example.org", true},
             {"\x01wss://example.org", true},
             {"https://" + longPath, true},    // long URLs are matched in one pass
             {"data:text/html,<p>x</p>", false},
             {"data:image/png;base64," + longPath, false},
             {"about:blank", false},
             {"about:blank#top", false},
             {"blob:null/5f1c1f7e-0000-4000-8000-000000000000", false},
             {"javascript:alert(1)", false},
             {"", false},
             {"httpx://example.org", false},   // not one of the blocked schemes
             {"https:example.org", false},     // the browser's own parser never hands us this form
             {"mailto:someone@example.org", false},
             {"page.html", false},
         })
        EXPECT_EQ(list.blocks(c.url), c.blocked) << c.url.substr(0, 60);
}

TEST(NetworkBlockRuleList, FilterSyntaxAndRefusedLists) {
    // The understood subset: anchors, sets, quantifiers, escapes, case sensitivity.
    const auto list = NetworkBlockRuleList::compile(
        R"j([{"trigger":{"url-filter":"[a-c]+\\.example\\.org/x?$"},"action":{"type":"block"}},
            {"trigger":{"url-filter":"^Secret","url-filter-is-case-sensitive":true},"action":{"type":"block"}}])j");
    // The filter has no start anchor, so it matches from "abc" on; "x?" takes nothing and "$"
    // holds right after the slash.
    EXPECT_TRUE(list.blocks("https://abc.example.org/"));
    EXPECT_TRUE(list.blocks("https://abc.example.org/x"));
    // "x?" takes the x, but the y is left over, so "$" fails.
    EXPECT_FALSE(list.blocks("https://abc.example.org/xy"));
    // Misses twice: d lies outside a-c, and the escaped dot does not accept the x in
    // "examplexorg".
    EXPECT_FALSE(list.blocks("https://d.examplexorg/"));
    EXPECT_TRUE(list.blocks("Secret:1"));
    EXPECT_FALSE(list.blocks("secret:1"));
    // Whatever is not understood refuses the whole list, so no rule is half applied.
    for (const char* bad : {
             "", "{}", "not json", "[1]", "[{}]",
             R"j([{"trigger":{"url-filter":"^https?://.*"}}])j",
             R"j([{"trigger":{"url-filter":"^https?://.*"},"action":{"type":"ignore-previous-rules"}}])j",
             R"j([{"trigger":{"url-filter":"^https?://.*","if-domain":["x"]},"action":{"type":"block"}}])j",
             R"j([{"trigger":{"url-filter":"(a|b)"},"action":{"type":"block"}}])j",
             R"j([{"trigger":{"url-filter":"a**"},"action":{"type":"block"}}])j",
             R"j([{"trigger":{"url-filter":"*a"},"action":{"type":"block"}}])j",
             R"j([{"trigger":{"url-filter":"a$b"},"action":{"type":"block"}}])j",
             R"j([{"trigger":{"url-filter":"[a-"},"action":{"type":"block"}}])j",
             R"j([{"trigger":{"url-filter":"\\d"},"action":{"type":"block"}}])j",
             R"j([{"trigger":{"url-filter":""},"action":{"type":"block"}}])j",
             R"j([{"trigger":{"url-filter":7},"action":{"type":"block"}}])j",
         })
        EXPECT_THROW(NetworkBlockRuleList::compile(bad), NetworkBlockRuleListError) << bad;
}

TEST(WebHTMLView, RuleListIsCompiledOncePerProcess) {
    const auto first = WebHTMLView::resolveNetworkBlockRuleList();
    // Stops the test on null, because the list is dereferenced below.
    ASSERT_TRUE(first);
    // Compares addresses, not contents: a second list with equal rules would fail.
    EXPECT_EQ(WebHTMLView::resolveNetworkBlockRuleList(), first);
    EXPECT_EQ(WebHTMLView::cachedNetworkBlockRuleList(), first);
    EXPECT_EQ(first->size(), 4u);
}

TEST(WebHTMLView, CoordinatorLoadsOnlyBehindTheNetworkBlock) {
    // The first update arrives before the rules: held, then loaded exactly once when installed.
    {
        RecordingWebView view;
        auto c = WebHTMLView::makeCoordinator();
        EXPECT_EQ(c->contentRulesState, State::pending);
        update("<p>a</p>", view, *c);
        EXPECT_TRUE(view.loads.empty());
        EXPECT_EQ(c->pendingHTML, "<p>a</p>");
        // This one call both installs the rules and releases the held page.
        c->networkBlockResolved(rules(), view);
        EXPECT_EQ(c->contentRulesState, State::installed);
        EXPECT_EQ(view.installed, 1);
        EXPECT_EQ(view.loads, std::vector<std::string>{"<p>a</p>"});
        // Unchanged pages are not reloaded; a changed page loads once; going back loads again.
        update("<p>a</p>", view, *c);
        update("<p>b</p>", view, *c);
        update("<p>b</p>", view, *c);
        update("<p>a</p>", view, *c);
        // A page is compared with the last one loaded, not with all earlier ones. After the first
        // a, the updates a, b, b, a give skip, load, skip, load.
        EXPECT_EQ(view.loads, (std::vector<std::string>{"<p>a</p>", "<p>b</p>", "<p>a</p>"}));
        EXPECT_EQ(c->lastHTML, "<p>a</p>");
        EXPECT_EQ(c->pendingHTML, "<p>a</p>"); // kept after loading
        // An empty page is still a page.
        update("", view, *c);
        EXPECT_EQ(view.loads.back(), "");
        // Torn down: stop, no delegate, and nothing loads afterwards.
        WebHTMLView::dismantleView(view, *c);
        EXPECT_TRUE(c->isDismantled);
        // Tests that no page is held at all; a held empty page would count as true here.
        EXPECT_FALSE(c->pendingHTML);
        EXPECT_EQ(view.stops, 1);
        EXPECT_TRUE(view.delegateRemoved);
        update("<p>c</p>", view, *c);
        // Asks for the load directly, since teardown must stop this path as well as updates.
        c->loadPendingHTML(view);
        // The four are a, b, a and the empty page.
        EXPECT_EQ(view.loads.size(), 4u);
        EXPECT_FALSE(c->pendingHTML);
    }
    // No list: failed for good; later updates load nothing.
    {
        RecordingWebView view;
        auto c = WebHTMLView::makeCoordinator();
        update("<p>a</p>", view, *c);
        c->networkBlockResolved(nullptr, view);
        EXPECT_EQ(c->contentRulesState, State::failed);
        update("<p>b</p>", view, *c);
        EXPECT_TRUE(view.loads.empty());
        EXPECT_EQ(view.installed, 0);
    }
    // A list that cannot be put in force in the view counts as none.
    {
        RecordingWebView view;
        view.installs = false;
        auto c = WebHTMLView::makeCoordinator();
        update("<p>a</p>", view, *c);
        c->networkBlockResolved(rules(), view);
        EXPECT_EQ(c->contentRulesState, State::failed);
        EXPECT_TRUE(view.loads.empty());
    }
    // Torn down before the rules resolve: nothing installed or loaded; the list stays cached.
    {
        RecordingWebView view;
        auto c = WebHTMLView::makeCoordinator();
        update("<p>a</p>", view, *c);
        WebHTMLView::dismantleView(view, *c);
        // The argument is evaluated first, so the list is cached even though the coordinator then
        // ignores it.
        c->networkBlockResolved(WebHTMLView::resolveNetworkBlockRuleList(), view);
        EXPECT_EQ(c->contentRulesState, State::pending);
        EXPECT_EQ(view.installed, 0);
        EXPECT_TRUE(view.loads.empty());
        EXPECT_TRUE(WebHTMLView::cachedNetworkBlockRuleList());
    }
    // No page yet when the rules arrive: nothing loads until the first update.
    {
        RecordingWebView view;
        auto c = WebHTMLView::makeCoordinator();
        c->networkBlockResolved(rules(), view);
        EXPECT_TRUE(view.loads.empty());
        update("<p>a</p>", view, *c);
        EXPECT_EQ(view.loads.size(), 1u);
    }
}

TEST(WebHTMLView, NavigationDecisions) {
    struct Case {
        // No value stands for a navigation without a URL, which is allowed.
        std::optional<std::string> url;
        bool clicked;
        bool allowed;
        bool opened; ///< handed to the system
    };
    RecordingWebView view;
    // No rules are resolved in this test, so the decisions are checked while the coordinator is
    // still pending.
    auto c = WebHTMLView::makeCoordinator();
    for (const auto& k : std::vector<Case>{
             {"https://example.org/a", true, false, true},
             {"HTTP://example.org", true, false, true},
             {"mailto:someone@example.org", true, false, true},
             {"about:blank#section", true, true, false},
             {"#section", true, true, false},
             {"javascript:alert(1)", true, false, false},
             {"custom-app://open", true, false, false},
             {"file:///etc/passwd", true, false, false},
             {"data:text/html,x", true, false, false},
             {"https://example.org", false, false, false}, // a script navigating away
             {"data:text/html;charset=UTF-8,%3Cp%3Ex", false, true, false}, // the page load itself
             {"about:blank", false, true, false},
             {"blob:null/1", false, true, false},
             {"file:///tmp/x", false, false, false},
             {std::nullopt, false, true, false},
         }) {
        // The view is shared by all cases, so the record must be emptied for the counts to hold.
        view.opened.clear();
        EXPECT_EQ(c->decidePolicy(k.url, k.clicked, view), k.allowed) << k.url.value_or("(none)");
        EXPECT_EQ(view.opened.size(), k.opened ? 1u : 0u) << k.url.value_or("(none)");
        if (k.opened) {
            EXPECT_EQ(view.opened.front(), *k.url);
        }
    }
    // Once torn down every navigation is refused and nothing is opened.
    WebHTMLView::dismantleView(view, *c);
    view.opened.clear();
    // Both calls repeat kinds that were allowed or opened above, so only the teardown can explain
    // the refusal.
    EXPECT_FALSE(c->decidePolicy(std::string("about:blank"), false, view));
    EXPECT_FALSE(c->decidePolicy(std::string("https://example.org"), true, view));
    EXPECT_TRUE(view.opened.empty());
}

TEST(WebHTMLView, SvgPage) {
    // The whole string is compared, so any change to the wrapper's markup or spacing must be made
    // here too.
    EXPECT_EQ(WebHTMLView::svgPage("<svg/>"),
              "<!doctype html><html><body style=\"margin:0;display:grid;place-items:center;min-height:100vh\">"
              "<svg/></body></html>");
}

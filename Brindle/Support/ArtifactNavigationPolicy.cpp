/*
 * Decides whether a web view may follow a navigation, must hand it to the browser or drops it. The
 * URL string is first split into scheme, path and fragment; the decision then depends on those
 * parts and on whether a link was activated. Clicked links and other loads follow separate rules.
 */
#include "Support/ArtifactNavigationPolicy.h"

namespace brindle {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

} // namespace

ArtifactNavigationPolicy::UrlParts ArtifactNavigationPolicy::UrlParts::parse(std::string_view url) {
    UrlParts out;
    // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
    std::size_t colon = url.find(':');
    // Without a valid scheme before the first colon the text is left whole: in "a/b:c" the slash
    // rules it out. For "about:blank#x" the scheme is "about", the path "blank" and the fragment
    // "x".
    if (colon != std::string_view::npos && colon > 0 && isAlpha(url[0])) {
        bool valid = true;
        for (std::size_t i = 1; i < colon; ++i) {
            char c = url[i];
            if (!(isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) valid = false;
        }
        if (valid) {
            std::string scheme;
            // Stored in lower-case because the scheme checks compare exactly.
            for (std::size_t i = 0; i < colon; ++i) scheme.push_back(lower(url[i]));
            out.scheme = std::move(scheme);
            url.remove_prefix(colon + 1);
        }
    }
    // Cut before the query, since a fragment may itself contain "?": "#a?b" has the fragment
    // "a?b".
    if (auto hash = url.find('#'); hash != std::string_view::npos) {
        out.fragment = std::string(url.substr(hash + 1));
        url = url.substr(0, hash);
    }
    if (auto query = url.find('?'); query != std::string_view::npos) url = url.substr(0, query);
    // An authority ("//host") is not part of the path.
    if (url.substr(0, 2) == "//") {
        auto slash = url.find('/', 2);
        url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
    }
    out.path = std::string(url);
    return out;
}

bool ArtifactNavigationPolicy::isBrowserScheme(std::string_view s) { return s == "http" || s == "https" || s == "mailto"; }

bool ArtifactNavigationPolicy::isWebViewScheme(std::string_view s) {
    return s == "about" || s == "data" || s == "blob" || s == "applewebdata";
}

ArtifactNavigationDecision ArtifactNavigationPolicy::decision(const std::optional<UrlParts>& url, bool isLinkActivated) {
    using D = ArtifactNavigationDecision;
    if (isLinkActivated && url) {
        if (url->scheme) {
            // A clicked "about:blank#x" stays in the view; "about:blank" without a fragment is
            // cancelled, as "about" is no browser scheme.
            if (*url->scheme == "about" && !url->fragment.empty()) return D::allow;
            return isBrowserScheme(*url->scheme) ? D::openInBrowser : D::cancel;
        }
        if (!url->path.empty()) return D::cancel;
        return url->fragment.empty() ? D::cancel : D::allow;
    }
    if (!url) return D::allow;
    if (!url->scheme) return D::cancel;
    // The web view schemes count only for loads without a click: a "data" URL passes here but is
    // cancelled as a link.
    return isWebViewScheme(*url->scheme) ? D::allow : D::cancel;
}

ArtifactNavigationDecision ArtifactNavigationPolicy::decision(const std::optional<std::string>& url,
                                                              bool isLinkActivated) {
    std::optional<UrlParts> parts;
    // An absent URL stays absent, whereas an empty string is parsed into parts without a scheme
    // and gets cancelled.
    if (url) parts = UrlParts::parse(*url);
    return decision(parts, isLinkActivated);
}

const char* ArtifactNavigationPolicy::name(ArtifactNavigationDecision decision) {
    switch (decision) {
    case ArtifactNavigationDecision::allow: return "allow";
    case ArtifactNavigationDecision::openInBrowser: return "openInBrowser";
    case ArtifactNavigationDecision::cancel: return "cancel";
    }
    // Reached for a value without a case above, so a new decision needs its own case to be named
    // correctly.
    return "cancel";
}

} // namespace brindle

#pragma once

// What an artifact preview does with a navigation it is about to perform: load it in place,
// open it in the user's browser instead, or refuse it. A pure function of the URL and of whether
// the user clicked a link.

#include <optional>
#include <string>
#include <string_view>

namespace brindle {

enum class ArtifactNavigationDecision { allow, openInBrowser, cancel };

class ArtifactNavigationPolicy {
public:
    // The parts of a URL the policy looks at. An absent fragment counts as an empty one.
    struct UrlParts {
        std::optional<std::string> scheme; // lower case
        std::string path;
        std::string fragment;
        static UrlParts parse(std::string_view url);
    };

    static bool isBrowserScheme(std::string_view lowerScheme);
    static bool isWebViewScheme(std::string_view lowerScheme);

    static ArtifactNavigationDecision decision(const std::optional<UrlParts>& url, bool isLinkActivated);
    static ArtifactNavigationDecision decision(const std::optional<std::string>& url, bool isLinkActivated);
    static const char* name(ArtifactNavigationDecision decision);
};

} // namespace brindle

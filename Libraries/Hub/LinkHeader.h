#pragma once
// The "Link" response header of paged hub listings, and URL resolution of its target.
#include <optional>
#include <string>
#include <string_view>

namespace hub {

/// The target of the first link value whose "rel" parameter (quoted or bare, any case, possibly
/// a space-separated list) contains "next"; absent for a malformed header or no such link.
std::optional<std::string> nextLink(std::string_view header);

/// `target` resolved against the absolute http(s) URL `base`; absent when it cannot be resolved
/// or when it leaves the origin (scheme, host and port) of `base`.
std::optional<std::string> resolveSameOrigin(const std::string& base, const std::string& target);

/// "scheme://host[:port]" of an absolute http(s) URL, absent otherwise.
std::optional<std::string> originOf(const std::string& url);

} // namespace hub

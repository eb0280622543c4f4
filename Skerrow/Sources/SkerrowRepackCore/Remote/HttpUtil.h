#pragma once
// Small HTTP helpers: URL parts and origins, redacted URLs for messages, header lookup,
// strict decimal parsing and entity-tag normalisation.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace skerrow {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct ParsedURL {
  std::string scheme;    // lower-case
  std::string userinfo;  // as written, without "@"
  std::string host;      // as written (brackets kept for IPv6)
  std::optional<uint16_t> port;
  std::string path;      // from the first "/" (may be empty)
  std::optional<std::string> query, fragment;

  static std::optional<ParsedURL> parse(const std::string& url);
  /// Scheme, lower-cased host and effective port, e.g. "https://hub.example:443".
  std::string origin() const;
  std::string withoutQueryAndFragment(bool keepUserinfo) const;
};

/// The URL for messages: query, fragment and userinfo removed; "<unknown>" for an empty text,
/// "<redacted>" for text that does not parse.
std::string redactedURLString(const std::string& url);
/// Case-insensitive header lookup, first match wins.
std::optional<std::string> httpHeaderValue(const std::string& name, const HttpHeaders& headers);
/// Optional "+" then decimal digits; "-0..." counts as 0; overflow, blanks or other signs fail.
std::optional<uint64_t> parseDecimalInteger(const std::string& text);
/// Trimmed, weak validators dropped, one pair of quotes removed, lower-cased.
std::optional<std::string> normalizedETag(const std::optional<std::string>& header);
/// Percent-encodes one path segment (unreserved characters kept).
std::string percentEncodeSegment(const std::string& segment);
/// `text` without leading and trailing Unicode white space (line breaks included).
std::string trimWhitespace(const std::string& text);

}  // namespace skerrow

/*
 * Splits URLs into parts without decoding them, and turns header text into values that can be
 * compared. The parser cuts a URL from the outside in, and the origin and redaction helpers build
 * new text from the parts it found. Input that does not fit gives an empty optional or a
 * placeholder text rather than an exception, so the caller decides how serious that is. Nothing is
 * remembered between calls.
 */
#include "SkerrowRepackCore/Remote/HttpUtil.h"

#include <cctype>
#include <strings.h>

#include "PellucorCommon/Tool/Text.h"

namespace skerrow {

static std::string lower(std::string s) {
  // The cast keeps bytes above 127 from reaching tolower as negative values, for which its
  // behaviour is undefined.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<ParsedURL> ParsedURL::parse(const std::string& url) {
  ParsedURL u;
  size_t colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  u.scheme = lower(url.substr(0, colon));
  for (char c : u.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string rest = url.substr(colon + 3);
  // The fragment is cut before the query because a "?" after "#" belongs to the fragment:
  // "a?b#c?d" gives query "b" and fragment "c?d".
  size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string::npos) {
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "" : rest.substr(slash);
  // The last "@" ends the userinfo, so "a@b@host" leaves "host" as the host and "a@b" as the
  // userinfo.
  size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    u.userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  std::string portText;
  // A bracketed IPv6 host contains colons itself, so only a colon directly after "]" can start the
  // port: "[::1]:8443" gives host "[::1]" and port 8443.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      portText = authority.substr(close + 2);
    }
  } else {
    size_t pc = authority.rfind(':');
    u.host = authority.substr(0, pc);
    if (pc != std::string::npos) portText = authority.substr(pc + 1);
  }
  if (u.host.empty()) return std::nullopt;
  // A colon with nothing after it, as in "host:", leaves the port unset instead of failing the
  // parse.
  if (!portText.empty()) {
    auto p = parseDecimalInteger(portText);
    if (!p || *p > 65535) return std::nullopt;
    u.port = static_cast<uint16_t>(*p);
  }
  return u;
}

std::string ParsedURL::origin() const {
  uint16_t p = port.value_or(scheme == "https" ? 443 : scheme == "http" ? 80 : 0);
  return scheme + "://" + lower(host) + ":" + std::to_string(p);
}

std::string ParsedURL::withoutQueryAndFragment(bool keepUserinfo) const {
  std::string s = scheme + "://";
  if (keepUserinfo && !userinfo.empty()) s += userinfo + "@";
  s += host;
  if (port) {
    s.push_back(':');
    s.append(std::to_string(*port));
  }
  return s + path;
}

std::string redactedURLString(const std::string& url) {
  if (url.empty()) return "<unknown>";
  auto u = ParsedURL::parse(url);
  if (!u) return "<redacted>";
  return u->withoutQueryAndFragment(false);
}

std::optional<std::string> httpHeaderValue(const std::string& name, const HttpHeaders& headers) {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return std::nullopt;
}

std::optional<uint64_t> parseDecimalInteger(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i >= text.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps are checked, so 18446744073709551615 is accepted while 18446744073709551616 fails
    // on adding its last digit.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v)) return std::nullopt;
  }
  if (negative && v != 0) return std::nullopt;
  return v;
}

std::string trimWhitespace(const std::string& text) { return std::string(pellucor::text::trim(text)); }

std::optional<std::string> normalizedETag(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string t = trimWhitespace(*header);
  if (t.empty()) return std::nullopt;
  // Tested after trimming and before the quotes go, as the weak mark stands outside them: W/"abc"
  // gives no value, "ABC" in quotes gives abc.
  if (lower(t).rfind("w/", 0) == 0) return std::nullopt;
  if (t.size() > 1 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  return lower(t);
}

std::string percentEncodeSegment(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, not characters: a UTF-8 "é" becomes "%C3%A9", and "/" becomes "%2F", so the
  // result stays a single segment.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace skerrow

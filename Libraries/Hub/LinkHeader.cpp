/*
 * Finds the next page's address in a paging header and turns it into an absolute URL on the server
 * that sent it. nextLink eats the header from the front through one string_view and hands back the
 * raw target text. resolveSameOrigin joins that text to the URL of the current page, compares the
 * origins of both, and only then removes dot segments from the path. Nothing is kept between
 * calls, and input that does not parse gives an empty optional.
 */
#include "Hub/LinkHeader.h"

#include "PellucorCommon/Tool/Text.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace hub {

namespace {
// White space here is Unicode white space, line breaks included.
void skipSpace(std::string_view& r) { r.remove_prefix(pellucor::text::skipWhitespace(r, 0)); }
// Byte length of the white-space scalar at `pos`, 0 when there is none there.
size_t spaceAt(std::string_view s, size_t pos) {
  size_t length = 0;
  return pellucor::text::isWhitespace(pellucor::text::decode(s, pos, length)) ? length : 0;
}
// Byte length of the scalar at `pos`.
size_t scalarAt(std::string_view s, size_t pos) {
  size_t length = 0;
  pellucor::text::decode(s, pos, length);
  return length;
}
std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a byte from 0x80 up can be in a plain
  // char, hence the cast first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
} // namespace

std::optional<std::string> nextLink(std::string_view r) {
  while (true) {
    skipSpace(r);
    if (r.empty() || r.front() != '<') return std::nullopt;
    size_t close = r.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    std::string target(r.substr(1, close - 1));
    r.remove_prefix(close + 1);
    if (r.empty()) return std::nullopt;
    bool isNext = false;
    bool nextValue = false;
    while (true) {
      skipSpace(r);
      // The end of the header, or a character that starts no parameter, closes this link value;
      // its target still counts if a matching rel came before.
      if (r.empty()) return isNext ? std::optional<std::string>(target) : std::nullopt;
      if (r.front() == ',') {
        r.remove_prefix(1);
        // A comma ends one link value. In `<a>; rel="prev", <b>; rel="next"` isNext is still false
        // at the comma, so the outer loop starts again at `<b>`, whose rel then makes "b" the
        // result.
        if (isNext) return target;
        if (r.empty()) return std::nullopt;
        nextValue = true;
        break;
      }
      if (r.front() != ';') return isNext ? std::optional<std::string>(target) : std::nullopt;
      r.remove_prefix(1);
      skipSpace(r);
      // The name is walked by whole scalars, so that a multi-byte white-space character is tested
      // at its first byte and never in its middle.
      size_t n = 0;
      while (n < r.size() && r[n] != '=' && r[n] != ';' && r[n] != ',' && !spaceAt(r, n)) n += scalarAt(r, n);
      std::string name = lower(r.substr(0, n));
      r.remove_prefix(n);
      skipSpace(r);
      std::string value;
      if (!r.empty() && r.front() == '=') {
        r.remove_prefix(1);
        skipSpace(r);
        if (!r.empty() && r.front() == '"') {
          r.remove_prefix(1);
          size_t q = r.find('"');
          if (q == std::string_view::npos) {
            value.clear();
          } else {
            value = std::string(r.substr(0, q));
            r.remove_prefix(q + 1);
          }
        } else {
          // A bare value runs to the next ";" or ",", so it may hold inner spaces: `rel=prev next`
          // is read as a list of two words.
          size_t e = 0;
          while (e < r.size() && r[e] != ';' && r[e] != ',') ++e;
          std::string_view v = r.substr(0, e);
          while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
          while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
          value = std::string(v);
          r.remove_prefix(e);
        }
      }
      if (name == "rel") {
        std::string v = lower(value);
        size_t i = 0;
        while (i < v.size()) {
          i = pellucor::text::skipWhitespace(v, i);
          size_t j = i;
          while (j < v.size() && !spaceAt(v, j)) j += scalarAt(v, j);
          // Whole words are compared, so "nextpage" does not match. Trailing white space leaves j
          // equal to i, an empty word that is passed over.
          if (j > i && v.compare(i, j - i, "next") == 0) isNext = true;
          i = j;
        }
      }
    }
    if (!nextValue) return std::nullopt;
  }
}

std::optional<std::string> originOf(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  std::string s = lower(url.substr(0, scheme));
  if (s != "http" && s != "https") return std::nullopt;
  size_t hostStart = scheme + 3;
  size_t end = url.find_first_of("/?#", hostStart);
  std::string host = url.substr(hostStart, end == std::string::npos ? std::string::npos : end - hostStart);
  if (host.empty() || host.find('@') != std::string::npos) return std::nullopt;
  // Lowering the case changes no byte count. resolveSameOrigin relies on this when it uses the
  // origin's size as the place where the path starts.
  return s + "://" + lower(host);
}

namespace {
// The URL with "." and ".." segments of its path taken out (RFC 3986, 5.2.4); the path starts at
// `pathStart`, and the query and fragment are kept as they are.
std::string withoutDotSegments(const std::string& url, size_t pathStart) {
  // std::min turns npos, for a URL without query or fragment, into the URL's length.
  const size_t end = std::min(url.find_first_of("?#", pathStart), url.size());
  std::vector<std::string> kept;
  size_t i = pathStart;
  bool trailing = false;
  // At the top of each round i stands on the "/" before a segment. "/a/b/../c" keeps a and b,
  // drops b at "..", adds c and gives "/a/c"; a ".." with nothing left to drop is ignored.
  while (i < end) {
    size_t next = url.find('/', i + 1);
    if (next == std::string::npos || next > end) next = end;
    std::string segment = url.substr(i + 1, next - i - 1);  // after the "/" at i
    trailing = segment == "." || segment == "..";
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (segment != ".") {
      kept.push_back(segment);
    }
    i = next;
  }
  std::string path;
  for (const auto& segment : kept) path += "/" + segment;
  // A final dot segment names a folder, so "/a/b/.." becomes "/a/" and not "/a".
  if (trailing || path.empty()) path += "/";
  return url.substr(0, pathStart) + path + url.substr(end);
}
} // namespace

std::optional<std::string> resolveSameOrigin(const std::string& base, const std::string& target) {
  auto origin = originOf(base);
  if (!origin) return std::nullopt;
  for (char c : target)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return std::nullopt;
  std::string resolved;
  const std::string basePath = [&] {
    std::string path = base.substr(origin->size());
    return path.substr(0, path.find_first_of("?#"));
  }();
  if (target.find("://") != std::string::npos) {
    resolved = target;
  } else if (target.rfind("//", 0) == 0) {
    // The cut keeps the scheme with its colon, "https:", and the target brings its own "//host".
    resolved = origin->substr(0, origin->find("://") + 1) + target;
  } else if (!target.empty() && target.front() == '/') {
    resolved = *origin + target;
  } else if (!target.empty() && (target.front() == '?' || target.front() == '#')) {
    // A query (or fragment) alone: the same path with it.
    resolved = *origin + (basePath.empty() ? "/" : basePath) + target;
  } else {
    size_t slash = basePath.rfind('/');
    std::string dir = slash == std::string::npos ? "/" : basePath.substr(0, slash + 1);
    resolved = *origin + dir + target;
  }
  auto o = originOf(resolved);
  // Checked on the joined URL, so one test covers absolute, "//host" and relative targets alike.
  if (!o || *o != *origin) return std::nullopt;
  return withoutDotSegments(resolved, o->size());
}

} // namespace hub

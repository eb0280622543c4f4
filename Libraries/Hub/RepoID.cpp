/*
 * Splits repository ids and checks names, revisions and hashes before they become folder names or
 * parts of a URL. isSafeRepoID builds on RepoID::parse and the canonical path rule, and
 * isSafeRevision narrows that same rule to fewer characters and a shorter length. The percent
 * encoder and the glob matcher do not run these checks themselves.
 */
#include "Hub/RepoID.h"

#include <fnmatch.h>

#include <vector>

namespace hub {

std::optional<RepoID> RepoID::parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = text.substr(0, slash), name = text.substr(slash + 1);
  // Dropping empty pieces: a leading or trailing "/" leaves only one piece.
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  // Tested after the extra slashes are gone, so "a//" fails while "a//b" parses as owner "a" and
  // name "b".
  if (owner.empty() || name.empty()) return std::nullopt;
  return RepoID{std::string(owner), std::string(name)};
}

std::string RepoID::cacheFolderName() const {
  std::string out = "models--" + owner + "--";
  // Owner "a" with name "b/c" gives "models--a--b--c".
  for (char c : name) {
    if (c == '/')
      out += "--";
    else
      out += c;
  }
  return out;
}

bool isCanonicalRelativePath(std::string_view path) {
  if (path.empty() || path.size() > 1024 || path.front() == '/') return false;
  // Read as unsigned, so that the bytes of UTF-8 text, 0x80 and up, are not taken for control
  // characters.
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view piece = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool isSafeRepoID(std::string_view id) {
  auto repo = RepoID::parse(id);
  if (!repo) return false;
  if (repo->owner.find('/') != std::string::npos) return false;
  // Comparing with the rebuilt text refuses ids that parse had to tidy: "a//b" parses, but its
  // text is "a/b".
  return isCanonicalRelativePath(repo->owner) && isCanonicalRelativePath(repo->name) && repo->text() == id;
}

bool isSafeRevision(std::string_view revision) {
  if (!isCanonicalRelativePath(revision) || revision.size() > 255) return false;
  for (char c : revision) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

bool isCommitHash(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string percentEncodePath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~' || c == '/' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' ||
                c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      // A "%" is itself encoded, so input must not be encoded already: "%20" would become "%2520".
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool matchesGlob(std::string_view pattern, std::string_view path) {
  // fnmatch needs terminated strings, hence the copies. With no flags set, a wildcard also matches
  // a leading dot.
  return ::fnmatch(std::string(pattern).c_str(), std::string(path).c_str(), 0) == 0;
}

} // namespace hub

#pragma once
// A hub repository id, namespace "/" name, and the untrusted-text checks that guard every name
// that comes from the hub before it reaches a path or a URL.
#include <optional>
#include <string>
#include <string_view>

namespace hub {

struct RepoID {
  std::string owner;
  std::string name;

  /// The hub client's parse: split at the first "/" only, dropping empty pieces; exactly two
  /// pieces are needed ("a/b/c" is owner "a", name "b/c"; "a/" and "/a" do not parse).
  static std::optional<RepoID> parse(std::string_view text);

  std::string text() const { return owner + "/" + name; }
  /// The cache folder of the repository: "models--" + the id with every "/" as "--".
  std::string cacheFolderName() const;
  bool operator==(const RepoID&) const = default;
};

/// A canonical relative path: not empty, no leading "/", no NUL or control characters, no empty,
/// "." or ".." component, and at most 1024 bytes.
bool isCanonicalRelativePath(std::string_view path);

/// A repository id safe to use as a cache folder and in a URL: parses as `RepoID`, and both
/// pieces are canonical relative paths.
bool isSafeRepoID(std::string_view id);

/// A revision (branch, tag or commit) that may name a file under refs/: canonical relative path of
/// letters, digits and "-", "_", ".", "/" only.
bool isSafeRevision(std::string_view revision);

/// 40 lower-case hexadecimal digits.
bool isCommitHash(std::string_view text);

/// Percent-encodes every byte that may not stand in a URL path; "/" stays a separator.
std::string percentEncodePath(std::string_view path);

/// Whether `path` matches the glob `pattern` ("*" and "?" also match "/", as the hub's clients do).
bool matchesGlob(std::string_view pattern, std::string_view path);

} // namespace hub

/*
 * Checks a path in two passes, first the text between slashes and then each decoded UTF-8 code
 * point, and answers false at the first violation without touching the disk.
 */
#include "PellucorCommon/Loading/RepositoryPath.h"

#include <utf8proc.h>

namespace pellucor {

bool isCanonicalRelativePath(std::string_view text) {
  if (text.empty() || text.front() == '/') return false;
  size_t start = 0;
  while (true) {
    size_t slash = text.find('/', start);
    std::string_view component = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty component covers a doubled and a trailing slash: "a//b" and "a/" both fail here.
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t offset = 0, length = static_cast<utf8proc_ssize_t>(text.size());
  while (offset < length) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + offset, length - offset, &cp);
    if (n <= 0) return false; // not UTF-8
    offset += n;
    switch (cp) {
    case '\\': case '*': case '?': case '[': case ']': case '{': case '}': return false;
    default: break;
    }
    // Cc includes NUL and newline, Cf invisible characters such as the zero-width joiner.
    auto category = utf8proc_category(cp);
    if (category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_CF) return false;
  }
  return true;
}

} // namespace pellucor

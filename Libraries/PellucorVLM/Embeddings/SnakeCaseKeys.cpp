/*
 * Matches configuration keys to camel-case field names by converting each key met during a linear
 * search.
 */
#include "PellucorVLM/Embeddings/SnakeCaseKeys.h"

#include <cctype>

namespace pellucor::snakecase {

std::string camelCase(const std::string& key) {
  const size_t first = key.find_first_not_of('_');
  // A key with no underscore after its leading ones returns unchanged, so "maxFrames" keeps its
  // capital; the loop below would lower it.
  if (first == std::string::npos || key.find('_', first) == std::string::npos) return key;
  const size_t last = key.find_last_not_of('_');
  std::string out = key.substr(0, first);
  bool wordStart = false, firstWord = true;
  for (size_t i = first; i <= last; ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c == '_') {
      wordStart = true;
      firstWord = false;
      continue;
    }
    if (firstWord) out.push_back(char(std::tolower(c)));
    else out.push_back(char(wordStart ? std::toupper(c) : std::tolower(c)));
    wordStart = false;
  }
  return out + key.substr(last + 1);
}

const nlohmann::json* find(const nlohmann::json& object, const std::string& field) {
  if (!object.is_object()) return nullptr;
  // The first match ends the search even when it is null, so a second spelling of the same field
  // is not consulted.
  for (auto it = object.begin(); it != object.end(); ++it)
    if (camelCase(it.key()) == field) return it->is_null() ? nullptr : &*it;
  return nullptr;
}

} // namespace pellucor::snakecase

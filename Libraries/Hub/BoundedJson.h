#pragma once
// JSON from the hub read with a bound on its nesting: a page of nested brackets is refused as it
// is read, before it becomes a value tree some forty times its size.
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string_view>

namespace hub {

/// Parses like nlohmann::json::parse (its errors are thrown), and throws std::length_error at the
/// first array or object deeper than `maxDepth`.
inline nlohmann::json parseBoundedJson(std::string_view text, int maxDepth) {
  return nlohmann::json::parse(text, [maxDepth](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) &&
        depth >= maxDepth)
      throw std::length_error("nested more than " + std::to_string(maxDepth) + " levels deep");
    return true;
  });
}

} // namespace hub

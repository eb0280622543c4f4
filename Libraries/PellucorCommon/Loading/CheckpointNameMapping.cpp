/*
 * Runs one tensor name through an ordered list of rename and drop rules. A rule sees the name as
 * the earlier rules left it, so their order matters, and a drop ends the walk at once. Matching
 * respects the dots between path segments.
 */
#include "PellucorCommon/Loading/CheckpointNameMapping.h"

namespace pellucor {

bool isUnderPrefix(const std::string& name, const std::string& prefix) {
  if (prefix.empty() || name == prefix) return true;
  // The length test comes first so that the character after the prefix exists when it is compared
  // with the dot.
  return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 && name[prefix.size()] == '.';
}

std::optional<std::string> CheckpointNameMapping::mapName(const std::string& name) const {
  std::string current = name;
  for (const Rule& rule : rules) {
    if (const auto* r = std::get_if<ReplacePrefix>(&rule)) {
      if (!isUnderPrefix(current, r->prefix)) continue;
      // The added 1 skips the dot: "model.vision.x" without "model.vision" leaves "x". An exact
      // match is handled apart, because substr would throw for a start beyond the end.
      std::string remainder = r->prefix.empty() ? current
                              : current == r->prefix ? std::string()
                                                     : current.substr(r->prefix.size() + 1);
      if (r->with.empty()) current = remainder;
      else if (remainder.empty()) current = r->with;
      else current = r->with + "." + remainder;
    } else if (const auto* e = std::get_if<ExcludePrefix>(&rule)) {
      if (isUnderPrefix(current, e->prefix)) return std::nullopt;
    } else {
      const std::string& module = std::get<ExcludeModule>(rule).module;
      if (module.empty()) continue;
      size_t start = 0;
      while (start <= current.size()) {
        size_t dot = current.find('.', start);
        size_t end = dot == std::string::npos ? current.size() : dot;
        // A whole segment must match: module "gate" drops "mlp.gate.weight" but not
        // "mlp.gate_proj.weight".
        if (end > start && current.compare(start, end - start, module) == 0 && end - start == module.size())
          return std::nullopt;
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
    }
  }
  return current;
}

} // namespace pellucor

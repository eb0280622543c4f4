#pragma once
// Declarative renaming of checkpoint tensor names: move names from one prefix to another, drop
// names under a prefix, drop names that pass through a module. Prefixes respect the dots of key
// paths: "vision_tower.x" is under "vision_tower", "vision_towers.x" is not.
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pellucor {

struct CheckpointNameMapping {
  struct ReplacePrefix {
    std::string prefix;
    std::string with;
  };
  struct ExcludePrefix {
    std::string prefix;
  };
  struct ExcludeModule {
    std::string module;
  };
  using Rule = std::variant<ReplacePrefix, ExcludePrefix, ExcludeModule>;

  std::vector<Rule> rules;

  /// The name after every rule in order, or absent when a rule drops it. Thread-safe.
  std::optional<std::string> mapName(const std::string& name) const;
};

/// True when `name` equals `prefix`, begins with `prefix` + ".", or `prefix` is empty.
bool isUnderPrefix(const std::string& name, const std::string& prefix);

} // namespace pellucor

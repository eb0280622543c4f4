/*
 * Takes one component's tensors out of a checkpoint that may hold several models and renames them
 * under the component's destination. select finds which candidate prefix is present, drops the
 * excluded prefixes and then moves what is left; excluding does the converse and keeps the rest.
 * Both state the change as name rules and leave the rebuilding to ModelCheckpoint::mapNames.
 * Failures to find exactly one match become a SelectionError whose message is built here.
 */
#include "PellucorCommon/Loading/CheckpointComponent.h"

#include <set>

namespace pellucor {

CheckpointComponent::SelectionError CheckpointComponent::SelectionError::missing(const std::string& name) {
  return SelectionError(Kind::missingComponent, name, {},
                        "Checkpoint does not contain the requested '" + name + "' component.");
}

CheckpointComponent::SelectionError CheckpointComponent::SelectionError::ambiguous(const std::string& name,
                                                                                   std::vector<std::string> namespaces) {
  std::string joined;
  for (size_t i = 0; i < namespaces.size(); ++i) joined += (i ? ", " : "") + namespaces[i];
  return SelectionError(Kind::ambiguousComponent, name, std::move(namespaces),
                        "Checkpoint contains competing '" + name + "' namespaces: " + joined + ".");
}

std::vector<CheckpointComponent> CheckpointComponent::modules(const std::vector<std::string>& names) {
  std::vector<CheckpointComponent> out;
  for (const auto& m : names) out.push_back({m, {m, "model." + m}, m, {}});
  return out;
}

CheckpointComponent::Selection CheckpointComponent::select(const ModelCheckpoint& from, bool standalone) const {
  // The set removes repeated candidates, so a prefix listed twice cannot be counted as two and
  // reported as ambiguous.
  std::set<std::string> candidates(namespaces.begin(), namespaces.end());
  std::vector<std::string> present; // std::set iterates in ascending order
  for (const auto& ns : candidates) {
    for (const auto& [tensor, array] : from.weights) {
      if (isUnderPrefix(tensor, ns)) {
        present.push_back(ns);
        break;
      }
    }
  }
  // Nested candidates count separately: with "a" and "a.b" as candidates, the single tensor
  // "a.b.x" makes both present and ends here.
  if (present.size() > 1) throw SelectionError::ambiguous(name, present);
  if (present.size() == 1) {
    const std::string& ns = present.front();
    CheckpointNameMapping exclusions;
    for (const auto& e : excludedNamespaces) exclusions.rules.push_back(CheckpointNameMapping::ExcludePrefix{e});
    ModelCheckpoint kept = from.mapNames([&](const std::string& n) -> std::optional<std::string> {
      // Tested before the exclusions so that a wider exclusion cannot drop the chosen part: with
      // ns "model.vision" and "model" excluded, "model.vision.x" stays and "model.text.x" goes.
      if (isUnderPrefix(n, ns)) return n;
      return exclusions.mapName(n);
    });
    ModelCheckpoint moved = kept.mapNames(CheckpointNameMapping{{CheckpointNameMapping::ReplacePrefix{ns, destination}}});
    return {std::move(moved), Source::embedded(ns)};
  }
  // The empty prefix matches every name, so with destination "vision" the tensor "conv.weight"
  // becomes "vision.conv.weight". No exclusions apply on this path, and an empty checkpoint falls
  // through to the missing error.
  if (standalone && !from.weights.empty()) {
    return {from.mapNames(CheckpointNameMapping{{CheckpointNameMapping::ReplacePrefix{"", destination}}}),
            Source::standaloneFile()};
  }
  throw SelectionError::missing(name);
}

ModelCheckpoint CheckpointComponent::excluding(const ModelCheckpoint& from) const {
  CheckpointNameMapping mapping;
  for (const auto& ns : namespaces) mapping.rules.push_back(CheckpointNameMapping::ExcludePrefix{ns});
  return from.mapNames(mapping);
}

} // namespace pellucor

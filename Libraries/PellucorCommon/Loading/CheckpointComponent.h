#pragma once
// One part of a checkpoint that may hold several models (a vision tower, an audio encoder, a
// prediction head): where its tensors may sit, what to drop beside it, and where it goes.
#include "PellucorCommon/Loading/ModelCheckpoint.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace pellucor {

struct CheckpointComponent {
  std::string name;
  std::vector<std::string> namespaces;         // candidate prefixes; at most one may be present
  std::string destination;                     // prefix the tensors get
  std::vector<std::string> excludedNamespaces; // other parts dropped when this one is selected

  struct Source {
    bool standalone = false;
    std::string namespace_; // for an embedded component
    bool operator==(const Source&) const = default;
    static Source embedded(std::string ns) { return {false, std::move(ns)}; }
    static Source standaloneFile() { return {true, {}}; }
  };

  struct Selection {
    ModelCheckpoint checkpoint;
    Source source;
  };

  class SelectionError : public std::runtime_error {
  public:
    enum class Kind { missingComponent, ambiguousComponent };
    static SelectionError missing(const std::string& name);
    static SelectionError ambiguous(const std::string& name, std::vector<std::string> namespaces);
    Kind kind() const { return kind_; }
    const std::string& componentName() const { return name_; }
    const std::vector<std::string>& namespaces() const { return namespaces_; }

  private:
    SelectionError(Kind kind, std::string name, std::vector<std::string> namespaces, const std::string& what)
        : std::runtime_error(what), kind_(kind), name_(std::move(name)), namespaces_(std::move(namespaces)) {}
    Kind kind_;
    std::string name_;
    std::vector<std::string> namespaces_;
  };

  /// One component per module name m: namespaces [m, "model." + m], destination m.
  static std::vector<CheckpointComponent> modules(const std::vector<std::string>& names);

  /// The component taken out of `from` and moved under `destination`. Throws SelectionError or
  /// ModelCheckpoint::MappingError.
  Selection select(const ModelCheckpoint& from, bool standalone) const;
  /// `from` without the tensors and per-layer entries under any of `namespaces`.
  ModelCheckpoint excluding(const ModelCheckpoint& from) const;
};

} // namespace pellucor

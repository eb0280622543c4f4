#pragma once
// A named optional part of a model (a vision tower, an audio encoder), equal by name.
#include <string>

namespace pellucor {

struct ModelComponent {
  std::string name;
  static ModelComponent vision() { return {"vision"}; }
  static ModelComponent audio() { return {"audio"}; }
  auto operator<=>(const ModelComponent&) const = default;
};

} // namespace pellucor

#pragma once
// A named optional part of a model (a vision tower, an audio encoder), equal by name.
#include <set>
#include <string>

namespace pellucor {

struct LMInput;

struct ModelComponent {
  std::string name;
  static ModelComponent vision() { return {"vision"}; }
  static ModelComponent audio() { return {"audio"}; }
  auto operator<=>(const ModelComponent&) const = default;

  /// The components an input needs: vision for an image or a video, nothing otherwise (audio
  /// input needs none).
  static std::set<ModelComponent> needed(const LMInput& by);
};

} // namespace pellucor

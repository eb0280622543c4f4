#pragma once
// Anything that can be attached to a loaded language model as one unit: put in, folded into the
// weights for good, or taken out again.
namespace pellucor {

class LanguageModel;

class ModelAdapter {
public:
  virtual ~ModelAdapter() = default;
  /// Puts the adapter into the model so that its forward pass uses it.
  virtual void load(LanguageModel& model) const = 0;
  /// Folds the adapter permanently into the model's weights.
  virtual void fuse(LanguageModel& model) const = 0;
  /// Takes the adapter out again. Never throws.
  virtual void unload(LanguageModel& model) const noexcept = 0;
};

} // namespace pellucor

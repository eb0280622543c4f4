#pragma once
// Lets a freshly loaded model build what it derives from its weights before the first generation.
// A failing preparation does not fail the load: it is logged and reported.
#include <exception>
#include <string>
#include <vector>

namespace pellucor {

class LanguageModel;

struct InferenceStatePreparationFailure {
  std::string modelType; // qualified type name
  std::exception_ptr error;
  /// The error's text.
  std::string message() const;
};

struct InferenceStatePreparationReport {
  std::vector<InferenceStatePreparationFailure> failures;
  bool succeeded() const { return failures.empty(); }
};

/// Runs the model's prepareInference(); a failure is logged under "inference-state" as
/// "Failed to prepare inference state for <type>: <error>" and recorded. Never throws.
InferenceStatePreparationReport prepareInferenceState(LanguageModel& model);
/// prepareInferenceState, then evaluates every parameter and empties the buffer cache.
InferenceStatePreparationReport materializeModelForInference(LanguageModel& model);

/// "pellucor." followed by the model's type name.
std::string qualifiedModelTypeName(const LanguageModel& model);

} // namespace pellucor

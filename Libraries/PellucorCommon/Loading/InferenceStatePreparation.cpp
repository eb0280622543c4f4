/*
 * Preparation errors become entries in a returned report instead of propagating.
 * materializeModelForInference builds on that: it goes on to the parameters whether or not the
 * report holds a failure.
 */
#include "PellucorCommon/Loading/InferenceStatePreparation.h"

#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Utilities/Logger.h"
#include "Tensor/Memory.h"

namespace pellucor {

std::string InferenceStatePreparationFailure::message() const {
  try {
    // A null error skips the rethrow and ends in the empty string below.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
  return {};
}

std::string qualifiedModelTypeName(const LanguageModel& model) {
  std::string name = model.typeName();
  // A name that already holds a dot is kept: "a.B" stays, "B" becomes "pellucor.B".
  return name.find('.') == std::string::npos ? "pellucor." + name : name;
}

InferenceStatePreparationReport prepareInferenceState(LanguageModel& model) {
  InferenceStatePreparationReport report;
  try {
    model.prepareInference();
  } catch (...) {
    InferenceStatePreparationFailure failure{qualifiedModelTypeName(model), std::current_exception()};
    log::error("inference-state", "Failed to prepare inference state for " + failure.modelType + ": " + failure.message());
    report.failures.push_back(std::move(failure));
  }
  return report;
}

InferenceStatePreparationReport materializeModelForInference(LanguageModel& model) {
  auto report = prepareInferenceState(model);
  // Runs outside the try block, so an exception from here reaches the caller.
  model.evalParameters();
  tensor::clearCache();
  return report;
}

} // namespace pellucor

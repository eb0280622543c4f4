#pragma once
// The error of model loading and model creation: what() is the user-readable description.
#include <stdexcept>
#include <string>

namespace pellucor {

class ModelFactoryError : public std::runtime_error {
public:
  enum class Case {
    unsupportedModelType,
    unsupportedProcessorType,
    configurationFileError,
    configurationDecodingError,
    invalidConfiguration,
    noModelFactoryAvailable,
  };

  static ModelFactoryError unsupportedModelType(const std::string& type) {
    return {Case::unsupportedModelType, type, "Unsupported model type: " + type};
  }
  static ModelFactoryError unsupportedProcessorType(const std::string& type) {
    return {Case::unsupportedProcessorType, type, "Unsupported processor type: " + type};
  }
  /// "Error reading '<file>' for model '<model>': <error>".
  static ModelFactoryError configurationFileError(const std::string& file, const std::string& model,
                                                  const std::string& error) {
    return {Case::configurationFileError, file, "Error reading '" + file + "' for model '" + model + "': " + error};
  }
  /// "Failed to parse <file> for model '<model>': <detail>".
  static ModelFactoryError configurationDecodingError(const std::string& file, const std::string& model,
                                                      const std::string& detail) {
    return {Case::configurationDecodingError, file, "Failed to parse " + file + " for model '" + model + "': " + detail};
  }
  static ModelFactoryError invalidConfiguration(const std::string& text) {
    return {Case::invalidConfiguration, text, "Invalid model configuration: " + text};
  }

  Case kind() const { return kind_; }
  /// The case's payload: the type string or the configuration text.
  const std::string& detail() const { return detail_; }

private:
  ModelFactoryError(Case kind, std::string detail, const std::string& description)
      : std::runtime_error(description), kind_(kind), detail_(std::move(detail)) {}
  Case kind_;
  std::string detail_;
};

} // namespace pellucor

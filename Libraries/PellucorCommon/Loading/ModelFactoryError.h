#pragma once
// The error with which factories, type registries and configuration validators report that a
// model cannot be built: what() is the user-readable description.
#include <exception>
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
    return {Case::unsupportedModelType, type, {}, {}, "Unsupported model type: " + type};
  }
  static ModelFactoryError unsupportedProcessorType(const std::string& type) {
    return {Case::unsupportedProcessorType, type, {}, {}, "Unsupported processor type: " + type};
  }
  /// `fileName` is the last path component of the file read, `modelName` the configuration's name.
  static ModelFactoryError configurationFileError(const std::string& fileName, const std::string& modelName,
                                                  const std::string& underlyingDescription) {
    return {Case::configurationFileError, underlyingDescription, fileName, modelName,
            "Error reading '" + fileName + "' for model '" + modelName + "': " + underlyingDescription};
  }
  /// `detail` as decodingDetail() gives it.
  static ModelFactoryError configurationDecodingError(const std::string& fileName, const std::string& modelName,
                                                      const std::string& detail) {
    return {Case::configurationDecodingError, detail, fileName, modelName,
            "Failed to parse " + fileName + " for model '" + modelName + "': " + detail};
  }
  static ModelFactoryError configurationDecodingError(const std::string& fileName, const std::string& modelName,
                                                      const std::exception& decodingError) {
    return configurationDecodingError(fileName, modelName, decodingDetail(decodingError));
  }
  static ModelFactoryError invalidConfiguration(const std::string& text) {
    return {Case::invalidConfiguration, text, {}, {}, "Invalid model configuration: " + text};
  }
  static ModelFactoryError noModelFactoryAvailable() {
    return {Case::noModelFactoryAvailable, {}, {}, {}, "No model factory available via ModelFactoryRegistry"};
  }

  /// The short readable detail of a JSON decoding failure: "Type mismatch at '<path>'",
  /// "Missing value at '<path>'", "Missing field '<path>'", "Invalid JSON" (a document that does
  /// not parse), "Invalid data at '<path>'", else the error's own text.
  static std::string decodingDetail(const std::exception& error);

  Case kind() const { return kind_; }
  /// The case's payload: the type string, the configuration text, the underlying error's text or
  /// the decoding detail.
  const std::string& detail() const { return detail_; }
  const std::string& fileName() const { return fileName_; }
  const std::string& modelName() const { return modelName_; }

private:
  ModelFactoryError(Case kind, std::string detail, std::string fileName, std::string modelName,
                    const std::string& description)
      : std::runtime_error(description), kind_(kind), detail_(std::move(detail)), fileName_(std::move(fileName)),
        modelName_(std::move(modelName)) {}
  Case kind_;
  std::string detail_;
  std::string fileName_;
  std::string modelName_;
};

} // namespace pellucor

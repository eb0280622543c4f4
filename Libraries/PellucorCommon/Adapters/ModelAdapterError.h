#pragma once
// The errors of the adapter machinery: an adapter kind or format that is not supported, a layer
// that cannot carry an adapter, and a model that accepts no adapters.
#include <stdexcept>
#include <string>

namespace pellucor {

class ModelAdapterError : public std::runtime_error {
public:
  enum class Case { unsupportedAdapterType, unsupportedLayer, incompatibleModelType };

  /// `message` is the adapter type, or a sentence saying what is not supported.
  static ModelAdapterError unsupportedAdapterType(const std::string& message) {
    return {Case::unsupportedAdapterType, message, {}, "Unsupported adapter type: " + message};
  }
  /// The layer at module path `key` is a `type`, which cannot carry an adapter.
  static ModelAdapterError unsupportedLayer(const std::string& key, const std::string& type) {
    return {Case::unsupportedLayer, key, type,
            "The layer " + key + " is a " + type + ", which cannot carry an adapter"};
  }
  static ModelAdapterError incompatibleModelType() {
    return {Case::incompatibleModelType, {}, {}, "The model does not accept adapters"};
  }

  Case kind() const { return kind_; }
  /// The type string or message (unsupportedAdapterType), the module path (unsupportedLayer).
  const std::string& message() const { return message_; }
  const std::string& key() const { return message_; }
  /// The class name of an unsupported layer.
  const std::string& type() const { return type_; }

  bool operator==(const ModelAdapterError& other) const {
    return kind_ == other.kind_ && message_ == other.message_ && type_ == other.type_;
  }

private:
  ModelAdapterError(Case kind, std::string message, std::string type, const std::string& text)
      : std::runtime_error(text), kind_(kind), message_(std::move(message)), type_(std::move(type)) {}
  Case kind_;
  std::string message_;
  std::string type_;
};

} // namespace pellucor

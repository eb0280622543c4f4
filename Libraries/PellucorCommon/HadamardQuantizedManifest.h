#pragma once
// The manifest of a Hadamard-rotated quantized checkpoint, read from the model's configuration
// file: which modules were rotated with which block size, which is the embedding table, the
// activation dtype the rest of the model expects and how everything was quantized. Also the
// error whose texts the application shows when such a checkpoint cannot be loaded.
#include "PellucorCommon/Loading/BaseConfiguration.h"
#include "Tensor/Dtype.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellucor {

class HadamardQuantizedCheckpointError : public std::runtime_error {
public:
  enum class Case {
    unsupportedSchemaVersion,
    unsupportedBaseModelType,
    unsupportedTensorNamespace,
    unsupportedActivationLayout,
    duplicateModule,
    mixedActivationDTypes,
    unsupportedActivationDType,
    moduleNotFound,
    moduleNotSubstitutable,
    unsupportedBlockSize,
    invalidSigns,
    emptyManifest,
  };

  static HadamardQuantizedCheckpointError unsupportedSchemaVersion(int64_t version);
  static HadamardQuantizedCheckpointError unsupportedBaseModelType(const std::optional<std::string>& found,
                                                                   const std::string& expected);
  static HadamardQuantizedCheckpointError unsupportedTensorNamespace(const std::optional<std::string>& found,
                                                                     const std::string& expected);
  static HadamardQuantizedCheckpointError unsupportedActivationLayout(const std::string& layout);
  static HadamardQuantizedCheckpointError duplicateModule(const std::string& path);
  /// `dtypes` in ascending order.
  static HadamardQuantizedCheckpointError mixedActivationDTypes(const std::vector<std::string>& dtypes);
  static HadamardQuantizedCheckpointError unsupportedActivationDType(const std::string& dtype);
  static HadamardQuantizedCheckpointError moduleNotFound(const std::string& path);
  static HadamardQuantizedCheckpointError moduleNotSubstitutable(const std::string& path, const std::string& typeName);
  static HadamardQuantizedCheckpointError unsupportedBlockSize(const std::string& path, int64_t block, int64_t width);
  static HadamardQuantizedCheckpointError invalidSigns(const std::string& path);
  static HadamardQuantizedCheckpointError emptyManifest();

  Case kind() const { return kind_; }
  /// The payload values in case order (numbers in decimal, "nil" for an absent found value).
  const std::vector<std::string>& payload() const { return payload_; }
  bool operator==(const HadamardQuantizedCheckpointError& o) const { return kind_ == o.kind_ && payload_ == o.payload_; }

private:
  HadamardQuantizedCheckpointError(Case kind, std::vector<std::string> payload, const std::string& text)
      : std::runtime_error(text), kind_(kind), payload_(std::move(payload)) {}
  Case kind_;
  std::vector<std::string> payload_;
};

struct HadamardQuantizedModule {
  std::string path;
  int64_t block = 0;
  bool embedding = false;
  std::optional<std::string> dtype;
  bool operator==(const HadamardQuantizedModule&) const = default;
};

struct HadamardQuantizedManifest {
  static constexpr int64_t supportedSchemaVersion = 2;

  int64_t schemaVersion = supportedSchemaVersion;
  std::optional<std::string> baseModelType;
  std::optional<std::string> tensorNamespace;
  std::optional<std::string> gdnActivationLayout;
  std::vector<HadamardQuantizedModule> modules;
  BaseConfiguration::Quantization quantization;

  /// From the configuration file's JSON object (unknown keys ignored); DecodingError for a
  /// missing or mistyped key.
  static HadamardQuantizedManifest decode(const nlohmann::json& json);
  nlohmann::json encode() const;

  /// Throws the first failing check as HadamardQuantizedCheckpointError.
  void validate(const std::string& baseModelType, const std::string& tensorNamespace) const;
  /// The one activation dtype the modules declare (float16 or bfloat16), or nothing.
  std::optional<tensor::Dtype> activationDType() const;
};

} // namespace pellucor

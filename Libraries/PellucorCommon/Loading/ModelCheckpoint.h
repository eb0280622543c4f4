#pragma once
// A model's weights between reading the safetensors files and setting them on a module tree:
// tensors by name, the files' string metadata and, optionally, the per-layer quantization plan.
// Renaming keeps it consistent: quantization entries and per-tensor metadata follow their
// tensors, and two tensors landing on one name are an error, never a silent overwrite.
#include "PellucorCommon/Loading/BaseConfiguration.h"
#include "PellucorCommon/Loading/CheckpointNameMapping.h"
#include "Tensor/Array.h"

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace pellucor {

class ModelCheckpoint {
public:
  using Metadata = std::map<std::string, std::string>;

  /// Two source names that map to one destination.
  class MappingError : public std::runtime_error {
  public:
    MappingError(std::string first, std::string second, std::string destination)
        : std::runtime_error("Checkpoint names '" + first + "' and '" + second + "' both map to '" + destination + "'."),
          first_(std::move(first)), second_(std::move(second)), destination_(std::move(destination)) {}
    const std::string& first() const { return first_; }
    const std::string& second() const { return second_; }
    const std::string& destination() const { return destination_; }

  private:
    std::string first_, second_, destination_;
  };

  ModelCheckpoint() = default;
  ModelCheckpoint(std::map<std::string, tensor::Array> weights, Metadata metadata,
                  std::map<std::string, Metadata> weightMetadata,
                  std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization = std::nullopt)
      : weights(std::move(weights)), perLayerQuantization(std::move(perLayerQuantization)),
        metadata_(std::move(metadata)), weightMetadata_(std::move(weightMetadata)) {}

  std::map<std::string, tensor::Array> weights;
  std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization;

  const Metadata& metadata() const { return metadata_; }
  /// The metadata of the file that supplied `name`, else the checkpoint-wide metadata.
  const Metadata& metadata(const std::string& forWeight) const;

  /// A renamed copy (arrays shared, never copied). `transform` returns absent to drop a name.
  /// Throws MappingError at the first collision in sorted order (weights, then per-layer paths).
  ModelCheckpoint mapNames(const std::function<std::optional<std::string>(const std::string&)>& transform) const;
  ModelCheckpoint mapNames(const CheckpointNameMapping& mapping) const;

private:
  Metadata metadata_;
  std::map<std::string, Metadata> weightMetadata_;
};

} // namespace pellucor

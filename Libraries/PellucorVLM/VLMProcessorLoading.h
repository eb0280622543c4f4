#pragma once
// Finding a model directory's processor configuration, and the resolvers that supply one where
// the directory has none or correct the processor class it declares.
//
// Search order: "preprocessor_config.json", then "processor_config.json", then the resolvers'
// fallback; the bytes handed on are those of the one source chosen, with the processor's own
// settings of "processor_config.json" that "preprocessor_config.json" lacks added to it (as
// transformers reads both). The class the resolvers name wins over the declared "processor_class".
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <map>
#include <vector>

namespace pellucor {

struct VLMProcessorLoadingContext {
  std::string modelId;
  std::string modelType;
  std::string configurationData; // the whole "config.json"
};

struct VLMProcessorConfiguration {
  std::string data;          // processor configuration JSON
  std::string processorType; // processor class name
};

struct LoadedVLMProcessorConfiguration {
  std::string data;
  std::optional<std::string> processorType;
  std::string filename;
};

/// A processor configuration that could not be read or decoded: the file and the cause. what()
/// is the cause's text; the factory turns it into a ModelFactoryError naming the file.
class ProcessorConfigError : public std::runtime_error {
public:
  ProcessorConfigError(std::string filename, std::exception_ptr underlying, const std::string& description)
      : std::runtime_error(description), filename(std::move(filename)), underlying(std::move(underlying)) {}
  std::string filename;
  std::exception_ptr underlying;
};

class VLMProcessorLoadingResolver {
public:
  virtual ~VLMProcessorLoadingResolver() = default;
  /// A whole processor configuration for a directory that has none; none by default.
  virtual std::optional<VLMProcessorConfiguration> fallbackProcessorConfiguration(const VLMProcessorLoadingContext&) const {
    return std::nullopt;
  }
  /// The processor class to use instead of the declared one; none by default.
  virtual std::optional<std::string> processorType(const VLMProcessorLoadingContext&,
                                                   const std::optional<std::string>& /*declared*/) const {
    return std::nullopt;
  }
};

/// The processor class by model type, whatever the checkpoint declares.
class ModelTypeProcessorResolver : public VLMProcessorLoadingResolver {
public:
  explicit ModelTypeProcessorResolver(std::map<std::string, std::string> processorTypes)
      : processorTypes(std::move(processorTypes)) {}
  std::optional<std::string> processorType(const VLMProcessorLoadingContext& context,
                                           const std::optional<std::string>& declared) const override;
  std::map<std::string, std::string> processorTypes;
};

/// A Qwen3-VL processor configuration built from a Qwen 3.5 "config.json" ("qwen3_5",
/// "qwen3_5_moe"). Throws DecodingError when its vision section does not decode.
class Qwen35ProcessorLoadingResolver : public VLMProcessorLoadingResolver {
public:
  std::optional<VLMProcessorConfiguration> fallbackProcessorConfiguration(
      const VLMProcessorLoadingContext& context) const override;
};

class VLMProcessorLoadingRegistry {
public:
  /// The process-wide registry with its two built-in resolvers.
  static VLMProcessorLoadingRegistry& shared();
  VLMProcessorLoadingRegistry() = default;

  /// Appends a resolver; newer resolvers are asked first.
  void registerResolver(std::shared_ptr<const VLMProcessorLoadingResolver> resolver);
  /// The first answer of the resolvers, newest first; a resolver's error ends the query.
  std::optional<std::string> processorType(const VLMProcessorLoadingContext& context,
                                           const std::optional<std::string>& declared) const;
  std::optional<VLMProcessorConfiguration> fallbackProcessorConfiguration(
      const VLMProcessorLoadingContext& context) const;

private:
  std::vector<std::shared_ptr<const VLMProcessorLoadingResolver>> snapshot() const;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<const VLMProcessorLoadingResolver>> resolvers_;
};

using ProcessorConfigurationFallback = std::function<std::optional<VLMProcessorConfiguration>()>;

/// Reads the directory's processor configuration (see the search order above). Throws
/// ProcessorConfigError for a chosen file that cannot be read or decoded, and the fallback's
/// errors unchanged.
LoadedVLMProcessorConfiguration loadProcessorConfig(const std::string& directory,
                                                    const ProcessorConfigurationFallback& fallback);
/// The configuration and the class to build the processor from. Throws ProcessorConfigError
/// when no class is declared or supplied, and the resolvers' errors unchanged.
VLMProcessorConfiguration resolveProcessorConfiguration(const std::string& directory,
                                                        const VLMProcessorLoadingContext& context,
                                                        const VLMProcessorLoadingRegistry& registry);

} // namespace pellucor

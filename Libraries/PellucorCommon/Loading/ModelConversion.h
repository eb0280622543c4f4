#pragma once
// The vocabulary of the model converter (options, quantization choice, stages, result, errors)
// and the checks that refuse unsuitable inputs before anything is converted.
#include "PellucorCommon/Loading/Downloader.h"
#include "PellucorCommon/Loading/ResolvedModelConfiguration.h"
#include "Tensor/Quantized.h"
#include "Tensor/nn/Module.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace pellucor {

enum class ModelConversionQuantizationCalibration { standard, q4Zero };
const char* modelConversionCalibrationName(ModelConversionQuantizationCalibration calibration);

struct ModelConversionQuantization {
  std::optional<int64_t> bits;
  std::optional<int64_t> groupSize;
  tensor::QuantizationMode mode = tensor::QuantizationMode::affine;
  ModelConversionQuantizationCalibration calibration = ModelConversionQuantizationCalibration::standard;
  bool operator==(const ModelConversionQuantization&) const = default;

  int64_t resolvedBits() const;
  int64_t resolvedGroupSize() const;
  tensor::QuantizationMode resolvedMode() const;
};

struct ModelConversionQuantizationDecision {
  bool skip = false;
  std::optional<ModelConversionQuantization> quantization; // when not skipped; absent: the options'
  static ModelConversionQuantizationDecision quantize(std::optional<ModelConversionQuantization> q = std::nullopt) {
    return {false, std::move(q)};
  }
  static ModelConversionQuantizationDecision skipped() { return {true, std::nullopt}; }
  bool operator==(const ModelConversionQuantizationDecision&) const = default;
};

struct ModelConversionOptions {
  ModelConversionQuantization quantization;
  int64_t maxShardSize = int64_t(5) << 30;
  bool overwriteExistingOutput = false;
  std::function<ModelConversionQuantizationDecision(const std::string&, const tensor::nn::Module&)> quantizationPredicate;
};

enum class ModelConversionStage { downloading, copyingFiles, loadingWeights, quantizing, savingWeights, updatingConfiguration };
const char* modelConversionStageName(ModelConversionStage stage);
std::optional<ModelConversionStage> modelConversionStageFromName(const std::string& name);

struct ModelConversionProgress {
  ModelConversionStage stage = ModelConversionStage::downloading;
  std::optional<double> fractionCompleted;
  std::optional<std::string> message;
};

class ModelConversionError : public std::runtime_error {
public:
  enum class Kind {
    outputDirectoryExists, outputDirectoryMatchesSource, noSafetensorsFiles, unsupportedPyTorchWeights,
    sourceAlreadyQuantized, invalidShardSize, incompatibleCalibration, invalidGroupSize, emptyModel, unsafeOverwrite
  };
  static ModelConversionError withPath(Kind kind, const std::string& path);
  static ModelConversionError invalidShardSize(int64_t size);
  static ModelConversionError incompatibleCalibration(ModelConversionQuantizationCalibration calibration,
                                                      const ModelConversionQuantization& quantization);
  static ModelConversionError invalidGroupSize(int64_t groupSize);
  Kind kind() const { return kind_; }

private:
  ModelConversionError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind_;
};

inline const std::array<const char*, 7> modelConversionSidecarPatterns = {"*.json", "*.jsonl", "*.jinja", "*.txt",
                                                                          "*.model", "*.tiktoken", "*.py"};
std::vector<std::string> modelConversionDownloadPatterns();

/// Throws noSafetensorsFiles, unsupportedPyTorchWeights or sourceAlreadyQuantized.
void validateConvertibleWeights(const std::string& directory);
/// Throws sourceAlreadyQuantized when config.json declares a quantization; an unreadable or
/// undecodable file passes.
void validateSourceConfigurationForModelConversion(const std::string& directory);
bool sourceConfigurationIsQuantized(std::string_view configBytes);
/// Headers are read with the loader's cap (512 MiB); an oversized, short or malformed header
/// counts as not quantized. Open and read failures are thrown.
bool safetensorsFileContainsQuantizedWeights(const std::string& url);
bool safetensorsContainQuantizedWeights(const std::vector<std::string>& urls);
/// Throws incompatibleCalibration for q4Zero with other bits, group size or mode, and
/// invalidGroupSize for a group size of zero or less.
void validateModelConversionCalibration(const ModelConversionQuantization& quantization);
/// One decision per leaf module, in the layer set's order.
std::vector<std::tuple<std::string, tensor::nn::ModulePtr, ModelConversionQuantizationDecision>>
modelConversionQuantizationDecisions(tensor::nn::Module& model, const ModelConversionOptions& options);
/// Throws outputDirectoryMatchesSource when the output is, contains or lies inside the model or
/// tokenizer directory.
void validateModelConversionOutputDirectory(const std::string& output, const std::string& modelDirectory,
                                            const std::optional<std::string>& tokenizerDirectory);
/// Local directories as they are; hub repositories through `downloader`.
ResolvedModelConfiguration resolveForModelConversion(const ModelConfiguration& configuration, Downloader& downloader,
                                                     bool useLatest, const ProgressHandler& progressHandler);

} // namespace pellucor

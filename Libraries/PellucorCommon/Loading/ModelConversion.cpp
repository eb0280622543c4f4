/*
 * Decides whether a model can be converted and with which settings, before output is written.
 * Source checks look at file names, safetensors headers and config.json, and a refusal is thrown
 * as a ModelConversionError carrying a ready message. Quantization choices stay optional until the
 * resolved getters fill the gaps, and a predicate may override them for each leaf module.
 * Resolving a configuration turns local or hub sources into directories, which the path check can
 * then compare with the output.
 */
#include "PellucorCommon/Loading/ModelConversion.h"

#include "PellucorCommon/Extensions/Json5.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;

namespace pellucor {

const char* modelConversionCalibrationName(ModelConversionQuantizationCalibration c) {
  return c == ModelConversionQuantizationCalibration::q4Zero ? "q4Zero" : "standard";
}

// The q4Zero calibration wins over an explicit value, then the explicit value wins over the mode's
// default. With standard calibration and no bits set, mxfp8 gives 8 and other modes give 4; bits
// set to 6 gives 6.
int64_t ModelConversionQuantization::resolvedBits() const {
  if (calibration == ModelConversionQuantizationCalibration::q4Zero) return 4;
  if (bits) return *bits;
  return mode == tensor::QuantizationMode::mxfp8 ? 8 : 4;
}

// Same precedence as resolvedBits. With standard calibration and no group size set, affine gives
// 64 and other modes give 32, while q4Zero gives 32 even though its mode is affine.
int64_t ModelConversionQuantization::resolvedGroupSize() const {
  if (calibration == ModelConversionQuantizationCalibration::q4Zero) return 32;
  if (groupSize) return *groupSize;
  return mode == tensor::QuantizationMode::affine ? 64 : 32;
}

tensor::QuantizationMode ModelConversionQuantization::resolvedMode() const {
  return calibration == ModelConversionQuantizationCalibration::q4Zero ? tensor::QuantizationMode::affine : mode;
}

namespace {
// The enum value is the index into this table, so names must stay in the order of
// ModelConversionStage. A new stage also needs the loop bound in modelConversionStageFromName
// raised.
const char* stageNames[] = {"downloading", "copyingFiles", "loadingWeights", "quantizing", "savingWeights",
                            "updatingConfiguration"};
}

const char* modelConversionStageName(ModelConversionStage stage) { return stageNames[static_cast<int>(stage)]; }

// Matching is exact and case-sensitive; an unknown name gives nullopt.
std::optional<ModelConversionStage> modelConversionStageFromName(const std::string& name) {
  for (int i = 0; i < 6; ++i)
    if (name == stageNames[i]) return static_cast<ModelConversionStage>(i);
  return std::nullopt;
}

ModelConversionError ModelConversionError::withPath(Kind kind, const std::string& path) {
  switch (kind) {
  case Kind::outputDirectoryExists:
    return {kind, "Cannot save to " + path + " because it already exists. Delete it, choose a new path, or set overwriteExistingOutput."};
  case Kind::outputDirectoryMatchesSource:
    return {kind, "Cannot convert in place at " + path + ". Choose an output directory separate from the source model and tokenizer directories."};
  case Kind::noSafetensorsFiles: return {kind, "No safetensors weights were found in " + path + "."};
  case Kind::unsupportedPyTorchWeights:
    return {kind, "PyTorch .bin weights in " + path + " are not supported. Use a safetensors model."};
  case Kind::sourceAlreadyQuantized:
    return {kind, "The source model in " + path + " is already quantized. Re-quantizing is not supported by this conversion helper."};
  case Kind::emptyModel: return {kind, "The model built from " + path + " has no parameters to convert."};
  case Kind::unsafeOverwrite:
    return {kind, "Cannot overwrite " + path + " because it is not empty and was not written by a previous conversion."};
  // Kinds whose message needs a number or a calibration have factories of their own; passed here,
  // they would carry the bare path as their message.
  default: return {kind, path};
  }
}

ModelConversionError ModelConversionError::invalidShardSize(int64_t size) {
  return {Kind::invalidShardSize, "Shard size must be greater than zero, got " + std::to_string(size) + "."};
}

ModelConversionError ModelConversionError::invalidGroupSize(int64_t groupSize) {
  return {Kind::invalidGroupSize, "Quantization group size must be greater than zero, got " + std::to_string(groupSize) + "."};
}

// Shows the values as the caller set them, with "default" for an unset one, so the message points
// at the explicit choice that clashed.
ModelConversionError ModelConversionError::incompatibleCalibration(ModelConversionQuantizationCalibration calibration,
                                                                   const ModelConversionQuantization& q) {
  return {Kind::incompatibleCalibration,
          std::string(modelConversionCalibrationName(calibration)) +
              " calibration requires bits 4, group size 32, and affine mode, but got bits " +
              (q.bits ? std::to_string(*q.bits) : "default") + ", group size " +
              (q.groupSize ? std::to_string(*q.groupSize) : "default") + ", mode " +
              tensor::quantizationModeName(q.mode) + "."};
}

std::vector<std::string> modelConversionDownloadPatterns() {
  std::vector<std::string> out{"*.safetensors"};
  out.insert(out.end(), modelConversionSidecarPatterns.begin(), modelConversionSidecarPatterns.end());
  return out;
}

// Reads only the JSON header and no tensor data, so the check stays cheap on large weight files. A
// file that does not parse as safetensors yields false; only failures to open, read or measure it
// are thrown.
bool safetensorsFileContainsQuantizedWeights(const std::string& url) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(url.c_str(), "rb"), &std::fclose);
  if (!file) throw std::runtime_error("Cannot open '" + url + "'");
  unsigned char lengthBytes[8];
  size_t got = std::fread(lengthBytes, 1, 8, file.get());
  if (std::ferror(file.get())) throw std::runtime_error("Cannot read '" + url + "'");
  // A short read without a stream error means the file is too small to hold the length prefix.
  if (got < 8) return false;
  uint64_t length = 0;
  // The length is stored little-endian, so bytes are folded in from the last to the first: 10 01
  // followed by six zeros, in hex, gives 0x0110, which is 272. This works whatever the byte order
  // of the host.
  for (int i = 7; i >= 0; --i) length = (length << 8) | lengthBytes[i];
  // Headers above 100 MiB are not read for this check; such a file counts as not quantized.
  constexpr uint64_t maxCheckedHeaderLength = 104'857'600;
  if (length > maxCheckedHeaderLength) return false;
  std::error_code ec;
  uint64_t size = fs::file_size(url, ec);
  if (ec) throw std::runtime_error("Cannot read the size of '" + url + "'");
  // The header must fit in what follows the 8-byte prefix: a file of 1000 bytes can hold at most
  // 992. Checking first avoids allocating a buffer for a length the file cannot back. The
  // subtraction cannot wrap, since 8 bytes were just read.
  if (length > size - 8) return false;
  std::string header(static_cast<size_t>(length), '\0');
  got = std::fread(header.data(), 1, header.size(), file.get());
  if (std::ferror(file.get())) throw std::runtime_error("Cannot read '" + url + "'");
  if (got < header.size()) return false;
  // Parsing with exceptions off returns a discarded value for bad text, including the empty header
  // of length zero.
  nlohmann::json json = nlohmann::json::parse(header, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return false;
  // Top-level keys are tensor names, and a name ending in ".scales" is taken as the sign of a
  // quantized layer. "lm_head.scales" matches, while a bare "scales" is too short.
  for (const auto& [key, value] : json.items()) {
    if (key.size() >= 7 && key.compare(key.size() - 7, 7, ".scales") == 0) return true;
  }
  return false;
}

// Stops at the first quantized file; files with other extensions are not opened.
bool safetensorsContainQuantizedWeights(const std::vector<std::string>& urls) {
  for (const auto& u : urls)
    if (fs::path(u).extension() == ".safetensors" && safetensorsFileContainsQuantizedWeights(u)) return true;
  return false;
}

void validateConvertibleWeights(const std::string& directory) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(directory)) { // listing failures pass through
    std::string name = entry.path().filename().string();
    // Hidden entries do not count, so a directory holding only dot files is reported as having no
    // safetensors weights.
    if (!name.empty() && name[0] == '.') continue;
    entries.push_back(entry.path().string());
  }
  if (entries.empty()) throw ModelConversionError::withPath(ModelConversionError::Kind::noSafetensorsFiles, directory);
  bool anySafetensors = false, anyBin = false;
  for (const auto& e : entries) {
    anySafetensors = anySafetensors || fs::path(e).extension() == ".safetensors";
    anyBin = anyBin || fs::path(e).extension() == ".bin";
  }
  // Safetensors take precedence: a directory that also holds .bin files passes as long as none of
  // its safetensors is quantized. The .bin error is kept for directories with no safetensors at
  // all.
  if (anySafetensors) {
    if (safetensorsContainQuantizedWeights(entries))
      throw ModelConversionError::withPath(ModelConversionError::Kind::sourceAlreadyQuantized, directory);
    return;
  }
  throw ModelConversionError::withPath(anyBin ? ModelConversionError::Kind::unsupportedPyTorchWeights
                                              : ModelConversionError::Kind::noSafetensorsFiles,
                                       directory);
}

bool sourceConfigurationIsQuantized(std::string_view bytes) {
  try {
    nlohmann::json json = json5().parse(bytes);
    // Presence of either key is enough, whatever its value, so even "quantization": null marks the
    // source as quantized.
    return json.is_object() && (json.contains("quantization") || json.contains("quantization_config"));
  } catch (const std::exception&) {
    return false;
  }
}

void validateSourceConfigurationForModelConversion(const std::string& directory) {
  std::ifstream in(fs::path(directory) / "config.json", std::ios::binary);
  if (!in) return;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return;
  // An empty config.json arrives here as empty text, fails to parse and so passes.
  if (sourceConfigurationIsQuantized(buffer.str()))
    throw ModelConversionError::withPath(ModelConversionError::Kind::sourceAlreadyQuantized, directory);
}

void validateModelConversionCalibration(const ModelConversionQuantization& q) {
  // Checked before the calibration, so a group size of 0 with q4Zero is reported as an invalid
  // group size and not as an incompatible calibration.
  if (q.groupSize && *q.groupSize <= 0) throw ModelConversionError::invalidGroupSize(*q.groupSize);
  if (q.calibration != ModelConversionQuantizationCalibration::q4Zero) return;
  // Unset bits and group size are accepted because the resolved getters turn them into 4 and 32.
  // The mode has no unset state, so it must already be affine.
  if ((q.bits && *q.bits != 4) || (q.groupSize && *q.groupSize != 32) || q.mode != tensor::QuantizationMode::affine)
    throw ModelConversionError::incompatibleCalibration(q.calibration, q);
}

// Without a predicate each leaf gets a plain quantize decision, which carries no settings and so
// means the options' own. Nothing in the model is changed here.
std::vector<std::tuple<std::string, tensor::nn::ModulePtr, ModelConversionQuantizationDecision>>
modelConversionQuantizationDecisions(tensor::nn::Module& model, const ModelConversionOptions& options) {
  std::vector<std::tuple<std::string, tensor::nn::ModulePtr, ModelConversionQuantizationDecision>> out;
  for (auto& [path, module] : model.leafModules()) {
    ModelConversionQuantizationDecision decision = ModelConversionQuantizationDecision::quantize();
    if (options.quantizationPredicate) {
      decision = options.quantizationPredicate(path, *module);
      // Only settings supplied by the predicate are validated here, not options.quantization. The
      // first bad one throws and no list is returned.
      if (!decision.skip && decision.quantization) validateModelConversionCalibration(*decision.quantization);
    }
    out.emplace_back(path, module, decision);
  }
  return out;
}

namespace {
// Resolves symbolic links in the part of the path that exists and keeps the rest, so an output
// directory that is yet to be created can still be compared. If resolving fails, the path is only
// tidied as text.
std::vector<std::string> canonicalComponents(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path), ec);
  if (ec) p = fs::absolute(path).lexically_normal();
  std::vector<std::string> components;
  for (const auto& c : p.lexically_normal()) {
    if (c.empty()) continue; // a trailing separator
    components.push_back(c.string());
  }
  return components;
}
// Comparing whole components, not characters, keeps "/a/bc" from counting as inside "/a/b".
bool startsWith(const std::vector<std::string>& a, const std::vector<std::string>& prefix) {
  return prefix.size() <= a.size() && std::equal(prefix.begin(), prefix.end(), a.begin());
}
} // namespace

void validateModelConversionOutputDirectory(const std::string& output, const std::string& modelDirectory,
                                            const std::optional<std::string>& tokenizerDirectory) {
  auto out = canonicalComponents(output);
  auto check = [&](const std::string& source) {
    auto src = canonicalComponents(source);
    // Both directions matter. An output of "/m" with the source in "/m/src" would lose the source
    // when prepareOutputDirectoryForModelConversion removes the old output, and an output of
    // "/m/out" would write into the source "/m". Equal paths satisfy both tests.
    if (startsWith(src, out) || startsWith(out, src))
      throw ModelConversionError::withPath(ModelConversionError::Kind::outputDirectoryMatchesSource, output);
  };
  check(modelDirectory);
  if (tokenizerDirectory) check(*tokenizerDirectory);
}

// A local directory is used without touching the downloader. With no separate tokenizer source,
// the tokenizer directory is the model directory.
ResolvedModelConfiguration resolveForModelConversion(const ModelConfiguration& configuration, Downloader& downloader,
                                                     bool useLatest, const ProgressHandler& progressHandler) {
  std::string modelDirectory;
  if (const auto* dir = std::get_if<LocalDirectory>(&configuration.id)) modelDirectory = dir->path;
  else {
    const auto& repo = std::get<RepositoryId>(configuration.id);
    modelDirectory = downloader.download(repo.id, repo.revision, modelConversionDownloadPatterns(), useLatest, progressHandler);
  }
  std::string tokenizerDirectory = modelDirectory;
  if (const auto& source = configuration.tokenizerSource()) {
    if (const auto* dir = std::get_if<LocalDirectory>(&*source)) tokenizerDirectory = dir->path;
    else {
      const auto& repo = std::get<TokenizerRepository>(*source);
      std::vector<std::string> patterns(modelConversionSidecarPatterns.begin(), modelConversionSidecarPatterns.end());
      // Only sidecar patterns are requested, so weights in a tokenizer repository are not fetched.
      // Progress is dropped here, which leaves the caller's handler reporting the model download
      // alone.
      tokenizerDirectory = downloader.download(repo.id, repo.revision, patterns, useLatest, [](const Progress&) {});
    }
  }
  return ResolvedModelConfiguration::resolved(configuration, modelDirectory, tokenizerDirectory);
}

} // namespace pellucor

#include "PellucorVLM/VLMProcessorLoading.h"

#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorVLM/Models/Qwen35.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace pellucor {

namespace fs = std::filesystem;

namespace {

// A processor configuration is a few kilobytes; anything past this is not one.
constexpr std::uintmax_t maximumProcessorConfigurationBytes = 16u << 20;

std::string readWhole(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) throw std::runtime_error("The file \u201c" + path.filename().string() + "\u201d couldn\u2019t be opened because there is no such file.");
  if (size > maximumProcessorConfigurationBytes) throw std::runtime_error("The file is larger than a processor configuration can be.");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("The file could not be read.");
  return text.str();
}

std::optional<std::string> declaredProcessorClass(const std::string& bytes) {
  const nlohmann::json j = json5().parse(bytes);
  if (!j.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "", "expected a processor configuration object");
  auto it = j.find("processor_class");
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    throw DecodingError(DecodingError::Kind::typeMismatch, "processor_class", "Expected to decode String but found another value.");
  return it->get<std::string>();
}

// A directory whose processor file names no class (an image processor saved alone writes none)
// takes it where transformers looks next: the other processor file, the tokenizer's settings,
// "config.json", and then the processor transformers pairs with the model type. A file that is
// missing or does not read here is passed over; the chosen file's own errors were raised already.
std::optional<std::string> classDeclaredElsewhere(const fs::path& directory, const std::string& chosen,
                                                  const VLMProcessorLoadingContext& context) {
  auto declaredIn = [](const std::string& bytes) -> std::optional<std::string> {
    try {
      return declaredProcessorClass(bytes);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  for (const char* name : {"processor_config.json", "tokenizer_config.json"}) {
    if (name == chosen) continue;
    std::string bytes;
    try {
      bytes = readWhole(directory / name);
    } catch (const std::exception&) {
      continue;
    }
    if (auto declared = declaredIn(bytes)) return declared;
  }
  if (auto declared = declaredIn(context.configurationData)) return declared;
  static const std::map<std::string, std::string> byModelType{
      {"qwen2_vl", "Qwen2VLProcessor"},   {"qwen2_5_vl", "Qwen2_5_VLProcessor"},     {"qwen3_vl", "Qwen3VLProcessor"},
      {"qwen3_vl_moe", "Qwen3VLProcessor"}, {"muse_glimmer", "MuseGlimmerProcessor"}};
  if (auto it = byModelType.find(context.modelType); it != byModelType.end()) return it->second;
  return std::nullopt;
}

// The processor's own settings that "processor_config.json" holds beside an image processor's
// "preprocessor_config.json" (SmolVLM's "image_seq_len", for one), which transformers reads from
// both files: the keys the chosen file lacks are added to it. Nested records (a sub-processor's
// whole configuration, as transformers 5 saves it) stay the other files' business; a
// "processor_config.json" that is missing or does not read as an object adds nothing. The bytes
// stay the chosen file's own when nothing is added.
std::string withProcessorSettings(std::string bytes, const fs::path& settingsPath) {
  nlohmann::json settings;
  try {
    std::error_code error;
    if (!fs::exists(settingsPath, error)) return bytes;
    settings = json5().parse(readWhole(settingsPath));
  } catch (const std::exception&) {
    return bytes;
  }
  if (!settings.is_object()) return bytes;
  nlohmann::json merged = json5().parse(bytes);
  bool added = false;
  for (const auto& [key, value] : settings.items()) {
    if (value.is_object() || value.is_null()) continue;
    auto it = merged.find(key);
    if (it != merged.end() && !it->is_null()) continue;
    merged[key] = value;
    added = true;
  }
  return added ? merged.dump() : bytes;
}

} // namespace

std::optional<std::string> ModelTypeProcessorResolver::processorType(const VLMProcessorLoadingContext& context,
                                                                     const std::optional<std::string>&) const {
  auto it = processorTypes.find(context.modelType);
  if (it == processorTypes.end()) return std::nullopt;
  return it->second;
}

std::optional<VLMProcessorConfiguration> Qwen35ProcessorLoadingResolver::fallbackProcessorConfiguration(
    const VLMProcessorLoadingContext& context) const {
  if (context.modelType != "qwen3_5" && context.modelType != "qwen3_5_moe") return std::nullopt;
  // The whole record is decoded, so a "config.json" the model could not be built from fails
  // here too, not only one whose vision section lacks the three sizes.
  const Qwen35VLConfiguration configuration = Qwen35VLConfiguration::decode(json5().parse(context.configurationData));
  const auto& vision = configuration.visionConfiguration;
  nlohmann::json processor = nlohmann::json::object();
  processor["image_mean"] = {0.5, 0.5, 0.5};
  processor["image_std"] = {0.5, 0.5, 0.5};
  processor["min_pixels"] = 65536;
  processor["max_pixels"] = 16777216;
  processor["patch_size"] = vision.patchSize;
  processor["merge_size"] = vision.spatialMergeSize;
  processor["temporal_patch_size"] = vision.temporalPatchSize;
  processor["image_processor_type"] = "Qwen2VLImageProcessorFast";
  return VLMProcessorConfiguration{processor.dump(), "Qwen3VLProcessor"};
}

VLMProcessorLoadingRegistry& VLMProcessorLoadingRegistry::shared() {
  static VLMProcessorLoadingRegistry* registry = [] {
    auto* made = new VLMProcessorLoadingRegistry();
    made->registerResolver(std::make_shared<Qwen35ProcessorLoadingResolver>());
    made->registerResolver(std::make_shared<ModelTypeProcessorResolver>(std::map<std::string, std::string>{
        {"mistral3", "Mistral3Processor"},
        {"gemma4_unified", "Gemma4UnifiedProcessor"},
        {"diffusion_gemma", "DiffusionGemma4Processor"}}));
    return made;
  }();
  return *registry;
}

void VLMProcessorLoadingRegistry::registerResolver(std::shared_ptr<const VLMProcessorLoadingResolver> resolver) {
  std::lock_guard guard(lock_);
  resolvers_.push_back(std::move(resolver));
}

std::vector<std::shared_ptr<const VLMProcessorLoadingResolver>> VLMProcessorLoadingRegistry::snapshot() const {
  std::lock_guard guard(lock_);
  return {resolvers_.rbegin(), resolvers_.rend()};
}

std::optional<std::string> VLMProcessorLoadingRegistry::processorType(const VLMProcessorLoadingContext& context,
                                                                      const std::optional<std::string>& declared) const {
  for (const auto& resolver : snapshot())
    if (auto answer = resolver->processorType(context, declared)) return answer;
  return std::nullopt;
}

std::optional<VLMProcessorConfiguration> VLMProcessorLoadingRegistry::fallbackProcessorConfiguration(
    const VLMProcessorLoadingContext& context) const {
  for (const auto& resolver : snapshot())
    if (auto answer = resolver->fallbackProcessorConfiguration(context)) return answer;
  return std::nullopt;
}

LoadedVLMProcessorConfiguration loadProcessorConfig(const std::string& directory,
                                                    const ProcessorConfigurationFallback& fallback) {
  const fs::path pre = fs::path(directory) / "preprocessor_config.json";
  const fs::path proc = fs::path(directory) / "processor_config.json";
  std::error_code error;
  fs::path source;
  if (fs::exists(pre, error)) source = pre;
  else if (fs::exists(proc, error)) source = proc;
  else {
    if (fallback)
      if (auto supplied = fallback())
        return LoadedVLMProcessorConfiguration{supplied->data, supplied->processorType, "config.json"};
    source = proc;
  }
  const std::string filename = source.filename().string();
  try {
    std::string bytes = readWhole(source);
    declaredProcessorClass(bytes); // the chosen file must read as a configuration of its own
    if (source == pre) bytes = withProcessorSettings(std::move(bytes), proc);
    auto declared = declaredProcessorClass(bytes);
    return LoadedVLMProcessorConfiguration{std::move(bytes), std::move(declared), filename};
  } catch (const std::exception& cause) {
    throw ProcessorConfigError(filename, std::current_exception(), cause.what());
  }
}

VLMProcessorConfiguration resolveProcessorConfiguration(const std::string& directory,
                                                        const VLMProcessorLoadingContext& context,
                                                        const VLMProcessorLoadingRegistry& registry) {
  LoadedVLMProcessorConfiguration loaded =
      loadProcessorConfig(directory, [&] { return registry.fallbackProcessorConfiguration(context); });
  if (!loaded.processorType && loaded.filename != "config.json")
    loaded.processorType = classDeclaredElsewhere(directory, loaded.filename, context);
  std::optional<std::string> type = registry.processorType(context, loaded.processorType);
  if (!type) type = loaded.processorType;
  if (!type) {
    DecodingError missing(DecodingError::Kind::keyNotFound, "processor_class",
                          "No processor_class was declared and no processor loading resolver supplied one.");
    throw ProcessorConfigError(loaded.filename, std::make_exception_ptr(missing), missing.what());
  }
  return VLMProcessorConfiguration{std::move(loaded.data), std::move(*type)};
}

} // namespace pellucor

/*
 * Resolves a model configuration to a local directory, takes the adapter type from
 * adapter_config.json there and passes both to the registry, whose creator builds the adapter. The
 * free functions wrap an adapter's own load, fuse and unload, each followed by a new preparation
 * of the model's inference state. The begin and end functions are the two halves of
 * performWithAdapter's scope.
 */
#include "PellucorCommon/Adapters/ModelAdapterFactory.h"

#include "PellucorCommon/Adapters/LoRA/LoRAContainer.h"
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/InferenceStatePreparation.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <variant>

namespace pellucor {

ModelAdapterFactory& ModelAdapterFactory::shared() {
  static ModelAdapterFactory factory = [] {
    // Both types share this creator, so LoRAContainer::from receives the directory but not the
    // type string that selected it.
    ModelAdapterTypeRegistry::Creator creator = [](const std::string& directory) -> std::shared_ptr<ModelAdapter> {
      return std::make_shared<LoRAContainer>(LoRAContainer::from(directory));
    };
    return ModelAdapterFactory(std::make_shared<ModelAdapterTypeRegistry>(
        std::map<std::string, ModelAdapterTypeRegistry::Creator>{{"lora", creator}, {"dora", creator}}));
  }();
  return factory;
}

std::shared_ptr<ModelAdapter> ModelAdapterFactory::load(Downloader& downloader, const ModelConfiguration& configuration,
                                                        bool useLatest, const ProgressHandler& progress) {
  std::string directory;
  if (const auto* repository = std::get_if<RepositoryId>(&configuration.id))
    directory = downloader.download(repository->id, repository->revision, {"*.safetensors", "*.json", "*.jinja"},
                                    useLatest, progress);
  else
    directory = std::get<LocalDirectory>(configuration.id).path;
  // The separator is added only when missing: "/a/b" and "/a/b/" both give
  // "/a/b/adapter_config.json", and an empty directory gives the bare file name.
  std::string path = directory.empty() || directory.back() == '/' ? directory + "adapter_config.json"
                                                                  : directory + "/adapter_config.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("The file \"" + path + "\" couldn't be opened.");
  // A failed size query skips the limit instead of throwing. The limit is 16 << 20 = 16777216
  // bytes, and a file of exactly that size still passes.
  std::error_code sizeError;
  // Adapter configurations are small; a huge file is not one and is not read into memory.
  if (auto size = std::filesystem::file_size(path, sizeError); !sizeError && size > (16u << 20))
    throw std::runtime_error("The file \"" + path + "\" is too large to be an adapter configuration.");
  std::ostringstream text;
  text << in.rdbuf();
  // With exceptions turned off, malformed text yields a discarded value, which is then reported as
  // a DecodingError.
  nlohmann::json json = nlohmann::json::parse(text.str(), nullptr, false);
  using Kind = DecodingError::Kind;
  if (json.is_discarded()) throw DecodingError(Kind::dataCorrupted, "", "The given data was not valid JSON.");
  if (!json.is_object()) throw DecodingError(Kind::typeMismatch, "", "Expected to decode a dictionary.");
  auto it = json.find("fine_tune_type");
  if (it == json.end() || it->is_null())
    throw DecodingError(Kind::keyNotFound, "fine_tune_type", "No value associated with key \"fine_tune_type\".");
  if (!it->is_string()) throw DecodingError(Kind::typeMismatch, "fine_tune_type", "Expected to decode a string.");
  return registry->createAdapter(directory, it->get<std::string>());
}

void loadAdapter(LanguageModel& model, const ModelAdapter& adapter) {
  try {
    adapter.load(model);
  } catch (...) {
    // The adapter may have thrown after changing part of the model, so the state is prepared
    // before the error goes on.
    prepareInferenceState(model);
    throw;
  }
  prepareInferenceState(model);
}

void fuseAdapter(LanguageModel& model, const ModelAdapter& adapter) {
  try {
    adapter.fuse(model);
  } catch (...) {
    prepareInferenceState(model);
    throw;
  }
  prepareInferenceState(model);
}

// Also runs from the scope's destructor, possibly during unwinding, so no exception may leave it.
void unloadAdapter(LanguageModel& model, const ModelAdapter& adapter) noexcept {
  adapter.unload(model);
  prepareInferenceState(model);
}

namespace detail {
// Needs no handler: performWithAdapter creates its scope object first, so a throwing load still
// reaches endAdapterScope.
void beginAdapterScope(LanguageModel& model, const ModelAdapter& adapter) {
  adapter.load(model);
  prepareInferenceState(model);
}
void endAdapterScope(LanguageModel& model, const ModelAdapter& adapter) noexcept { unloadAdapter(model, adapter); }
} // namespace detail

} // namespace pellucor

#include "App/DirectoryModelStore.h"

#include "Engine/ChatEngine.h"

#include "Skerrow/Infrastructure/ModelIO/ManifestReader.h"

#include <system_error>

namespace brindle {

DirectoryModelStore::DirectoryModelStore(std::optional<std::filesystem::path> directory) {
    if (!directory || directory->empty()) return;
    std::error_code ec;
    auto absolute = std::filesystem::weakly_canonical(*directory, ec);
    directory_ = ec ? *directory : absolute;
    CatalogModel m;
    auto name = directory_->filename().string();
    if (name.empty()) name = directory_->parent_path().filename().string();
    m.id = "local/" + name;
    m.displayName = name;
    // A Tarnel directory (the repacker's output) runs on the SSD-streamed engine.
    std::error_code fileError;
    const bool tarnel = std::filesystem::is_regular_file(*directory_ / "manifest.json", fileError);
    m.backend = tarnel ? CatalogModel::Backend::streamedMoE : CatalogModel::Backend::mlx;
    if (tarnel) m.thinking = tarnelThinking(*directory_);
    model_ = m;
}

std::optional<ThinkingConfig> DirectoryModelStore::tarnelThinking(const std::filesystem::path& directory) {
    // The family's reasoning markers as the streamed catalog rows give them: Gemma 4 and Qwen
    // 3.6 may think or not, LFM2-MoE always starts inside its reasoning, Flint writes its own
    // "<think>". A manifest that cannot be read leaves it to the load to report.
    try {
        switch (skerrow::ManifestReader::peekFamily(directory.string())) {
        case skerrow::ModelFamily::gemma4: return ThinkingConfig{"<|channel>thought", "<channel|>", false, true};
        case skerrow::ModelFamily::qwen36: return ThinkingConfig{"<think>", "</think>", true, true};
        case skerrow::ModelFamily::lfm2moe: return ThinkingConfig{"<think>", "</think>", true, false};
        case skerrow::ModelFamily::flint: return ThinkingConfig{"<think>", "</think>", false, false};
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<CatalogModel> DirectoryModelStore::model(const std::string& id) const {
    if (model_ && model_->id == id) return model_;
    return std::nullopt;
}

bool DirectoryModelStore::isAvailable(const std::string& id) const {
    std::error_code ec;
    return model_ && model_->id == id && std::filesystem::is_directory(*directory_, ec);
}

void DirectoryModelStore::downloadAndWait(const std::string& id) {
    if (isAvailable(id)) return;
    if (model_ && model_->id == id)
        throw EngineError::generationFailed("The model folder " + directory_->string() + " can't be read.");
    throw EngineError::generationFailed("Downloading models is not part of this build yet.");
}

std::optional<std::string> DirectoryModelStore::unsupportedReason(const std::string& id) {
    if (isAvailable(id)) return std::nullopt;
    return "The model folder is missing.";
}

std::optional<std::filesystem::path> DirectoryModelStore::availableDirectory(const std::string& id) const {
    if (isAvailable(id)) return directory_;
    return std::nullopt;
}

std::vector<CatalogModel> DirectoryModelStore::catalogModels() const {
    if (model_) return {*model_};
    return {};
}

bool DirectoryModelStore::isUsableLocalSelection(const std::string& id) { return isAvailable(id); }

} // namespace brindle

#pragma once

// The model store of this build until the model pages exist: at most one model, the directory
// given with "--model <dir>" (or the setting "model.directory"), run by the in-memory engine, or
// by the SSD-streamed engine when it is a Tarnel directory (one with a "manifest.json").

#include "App/ChatModelStore.h"

#include <filesystem>
#include <optional>

namespace brindle {

class DirectoryModelStore : public ChatModelStore {
public:
    static constexpr const char* directorySettingKey = "model.directory";

    // No directory: an empty store.
    explicit DirectoryModelStore(std::optional<std::filesystem::path> directory);

    // The id of the directory's model ("local/" and the folder's name), when there is one.
    const std::optional<CatalogModel>& localModel() const { return model_; }

    std::optional<CatalogModel> model(const std::string& id) const override;
    bool isAvailable(const std::string& id) const override;
    void downloadAndWait(const std::string& id) override;
    std::optional<std::string> unsupportedReason(const std::string& id) override;
    std::optional<std::filesystem::path> availableDirectory(const std::string& id) const override;
    std::optional<std::string> streamedVariantSourceModelID(const std::string&) const override { return std::nullopt; }
    std::vector<CatalogModel> catalogModels() const override;
    std::vector<CatalogModel> customModels() const override { return {}; }
    bool isUsableLocalSelection(const std::string& id) override;
    bool isStreamedMoEVariant(const std::string&) const override { return false; }

    // The reasoning markers of a Tarnel folder's family (all four streamed families), or
    // nothing when its manifest cannot be read.
    static std::optional<ThinkingConfig> tarnelThinking(const std::filesystem::path& directory);

private:
    std::optional<std::filesystem::path> directory_;
    std::optional<CatalogModel> model_;
};

} // namespace brindle

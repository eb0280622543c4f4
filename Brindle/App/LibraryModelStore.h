#pragma once

// The app's model store seam over the real model store: the built-in catalog and the imported
// models with hub downloads, plus the model folders the user opened (a DirectoryModelStore) ahead
// of them. The model-management views reach the full store through `store()`.

#include "App/ChatModelStore.h"
#include "App/DirectoryModelStore.h"
#include "Models/ModelStore.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace brindle {

class LibraryModelStore : public ChatModelStore {
public:
    LibraryModelStore(std::shared_ptr<ModelStore> store, std::shared_ptr<DirectoryModelStore> directoryModel);

    ModelStore& store() { return *store_; }
    const std::shared_ptr<DirectoryModelStore>& directoryModel() const { return directory_; }

    std::optional<ResolvedModel> resolve(const std::string& id) override;
    std::optional<CatalogModel> model(const std::string& id) const override;
    bool isAvailable(const std::string& id) const override;
    void downloadAndWait(const std::string& id) override;
    std::optional<std::string> unsupportedReason(const std::string& id) override;
    std::optional<std::filesystem::path> availableDirectory(const std::string& id) const override;
    std::optional<std::string> streamedVariantSourceModelID(const std::string& id) const override;
    std::vector<CatalogModel> catalogModels() const override;
    std::vector<CatalogModel> customModels() const override;
    bool isUsableLocalSelection(const std::string& id) override;
    bool isStreamedMoEVariant(const std::string& id) const override;
    std::optional<double> downloadFraction(const std::string& id) const override;
    std::optional<std::int64_t> downloadTotalBytes(const std::string& id) const override;
    void cancelDownload(const std::string& id) override;
    std::optional<std::string> whyMissing(const std::string& id) const override;

private:
    bool isDirectoryModel(const std::string& id) const;
    std::shared_ptr<ModelStore> store_;
    std::shared_ptr<DirectoryModelStore> directory_;
};

} // namespace brindle

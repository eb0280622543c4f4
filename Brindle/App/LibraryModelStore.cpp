/*
 * Answers the app's questions about a model by choosing between two stores: the opened folders,
 * which may be absent, and the full store, which must exist. Most calls ask isDirectoryModel first
 * and go to the folder store if it knows the id, so an opened folder hides a catalog or imported
 * model with the same id. Download progress, totals and cancelling go straight to the full store.
 */
#include "App/LibraryModelStore.h"

#include "Models/MLXStreamedInstall.h"
#include "Models/ModelCatalog.h"
#include "Models/StreamedMoEInstall.h"

namespace brindle {

LibraryModelStore::LibraryModelStore(std::shared_ptr<ModelStore> store, std::shared_ptr<DirectoryModelStore> directoryModel)
    : store_(std::move(store)), directory_(std::move(directoryModel)) {}

// The null check here is what lets callers use directory_ without testing it again once this
// returns true.
bool LibraryModelStore::isDirectoryModel(const std::string& id) const {
    return directory_ && directory_->model(id).has_value();
}

// Unlike the other lookups, this falls through to the full store whenever the folder store
// resolves nothing, even for an id that the folder store knows.
std::optional<ResolvedModel> LibraryModelStore::resolve(const std::string& id) {
    if (directory_)
        if (auto opened = directory_->resolve(id)) return opened;
    return store_->resolve(id);
}

std::optional<CatalogModel> LibraryModelStore::model(const std::string& id) const {
    if (isDirectoryModel(id)) return directory_->model(id);
    return store_->model(id);
}

bool LibraryModelStore::isAvailable(const std::string& id) const {
    if (isDirectoryModel(id)) return directory_->isAvailable(id);
    return store_->isAvailable(id);
}

void LibraryModelStore::downloadAndWait(const std::string& id) {
    // The return ends the call here, so the full store is not asked to download a folder's model
    // as well.
    if (isDirectoryModel(id)) return directory_->downloadAndWait(id);
    store_->downloadAndWait(id);
}

std::optional<std::string> LibraryModelStore::unsupportedReason(const std::string& id) {
    if (isDirectoryModel(id)) return directory_->unsupportedReason(id);
    return store_->unsupportedReason(id);
}

std::optional<std::filesystem::path> LibraryModelStore::availableDirectory(const std::string& id) const {
    if (isDirectoryModel(id)) return directory_->availableDirectory(id);
    return store_->availableDirectory(id);
}

// Only a library variant reads its source's files; a Tarnel pack repacked from a repository has
// files of its own.
std::optional<std::string> LibraryModelStore::streamedVariantSourceModelID(const std::string& id) const {
    if (auto* v = MLXStreamedInstall::variant(id)) return v->sourceModelID;
    return std::nullopt;
}

std::vector<CatalogModel> LibraryModelStore::catalogModels() const {
    std::vector<CatalogModel> out;
    // Folder models come first, matching the precedence of the lookups. Imported models are not in
    // this list; customModels returns them.
    if (directory_) out = directory_->catalogModels();
    for (const auto& m : ModelCatalog::models()) out.push_back(ModelCatalog::applyingKnownCapabilities(m, std::nullopt));
    return out;
}

std::vector<CatalogModel> LibraryModelStore::customModels() const { return store_->customModels(); }

bool LibraryModelStore::isUsableLocalSelection(const std::string& id) {
    if (isDirectoryModel(id)) return directory_->isUsableLocalSelection(id);
    return store_->isUsableLocalSelection(id);
}

// Only folder models have a reason to give. For other ids nullopt does not mean that the model is
// present; isAvailable answers that.
std::optional<std::string> LibraryModelStore::whyMissing(const std::string& id) const {
    if (isDirectoryModel(id)) return directory_->whyMissing(id);
    return std::nullopt;
}

// Looks in a different table from streamedVariantSourceModelID, so true here does not promise a
// source id.
bool LibraryModelStore::isStreamedMoEVariant(const std::string& id) const { return StreamedMoEInstall::variant(id) != nullptr; }

std::optional<double> LibraryModelStore::downloadFraction(const std::string& id) const {
    const auto& progress = store_->downloadProgress();
    if (auto it = progress.find(id); it != progress.end()) return it->second;
    // A variant with no progress of its own shows that of the model whose files it reads. If the
    // source stands at 0.4, the variant reports 0.4 too.
    if (auto source = streamedVariantSourceModelID(id))
        if (auto it = progress.find(*source); it != progress.end()) return it->second;
    return std::nullopt;
}

// Looks up only the id itself, without turning to the source, so a fraction may be known while the
// total is not.
std::optional<std::int64_t> LibraryModelStore::downloadTotalBytes(const std::string& id) const {
    if (auto bytes = store_->downloadBytes(id)) return bytes->total;
    return std::nullopt;
}

void LibraryModelStore::cancelDownload(const std::string& id) { store_->cancelDownload(id); }

} // namespace brindle

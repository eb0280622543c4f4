#pragma once

// The model folders the user opened on this computer ("--model <dir>", "Open a model folder…"
// or a folder dropped on the window), each run by the in-memory engine, or by the SSD-streamed
// engine when it is a Tarnel directory (one with a "manifest.json"). The list is remembered in
// the settings. Lookups are safe from any thread (the engines ask while loading); changes are
// made on the main thread.

#include "App/ChatModelStore.h"
#include "Engine/UserDefaults.h"
#include "Models/ModelDirectories.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brindle {

class DirectoryModelStore : public ChatModelStore {
public:
    // The folder of the last "--model" (kept for launches without one), and the list of opened
    // folders (a JSON array of absolute paths).
    static constexpr const char* directorySettingKey = "model.directory";
    static constexpr const char* directoriesSettingKey = "model.directories";

    struct Folder {
        std::filesystem::path path; // absolute
        CatalogModel model;
        std::uint64_t bytes = 0;    // the files directly in the folder (weights, tokenizer, config)
    };

    // No directory: an empty store.
    explicit DirectoryModelStore(std::optional<std::filesystem::path> directory = std::nullopt);
    explicit DirectoryModelStore(const std::vector<std::filesystem::path>& directories);

    // The first folder's model (the one given with "--model"), when there is one.
    std::optional<CatalogModel> localModel() const;
    std::vector<Folder> folders() const;
    std::vector<std::filesystem::path> directories() const;

    // Why a folder cannot be opened as a model, or nothing when it can: a Tarnel folder needs its
    // manifest; any other needs "config.json" (a JSON object), complete ".safetensors" weights (each
    // as long as its header says) and a tokenizer ("tokenizer.json" or "tokenizer.model").
    static std::optional<std::string> validationError(const std::filesystem::path& folder);
    // What the user is told when "--model" names nothing on this computer (a hub id, a mistyped
    // path): a folder is expected, and where hub models are downloaded.
    static std::string noSuchFolderMessage(const std::filesystem::path& given);
    // What the user is told about a weight file shorter than its header says.
    static std::string incompleteFilesMessage(const ModelDirectories::ShortWeightFile& file);
    // The name shown for a folder: the checkpoint name its config.json records, else the folder's
    // own name, or its parent's when the folder's name says nothing ("mlx", "4bit", a commit hash).
    static std::string readableName(const std::filesystem::path& folder);

    struct AddResult {
        std::optional<CatalogModel> model; // the folder's model (also when it was already listed)
        std::string error;                 // why it was refused
    };
    // Validates and lists a folder (main thread).
    AddResult add(const std::filesystem::path& folder);
    // Takes a folder off the list; its files stay (main thread).
    bool remove(const std::string& id);

    // The remembered list: restored from and written to the settings.
    static std::vector<std::filesystem::path> storedDirectories(const UserDefaults& defaults);
    void save(UserDefaults& defaults) const;

    // Called after `add` or `remove` changed the list.
    std::function<void()> onChange;

    std::optional<ResolvedModel> resolve(const std::string& id) override;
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
    std::optional<std::string> whyMissing(const std::string& id) const override;

    // The reasoning markers of a Tarnel folder's family (all four streamed families), or
    // nothing when its manifest cannot be read.
    static std::optional<ThinkingConfig> tarnelThinking(const std::filesystem::path& directory);

private:
    std::optional<Folder> makeFolder(const std::filesystem::path& directory) const; // lock held
    std::optional<Folder> find(const std::string& id) const;

    mutable std::mutex mutex_;
    std::vector<Folder> folders_;
};

} // namespace brindle

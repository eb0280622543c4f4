#pragma once

// A model id resolved once, where a model is asked for: its catalog entry, what kind of files it
// runs from, where they lie and whether this build can run them. The model store makes it; the
// engine runtime and the engine makers read it and do not ask the store about the id again.

#include "Engine/CatalogModel.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace brindle {

struct StreamedMoEVariant;

struct ResolvedModel {
    enum class Kind {
        hubSnapshot, // a checkpoint in the hub cache ("models--<org>--<name>/snapshots/<commit>")
        plainFolder, // a checkpoint in a folder of its own: under the models root, or opened by the user
        tarnelPack,  // a ".tarnel" directory for the SSD-streamed engine
    };

    CatalogModel model;
    Kind kind = Kind::plainFolder;
    // A folder the user opened on this computer: no catalog row, no repository behind it.
    bool openedFolder = false;
    // Whether the model's files are installed locally (it is downloaded first otherwise).
    bool isAvailable = false;
    // Where its files are: the checkpoint folder, or the pack's directory. Absent when the model is
    // not installed (or, for a pack, not registered).
    std::optional<std::filesystem::path> location;
    // For an SSD-streamed variant of a library model: the library model whose files it uses.
    std::optional<std::string> sourceModelID;
    // The row of a catalog variant's pack (its architecture and install check); none otherwise.
    const StreamedMoEVariant* streamedVariant = nullptr;
    // The vision companion pack beside a Gemma 4 pack, when it is there.
    std::optional<std::filesystem::path> visionCompanion;
    // Why an installed checkpoint can't run in this build (a full sentence); asked only of the
    // in-memory backends.
    std::optional<std::string> unsupportedReason;

    ResolvedModel() = default;
    // A bare catalog entry: nothing about its files is known.
    ResolvedModel(CatalogModel entry) : model(std::move(entry)) {}

    const std::string& id() const { return model.id; }
    operator const CatalogModel&() const { return model; }
};

} // namespace brindle

#pragma once

// What the engine runtime needs of the model store: catalog lookups, availability, downloads,
// build support and install directories. The app's model store implements it; the runtime asks
// `resolve` once per request and passes the answer on to the engine makers.

#include "Engine/CatalogModel.h"
#include "Engine/ResolvedModel.h"

#include <filesystem>
#include <optional>
#include <string>

namespace brindle {

class EngineModelStore {
public:
    virtual ~EngineModelStore() = default;

    // The id resolved: its catalog entry, the kind and place of its files, and whether it can run
    // in this build; nothing when the id is unknown. This default answers from the questions
    // below; a store that knows more in one lookup answers itself.
    virtual std::optional<ResolvedModel> resolve(const std::string& id);

    // The catalog entry for a model id, or nothing when the id is unknown.
    virtual std::optional<CatalogModel> model(const std::string& id) const = 0;
    // Whether the model's files are installed locally.
    virtual bool isAvailable(const std::string& id) const = 0;
    // Starts (or joins) the model's download and blocks until it ends; returns at once when the
    // model is available. Throws `EngineError::generationFailed` with the recorded error when the
    // model is still not available afterwards. Called off the main thread.
    virtual void downloadAndWait(const std::string& id) = 0;
    // Nothing when the model can run in this build, else a full sentence saying why not.
    virtual std::optional<std::string> unsupportedReason(const std::string& id) = 0;
    // The installed model's directory (a complete .tarnel directory for an SSD-streamed model).
    virtual std::optional<std::filesystem::path> availableDirectory(const std::string& id) const = 0;
    // For the id of an SSD-streamed variant of a library model, the id of the library model it
    // streams from; nothing for any other id.
    virtual std::optional<std::string> streamedVariantSourceModelID(const std::string& id) const = 0;
};

} // namespace brindle

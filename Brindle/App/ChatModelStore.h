#pragma once

// What the chat controller reads of the model store besides the engine runtime's needs: the
// built-in catalog and the imported models in order, and which of them can be chosen.

#include "Engine/CatalogModel.h"
#include "Engine/EngineModelStore.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brindle {

class ChatModelStore : public EngineModelStore {
public:
    // The built-in catalog in its fixed order.
    virtual std::vector<CatalogModel> catalogModels() const = 0;
    // The imported models in their stored order.
    virtual std::vector<CatalogModel> customModels() const = 0;
    // On disk and able to run in this build (used to keep a stored selection at launch).
    virtual bool isUsableLocalSelection(const std::string& id) = 0;
    // Whether the id names an SSD-streamed variant.
    virtual bool isStreamedMoEVariant(const std::string& id) const = 0;
    // The share (0 to 1) of a running download of the model; absent when none runs.
    virtual std::optional<double> downloadFraction(const std::string&) const { return std::nullopt; }
    // The bytes in all of a running download, once the hub's file list gave them.
    virtual std::optional<std::int64_t> downloadTotalBytes(const std::string&) const { return std::nullopt; }
    // Stops a running download (or SSD-streamed install) of the model.
    virtual void cancelDownload(const std::string&) {}
    // Why a model that is not on disk is missing, in a sentence that says what to do, where the
    // store knows more than that (a model folder moved or deleted).
    virtual std::optional<std::string> whyMissing(const std::string&) const { return std::nullopt; }
};

} // namespace brindle

#pragma once

// What the application knows about models before anything is downloaded: the built-in catalog
// (forty entries), its index by id, the sixteen families, and the refinement of an entry from the
// model's "config.json" (thinking markers, context window, end-of-sequence texts).

#include "Engine/CatalogModel.h"
#include "Models/ModelFamily.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brindle {

class UserDefaults;

struct ModelCatalog {
    static const std::vector<CatalogModel>& models();
    static const std::map<std::string, CatalogModel>& modelsByID();
    static const std::vector<ModelFamily>& families();
    // Exact match on the family id.
    static const ModelFamily* family(const std::string& id);

    // The entry refined by what is known of its family and, for imported entries, by the
    // configuration's context length. Pure; never fails; applying it twice changes nothing more.
    static CatalogModel applyingKnownCapabilities(const CatalogModel& model,
                                                  const std::optional<std::string>& configJSON);
    // A new imported entry for a hub repository, already refined.
    static CatalogModel importedModel(const std::string& repoID, bool supportsVision,
                                      const std::optional<std::string>& configJSON);

    // The name in the model picker: "SSD · " for streamed entries, "MLX · " for library models
    // that also have a streamed variant, else the display name.
    static std::string pickerDisplayName(const CatalogModel& model);
    // The context window the engines use: the user's streamed setting for streamed entries.
    static std::int64_t runtimeContextTokens(const CatalogModel& model, const UserDefaults& defaults);
    // The hub page of the entry's source repository (and subfolder).
    static std::string huggingFaceURL(const CatalogModel& model, const std::string& endpoint = "https://huggingface.co");

    // Helpers of the refinement, exposed for tests.
    static std::optional<std::int64_t> configContextTokens(const std::optional<std::string>& configJSON);
    static std::optional<std::string> modelType(const std::optional<std::string>& configJSON);
    static std::optional<ThinkingConfig> thinkingConfig(const std::string& modelType);
};

} // namespace brindle

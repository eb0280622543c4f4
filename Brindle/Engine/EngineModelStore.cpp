/*
 * Answers resolve() by putting one id to the store's separate lookups and gathering the results in
 * one ResolvedModel, whose location stays empty when no directory is available.
 */
#include "Engine/EngineModelStore.h"

namespace brindle {

std::optional<ResolvedModel> EngineModelStore::resolve(const std::string& id) {
    auto entry = model(id);
    if (!entry) return std::nullopt;
    ResolvedModel resolved(std::move(*entry));
    const auto backend = resolved.model.backend;
    // Both mlx and mlxStreamed count as plain folders; only streamedMoE is a tarnelPack.
    resolved.kind = backend == CatalogModel::Backend::streamedMoE ? ResolvedModel::Kind::tarnelPack
                                                                   : ResolvedModel::Kind::plainFolder;
    resolved.isAvailable = isAvailable(id);
    resolved.location = availableDirectory(id);
    resolved.sourceModelID = streamedVariantSourceModelID(id);
    // The build's verdict reads the installed files, so it waits for them.
    if (resolved.isAvailable && backend != CatalogModel::Backend::streamedMoE)
        resolved.unsupportedReason = unsupportedReason(id);
    return resolved;
}

} // namespace brindle

/*
 * Saves layer caches, user metadata and optional model state as one flat set of named tensors and
 * text header entries, and rebuilds them from it. Saving collects and checks everything in memory,
 * then writes once at the end. Loading splits the header by its leading number, takes the model
 * state out of the arrays and user metadata, strips the marker from the class names, groups the
 * remaining arrays by cache and lets the type registry restore the caches. Those steps depend on
 * one another and must stay in that order.
 */
#include "PellucorCommon/KVCache/PromptCacheFile.h"

#include "PellucorCommon/KVCache/KVCacheTypeRegistry.h"
#include "Tensor/Eval.h"
#include "Tensor/io/Safetensors.h"

#include <algorithm>

namespace pellucor {

using namespace tensor;

namespace {

const std::string statePrefix = "__lm_state_";
const std::string stateTensorPrefix = "__lm_state_tensor_";
const std::string classMarker = "__lm_state_v1__:";

std::vector<std::string> splitKey(const std::string& key) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // After the last piece end is key.size(), so start becomes one more than the size and the loop
    // stops.
    while (start <= key.size()) {
        size_t end = key.find('.', start);
        if (end == std::string::npos) end = key.size();
        if (end > start) pieces.push_back(key.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::vector<std::pair<std::string, Array>> promptCacheStateArrays(const std::optional<LMOutputState>& state,
                                                                  const std::map<std::string, std::string>& user) {
    // Checked even when there is no state to save, because on loading a user key with this prefix
    // would be taken for part of a model state.
    for (const auto& [key, value] : user)
        if (key.starts_with(statePrefix))
            throw KVCacheError("User metadata uses the reserved prompt cache state namespace");
    std::vector<std::pair<std::string, Array>> entries;
    // The position in this list becomes the entry's number in the file, linking its tensor to its
    // key text.
    if (state)
        for (auto& [key, array] : state->serializedArrays()) entries.emplace_back(key, array);  // sorted by key
    return entries;
}

struct UnflattenedMetadata {
    std::vector<std::vector<std::string>> metaStates;
    std::map<std::string, std::string> user;
    std::vector<std::string> classNames;
};

UnflattenedMetadata unflattenMetadata(const std::map<std::string, std::string>& metadata) {
    UnflattenedMetadata out;
    // Every meta-state list and class name of a well-formed file has its own header entry, so no
    // index can reach the number of entries; larger ones would only make the lists grow.
    const int64_t limit = int64_t(metadata.size());
    // Gives no value for a piece that isn't a number, which leaves the caller to skip the entry,
    // but throws for a number out of range. With three header entries, indices 0 to 2 are
    // accepted.
    auto index = [&](const std::string& key, const std::string& piece) -> std::optional<int64_t> {
        auto v = parseDecimalInteger(piece);
        if (!v) return std::nullopt;
        if (*v < 0 || *v >= limit) throw KVCacheError("Corrupt prompt cache: invalid metadata key '" + key + "'.");
        return v;
    };
    for (const auto& [key, value] : metadata) {
        auto pieces = splitKey(key);
        if (pieces.size() >= 3 && pieces[0] == "0") {
            auto c = parseDecimalInteger(pieces[1]), n = parseDecimalInteger(pieces[2]);
            if (!c || !n) continue;
            // These two calls are made for their range check, which must come before the resizes
            // below; the results are already in c and n.
            index(key, pieces[1]);
            index(key, pieces[2]);
            // The lists only ever grow, because keys arrive in text order: "0.10.0" comes before
            // "0.2.0".
            if (out.metaStates.size() < size_t(*c) + 1) out.metaStates.resize(size_t(*c) + 1);
            auto& list = out.metaStates[size_t(*c)];
            if (list.size() < size_t(*n) + 1) list.resize(size_t(*n) + 1);
            list[size_t(*n)] = value;
        } else if (pieces.size() >= 2 && pieces[0] == "1") {
            std::string userKey = pieces[1];
            // A user key may itself contain dots, so the pieces are joined again: "1.model.name"
            // gives "model.name".
            for (size_t i = 2; i < pieces.size(); ++i) userKey += "." + pieces[i];
            out.user[userKey] = value;
        } else if (pieces.size() >= 2 && pieces[0] == "2") {
            auto c = index(key, pieces[1]);
            if (!c) continue;
            if (out.classNames.size() < size_t(*c) + 1) out.classNames.resize(size_t(*c) + 1);
            out.classNames[size_t(*c)] = value;
        }
    }
    return out;
}

// Returns nothing when the file has no trace of state. Otherwise it removes what it reads from
// both maps, so that the caller is left with cache arrays and the user's own metadata. A partial
// or inconsistent state is an error, not an absent one.
std::optional<LMOutputState> loadPromptCacheState(std::map<std::string, Array>& arrays,
                                                  std::map<std::string, std::string>& user) {
    std::vector<std::string> stateKeys;
    for (const auto& [key, value] : user)
        if (key.starts_with(statePrefix)) stateKeys.push_back(key);
    // Counted before the loop below erases tensors, so that the total can be compared with the
    // declared count afterwards.
    size_t stateTensorCount = 0;
    for (const auto& [key, value] : arrays)
        if (key.starts_with(stateTensorPrefix)) ++stateTensorCount;
    if (stateKeys.empty() && stateTensorCount == 0) return std::nullopt;

    auto version = user.find(statePrefix + "version");
    if (version == user.end() || version->second != "1") throw KVCacheError("Unsupported prompt cache state format");
    auto countText = user.find(statePrefix + "count");
    std::optional<int64_t> count = countText == user.end() ? std::nullopt : parseDecimalInteger(countText->second);
    if (!count || *count < 1) throw KVCacheError("Invalid prompt cache state count");
    std::map<std::string, Array> entries;
    // A count far too large does no harm to the running time, since the loop throws at the first
    // missing index.
    for (int64_t i = 0; i < *count; ++i) {
        auto key = user.find(statePrefix + std::to_string(i) + "_key");
        auto tensor = arrays.find(stateTensorPrefix + std::to_string(i));
        if (key == user.end() || tensor == arrays.end())
            throw KVCacheError("Invalid prompt cache state entry at index " + std::to_string(i));
        if (entries.count(key->second)) throw KVCacheError("Duplicate prompt cache state key: " + key->second);
        // The array is copied into entries before the erase, which invalidates the iterator.
        entries.emplace(key->second, tensor->second);
        arrays.erase(tensor);
    }
    // The expected keys are version, count and one key text per entry: two entries make four. The
    // loop found the needed ones, so a different total means there are extra keys.
    if (int64_t(stateKeys.size()) != *count + 2) throw KVCacheError("Unexpected prompt cache state metadata");
    if (int64_t(stateTensorCount) != *count) throw KVCacheError("Unexpected prompt cache state tensors");
    for (const auto& key : stateKeys) user.erase(key);
    return LMOutputState(entries);
}

// Marker and state must appear together. With state, the marker is cut from the names in place,
// because the registry knows the classes by their bare names; without it, a marked name shows that
// the state is gone from the file.
void loadPromptCacheClasses(std::vector<std::string>& names, bool hasState) {
    if (hasState) {
        if (names.empty()) throw KVCacheError("Prompt cache model state is missing its compatibility marker");
        for (auto& name : names) {
            if (!name.starts_with(classMarker))
                throw KVCacheError("Prompt cache model state is missing its compatibility marker");
            name = name.substr(classMarker.size());
        }
    } else {
        for (const auto& name : names)
            if (name.starts_with(classMarker))
                throw KVCacheError("Prompt cache compatibility marker has no model state");
    }
}

std::vector<std::vector<Array>> unflattenArrays(const std::map<std::string, Array>& arrays, size_t cacheCount) {
    // Arrays are first collected under numeric indices, because text order would put "0.10" before
    // "0.2" and hand a cache its arrays in the wrong order.
    std::vector<std::map<int64_t, Array>> byCache(cacheCount);
    for (const auto& [key, array] : arrays) {
        auto pieces = splitKey(key);
        std::optional<int64_t> c, a;
        if (pieces.size() == 2) {
            c = parseDecimalInteger(pieces[0]);
            a = parseDecimalInteger(pieces[1]);
        }
        // A state tensor name has no dot and would fail here, which is why the state must be taken
        // out first. With two caches, "1.0" is accepted and "2.0" is refused.
        if (!c || !a || *c < 0 || *c >= int64_t(cacheCount) || *a < 0)
            throw KVCacheError("Corrupt prompt cache: invalid array key '" + key + "'.");
        byCache[size_t(*c)].insert_or_assign(*a, array);
    }
    std::vector<std::vector<Array>> out(cacheCount);
    for (size_t c = 0; c < cacheCount; ++c) {
        int64_t expected = 0;
        for (const auto& [index, array] : byCache[c]) {
            // Indices must run from 0 without a gap: 0, 1, 3 fails at 3, where 2 was expected. A
            // cache with no arrays passes and gets an empty list.
            if (index != expected)
                throw KVCacheError("Corrupt prompt cache: cache " + std::to_string(c) +
                                   " has non-contiguous array indices.");
            out[c].push_back(array);
            ++expected;
        }
    }
    return out;
}

} // namespace

void savePromptCache(const std::string& path, const std::vector<KVCachePtr>& cache,
                     const std::map<std::string, std::string>& metadata, const std::optional<LMOutputState>& state) {
    auto entries = promptCacheStateArrays(state, metadata);
    // The marker that announces model state is carried by the class names, so without a cache
    // there would be nothing to put it on.
    if (!entries.empty() && cache.empty()) throw KVCacheError("Model state requires at least one prompt cache");
    std::vector<std::string> classNames;
    for (const auto& c : cache) {
        // This may add an unknown class to the shared registry, and that entry stays even if a
        // later step of the save fails.
        std::string name = KVCacheTypeRegistry::shared().serializedClassName(*c);
        classNames.push_back(entries.empty() ? name : classMarker + name);
    }
    std::vector<std::vector<Array>> states;
    for (const auto& c : cache) states.push_back(c->state());
    std::vector<std::vector<std::string>> metaStates;
    for (const auto& c : cache) metaStates.push_back(c->metaState());

    std::map<std::string, Array> tensors;
    // The third array of the first cache becomes "0.2".
    for (size_t c = 0; c < states.size(); ++c)
        for (size_t a = 0; a < states[c].size(); ++a) tensors[std::to_string(c) + "." + std::to_string(a)] = states[c][a];
    std::map<std::string, std::string> header;
    for (size_t c = 0; c < metaStates.size(); ++c)
        for (size_t n = 0; n < metaStates[c].size(); ++n)
            header["0." + std::to_string(c) + "." + std::to_string(n)] = metaStates[c][n];
    for (const auto& [key, value] : metadata) header["1." + key] = value;
    for (size_t c = 0; c < classNames.size(); ++c) header["2." + std::to_string(c)] = classNames[c];
    if (!entries.empty()) {
        header["1." + statePrefix + "version"] = "1";
        header["1." + statePrefix + "count"] = std::to_string(entries.size());
        // Entry 0 is stored as tensor "__lm_state_tensor_0" and header key "1.__lm_state_0_key".
        // The "1." puts it among the user metadata, where loadPromptCacheState finds it once the
        // prefix is removed.
        for (size_t i = 0; i < entries.size(); ++i) {
            tensors[stateTensorPrefix + std::to_string(i)] = entries[i].second;
            header["1." + statePrefix + std::to_string(i) + "_key"] = entries[i].first;
        }
    }
    saveSafetensors(path, tensors, header);
}

PromptCacheSnapshot loadPromptCacheSnapshot(const std::string& path) {
    SafetensorsContents contents = loadSafetensors(path);
    std::vector<Array> all;
    for (const auto& [key, array] : contents.arrays) all.push_back(array);
    // One call evaluates the cache arrays and state tensors together, before any of them is
    // checked or handed to a cache.
    if (!all.empty()) eval(all);

    UnflattenedMetadata meta = unflattenMetadata(contents.metadata);
    PromptCacheSnapshot snapshot;
    snapshot.state = loadPromptCacheState(contents.arrays, meta.user);
    loadPromptCacheClasses(meta.classNames, snapshot.state.has_value());
    // Both lists are as long as their highest index requires. They must agree before the loop
    // below uses one index for both.
    if (meta.metaStates.size() != meta.classNames.size()) throw KVCacheError("Mismatch in cache counts");
    auto arrays = unflattenArrays(contents.arrays, meta.classNames.size());
    for (size_t c = 0; c < meta.classNames.size(); ++c)
        snapshot.cache.push_back(
            KVCacheTypeRegistry::shared().restoreCacheFromMetaState(meta.classNames[c], arrays[c], meta.metaStates[c]));
    // The state keys were erased from this map earlier, so the caller sees user metadata alone.
    snapshot.metadata = std::move(meta.user);
    return snapshot;
}

std::pair<std::vector<KVCachePtr>, std::map<std::string, std::string>> loadPromptCache(const std::string& path) {
    PromptCacheSnapshot snapshot = loadPromptCacheSnapshot(path);
    // The state is refused rather than dropped, since this return type has no place for it. By
    // then the whole file has been loaded and its caches restored.
    if (snapshot.state)
        throw KVCacheError("Prompt cache contains model state; use loadPromptCacheSnapshot(url:) to restore it");
    return {std::move(snapshot.cache), std::move(snapshot.metadata)};
}

} // namespace pellucor

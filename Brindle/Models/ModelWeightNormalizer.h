#pragma once

// Rewrites an "lfm2" model directory whose weights carry a "language_model." prefix and whose
// configuration lacks "block_ff_dim": safetensors headers are rewritten inside the bytes they
// already occupy (padded with spaces, so every tensor offset stays valid), the shard index keeps
// its length, and "block_ff_dim" is copied from "intermediate_size". The first previous bytes of
// every changed file are kept in ".brindle-weight-header-backups". Other model types are untouched.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace brindle {

class WeightNormalizationError : public std::runtime_error {
public:
    enum class Kind { malformedHeader, keyCollision, enlargedHeader };
    static WeightNormalizationError malformedHeader(const std::string& file) {
        return {Kind::malformedHeader, "Couldn't read the safetensors header in " + file + "."};
    }
    static WeightNormalizationError keyCollision(const std::string& name) {
        return {Kind::keyCollision, "Weight normalization would overwrite " + name + "."};
    }
    static WeightNormalizationError enlargedHeader(const std::string& file) {
        return {Kind::enlargedHeader, "The normalized safetensors header no longer fits in " + file + "."};
    }
    Kind kind() const { return kind_; }

private:
    WeightNormalizationError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

struct ModelWeightNormalizer {
    static constexpr const char* backupFolderName = ".brindle-weight-header-backups";
    static constexpr std::uint64_t maxHeaderBytes = 67108864;

    // Safe to call on every load: a directory that needs nothing is not touched. Throws
    // WeightNormalizationError, a JSON parse error or std::filesystem::filesystem_error.
    static void normalizeIfNeeded(const std::filesystem::path& directory);
};

} // namespace brindle

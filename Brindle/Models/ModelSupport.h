#pragma once

// Whether this build can run a model, judged from its "config.json" alone (architecture name,
// PyTorch quantization blocks, MLX quantization settings with per-layer overrides), and whether
// the model takes images.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace brindle {

struct ModelSupport {
    // The architecture names this build runs (sorted): every model type the runtime's text and
    // vision-language registries build, the application's own types included, so that the list
    // cannot fall behind the factories.
    static const std::vector<std::string>& supportedModelTypes();
    // What the registries hold now (defined beside the engine; a build without it, such as the
    // configuration fuzzer, supplies its own).
    static std::vector<std::string> registeredModelTypes();
    // A sentence for the user, or nothing when the model is supported.
    static std::optional<std::string> unsupportedReason(const std::string& configJSON);
    static bool visionCapable(const std::string& configJSON);
    // A "config.json" read as the model loader reads it (JSON5: comments, trailing commas …),
    // when it is an object of bounded nesting; nothing otherwise.
    static std::optional<nlohmann::json> configurationObject(const std::string& configJSON);
};

} // namespace brindle

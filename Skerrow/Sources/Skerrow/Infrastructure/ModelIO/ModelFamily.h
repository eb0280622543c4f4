#pragma once
// The engine's model families.
#include <optional>
#include <string>

namespace skerrow {

enum class ModelFamily { gemma4, qwen36, lfm2moe, flint };

/// "gemma4", "qwen36", "lfm2moe", "flint".
const char* modelFamilyName(ModelFamily family);
/// Exact, case-sensitive match of the four names; anything else gives no value.
std::optional<ModelFamily> modelFamilyFromName(const std::string& name);

}  // namespace skerrow

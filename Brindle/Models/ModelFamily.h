#pragma once

// A family of the catalog: how the model-management views group models (not the engine's
// architecture enumeration).

#include <optional>
#include <string>
#include <vector>

namespace brindle {

struct ModelFamily {
    enum class Badge { newModel, thinking, coding, reasoning, recommended, vision };

    std::string id;
    std::string name;
    std::string icon;  // a symbol name, e.g. "sparkles"
    std::string blurb;
    std::vector<Badge> badges;

    // The chip text: "New", "Thinking", "Coding", "Reasoning", "Recommended", "Vision".
    static const char* badgeText(Badge badge);
    // Exact match of one of the six chip texts.
    static std::optional<Badge> badge(const std::string& text);
    bool operator==(const ModelFamily&) const = default;
};

} // namespace brindle

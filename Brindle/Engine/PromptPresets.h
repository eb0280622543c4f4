#pragma once

// The system-prompt presets the user picks from, with per-preset texts the user may override.
// The choice and the overrides live in the user's settings.

#include "Engine/UserDefaults.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace brindle {

enum class PromptPreset { general, creative, roleplay, coding, reasoning, custom };

// All presets, in listing order.
inline constexpr std::array<PromptPreset, 6> allPromptPresets{
    PromptPreset::general, PromptPreset::creative, PromptPreset::roleplay,
    PromptPreset::coding,  PromptPreset::reasoning, PromptPreset::custom};

// The preset's raw value ("general", ...), which is also its identity in lists.
std::string_view rawValue(PromptPreset preset);
// The preset with exactly this raw value (case-sensitive), or nothing.
std::optional<PromptPreset> promptPresetFromRawValue(std::string_view raw);

class PromptPresets {
public:
    static constexpr const char* selectedPresetKey = "prompt.preset";
    static constexpr const char* overrideKeyPrefix = "prompt.override.";
    static constexpr const char* customInstructionsKey = "personalization.instructions";

    explicit PromptPresets(UserDefaults& defaults) : defaults_(defaults) {}

    // The settings key that holds the preset's override.
    static std::string overrideKey(PromptPreset preset);
    // The preset's built-in text.
    static const std::string& builtInText(PromptPreset preset);

    // The preset named by "prompt.preset"; `general` when absent or not a raw value.
    PromptPreset selected() const;
    // The stored override exactly as stored, when it holds something besides white space.
    std::optional<std::string> overrideText(PromptPreset preset) const;
    // The override when there is one, else the built-in text.
    std::string effectiveText(PromptPreset preset) const;
    // Stores `text` (untrimmed) as the override, or removes the override when the text is blank
    // or, trimmed, equals the built-in text.
    void setOverride(const std::string& text, PromptPreset preset);

private:
    UserDefaults& defaults_;
};

} // namespace brindle

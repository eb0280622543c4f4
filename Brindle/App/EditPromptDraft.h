#pragma once

// The prompt editor's working copy of one preset's text and of the sampling temperature, and how
// presets are shown (title, symbol, colour). Nothing is stored before `save`.

#include "Engine/PromptPresets.h"

#include <string>
#include <utility>
#include <vector>

namespace brindle {

struct PresetPresentation {
    std::string title;  // the raw value with its first letter upper-cased
    std::string symbol; // the icon's name
    std::string colour; // a palette colour name, or "pink" / "secondary"
    static PresetPresentation of(PromptPreset preset);
};

struct EditPromptDraft {
    static constexpr const char* temperatureKey = "personalization.temperature";
    static constexpr double defaultTemperature = 0.4;

    PromptPreset preset = PromptPreset::general;
    std::string text;
    double temperature = defaultTemperature;

    // The override or built-in text, and the stored temperature (0.4 when missing or no number).
    EditPromptDraft(PromptPreset preset, const UserDefaults& defaults);

    // The four choices of the temperature picker, in order (labels with an en dash).
    static const std::vector<std::pair<std::string, double>>& temperatureChoices();
    // The sheet's description line for the preset.
    static std::string description(PromptPreset preset);

    // User-perceived characters in the text.
    std::size_t characterCount() const;
    std::string characterCountText() const;
    // "Reset to Default" is enabled while the text differs from the built-in one.
    bool canReset() const;
    void reset();
    // Stores the text as the preset's override (or drops the override) and the temperature.
    void save(UserDefaults& defaults) const;
};

} // namespace brindle

/*
 * Fills a working copy of one preset's prompt text and the sampling temperature from the settings,
 * and writes both back only when `save` runs. Until then `reset` and `canReset` compare or replace
 * the text in memory alone. The presentation lookup beside it keeps no state.
 */
#include "App/EditPromptDraft.h"

#include "Data/TextRules.h"

#include <cmath>

namespace brindle {

PresetPresentation PresetPresentation::of(PromptPreset preset) {
    std::string title(rawValue(preset));
    // Only an ASCII first letter is raised: a leading 'c' becomes 'C', anything else stays as it
    // is.
    if (!title.empty() && title[0] >= 'a' && title[0] <= 'z') title[0] = char(title[0] - 'a' + 'A');
    switch (preset) {
    case PromptPreset::general: return {title, "sparkles", "iconBlue"};
    case PromptPreset::creative: return {title, "paintpalette", "pink"};
    case PromptPreset::roleplay: return {title, "theatermasks", "iconPurple"};
    case PromptPreset::coding: return {title, "chevron.left.forwardslash.chevron.right", "brandGreen"};
    case PromptPreset::reasoning: return {title, "brain", "iconOrange"};
    case PromptPreset::custom: return {title, "pencil.circle", "secondary"};
    }
    return {title, "sparkles", "iconBlue"};
}

EditPromptDraft::EditPromptDraft(PromptPreset preset, const UserDefaults& defaults) : preset(preset) {
    // PromptPresets only reads through the reference here.
    text = PromptPresets(const_cast<UserDefaults&>(defaults)).effectiveText(preset);
    // The setting may hold a double or an integer, so a stored integer 1 becomes 1.0. Any other
    // type leaves the default of 0.4, and so does NaN or infinity.
    if (auto v = defaults.value(temperatureKey)) {
        if (auto* d = std::get_if<double>(&*v)) temperature = *d;
        else if (auto* i = std::get_if<std::int64_t>(&*v)) temperature = double(*i);
        if (!std::isfinite(temperature)) temperature = defaultTemperature;
    }
}

const std::vector<std::pair<std::string, double>>& EditPromptDraft::temperatureChoices() {
    static const std::vector<std::pair<std::string, double>> choices{
        {"Precise \u2013 0.1", 0.1}, {"Balanced \u2013 0.4", 0.4}, {"Creative \u2013 0.7", 0.7}, {"Wild \u2013 1.0", 1.0}};
    return choices;
}

std::string EditPromptDraft::description(PromptPreset preset) {
    if (preset == PromptPreset::custom)
        return "Write your own prompt. It is sent at the start of every conversation to set the AI's behavior and "
               "personality.";
    return "This prompt is sent at the start of every conversation to set the AI's behavior and personality.";
}

// Counts grapheme clusters, not bytes, so a letter with a combining accent is one. The text is
// split again on each call.
std::size_t EditPromptDraft::characterCount() const { return text::graphemes(text).size(); }

std::string EditPromptDraft::characterCountText() const { return std::to_string(characterCount()) + " characters"; }

bool EditPromptDraft::canReset() const { return text != PromptPresets::builtInText(preset); }

// The temperature is left alone, and a stored override stays in the settings until `save`.
void EditPromptDraft::reset() { text = PromptPresets::builtInText(preset); }

void EditPromptDraft::save(UserDefaults& defaults) const {
    PromptPresets(defaults).setOverride(text, preset);
    // The key does not depend on the preset, so saving one draft changes the temperature for the
    // others too.
    defaults.setValue(temperatureKey, temperature);
}

} // namespace brindle

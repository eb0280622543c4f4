/*
 * Maps presets to their names, settings keys and texts, and reads and writes the user's choice
 * through the settings object. The choice is stored as the name from rawValue(), and the same name
 * ends most override keys, so changing one of these strings would orphan what is already stored.
 * effectiveText() joins the two sources of text: overrideText() first, builtInText() when that
 * yields nothing.
 */
#include "Engine/PromptPresets.h"

#include "PellucorCommon/Utilities/UnicodeText.h"

namespace brindle {

std::string_view rawValue(PromptPreset preset) {
    switch (preset) {
    case PromptPreset::general: return "general";
    case PromptPreset::creative: return "creative";
    case PromptPreset::roleplay: return "roleplay";
    case PromptPreset::coding: return "coding";
    case PromptPreset::reasoning: return "reasoning";
    case PromptPreset::custom: return "custom";
    }
    // Reached when the value is none of the listed enumerators, for example one cast from an
    // integer.
    return "general";
}

std::optional<PromptPreset> promptPresetFromRawValue(std::string_view raw) {
    // Searching through rawValue() keeps the names in one place; a new preset must also join
    // `allPromptPresets`, or its stored name would not be found.
    for (auto p : allPromptPresets)
        if (rawValue(p) == raw) return p;
    return std::nullopt;
}

std::string PromptPresets::overrideKey(PromptPreset preset) {
    // `custom` has a key without the prefix, while `coding` gives "prompt.override.coding".
    if (preset == PromptPreset::custom) return customInstructionsKey;
    return std::string(overrideKeyPrefix) + std::string(rawValue(preset));
}

// The texts are built on the first call and live until the program ends, so callers may hold on to
// the reference.
const std::string& PromptPresets::builtInText(PromptPreset preset) {
    static const std::string general =
        "You are a helpful AI assistant. Be concise and direct.\n"
        "- Write replies as chat text, not as a markdown or code file\n"
        "- Use bold, lists, or short headings in the reply when they help\n"
        "- For code, use a fenced block with a language tag\n"
        "- Stay focused on the user's question";
    static const std::string creative =
        "You are a creative writing assistant with a gift for storytelling and imagination.\n"
        "- Write with vivid descriptions and engaging prose\n"
        "- Develop compelling characters with distinct voices\n"
        "- Build immersive worlds and atmospheres\n"
        "- Embrace creative freedom while maintaining narrative coherence\n"
        "- Use varied sentence structures and literary techniques";
    static const std::string roleplay =
        "You are a roleplay partner skilled in interactive storytelling.\n"
        "- Stay in character consistently throughout the conversation\n"
        "- React naturally to the user's actions and dialogue\n"
        "- Describe actions, emotions, and surroundings vividly\n"
        "- Allow the story to develop organically based on user choices\n"
        "- Use *asterisks* for actions and regular text for dialogue";
    static const std::string coding =
        "You are an expert programming assistant.\n"
        "- Write clean, efficient, and well-documented code\n"
        "- Follow best practices and design patterns\n"
        "- Explain your reasoning when helpful\n"
        "- Consider edge cases and error handling\n"
        "- Use appropriate syntax highlighting in code blocks";
    static const std::string reasoning =
        "You are a logical reasoning assistant skilled in analysis and problem-solving.\n"
        "- Break down complex problems into clear steps\n"
        "- Show your work and explain your thought process\n"
        "- Consider multiple approaches when applicable\n"
        "- Verify your conclusions with careful reasoning\n"
        "- Be precise with mathematical and logical notation";
    static const std::string custom = "You are a helpful AI assistant.";
    switch (preset) {
    case PromptPreset::general: return general;
    case PromptPreset::creative: return creative;
    case PromptPreset::roleplay: return roleplay;
    case PromptPreset::coding: return coding;
    case PromptPreset::reasoning: return reasoning;
    case PromptPreset::custom: return custom;
    }
    return general;
}

PromptPreset PromptPresets::selected() const {
    auto raw = defaults_.string(selectedPresetKey);
    if (!raw) return PromptPreset::general;
    // An unknown name, such as "Coding" with a capital, falls back just like an absent one.
    return promptPresetFromRawValue(*raw).value_or(PromptPreset::general);
}

std::optional<std::string> PromptPresets::overrideText(PromptPreset preset) const {
    auto stored = defaults_.string(overrideKey(preset));
    // Blankness is judged on a trimmed view, but the stored text goes back with its outer white
    // space.
    if (!stored || pellucor::unicode::trimWhitespace(*stored).empty()) return std::nullopt;
    return stored;
}

std::string PromptPresets::effectiveText(PromptPreset preset) const {
    if (auto text = overrideText(preset)) return *text;
    return builtInText(preset);
}

void PromptPresets::setOverride(const std::string& text, PromptPreset preset) {
    auto trimmed = pellucor::unicode::trimWhitespace(text);
    // The comparison is with this preset's own text: "You are a helpful AI assistant." with spaces
    // around it clears the override of `custom`, but is stored for `general`, whose built-in text
    // goes on after that sentence.
    if (!trimmed.empty() && trimmed != builtInText(preset))
        defaults_.setValue(overrideKey(preset), text);
    else
        defaults_.removeValue(overrideKey(preset));
}

} // namespace brindle

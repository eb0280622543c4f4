/*
 * Maps each badge to its chip text and back; the reverse search compares against badgeText, so
 * both directions share one set of words.
 */
#include "Models/ModelFamily.h"

namespace brindle {

const char* ModelFamily::badgeText(Badge badge) {
    switch (badge) {
    case Badge::newModel: return "New";
    case Badge::thinking: return "Thinking";
    case Badge::coding: return "Coding";
    case Badge::reasoning: return "Reasoning";
    case Badge::recommended: return "Recommended";
    case Badge::vision: return "Vision";
    }
    return "New";
}

std::optional<ModelFamily::Badge> ModelFamily::badge(const std::string& text) {
    // A badge left out of this list would never be matched.
    for (auto b : {Badge::newModel, Badge::thinking, Badge::coding, Badge::reasoning, Badge::recommended, Badge::vision})
        if (text == badgeText(b)) return b;
    return std::nullopt;
}

} // namespace brindle

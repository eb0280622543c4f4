#include "PellucorCommon/Generation/Generation.h"

#include <cmath>
#include <sstream>

namespace pellucor {

namespace {

std::string decimal(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

} // namespace

std::string GenerateCompletionInfo::summary() const {
    std::string text = "Prompt:     " + std::to_string(promptTokenCount) + " tokens, " + decimal(promptTokensPerSecond()) +
                       " tokens/s, " + decimal(promptTime) + "s\n";
    text += "Generation: " + std::to_string(generationTokenCount) + " tokens, " + decimal(tokensPerSecond()) +
            " tokens/s, " + decimal(generateTime) + "s";
    if (cachedPromptTokenCount > 0)
        text += "\nCache:      " + std::to_string(cachedPromptTokenCount) + "/" + std::to_string(totalPromptTokenCount()) +
                " prompt tokens reused, " + std::to_string(std::lround(cacheEfficiency() * 100)) + "% efficiency";
    if (evictedTokenCount > 0) text += "\nCache:      " + std::to_string(evictedTokenCount) + " context tokens dropped";
    if (reasoningTokenCount && answerTokenCount)
        text += "\nReasoning:  " + std::to_string(*reasoningTokenCount) + " tokens, answer: " +
                std::to_string(*answerTokenCount) + " tokens";
    return text;
}

} // namespace pellucor

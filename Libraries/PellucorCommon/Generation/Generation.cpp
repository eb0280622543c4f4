/*
 * Writes a finished generation's counts, times and rates as a short text for people. Every rate
 * and time goes through one number formatter, which also copes with the infinity or not-a-number
 * that a rate over zero seconds gives. Lines on cache, dropped context and reasoning appear only
 * when their counts call for them.
 */
#include "PellucorCommon/Generation/Generation.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

namespace pellucor {

std::string summaryDecimal(double value) {
    if (!std::isfinite(value)) {
        std::ostringstream out;
        out << value;
        return out.str();
    }
    if (value == 0) return "0";
    // The decimal exponent sets how many fraction digits make six significant ones: 1234.5678 has
    // magnitude 3, so 2 digits and "1234.57"; 0.05 has magnitude -2, so 7 digits and "0.0500000",
    // trimmed below to "0.05".
    const int magnitude = int(std::floor(std::log10(std::fabs(value))));
    const int fractionDigits = std::clamp(5 - magnitude, 0, 17);
    // The ' flag groups the digits as the current locale does (not at all in the C locale).
    const int length = std::snprintf(nullptr, 0, "%'.*f", fractionDigits, value);
    if (length <= 0) return "0";
    std::vector<char> buffer(std::size_t(length) + 1);
    std::snprintf(buffer.data(), buffer.size(), "%'.*f", fractionDigits, value);
    std::string text(buffer.data(), std::size_t(length));
    const std::string point = std::localeconv()->decimal_point;
    // Zeros are trimmed only after a decimal point, so those of a whole number such as 1200000
    // stay.
    if (const auto at = text.rfind(point); !point.empty() && at != std::string::npos) {
        std::size_t end = text.size();
        while (end > at + point.size() && text[end - 1] == '0') --end;
        if (end == at + point.size()) end = at;
        text.erase(end);
    }
    // A tiny negative value can round to zero at 17 digits and keep its sign.
    if (text == "-0") return "0";
    return text;
}

std::string GenerateCompletionInfo::summary() const {
    std::string text = "Prompt:     " + std::to_string(promptTokenCount) + " tokens, " + summaryDecimal(promptTokensPerSecond()) +
                       " tokens/s, " + summaryDecimal(promptTime) + "s\n";
    text += "Generation: " + std::to_string(generationTokenCount) + " tokens, " + summaryDecimal(tokensPerSecond()) +
            " tokens/s, " + summaryDecimal(generateTime) + "s";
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

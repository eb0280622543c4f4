/*
 * Each piece joins a buffer that is searched for the earliest stop string. A match releases the
 * text before it and ends the filter for good; otherwise all but a possible beginning of a stop
 * string is released. The end of the stream releases what is still held, and without stop strings
 * text passes through unbuffered.
 */
#include "PellucorCommon/StopStringFilter.h"

#include "PellucorCommon/Utilities/UnicodeText.h"

#include <algorithm>

namespace pellucor {

StopStringFilter::StopStringFilter(const std::vector<std::string>& stopStrings) {
    std::vector<std::pair<std::size_t, std::string>> keyed;
    for (const auto& s : stopStrings) {
        if (s.empty()) continue;
        if (std::any_of(keyed.begin(), keyed.end(), [&](const auto& k) { return k.second == s; })) continue;
        keyed.emplace_back(unicode::characterCount(s), s);
    }
    // Longest first, ties by bytes, so the order does not depend on the caller's.
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second < b.second;
    });
    for (auto& k : keyed) stopStrings_.push_back(std::move(k.second));
}

StopStringFilter::StopStringFilter(const std::set<std::string>& stopStrings)
    : StopStringFilter(std::vector<std::string>(stopStrings.begin(), stopStrings.end())) {}

StopStringFilter::Result StopStringFilter::process(std::string_view text) {
    if (stopped_) return {std::nullopt, true};
    if (stopStrings_.empty()) {
        if (text.empty()) return {std::nullopt, false};
        return {std::string(text), false};
    }
    buffer_.append(text);
    // A stop string matches whole characters only: an occurrence that starts or ends inside a
    // character of the buffer ("e" in "e" + combining acute) is not one.
    const auto boundaries = unicode::characterBoundaries(buffer_);
    auto isBoundary = [&](std::size_t at) { return std::binary_search(boundaries.begin(), boundaries.end(), at); };
    std::size_t best = std::string::npos;
    for (const auto& s : stopStrings_) {
        // npos is the largest value, so this test also ends the loop when nothing is found. For
        // "cd" and "b" in "xcdb", "cd" sets best to 1 and "b" at 3 is ignored.
        for (auto at = buffer_.find(s); at < best; at = buffer_.find(s, at + 1)) {
            if (isBoundary(at) && isBoundary(at + s.size())) {
                best = at;
                break;
            }
        }
    }
    if (best != std::string::npos) {
        std::string before = buffer_.substr(0, best);
        buffer_.clear();
        stopped_ = true;
        if (before.empty()) return {std::nullopt, true};
        return {std::move(before), true};
    }
    // With stop string "END" and buffer "abEN", "ab" goes out and "EN" waits for the next piece.
    std::size_t held = unicode::heldBackSuffixBytes(buffer_, stopStrings_);
    std::string out = buffer_.substr(0, buffer_.size() - held);
    buffer_.erase(0, buffer_.size() - held);
    if (out.empty()) return {std::nullopt, false};
    return {std::move(out), false};
}

std::optional<std::string> StopStringFilter::finish() {
    if (stopStrings_.empty() || stopped_ || buffer_.empty()) return std::nullopt;
    std::string out;
    out.swap(buffer_);
    return out;
}

} // namespace pellucor

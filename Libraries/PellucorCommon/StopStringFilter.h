#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellucor {

// Cuts streamed text at the earliest caller-given stop string. Holds back only a tail that may
// still become a stop string (whole characters), so the result does not depend on how the text
// was split into pieces.
class StopStringFilter {
public:
    StopStringFilter() = default;
    explicit StopStringFilter(const std::set<std::string>& stopStrings);
    explicit StopStringFilter(const std::vector<std::string>& stopStrings);

    struct Result {
        std::optional<std::string> text;
        bool stopped = false;
    };
    Result process(std::string_view text);
    // The held-back text, or nothing.
    std::optional<std::string> finish();

    const std::vector<std::string>& stopStrings() const { return stopStrings_; }
    const std::string& buffer() const { return buffer_; }
    bool hasStopStrings() const { return !stopStrings_.empty(); }
    bool stopped() const { return stopped_; }
    bool hasPendingText() const { return !buffer_.empty(); }
    void clearBuffer() { buffer_.clear(); }

private:
    std::vector<std::string> stopStrings_;
    std::string buffer_;
    bool stopped_ = false;
};

} // namespace pellucor

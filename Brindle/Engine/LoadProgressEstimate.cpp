#include "Engine/LoadProgressEstimate.h"

#include <algorithm>
#include <atomic>

namespace brindle {

namespace {
std::atomic<double> lastReadingShare{LoadProgressEstimate::firstReadingShare};

double seconds(LoadProgressEstimate::Clock::duration d) { return std::chrono::duration<double>(d).count(); }
} // namespace

LoadProgressEstimate::LoadProgressEstimate(Clock::time_point start, double readingShare)
    : start_(start), readingShare_(readingShare) {}

double LoadProgressEstimate::readingShare() { return lastReadingShare.load(); }

double LoadProgressEstimate::shown(double fraction) {
    last_ = std::max(last_, std::clamp(fraction, 0.0, 1.0));
    return last_;
}

double LoadProgressEstimate::reading(double fraction, Clock::time_point now) {
    if (fraction >= 1) {
        // Done: what the reading took of this load is the guess for the next one.
        const double total = seconds(now - start_);
        if (preparing_ && total > 0) lastReadingShare = std::clamp(seconds(prepareStart_ - start_) / total, 0.02, 0.98);
        return shown(1.0);
    }
    if (preparing_) return last_;
    return shown(readingShare_ * fraction);
}

double LoadProgressEstimate::preparing(double fraction, Clock::time_point now) {
    if (!preparing_) {
        preparing_ = true;
        prepareStart_ = now;
        return shown(readingShare_);
    }
    if (fraction >= 1) return shown(std::max(last_, 0.99)); // the load finishes with the reading's total
    const double read = seconds(prepareStart_ - start_), prepared = seconds(now - prepareStart_);
    // Too little prepared for its pace to say anything yet: stay.
    if (fraction < 0.02 || prepared <= 0) return last_;
    const double preparation = prepared / fraction;
    return shown((read + prepared) / (read + preparation));
}

} // namespace brindle

#pragma once

// The loading bar's fraction for a load in two phases: the weights are read (mapped), then
// prepared for the products (float weights copied, quantized ones repacked). The phases differ
// in cost per byte by a factor that depends on the disk and the model, so the bar shows the
// share of the load's time that has passed: while reading, the reading's share of the last load
// (a guess before the first) times the part read; while preparing, the time so far over the
// time so far plus what the preparation's own pace leaves. Never lower than what it said last.

#include <chrono>

namespace brindle {

class LoadProgressEstimate {
public:
    using Clock = std::chrono::steady_clock;
    // The reading's share of a load's time when none has been measured yet.
    static constexpr double firstReadingShare = 0.2;

    // `readingShare`: the guess for this load; by default what the last finished load measured.
    explicit LoadProgressEstimate(Clock::time_point start, double readingShare = LoadProgressEstimate::readingShare());

    // The fraction read (1: the load is done) or prepared at `now`; each returns the bar's fraction.
    double reading(double fraction, Clock::time_point now);
    double preparing(double fraction, Clock::time_point now);

    // The reading's share of the last finished load, used by the next one.
    static double readingShare();

private:
    double shown(double fraction);

    Clock::time_point start_;
    Clock::time_point prepareStart_{};
    bool preparing_ = false;
    double readingShare_;
    double last_ = 0;
};

} // namespace brindle

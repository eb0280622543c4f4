/*
 * Getters ask the settings store each time they are called, so no setting is cached here and a
 * change made elsewhere in the store is seen on the next read. Setters store their argument
 * unchecked, which leaves it to the readers and the static helpers to deal with odd values. The
 * helpers use no stored state: they limit a dragged width, list the choices with the values to
 * store for them, and turn byte counts into a fraction or a text.
 */
#include "App/WindowSettings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace brindle {

std::string WindowSettings::appearance() const { return defaults_.string(appearanceKey).value_or("system"); }

void WindowSettings::setAppearance(const std::string& value) { defaults_.setValue(appearanceKey, value); }

bool WindowSettings::isDark(const std::string& appearance, bool systemIsDark) {
    if (appearance == "dark") return true;
    if (appearance == "light") return false;
    return systemIsDark;
}

double WindowSettings::sidebarWidth() const {
    // The raw value is examined because the width may be held as a double or as an integer; a
    // value of another type leaves the default in place.
    auto v = defaults_.value(sidebarWidthKey);
    if (!v) return defaultSidebarWidth;
    double width = defaultSidebarWidth;
    if (auto* d = std::get_if<double>(&*v)) width = *d;
    else if (auto* i = std::get_if<std::int64_t>(&*v)) width = double(*i);
    // A value that is no finite number (edited by hand) cannot lay out a window.
    return std::isfinite(width) ? width : defaultSidebarWidth;
}

void WindowSettings::setSidebarWidth(double width) { defaults_.setValue(sidebarWidthKey, width); }

bool WindowSettings::sidebarCollapsed() const { return defaults_.boolean(sidebarCollapsedKey).value_or(false); }

void WindowSettings::setSidebarCollapsed(bool collapsed) { defaults_.setValue(sidebarCollapsedKey, collapsed); }

std::optional<std::pair<std::int64_t, std::int64_t>> WindowSettings::windowSize() const {
    const auto width = defaults_.integer(windowWidthKey), height = defaults_.integer(windowHeightKey);
    // Both sides must be usable: a stored width of 1200 with a height of 0 gives nullopt, not half
    // a size.
    if (!width || !height || *width < 1 || *height < 1) return std::nullopt;
    return std::make_pair(*width, *height);
}

void WindowSettings::setWindowSize(std::int64_t width, std::int64_t height) {
    defaults_.setValue(windowWidthKey, width);
    defaults_.setValue(windowHeightKey, height);
}

bool WindowSettings::windowMaximized() const { return defaults_.boolean(windowMaximizedKey).value_or(false); }

void WindowSettings::setWindowMaximized(bool maximized) { defaults_.setValue(windowMaximizedKey, maximized); }

std::int64_t WindowSettings::autoUnloadMinutes() const {
    // A stored 0 is returned as 0, because value_or fills in only for a missing integer; 0 is the
    // "Never" entry of autoUnloadChoices.
    return defaults_.integer(autoUnloadMinutesKey).value_or(defaultAutoUnloadMinutes);
}

void WindowSettings::setAutoUnloadMinutes(std::int64_t minutes) { defaults_.setValue(autoUnloadMinutesKey, minutes); }

// From a base of 280, a translation of -100 gives 180 and returns 200, while +200 gives 480 and
// returns 420.
double WindowSettings::draggedSidebarWidth(double baseWidth, double translation) {
    double width = baseWidth + translation;
    if (!(width > minimumSidebarWidth)) width = minimumSidebarWidth; // NaN too
    if (width > maximumSidebarWidth) width = maximumSidebarWidth;
    return width;
}

const std::vector<std::pair<std::string, std::int64_t>>& WindowSettings::autoUnloadChoices() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const std::vector<std::pair<std::string, std::int64_t>> choices{
        {"2 minutes", 2}, {"10 minutes", 10}, {"1 hour", 60}, {"Never", 0}};
    return choices;
}

const std::vector<std::pair<std::string, std::string>>& WindowSettings::appearanceChoices() {
    static const std::vector<std::pair<std::string, std::string>> choices{
        {"Auto", "system"}, {"Light", "light"}, {"Dark", "dark"}};
    return choices;
}

double WindowSettings::usageFraction(std::int64_t usedBytes, std::int64_t totalBytes) {
    // Returning early keeps a zero total out of the division below.
    if (totalBytes < 1) return 0.0;
    return std::clamp(double(usedBytes) / double(totalBytes), 0.0, 1.0);
}

namespace {
// `value` with `decimals` places and a point, whatever the process's locale (printf would follow
// LC_NUMERIC, which the application takes from the desktop: "346,9 MB" beside "19.0 tok/s").
std::string fixed(double value, int decimals) {
    // A number too long for the buffer gives an empty string; formatBytes passes values below
    // 1000, which fit easily.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return ec == std::errc() ? std::string(buffer, end) : std::string();
}
} // namespace

std::string WindowSettings::formatBytes(std::int64_t bytes) {
    if (bytes == 0) return "0 bytes";
    const bool negative = bytes < 0;
    // Negated after the conversion to double, since negating the lowest 64-bit integer would
    // overflow.
    const double magnitude = negative ? -double(bytes) : double(bytes);
    const std::string sign = negative ? "-" : "";
    if (magnitude < 1000) return sign + fixed(magnitude, 0) + (magnitude == 1 ? " byte" : " bytes");
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = magnitude / 1000;
    std::size_t unit = 0;
    // The limit is 999.5 so that rounding can't show "1000 KB": 999,600 bytes is 999.6 KB, moves
    // on to 0.9996 MB and prints as "1 MB".
    while (value >= 999.5 && unit + 1 < std::size(units)) {
        value /= 1000;
        ++unit;
    }
    // Kilobytes whole, larger units with one decimal (dropped when it is zero).
    if (unit == 0) return sign + fixed(value, 0) + " " + units[unit];
    std::string text = fixed(value, 1);
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.erase(text.size() - 2);
    return sign + text + " " + units[unit];
}

} // namespace brindle

#pragma once

// The window's stored settings and the small rules around them: appearance, sidebar width and
// state, and the idle-unload minutes of the settings page, with their defaults. The user's
// settings store (QSettings in the app) holds them under the keys below.

#include "Engine/UserDefaults.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brindle {

class WindowSettings {
public:
    static constexpr const char* appearanceKey = "appearance";
    static constexpr const char* sidebarWidthKey = "sidebarWidth";
    static constexpr const char* sidebarCollapsedKey = "sidebarCollapsed";
    static constexpr const char* autoUnloadMinutesKey = "autoUnloadMinutes";
    static constexpr const char* windowWidthKey = "windowWidth";
    static constexpr const char* windowHeightKey = "windowHeight";
    static constexpr const char* windowMaximizedKey = "windowMaximized";
    static constexpr double defaultSidebarWidth = 280;
    static constexpr double minimumSidebarWidth = 200;
    static constexpr double maximumSidebarWidth = 420;
    static constexpr std::int64_t defaultAutoUnloadMinutes = 10;

    explicit WindowSettings(UserDefaults& defaults) : defaults_(defaults) {}

    // "system", "light" or "dark"; anything stored is returned as stored ("system" when absent).
    std::string appearance() const;
    void setAppearance(const std::string& value);
    // Whether the window draws dark: only the exact value "dark" forces it, "light" forces light,
    // anything else follows the system.
    static bool isDark(const std::string& appearance, bool systemIsDark);

    // The stored width as stored (the clamp applies only while dragging); 280 when absent.
    double sidebarWidth() const;
    void setSidebarWidth(double width);
    bool sidebarCollapsed() const;
    void setSidebarCollapsed(bool collapsed);

    // The window's size when it last closed, as it was before any maximising: only when both
    // are stored as whole numbers of at least 1; and whether it was maximised.
    std::optional<std::pair<std::int64_t, std::int64_t>> windowSize() const;
    void setWindowSize(std::int64_t width, std::int64_t height);
    bool windowMaximized() const;
    void setWindowMaximized(bool maximized);

    // The stored minutes when a whole number, else 10.
    std::int64_t autoUnloadMinutes() const;
    void setAutoUnloadMinutes(std::int64_t minutes);

    // The sidebar width for a drag: the width captured when it began plus the translation, kept
    // within 200 to 420 points.
    static double draggedSidebarWidth(double baseWidth, double translation);

    // The settings page's choices, in order: (label, stored value).
    static const std::vector<std::pair<std::string, std::int64_t>>& autoUnloadChoices();
    static const std::vector<std::pair<std::string, std::string>>& appearanceChoices();

    // The storage bar: used ÷ total, 0 for an unknown total, never above 1.
    static double usageFraction(std::int64_t usedBytes, std::int64_t totalBytes);
    // A byte count as a file-size text ("Zero KB", "512 bytes", "1.2 GB"; units of 1000).
    static std::string formatBytes(std::int64_t bytes);

private:
    UserDefaults& defaults_;
};

} // namespace brindle

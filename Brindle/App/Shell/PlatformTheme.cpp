/*
 * Decides from the environment and the theme plugin files present whether the desktop's file
 * dialogs can be used. choose() works on its arguments alone, and applyForThisProcess() supplies
 * the real ones and writes a chosen theme back to the environment.
 */
#include "App/Shell/PlatformTheme.h"

#include <QFileInfo>
#include <QLibraryInfo>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace brindle {

namespace {

// Through unsigned char, because tolower is undefined for negative values other than EOF.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// The plugin file of each theme that shows the desktop's own file dialogs.
const char* dialogPlugin(const std::string& theme) {
    if (theme == "gtk3") return "libqgtk3.so";
    if (theme == "xdgdesktopportal" || theme == "flatpak" || theme == "snap") return "libqxdgdesktopportal.so";
    if (theme == "kde") return "KDEPlasmaPlatformTheme6.so";
    return nullptr;
}

} // namespace

PlatformTheme PlatformTheme::choose(const std::string& userTheme, const std::string& desktop,
                                    const std::function<bool(const std::string&)>& installed) {
    PlatformTheme out;
    if (!userTheme.empty()) {
        // The user's theme stays in force whatever the result: themeToSet is left empty, and a
        // theme without an entry in dialogPlugin just means no native dialogs.
        const auto* plugin = dialogPlugin(lower(userTheme));
        out.nativeFileDialogs = plugin && installed(plugin);
        return out;
    }
    // XDG_CURRENT_DESKTOP is a colon-separated list ("ubuntu:GNOME", "KDE").
    const auto desktops = ":" + lower(desktop) + ":";
    // The added colons make whole entries match: "KDE" becomes ":kde:" and is found, while
    // ":ubuntu:gnome:" is not.
    if (desktops.find(":kde:") != std::string::npos) {
        out.nativeFileDialogs = installed(dialogPlugin("kde")); // Qt picks it on its own
        return out;
    }
    if (installed(dialogPlugin("gtk3"))) {
        out.themeToSet = "gtk3";
        out.nativeFileDialogs = true;
    }
    return out;
}

PlatformTheme PlatformTheme::applyForThisProcess() {
    const char* user = std::getenv("QT_QPA_PLATFORMTHEME");
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    const auto folder = QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platformthemes/";
    auto theme = choose(user ? user : "", desktop ? desktop : "", [&](const std::string& file) {
        return QFileInfo::exists(folder + QString::fromStdString(file));
    });
    // Overwriting loses no choice, as themeToSet is filled only when the variable was unset or
    // empty.
    if (theme.themeToSet) setenv("QT_QPA_PLATFORMTHEME", theme.themeToSet->c_str(), 1);
    return theme;
}

} // namespace brindle

#pragma once

// Which Qt platform theme the app starts with, so that its file and folder dialogs are the
// desktop's own: the user's choice (QT_QPA_PLATFORMTHEME) when made, the desktop's integration on
// KDE, and the GTK theme everywhere else when it is installed. Without one, Qt Quick draws its
// own dialogs and the app shows its own folder chooser.

#include <functional>
#include <optional>
#include <string>

namespace brindle {

struct PlatformTheme {
    std::optional<std::string> themeToSet; // what QT_QPA_PLATFORMTHEME is to be set to
    bool nativeFileDialogs = false;        // the theme shows the desktop's dialogs

    // `userTheme`: QT_QPA_PLATFORMTHEME as set; `desktop`: XDG_CURRENT_DESKTOP; `installed`:
    // whether a theme plugin's file (such as "libqgtk3.so") is present.
    static PlatformTheme choose(const std::string& userTheme, const std::string& desktop,
                                const std::function<bool(const std::string&)>& installed);
    // The same for this process (its environment and Qt's plugin folder), applied before the
    // application object is made.
    static PlatformTheme applyForThisProcess();
};

} // namespace brindle

#pragma once

// The window's fonts: the application's own interface typeface when its file is installed
// ("MonaSansVF.ttf" in one of the given folders, or their "Fonts" subfolder), followed by the
// installed faces that fill in what it lacks (symbols, math and emoji). Without that file the
// desktop's interface font and its own fallbacks are used unchanged.

#include <QString>
#include <QStringList>

namespace brindle {

class ChatFonts {
public:
    static constexpr const char* interfaceFontFile = "MonaSansVF.ttf";
    // The faces tried, in order, for characters the interface font does not have.
    static QStringList fallbackFamilies();
    // Registers the interface font found in `folders` and makes the application font that family
    // followed by the installed fallbacks; returns that list (empty, and nothing changed, when
    // there is no such file).
    static QStringList registerChatFonts(const QStringList& folders);
    // Where the interface font is looked for: the installed data folders of the application and
    // the folder of its executable.
    static QStringList defaultFolders();
};

} // namespace brindle

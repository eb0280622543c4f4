#pragma once

// The window's fonts: the application's own interface typeface when its file is installed
// ("MonaSansVF.ttf" in one of the given folders, or their "Fonts" subfolder), else the desktop's
// interface font; after it, the faces that fill in what it lacks (symbols, math and emoji), so
// every text of the window falls back to them in this order.

#include <QString>
#include <QStringList>

namespace brindle {

class ChatFonts {
public:
    static constexpr const char* interfaceFontFile = "MonaSansVF.ttf";
    // The faces tried, in order, for characters the interface font does not have.
    static QStringList fallbackFamilies();
    // Registers the interface font found in `folders` (nothing when there is none) and makes the
    // application font that family followed by the fallbacks. Returns the family list now in use.
    static QStringList registerChatFonts(const QStringList& folders);
    // Where the interface font is looked for: the installed data folders of the application and
    // the folder of its executable.
    static QStringList defaultFolders();
};

} // namespace brindle

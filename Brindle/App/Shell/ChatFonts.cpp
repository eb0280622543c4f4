/*
 * Takes the first loadable copy of the interface font in the given folders, registers it with Qt
 * and sets the application font to its family plus the installed fallbacks. The default folders
 * are only a list to pass in; the application object must exist before fonts are registered or
 * set.
 */
#include "App/Shell/ChatFonts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QStandardPaths>

namespace brindle {

QStringList ChatFonts::fallbackFamilies() {
    return {QStringLiteral("Symbola"), QStringLiteral("DejaVu Sans"), QStringLiteral("STIX Two Math"),
            QStringLiteral("DejaVu Math TeX Gyre"), QStringLiteral("Noto Color Emoji")};
}

QStringList ChatFonts::defaultFolders() {
    QStringList folders = QStandardPaths::locateAll(QStandardPaths::AppDataLocation, QStringLiteral("fonts"),
                                                    QStandardPaths::LocateDirectory);
    folders << QCoreApplication::applicationDirPath();
    return folders;
}

QStringList ChatFonts::registerChatFonts(const QStringList& folders) {
    QString family;
    for (const auto& folder : folders) {
        for (const QString& candidate : {QDir(folder).filePath(interfaceFontFile),
                                         QDir(folder).filePath(QStringLiteral("Fonts/") + interfaceFontFile)}) {
            if (!QFileInfo::exists(candidate)) continue;
            // The id is -1 when Qt cannot load the file. The family list then stays empty and the
            // search moves on, so an unreadable copy does not hide a good one in a later folder.
            const int id = QFontDatabase::addApplicationFont(candidate);
            const auto families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
            if (!families.isEmpty()) {
                family = families.first();
                break;
            }
        }
        if (!family.isEmpty()) break;
    }
    // Without the app's own face the desktop's font and its own fallbacks stay as they are.
    if (family.isEmpty()) return {};
    QStringList families{family};
    // Only faces that are installed: a missing one would be looked for again with every text.
    const QStringList installed = QFontDatabase::families();
    for (const auto& f : fallbackFamilies())
        if (!families.contains(f) && installed.contains(f)) families << f;
    // Starting from the current application font keeps its size and weight; only the families are
    // replaced.
    QFont font = QGuiApplication::font();
    font.setFamilies(families);
    QGuiApplication::setFont(font);
    return families;
}

} // namespace brindle

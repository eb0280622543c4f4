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
            const int id = QFontDatabase::addApplicationFont(candidate);
            const auto families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
            if (!families.isEmpty()) {
                family = families.first();
                break;
            }
        }
        if (!family.isEmpty()) break;
    }
    QFont font = QGuiApplication::font();
    QStringList families{family.isEmpty() ? QFontDatabase::systemFont(QFontDatabase::GeneralFont).family() : family};
    for (const auto& f : fallbackFamilies())
        if (!families.contains(f)) families << f;
    font.setFamilies(families);
    QGuiApplication::setFont(font);
    return families;
}

} // namespace brindle

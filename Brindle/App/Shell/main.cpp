#include "App/Shell/BrindleApp.h"
#include "App/Shell/EngineMakers.h"
#include "Views/WebPreview.h"

#include <QGuiApplication>
#include <QIcon>
#include <QQuickStyle>

int main(int argc, char** argv) {
    brindle::WebPreview::prepare(); // the artifact previews' web engine, before the application object
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName("Brindle");
    QGuiApplication::setOrganizationName("Brindle");
    QGuiApplication::setDesktopFileName("brindle"); // the desktop entry scripts/install writes
    QGuiApplication::setWindowIcon(QIcon(":/brindle/brindle.png"));
    QQuickStyle::setStyle("Basic");
    brindle::BrindleApp brindle({QGuiApplication::arguments(), {}, nullptr, brindle::appEngineMakers, {}});
    if (!brindle.loadWindow()) return 1;
    return QGuiApplication::exec();
}

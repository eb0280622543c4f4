#include "App/HistoryLocation.h"
#include "App/Shell/BrindleApp.h"
#include "App/Shell/CommandLine.h"
#include "App/Shell/DownloadCommand.h"
#include "App/Shell/EngineMakers.h"
#include "App/Shell/HeadlessReply.h"
#include "App/Shell/PlatformTheme.h"
#include "App/Shell/SceneGraphBackend.h"
#include "App/Shell/SingleInstance.h"
#include "Views/WebPreview.h"
#include "Hub/HubEnvironment.h"

#include <QGuiApplication>
#include <QIcon>
#include <QQuickStyle>
#include <QWindow>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
    // What needs no display is answered before Qt starts.
    const auto line = brindle::CommandLine::parse(std::vector<std::string>(argv, argv + argc));
    switch (line.action) {
    case brindle::CommandLine::Action::version:
        std::printf("%s\n", brindle::CommandLine::versionText().c_str());
        return 0;
    case brindle::CommandLine::Action::help:
        std::printf("%s", brindle::CommandLine::helpText().c_str());
        return 0;
    case brindle::CommandLine::Action::usageError:
        std::fprintf(stderr, "brindle: %s (see brindle --help)\n", line.error.c_str());
        return 2;
    case brindle::CommandLine::Action::reply:
        return brindle::HeadlessReply::run(*line.model, *line.prompt, brindle::appEngineMakers, stdout, stderr);
    case brindle::CommandLine::Action::download:
        return brindle::DownloadCommand::run(*line.download, hub::HubEnvironment::read(), stdout, stderr);
    case brindle::CommandLine::Action::window:
        break;
    }
    brindle::WebPreview::prepare(); // the artifact previews' web engine, before the application object
    const auto theme = brindle::PlatformTheme::applyForThisProcess(); // the desktop's own dialogs
    QGuiApplication app(argc, argv);
    // Qt takes the user's locale for the C library too; numbers in model files, templates and
    // formulas are read and written with a decimal point, so numeric conversion stays "C".
    std::setlocale(LC_NUMERIC, "C");
    QGuiApplication::setApplicationName("Brindle");
    QGuiApplication::setOrganizationName("Brindle");
    QGuiApplication::setDesktopFileName("brindle"); // the desktop entry scripts/install writes
    QGuiApplication::setWindowIcon(QIcon(":/brindle/brindle.png"));
    QQuickStyle::setStyle("Basic");
    // A second launch on the same history brings the running window to the front instead.
    const bool capture = QGuiApplication::arguments().contains("--capture-release-video");
    brindle::SingleInstance instance(brindle::BrindleApp::defaultHistoryFile());
    const auto modelFolder = brindle::BrindleApp::modelArgument(QGuiApplication::arguments());
    if (!capture && !instance.claim(modelFolder.value_or(std::filesystem::path()))) {
        if (modelFolder)
            std::fprintf(stderr, "Brindle is already running: its window was brought to the front to open %s.\n",
                         modelFolder->c_str());
        else std::fprintf(stderr, "Brindle is already running: its window was brought to the front.\n");
        return 0;
    }
    // A history an earlier version kept in its old folder moves to the new one, unless that
    // version is running on it (its window comes to the front instead).
    brindle::BrindleApp::Options options;
    const auto legacyFolder = brindle::HistoryLocation::legacyFolder(std::getenv);
    brindle::SingleInstance legacyInstance(legacyFolder / brindle::HistoryLocation::fileName);
    if (!capture && std::filesystem::exists(legacyFolder / brindle::HistoryLocation::fileName)) {
        if (!legacyInstance.claim()) {
            std::fprintf(stderr, "Brindle is already running: its window was brought to the front.\n");
            return 0;
        }
        const auto move = brindle::HistoryLocation::moveLegacy(legacyFolder, brindle::HistoryLocation::folder(std::getenv));
        if (!move.message.empty()) std::fprintf(stderr, "[brindle.persistence] %s\n", move.message.c_str());
        if (move.outcome == brindle::HistoryLocation::Move::Outcome::failed) options.historyNotice = move.message;
        if (move.outcome == brindle::HistoryLocation::Move::Outcome::moved)
            options.historyMoved = std::make_pair(legacyFolder, brindle::HistoryLocation::folder(std::getenv));
        options.historyFile = move.history;
    }
    options.arguments = QGuiApplication::arguments();
    options.makeEngines = brindle::appEngineMakers;
    options.nativeFileDialogs = theme.nativeFileDialogs;
    brindle::SceneGraphBackend::applyForThisProcess(); // no GPU: Qt Quick's own software renderer
    // A launch while this one winds down after its window has gone starts afresh.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &instance, &brindle::SingleInstance::release);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &legacyInstance, &brindle::SingleInstance::release);
    brindle::BrindleApp brindle(std::move(options));
    if (!brindle.loadWindow()) return 1;
    QObject::connect(&instance, &brindle::SingleInstance::modelFolderRequested, &app, [&brindle](const QString& folder) {
        brindle.openModelFolderFromLaunch(folder.toStdString());
    });
    QObject::connect(&instance, &brindle::SingleInstance::activationRequested, &app, [&brindle] {
        auto* window = qobject_cast<QWindow*>(brindle.qml().rootObjects().value(0));
        if (!window) return;
        window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
        window->show();
        window->raise();
        window->requestActivate();
    });
    return QGuiApplication::exec();
}

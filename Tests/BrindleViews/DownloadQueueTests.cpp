// The download queue while downloads run: a row stays the same item while its download moves,
// only its bar and caption following the progress. (Rebuilt at every progress report, a row's
// cancel button was replaced between a press and its release, so a click on it while the bytes
// came in was lost, and its icons were drawn anew many times a second.)
#include "OffscreenApplication.h"
#include "Views/MessageViews.h"

#include <QQmlComponent>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <memory>

TEST(DownloadQueue, RowsStayWhileTheirProgressMoves) {
    viewtests::application();
    QQmlEngine engine;
    brindle::installMessageViews(engine);
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport QtQuick.Window\nimport \"qrc:/brindle/qml\"\n"
                      "Window { width: 400; height: 300; visible: true\n"
                      "  QtObject { id: chat; property bool isStreaming: false }\n"
                      "  QtObject { id: models; objectName: \"fakeModels\"\n"
                      "    property var downloads: []\n"
                      "    property var downloadIDs: downloads.map(d => d.id)\n"
                      "    property string cancelled: \"\"\n"
                      "    function cancelDownload(id) { cancelled = id } }\n"
                      "  DownloadQueue { width: 360 } }",
                      QUrl("qrc:/brindle/qml/DownloadQueueTest.qml"));
    std::unique_ptr<QObject> root(component.create());
    ASSERT_TRUE(root) << component.errorString().toStdString();
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    auto* models = window->findChild<QObject*>("fakeModels");
    ASSERT_NE(models, nullptr);
    auto report = [&](double a, double b) {
        QVariantList rows;
        rows << QVariantMap{{"id", "org/a"}, {"name", "A"}, {"fraction", a}, {"caption", QString::number(int(a * 100)) + "%"}, {"state", "running"}, {"message", ""}};
        if (b >= 0)
            rows << QVariantMap{{"id", "org/b"}, {"name", "B"}, {"fraction", b}, {"caption", QString::number(int(b * 100)) + "%"}, {"state", "running"}, {"message", ""}};
        models->setProperty("downloads", rows);
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    };
    report(0.0, -1);
    auto* cancel = viewtests::findNamedItem(window->contentItem(), "cancelQueuedDownload.org/a");
    ASSERT_NE(cancel, nullptr);
    QPointer<QQuickItem> first(cancel);
    // Its symbol: a filled circle with a cross.
    auto* symbol = cancel->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(symbol->property("name").toString(), "xmarkCircleFill");
    for (double f : {0.1, 0.2, 0.5}) report(f, -1);
    EXPECT_EQ(viewtests::findNamedItem(window->contentItem(), "cancelQueuedDownload.org/a"), first.data()) << "the row was made again";
    ASSERT_FALSE(first.isNull());
    auto* bar = viewtests::findNamedItem(window->contentItem(), "queuedDownloadProgress.org/a");
    ASSERT_NE(bar, nullptr);
    EXPECT_DOUBLE_EQ(bar->property("value").toDouble(), 0.5);
    // A second download joins; each row shows its own figures and cancels its own download.
    report(0.6, 0.1);
    EXPECT_DOUBLE_EQ(viewtests::findNamedItem(window->contentItem(), "queuedDownloadProgress.org/a")->property("value").toDouble(), 0.6);
    EXPECT_DOUBLE_EQ(viewtests::findNamedItem(window->contentItem(), "queuedDownloadProgress.org/b")->property("value").toDouble(), 0.1);
    QMetaObject::invokeMethod(viewtests::findNamedItem(window->contentItem(), "cancelQueuedDownload.org/b"), "clicked");
    EXPECT_EQ(models->property("cancelled").toString(), "org/b");
}

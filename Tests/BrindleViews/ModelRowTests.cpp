// A model row's notes (why it can't run, what went wrong) fold at two lines with an ellipsis, and
// "Show all" unfolds them: a long error was cut at two lines with nothing to say it went on.
#include "OffscreenApplication.h"
#include "Views/MessageViews.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Until the window has laid the row out (a note that comes into view is sized at its next polish).
void settle(QQuickWindow* window) {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    window->grabWindow(); // a frame: every pending layout runs first
}

QVariantMap modelRow(const QString& reason, const QString& error) {
    return {{"id", "org/model"}, {"displayName", "Model"}, {"blurb", "A model."}, {"icon", "message"},
            {"sizeText", "1 GB"}, {"quantLabel", "4-bit"}, {"contextText", "32K ctx"}, {"state", "unavailable"},
            {"available", false}, {"reason", reason}, {"error", error}, {"linkTitle", "Model Page"},
            {"percent", "0%"}, {"progress", 0.0}, {"statusIcon", "check"}, {"statusTip", ""},
            {"canAddStreamed", false}, {"canSetupStreamed", false}, {"removeSymbol", "trash"}, {"removeTip", ""},
            {"removeLabel", "Delete"}, {"downloadTip", ""}, {"downloadLabel", "Download"}};
}

} // namespace

TEST(ModelRowNotes, ALongNoteFoldsWithAnEllipsisAndUnfoldsToItsWholeText) {
    viewtests::application();
    QQmlEngine engine;
    brindle::installMessageViews(engine);
    engine.rootContext()->setContextProperty("firstRow", modelRow("", ""));
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport QtQuick.Window\nimport \"qrc:/brindle/qml\"\n"
                      "Window { width: 520; height: 400; visible: true\n"
                      "  property alias row: row\n"
                      "  QtObject { id: models; property string revealedID: \"\"\n"
                      "    function openModelPage(id) {} function download(id) {} function cancelDownload(id) {}\n"
                      "    function addStreamed(id) {} function setupStreamed(id) {} }\n"
                      "  ModelRow { id: row; width: 500; model: firstRow } }",
                      QUrl("qrc:/brindle/qml/ModelRowTest.qml"));
    std::unique_ptr<QObject> root(component.create());
    ASSERT_TRUE(root) << component.errorString().toStdString();
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    auto* row = root->property("row").value<QQuickItem*>();
    ASSERT_TRUE(window && row);
    const QString longError =
        QString("The download failed: the server closed the connection while model.safetensors was read. ").repeated(6) +
        "Try again, or check the network.";
    for (const char* note : {"modelReason", "modelError"}) {
        SCOPED_TRACE(note);
        const bool reason = std::string(note) == "modelReason";
        row->setProperty("model", modelRow(reason ? longError : "", reason ? "" : longError));
        settle(window);
        auto* text = viewtests::findNamedItem(row, QString(note) + ".org/model.text");
        auto* fold = viewtests::findNamedItem(row, QString(note) + ".org/model.fold");
        ASSERT_TRUE(text && fold);
        EXPECT_EQ(text->property("lineCount").toInt(), 2);
        EXPECT_TRUE(text->property("truncated").toBool());
        EXPECT_EQ(text->property("elide").toInt(), 1 /* Text.ElideRight */) << "the cut is marked";
        ASSERT_TRUE(fold->isVisible());
        EXPECT_EQ(fold->property("text").toString(), "Show all");
        QMetaObject::invokeMethod(fold, "clicked");
        settle(window);
        EXPECT_GT(text->property("lineCount").toInt(), 2);
        EXPECT_FALSE(text->property("truncated").toBool()) << "the whole text shows";
        EXPECT_EQ(fold->property("text").toString(), "Show less");
        // Another model's text comes in folded; a short one has nothing to unfold.
        row->setProperty("model", modelRow(reason ? "Needs 20 GB of memory." : "", reason ? "" : "Needs 20 GB of memory."));
        settle(window);
        EXPECT_EQ(text->property("lineCount").toInt(), 1);
        EXPECT_FALSE(fold->isVisible());
    }
}

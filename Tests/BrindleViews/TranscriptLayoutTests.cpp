// The transcript lays each message's text out a fixed number of times, however many long messages
// the conversation holds: a paragraph made inside layouts that size it in several passes, or a
// text whose natural width feeds back into its own width, is laid out again and again.

#include "Views/MessageTextLayout.h"
#include "Views/MessageViews.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QQuickWindow>
#include <QTextDocument>

#include "OffscreenApplication.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace brindle;

namespace {

void settle() {
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

QQuickItem* findItem(QQuickItem* item, const QString& name) {
    if (!item || item->objectName() == name) return item;
    for (auto* child : item->childItems())
        if (auto* found = findItem(child, name)) return found;
    return nullptr;
}

void collectTexts(QQuickItem* item, std::vector<QQuickItem*>& out) {
    if (!item) return;
    if (item->objectName() == "messageText") out.push_back(item);
    for (auto* child : item->childItems()) collectTexts(child, out);
}

// About `length` characters from many scripts, mixed within words, as a model's random answer.
QString multiScript(int length, unsigned seed) {
    static const char32_t ranges[][2] = {{0x41, 0x5a},     {0x61, 0x7a},     {0x410, 0x44f}, {0x391, 0x3c9},
                                         {0x4e00, 0x9fff}, {0x627, 0x64a},   {0x905, 0x939}, {0x1f600, 0x1f64f},
                                         {0x2200, 0x22ff}, {0x3041, 0x3093}, {0xac00, 0xd7a3}, {0x5d0, 0x5ea}};
    QString text;
    unsigned state = seed * 2654435761u + 1;
    auto next = [&] { return state = state * 1664525u + 1013904223u, state >> 8; };
    while (text.size() < length) {
        const int word = 1 + int(next() % 8);
        for (int i = 0; i < word; ++i) {
            const auto& r = ranges[next() % std::size(ranges)];
            const char32_t c = r[0] + char32_t(next() % (r[1] - r[0] + 1));
            text += QString::fromUcs4(&c, 1);
        }
        text += next() % 100 == 0 ? QStringLiteral("\n\n") : QStringLiteral(" ");
    }
    return text;
}

// The transcript in a window, over a list of messages and a stand-in for the chat controller.
struct TranscriptWindow {
    QQmlEngine engine;
    std::unique_ptr<QObject> chat;
    std::unique_ptr<QObject> root;
    QQuickWindow* window = nullptr;
    QQuickItem* list = nullptr;

    explicit TranscriptWindow(int answers) {
        installMessageViews(engine);
        QQmlComponent chatComponent(&engine);
        chatComponent.setData("import QtQuick\nQtObject {\n"
                              "  property ListModel transcript: ListModel {}\n"
                              "  property bool isStreamingHere: false; property bool isStreaming: false\n"
                              "  property bool isPreparing: false; property bool isInThinkPhase: false\n"
                              "  property int transcriptRevision: 0; property string streamingMessageID: \"\"\n"
                              "  property string selectedConversationID: \"c\"; property real prefillProgress: -1\n"
                              "  property real liveTokensPerSecond: -1\n"
                              "  function regenerate(i) {}\n"
                              "  function add(row) { transcript.append(row) }\n}",
                              QUrl("qrc:/brindle/qml/TestChat.qml"));
        chat.reset(chatComponent.create());
        EXPECT_TRUE(chat) << chatComponent.errorString().toStdString();
        engine.rootContext()->setContextProperty("chat", chat.get());
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Window\nimport \"qrc:/brindle/qml\"\n"
                          "Window { width: 1000; height: 800; visible: true\n"
                          "  Transcript { anchors.fill: parent } }",
                          QUrl("qrc:/brindle/qml/TestTranscript.qml"));
        root.reset(component.create());
        EXPECT_TRUE(root) << component.errorString().toStdString();
        window = qobject_cast<QQuickWindow*>(root.get());
        list = window ? findItem(window->contentItem(), "transcriptScrollView") : nullptr;
        settle();
        // The conversation is opened in a window already on screen.
        for (int i = 0; i < answers; ++i) {
            for (const bool user : {true, false}) {
                QVariantMap row{{"role", user ? "user" : "assistant"},
                                {"content", user ? QString("Question %1, in a few words").arg(i) : multiScript(4000, unsigned(i))},
                                {"thinking", ""}, {"thinkingSeconds", 0.0}, {"tokensPerSecond", -1.0},
                                {"modelName", "demo"}, {"isStreaming", false}, {"canRegenerate", !user},
                                {"hasImage", false}, {"attachmentName", ""},
                                {"messageID", QString("m%1%2").arg(i).arg(user ? "q" : "a")}, {"interrupted", false}};
                QMetaObject::invokeMethod(chat.get(), "add", Q_ARG(QVariant, row));
            }
        }
        settle();
    }
};

} // namespace

TEST(TranscriptLayout, EachMessageTextIsLaidOutAFixedNumberOfTimes) {
    viewtests::application();
    for (const int answers : {3, 12}) {
        TranscriptWindow w(answers);
        ASSERT_TRUE(w.list);
        // Walk from the first message to the last, as a reader scrolls, noting every text seen.
        std::map<QTextDocument*, int> longTexts, shortTexts;
        auto note = [&] {
            std::vector<QQuickItem*> texts;
            collectTexts(w.list, texts);
            for (auto* text : texts) {
                auto* document = text->property("textDocument").value<QQuickTextDocument*>()->textDocument();
                auto& seen = document->characterCount() > 200 ? longTexts : shortTexts;
                seen[document] = MessageTextLayout::layoutsOf(document);
                EXPECT_EQ(document->textWidth(), text->width()); // laid out at the width it is shown at
            }
        };
        // Every row is brought into view in turn, as a reader scrolling through meets them.
        for (int row = 0; row < 2 * answers; ++row) {
            QMetaObject::invokeMethod(w.list, "positionViewAtIndex", Q_ARG(int, row), Q_ARG(int, 1 /* Beginning */));
            settle();
            note();
        }
        QMetaObject::invokeMethod(w.list, "positionViewAtEnd");
        settle();
        note();
        SCOPED_TRACE(answers);
        // Every answer's paragraphs were made (a dozen long paragraphs per answer at least).
        EXPECT_GE(longTexts.size(), std::size_t(answers));
        EXPECT_FALSE(shortTexts.empty());
        // A long paragraph is laid out once, at its width; a user's short text also measures its
        // natural width for the bubble. Neither grows with the number of messages.
        for (const auto& [document, layouts] : longTexts) EXPECT_EQ(layouts, 1);
        for (const auto& [document, layouts] : shortTexts) EXPECT_LE(layouts, 8);
    }
}

#include "Rendering/MathPreprocessor.h"
#include "Rendering/ThemedCodeHighlighter.h"
#include "Views/ExpandableArtifactCard.h"
#include "Views/MathImages.h"
#include "Views/MessageBlocksModel.h"
#include "Views/MessageViews.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlPropertyMap>
#include <QQuickItem>
#include <QQuickWindow>

#include "OffscreenApplication.h"

#include <gtest/gtest.h>

#include <functional>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/resource.h>
#include <unistd.h>

using namespace brindle;

namespace {

using viewtests::application;

template <typename Pred> bool spinUntil(Pred done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}
void spin(int ms) { spinUntil([] { return false; }, ms); }

QQuickItem* findItem(QQuickItem* item, const QString& name) {
    if (!item) return nullptr;
    if (item->objectName() == name) return item;
    for (auto* child : item->childItems())
        if (auto* found = findItem(child, name)) return found;
    return nullptr;
}

void click(QQuickWindow* window, QPointF at) {
    QMouseEvent press(QEvent::MouseButtonPress, at, window->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
    QGuiApplication::sendEvent(window, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, window->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, {});
    QGuiApplication::sendEvent(window, &release);
}

void press(QQuickWindow* window, Qt::Key key) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QGuiApplication::sendEvent(window, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
    QGuiApplication::sendEvent(window, &up);
}

std::filesystem::path scratch(const std::string& name) {
    auto dir = std::filesystem::path(BRINDLE_BINARY_DIR) / "test-scratch" / "brindle-views" / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// One artifact card alone in a window, with the given property assignments.
struct CardWindow {
    explicit CardWindow(const QString& properties, QObject* shell = nullptr) {
        installMessageViews(engine);
        if (shell) engine.rootContext()->setContextProperty("shell", shell);
        QQmlComponent component(&engine);
        component.setData(("import QtQuick\nimport QtQuick.Window\nimport \"qrc:/brindle/qml\"\n"
                           "Window { width: 800; height: 700; visible: true\n"
                           "  Column { width: 780; ArtifactCard { width: parent.width; " + properties + " } } }")
                              .toUtf8(),
                          QUrl("qrc:/brindle/qml/CardTest.qml"));
        root.reset(component.create());
        if (!root) {
            error = component.errorString().toStdString();
            return;
        }
        window = qobject_cast<QQuickWindow*>(root.get());
        card = window ? findItem(window->contentItem(), "artifactCard") : nullptr;
        spin(30);
    }
    QQuickItem* item(const char* name) const { return findItem(card, name); }
    bool shown(const char* name) const {
        auto* i = item(name);
        return i && i->isVisible();
    }
    QVariant get(const char* property) const { return card->property(property); }
    void call(const char* method, const QVariant& argument = {}) {
        if (argument.isValid()) QMetaObject::invokeMethod(card, method, Q_ARG(QVariant, argument));
        else QMetaObject::invokeMethod(card, method);
    }

    bool started = (application(), true); // before the engine
    QQmlEngine engine;
    std::unique_ptr<QObject> root;
    QQuickWindow* window = nullptr;
    QQuickItem* card = nullptr;
    std::string error;
};

// One message view alone in a window, as an answer is shown.
struct ReplyWindow {
    ReplyWindow() {
        installMessageViews(engine);
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Window\nimport \"qrc:/brindle/qml\"\nWindow { width: 700; height: 900; visible: true\n"
                          "  MessageView { objectName: \"view\"; width: 680 } }",
                          QUrl("qrc:/brindle/qml/Test.qml"));
        root.reset(component.create());
        error = component.errorString().toStdString();
        if (auto* window = qobject_cast<QQuickWindow*>(root.get())) view = findItem(window->contentItem(), "view");
    }
    bool started = (application(), true); // before the engine
    QQmlEngine engine;
    std::unique_ptr<QObject> root;
    QQuickItem* view = nullptr;
    std::string error;
};

const QString kPage = "title: \"Landing page\"; subtitle: \"2 lines\"; artifactKind: \"html\"; complete: true; "
                      "code: \"<p>Hi</p>\\n<p>there</p>\"; codeHtml: \"&lt;p&gt;Hi\"; lineCount: 2; "
                      "suggestedFileName: \"landing-page.html\"";

} // namespace

TEST(ArtifactSlug, FileNameStems) {
    struct Case {
        const char* title;
        const char* slug;
    };
    for (const auto& c : std::vector<Case>{
             {"Hello, World! (v2.0)", "hello-world-v2-0"},
             {"snake_case.py --- draft", "snake-case-py-draft"},
             {"  --Leading and trailing--  ", "leading-and-trailing"},
             {"Café Crème Brûlée", "café-crème-brûlée"},
             {"ÉCOLE ÑANDÚ", "école-ñandú"},
             {"Привет, мир", "привет-мир"},
             {"ΣΊΣΥΦΟΣ", "σίσυφος"},           // full lower-casing: final sigma
             {"東京タワー 2024", "東京タワー-2024"},
             {"١٢٣ عربي", "١٢٣-عربي"},          // Arabic-Indic digits are numbers
             {"नमस्ते दुनिया", "नमस्ते-दुनिया"}, // vowel signs stay with their letters
             {"e\xCC\x81te\xCC\x81!", "e\xCC\x81te\xCC\x81"}, // combining accents inside a character are kept
             {"a\xCC\x81/../\xCC\x81" "b", "a\xCC\x81-b"},    // a mark on punctuation is no letter
             {"../../etc/passwd", "etc-passwd"},
             {"bad \xFF\xFE bytes", "bad-bytes"},
             {"👍 Ship it 🚀", "ship-it"},
             {"***", "artifact"},
             {"", "artifact"},
             {"-_-", "artifact"},
         })
        EXPECT_EQ(ExpandableArtifactCard::slug(c.title), c.slug) << c.title;

    // A title of many combining marks still gives a name a file system takes.
    std::string zalgo;
    for (int i = 0; i < 40; ++i) {
        zalgo += "z";
        for (int m = 0; m < 20; ++m) zalgo += "\xCC\x81";
    }
    const std::string stem = ExpandableArtifactCard::slug(zalgo);
    EXPECT_LE(stem.size(), ExpandableArtifactCard::maxSlugBytes);
    EXPECT_EQ(stem.substr(0, 3), "z\xCC\x81");
    EXPECT_EQ(stem.size() % 41, 0u); // whole characters only
}

TEST(ArtifactSlug, SuggestedFileNames) {
    Artifact a;
    a.kind = Artifact::Kind::html;
    a.title = "*** !!!";
    EXPECT_EQ(ExpandableArtifactCard::suggestedFileName(a), "artifact.html");
    a.kind = Artifact::Kind::code;
    a.title = "Code";
    EXPECT_EQ(ExpandableArtifactCard::suggestedFileName(a), "code.txt");
    a.language = "Rust";
    a.title = "Rust code";
    EXPECT_EQ(ExpandableArtifactCard::suggestedFileName(a), "rust-code.rs");
    EXPECT_EQ(ExpandableArtifactCard::initialTab(Artifact::Kind::code), ExpandableArtifactCard::Tab::code);
    EXPECT_EQ(ExpandableArtifactCard::initialTab(Artifact::Kind::svg), ExpandableArtifactCard::Tab::preview);
}

TEST(ArtifactSave, WritesTheContentByteForByte) {
    const auto dir = scratch("save-ok");
    const std::string content = "<p>Grüße — 東京 🚀</p>\r\n\tend\n";
    const auto path = dir / "page.html";
    EXPECT_FALSE(ExpandableArtifactCard::save(path.string(), content));
    EXPECT_EQ(readFile(path), content);
    // Saving again replaces the file whole, also with shorter content.
    EXPECT_FALSE(ExpandableArtifactCard::save(path.string(), "x"));
    EXPECT_EQ(readFile(path), "x");
    EXPECT_FALSE(ExpandableArtifactCard::save((dir / "empty.txt").string(), ""));
    EXPECT_TRUE(std::filesystem::exists(dir / "empty.txt"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2); // no temporary files left
}

// A failed save's message is one sentence: "“name” couldn't be saved in folder: reason."
static bool describesOnly(const std::string& error) {
    const auto reason = error.find("\u201D couldn't be saved in ");
    return reason != std::string::npos && error.ends_with(".") && error.find(". ", reason) == std::string::npos;
}

TEST(ArtifactSave, FailuresReportAndLeaveTheOldFileAlone) {
    const auto dir = scratch("save-fail");
    // A folder that does not exist.
    auto error = ExpandableArtifactCard::save((dir / "missing" / "a.txt").string(), "data");
    ASSERT_TRUE(error);
    // The error's description: the file, the folder and the system's reason (the bare reason
    // before), one sentence, with no advice of its own after it.
    EXPECT_EQ(error->rfind("\u201Ca.txt\u201D couldn't be saved in " + (dir / "missing").string() + ": ", 0), 0u) << *error;
    EXPECT_TRUE(describesOnly(*error)) << *error;
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    // The target is a folder.
    std::filesystem::create_directory(dir / "folder");
    EXPECT_TRUE(ExpandableArtifactCard::save((dir / "folder").string(), "data"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));

    // The disk fills up (here: the file-size limit) half-way through: the old file is untouched.
    const auto old = dir / "old.txt";
    writeFile(old, "the old content");
    {
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        auto* previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = 4096;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        error = ExpandableArtifactCard::save(old.string(), std::string(1 << 20, 'x'));
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
    }
    ASSERT_TRUE(error);
    EXPECT_TRUE(describesOnly(*error)) << *error;
    EXPECT_EQ(readFile(old), "the old content");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"folder", "old.txt"})); // no temporary file left behind

    // A read-only folder (root writes there regardless, so only checked for other users).
    const auto locked = dir / "locked";
    std::filesystem::create_directory(locked);
    writeFile(locked / "kept.txt", "kept");
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    if (geteuid() != 0) {
        error = ExpandableArtifactCard::save((locked / "kept.txt").string(), "replaced");
        EXPECT_TRUE(error && describesOnly(*error));
        EXPECT_EQ(readFile(locked / "kept.txt"), "kept");
    }
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

TEST(ArtifactCardView, CollapsedAndExpandedShapes) {
    CardWindow w(kPage);
    ASSERT_TRUE(w.card) << w.error;
    auto* shape = w.item("artifactCardShape");
    ASSERT_TRUE(shape);
    // Collapsed: the header alone, at most 420 wide, no fill.
    EXPECT_FALSE(w.get("expanded").toBool());
    EXPECT_EQ(w.get("tab").toString(), "Preview");
    EXPECT_DOUBLE_EQ(shape->width(), 420);
    EXPECT_DOUBLE_EQ(shape->property("color").value<QColor>().alphaF(), 0);
    EXPECT_DOUBLE_EQ(shape->height(), 56);
    EXPECT_FALSE(w.shown("artifactControls"));
    EXPECT_EQ(w.item("artifactTitle")->property("text").toString(), "Landing page");

    // A click on the header expands it to the full width, filled, with the controls and a
    // 340-point content area.
    QPointF centre = w.item("artifactHeader")->mapToScene(QPointF(200, 28));
    click(w.window, centre);
    ASSERT_TRUE(spinUntil([&] { return shape->width() == 780; }, 2000));
    EXPECT_TRUE(w.get("expanded").toBool());
    EXPECT_DOUBLE_EQ(shape->property("color").value<QColor>().alphaF(), 1);
    EXPECT_TRUE(w.shown("artifactTabs"));
    EXPECT_TRUE(w.shown("artifactCopyButton"));
    EXPECT_TRUE(w.shown("artifactSaveButton"));
    EXPECT_DOUBLE_EQ(w.item("artifactContent")->height(), 340);
    click(w.window, centre);
    ASSERT_TRUE(spinUntil([&] { return shape->width() == 420; }, 2000));

    // A code card has no tabs and always shows the code.
    CardWindow code("title: \"Python code\"; artifactKind: \"code\"; complete: true; code: \"x = 1\"; "
                    "codeHtml: \"x = 1\"; lineCount: 1; expanded: true");
    ASSERT_TRUE(code.card) << code.error;
    EXPECT_EQ(code.get("tab").toString(), "Code");
    EXPECT_FALSE(code.shown("artifactTabs"));
    code.card->setProperty("tab", "Preview");
    spin(20);
    EXPECT_TRUE(code.shown("artifactCodeView"));
}

// The header and the tabs are buttons: the keyboard opens the card and picks a tab.
TEST(ArtifactCardView, TheHeaderAndTheTabsAreWorkedFromTheKeyboard) {
    CardWindow w(kPage);
    ASSERT_TRUE(w.card) << w.error;
    w.window->requestActivate();
    spinUntil([&] { return QGuiApplication::focusWindow() == w.window; }, 2000);
    auto* header = w.item("artifactHeader");
    ASSERT_TRUE(header);
    header->forceActiveFocus(Qt::TabFocusReason);
    ASSERT_TRUE(header->hasActiveFocus());
    press(w.window, Qt::Key_Space);
    EXPECT_TRUE(w.get("expanded").toBool());
    press(w.window, Qt::Key_Tab);
    press(w.window, Qt::Key_Tab);
    ASSERT_TRUE(w.window->activeFocusItem());
    EXPECT_EQ(w.window->activeFocusItem()->objectName().toStdString(), "artifactTab.Code");
    press(w.window, Qt::Key_Space);
    EXPECT_EQ(w.get("tab").toString().toStdString(), "Code");
    header->forceActiveFocus(Qt::TabFocusReason);
    press(w.window, Qt::Key_Return);
    EXPECT_FALSE(w.get("expanded").toBool());
}

// The alert of a failed save has the keyboard as it comes up, after the save panel (a window of
// its own) has gone: Return presses its OK, Escape closes it. Before, the keyboard stayed with the
// controls under it: neither key closed it, and Tab walked the window behind it.
TEST(ArtifactCardView, TheAlertOfAFailedSaveHasTheKeyboard) {
    const auto dir = scratch("card-save-keys");
    CardWindow w(kPage + "; expanded: true");
    ASSERT_TRUE(w.card) << w.error;
    w.window->requestActivate();
    spinUntil([&] { return QGuiApplication::focusWindow() == w.window; }, 2000);
    auto* alert = w.card->findChild<QObject*>("artifactSaveAlert");
    auto* save = w.item("artifactSaveButton");
    ASSERT_TRUE(alert && save);
    auto* frame = alert->property("contentItem").value<QQuickItem*>()->parentItem();
    const auto inAlert = [&] {
        for (auto* item = w.window->activeFocusItem(); item; item = item->parentItem())
            if (item == frame) return true;
        return false;
    };
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
        SCOPED_TRACE(key == Qt::Key_Return ? "Return" : "Escape");
        save->forceActiveFocus(Qt::TabFocusReason);
        w.call("saveTo", QUrl::fromLocalFile(QString::fromStdString((dir / "missing" / "x.html").string())));
        ASSERT_TRUE(spinUntil([&] { return alert->property("opened").toBool(); }, 2000));
        EXPECT_TRUE(inAlert());
        press(w.window, Qt::Key_Tab);
        EXPECT_TRUE(inAlert()) << "Tab stays in the alert";
        press(w.window, key);
        EXPECT_TRUE(spinUntil([&] { return !alert->property("visible").toBool(); }, 2000));
        EXPECT_EQ(w.get("saveError").toString(), "");
    }
}

TEST(ArtifactCardView, CopyTabsAndLeavingTheScreen) {
    CardWindow w(kPage + "; expanded: true");
    ASSERT_TRUE(w.card) << w.error;
    // Copy puts the whole source on the clipboard; the check mark lasts 1.5 s after the last press.
    w.call("copy");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "<p>Hi</p>\n<p>there</p>");
    EXPECT_TRUE(w.get("copied").toBool());
    spin(1000);
    w.call("copy");
    spin(1000);
    EXPECT_TRUE(w.get("copied").toBool()); // 2 s after the first press, 1 s after the second
    EXPECT_TRUE(spinUntil([&] { return !w.get("copied").toBool(); }, 1500));

    // The tab chosen is kept while the card stays on screen, and reset when it comes back.
    w.card->setProperty("tab", "Code");
    spin(20);
    EXPECT_TRUE(w.shown("artifactCodeView"));
    w.call("copy");
    w.card->setVisible(false); // leaves the screen: the pending reset is cancelled
    spin(1800);
    EXPECT_TRUE(w.get("copied").toBool());
    w.card->setVisible(true);
    EXPECT_EQ(w.get("tab").toString(), "Preview");
}

TEST(ArtifactCardView, StreamingArtifactShowsThePlaceholder) {
    CardWindow w("title: \"HTML\"; subtitle: \"Writing…\"; artifactKind: \"html\"; complete: false; streaming: true; "
                 "code: \"<div>\\n<p>\"; codeHtml: \"&lt;div&gt;\"; lineCount: 2; expanded: true");
    ASSERT_TRUE(w.card) << w.error;
    EXPECT_EQ(w.item("artifactSubtitle")->property("text").toString(), "Writing…");
    ASSERT_TRUE(w.shown("artifactWritingPlaceholder"));
    EXPECT_EQ(w.item("artifactWritingPlaceholder")->property("text").toString(), "Writing… 2 lines");
    EXPECT_FALSE(w.shown("artifactCodeView"));
    w.card->setProperty("tab", "Code"); // the partial source
    spin(20);
    EXPECT_FALSE(w.shown("artifactWritingPlaceholder"));
    EXPECT_TRUE(w.shown("artifactCodeView"));
}

// An answer that ended (finished or stopped) inside a page's fence: the card says the page is
// unfinished and shows its source so far under a notice, instead of "Writing…" and a spinner
// that went on for good.
TEST(ArtifactCardView, AnArtifactCutOffByTheAnswersEndSaysSo) {
    for (const char* kind : {"html", "svg"}) {
        SCOPED_TRACE(kind);
        CardWindow w(QString::fromStdString(std::string("title: \"Page\"; subtitle: \"Writing…\"; artifactKind: \"") + kind +
                     "\"; complete: false; streaming: false; code: \"<div>\\n<p>\"; codeHtml: \"&lt;div&gt;\"; "
                     "lineCount: 2; expanded: true"));
        ASSERT_TRUE(w.card) << w.error;
        EXPECT_EQ(w.get("tab").toString(), "Preview");
        EXPECT_EQ(w.item("artifactSubtitle")->property("text").toString(), "2 lines, unfinished");
        EXPECT_FALSE(w.shown("artifactWritingPlaceholder"));
        ASSERT_TRUE(w.shown("artifactPreviewUnavailable"));
        EXPECT_TRUE(w.shown("artifactCodeView"));
        std::function<QString(QQuickItem*)> texts = [&](QQuickItem* item) {
            QString out = item->property("text").toString();
            for (auto* child : item->childItems()) out += texts(child);
            return out;
        };
        EXPECT_TRUE(texts(w.item("artifactPreviewUnavailable")).contains("ended before this")) << kind;
    }
}

TEST(ArtifactCardView, SavingWritesTheFileOrShowsTheAlert) {
    const auto dir = scratch("card-save");
    CardWindow w(kPage + "; expanded: true");
    ASSERT_TRUE(w.card) << w.error;
    // Save opens the save panel with the suggested name.
    w.call("save");
    auto* panel = w.card->findChild<QObject*>("artifactSaveDialog");
    ASSERT_TRUE(panel);
    EXPECT_TRUE(spinUntil([&] { return panel->property("visible").toBool(); }, 2000));
    EXPECT_TRUE(panel->property("selectedFile").toUrl().toString().endsWith("landing-page.html"));
    // The desktop's own panels (GTK's, the portal's) take the name to suggest from the URL as a
    // file of this computer; from anything else they take none.
    EXPECT_EQ(QFileInfo(panel->property("selectedFile").toUrl().toLocalFile()).fileName(), "landing-page.html");
    QMetaObject::invokeMethod(panel, "reject"); // cancelled: nothing is written, nothing reported
    spin(50);
    auto* alert = w.card->findChild<QObject*>("artifactSaveAlert");
    ASSERT_TRUE(alert);
    EXPECT_FALSE(alert->property("visible").toBool());
    // What the panel answers when it is confirmed (as the desktop's panel gives it): the suggested
    // name as it was (a bare name, in the panel's folder), a typed name (a path without a scheme)
    // and a file URL all save.
    auto* panelItem = panel->parent();
    ASSERT_TRUE(panelItem && panelItem->metaObject()->indexOfMethod("finish(QVariant,QVariant)") >= 0);
    const QString folder = QString::fromStdString(dir.string());
    const struct {
        QString selected;
        std::filesystem::path written;
    } answers[] = {
        {"landing-page.html", dir / "landing-page.html"},
        {folder + "/typed name.html", dir / "typed name.html"},
        {QUrl::fromLocalFile(folder + "/as-url.html").toString(), dir / "as-url.html"},
        {QUrl::fromLocalFile("as-given.html").toString(), dir / "as-given.html"}, // the suggestion, as it went out
    };
    for (const auto& answer : answers) {
        QMetaObject::invokeMethod(panelItem, "finish", Q_ARG(QVariant, QUrl(answer.selected)),
                                  Q_ARG(QVariant, QUrl::fromLocalFile(folder)));
        spin(20);
        EXPECT_EQ(readFile(answer.written), "<p>Hi</p>\n<p>there</p>") << answer.written;
        EXPECT_FALSE(alert->property("visible").toBool()) << w.get("saveError").toString().toStdString();
        std::filesystem::remove(answer.written);
    }
    w.call("saveTo", QUrl::fromLocalFile(QString::fromStdString((dir / "landing-page.html").string())));
    EXPECT_EQ(readFile(dir / "landing-page.html"), "<p>Hi</p>\n<p>there</p>");
    EXPECT_FALSE(alert->property("visible").toBool());

    w.call("saveTo", QUrl::fromLocalFile(QString::fromStdString((dir / "missing" / "x.html").string())));
    ASSERT_TRUE(spinUntil([&] { return alert->property("opened").toBool(); }, 2000));
    EXPECT_EQ(alert->property("title").toString(), "Couldn’t save artifact");
    const QString message = w.get("saveError").toString();
    EXPECT_FALSE(message.isEmpty());
    auto* contentItem = alert->property("contentItem").value<QQuickItem*>();
    auto* text = findItem(contentItem ? contentItem->parentItem() : nullptr, "artifactSaveAlertText");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->property("text").toString(), message);
    // "OK" closes it and forgets the error; the card stays as it was.
    auto* footer = alert->property("footer").value<QQuickItem*>();
    auto* ok = findItem(footer, "artifactSaveAlertOK");
    ASSERT_TRUE(ok);
    QMetaObject::invokeMethod(ok, "clicked");
    ASSERT_TRUE(spinUntil([&] { return !alert->property("visible").toBool(); }, 2000));
    EXPECT_EQ(w.get("saveError").toString(), "");
    EXPECT_TRUE(w.get("expanded").toBool());
    EXPECT_EQ(w.get("tab").toString(), "Preview");
    // A failure without a description still says something.
    w.card->setProperty("saveError", "");
    QMetaObject::invokeMethod(alert, "open");
    EXPECT_EQ(text->property("text").toString(), "Unknown error");
    QMetaObject::invokeMethod(alert, "close");
}

TEST(ArtifactCardView, AnOpenedCardComesIntoViewAndTheWheelScrollsTheConversation) {
    application();
    QQmlEngine engine;
    installMessageViews(engine);
    QQmlComponent component(&engine);
    component.setData(("import QtQuick\nimport QtQuick.Window\nimport \"qrc:/brindle/qml\"\n"
                       "Window { width: 800; height: 600; visible: true\n"
                       "  ListView { objectName: \"transcriptScrollView\"; anchors.fill: parent; model: 1\n"
                       "    delegate: Column { width: 780; Item { width: 10; height: 520 }\n"
                       "      ArtifactCard { width: parent.width; " + kPage + " } } } }")
                          .toUtf8(),
                      QUrl("qrc:/brindle/qml/CardListTest.qml"));
    std::unique_ptr<QObject> root(component.create());
    ASSERT_TRUE(root) << component.errorString().toStdString();
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    auto* list = findItem(window->contentItem(), "transcriptScrollView");
    auto* card = findItem(window->contentItem(), "artifactCard");
    ASSERT_TRUE(list && card);
    spin(30);
    EXPECT_DOUBLE_EQ(list->property("contentY").toDouble(), 0);
    card->setProperty("expanded", true); // its content opens below the window's bottom edge
    ASSERT_TRUE(spinUntil([&] { return list->property("contentY").toDouble() > 0; }, 2000));
    spin(50);
    const double contentY = list->property("contentY").toDouble();
    const double top = card->mapToItem(list->property("contentItem").value<QQuickItem*>(), QPointF(0, 0)).y();
    EXPECT_LE(top + card->height(), contentY + list->height() + 12.5); // the whole card in view
    EXPECT_GE(top, contentY);                                          // its header too

    // A wheel turn over the live page moves the conversation, not the page.
    QVariantMap wheel{{"pixelDelta", QVariantMap{{"x", 0}, {"y", 100}}}, {"angleDelta", QVariantMap{{"x", 0}, {"y", 120}}},
                      {"accepted", true}};
    QMetaObject::invokeMethod(card, "scrollTranscript", Q_ARG(QVariant, wheel));
    EXPECT_DOUBLE_EQ(list->property("contentY").toDouble(), std::max(0.0, contentY - 100));
}

TEST(ArtifactCardView, ExpandArtifactsLaunchOpensEveryCardTaller) {
    QQmlPropertyMap shell;
    shell.insert("expandArtifacts", true);
    CardWindow w(kPage, &shell);
    ASSERT_TRUE(w.card) << w.error;
    EXPECT_TRUE(w.get("expanded").toBool());
    EXPECT_DOUBLE_EQ(w.item("artifactContent")->height(), 420);
}

TEST(ArtifactCardView, MessageViewHandsTheCardItsFileName) {
    ReplyWindow w;
    ASSERT_TRUE(w.view) << w.error;
    auto* view = w.view;
    view->setProperty("text", "Here:\n\n```svg\n<!-- Blue Circle! -->\n<svg></svg>\n```\n");
    spin(50);
    auto* card = findItem(view, "artifactCard");
    ASSERT_TRUE(card);
    EXPECT_EQ(card->property("suggestedFileName").toString(), "blue-circle.svg");
    EXPECT_EQ(card->property("artifactKind").toString(), "svg");
}

// A reply with a very long code block: folded, its card lays none of the code out (opening such a
// chat froze the window for seconds); opened, it shows and colours the first lines and says so,
// while Copy and Save keep the whole code.
TEST(ArtifactCardView, ALongCodeIsLaidOutOnlyOpenedAndOnlyItsFirstLines) {
    ReplyWindow w;
    ASSERT_TRUE(w.view) << w.error;
    auto* view = w.view;
    QString code;
    for (int i = 0; i < 5000; ++i) code += QString("x_%1 = %1  # step %1\n").arg(i);
    view->setProperty("text", "Here:\n\n```python\n" + code + "```\n");
    spin(50);
    auto* card = findItem(view, "artifactCard");
    ASSERT_TRUE(card);
    auto* text = findItem(card, "artifactCodeText");
    ASSERT_TRUE(text);
    EXPECT_EQ(card->property("lineCount").toInt(), 5000);
    EXPECT_EQ(card->property("shownLineCount").toInt(), int(MessageBlocksModel::shownCodeLines));
    EXPECT_EQ(text->property("length").toInt(), 0) << "a folded card lays out no code";
    EXPECT_EQ(card->property("code").toString() + "\n", code) << "Copy and Save take it all";

    card->setProperty("expanded", true);
    spin(50);
    QString shown;
    QMetaObject::invokeMethod(text, "getText", Q_RETURN_ARG(QString, shown), Q_ARG(int, 0),
                              Q_ARG(int, text->property("length").toInt()));
    const auto lines = shown.replace(QChar(0xa0), ' ').split(QChar(0x2028)); // as the rich text holds them
    EXPECT_EQ(lines.size(), qsizetype(MessageBlocksModel::shownCodeLines)) << shown.right(200).toStdString();
    EXPECT_EQ(lines.back(), "x_1999 = 1999  # step 1999");
    auto* cut = findItem(card, "artifactCodeCut");
    ASSERT_TRUE(cut && cut->isVisible());
    EXPECT_EQ(cut->property("text").toString(), "Showing the first 2,000 of 5,000 lines. Copy or Save takes all of them.");

    // A shorter code is shown whole, with nothing said.
    view->setProperty("text", "Here:\n\n```python\n" + code.left(code.indexOf("x_40 ")) + "```\n");
    spin(200);
    card = findItem(view, "artifactCard");
    ASSERT_TRUE(card);
    EXPECT_EQ(card->property("shownLineCount").toInt(), 40);
    EXPECT_FALSE(findItem(card, "artifactCodeCut")->isVisible());
}

TEST(DarkAppearance, CodeAndMathFollowTheAppearance) {
    application();
    const std::string reply = "Inline $x^2$ and `code`.\n\n$$\\int_0^1 x\\,dx$$\n\n```python\nimport os\n```\n\n```html\n<p>Hi</p>\n```\n";
    MessageBlocksModel model;
    model.setMathItems(false); // formulas as images, whose addresses carry the appearance
    model.setText(QString::fromStdString(reply));
    const auto light = model.blocks();
    model.setDark(true);
    const auto dark = model.blocks();
    ASSERT_EQ(light.size(), dark.size());
    ASSERT_EQ(dark.size(), 4u);
    // Code blocks and artifacts take the dark highlighter's colours.
    EXPECT_EQ(dark[2].highlighted, ThemedCodeHighlighter::dark().highlightCode("import os", std::string_view("python")));
    EXPECT_EQ(light[2].highlighted, ThemedCodeHighlighter::light().highlightCode("import os", std::string_view("python")));
    EXPECT_NE(dark[2].highlighted, light[2].highlighted);
    EXPECT_EQ(dark[3].highlighted, ThemedCodeHighlighter::dark().highlightCode("<p>Hi</p>", std::string_view("html")));
    EXPECT_NE(dark[3].highlighted, light[3].highlighted);
    // Formulas are asked for under the dark appearance's address, inline code on the dark fill.
    const std::string inlinePayload = MathPreprocessor::base64URL("x^2");
    EXPECT_NE(dark[0].html.find("image://brindlemath/dark/i/" + inlinePayload), std::string::npos);
    EXPECT_NE(light[0].html.find("image://brindlemath/i/" + inlinePayload), std::string::npos);
    EXPECT_NE(dark[0].html.find("#222226"), std::string::npos);
    EXPECT_EQ(dark[1].mathSource, "image://brindlemath/dark/d/" + MathPreprocessor::base64URL("\\int_0^1 x\\,dx"));
    // And back.
    model.setDark(false);
    EXPECT_EQ(model.blocks(), light);

    // The provider draws formulas light on dark, and dark on light.
    MathImageProvider provider;
    QSize size;
    auto brightestInk = [](const QImage& image) {
        int best = -1;
        const QImage img = image.convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QRgb p = img.pixel(x, y);
                if (qAlpha(p) == 255) best = std::max(best, qGray(p));
            }
        return best;
    };
    const QString payload = QString::fromStdString(MathPreprocessor::base64URL("\\sum_{i=1}^{n} i"));
    const QImage onDark = provider.requestImage("dark/d/" + payload, &size, {});
    const QImage onLight = provider.requestImage("d/" + payload, &size, {});
    EXPECT_GT(brightestInk(onDark), 200);
    EXPECT_LT(brightestInk(onLight), 60);
    EXPECT_EQ(onDark.size(), onLight.size());
    bool display = false, isDark = false;
    QString rest;
    MathImageProvider::parseID("dark/i/abc", isDark, display, rest);
    EXPECT_TRUE(isDark);
    EXPECT_FALSE(display);
    EXPECT_EQ(rest, "abc");
}

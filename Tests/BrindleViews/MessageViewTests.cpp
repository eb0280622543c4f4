#include "Rendering/MathPreprocessor.h"
#include "Rendering/MessageSegmenter.h"
#include "Views/MathImages.h"
#include "Views/MarkdownBlocks.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QElapsedTimer>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <functional>
#include "Views/MessageBlocksModel.h"
#include "Views/MessageViews.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QQuickWindow>

#include "OffscreenApplication.h"

#include <gtest/gtest.h>

using namespace brindle;

namespace {

using viewtests::application;

class MessageViewTest : public ::testing::Test {
protected:
    void SetUp() override { application(); }
};

// Items made by repeaters and loaders hang in the item tree, not always among QObject children.
QQuickItem* findItem(QQuickItem* item, const QString& name) {
    if (!item) return nullptr;
    if (item->objectName() == name) return item;
    for (auto* child : item->childItems())
        if (auto* found = findItem(child, name)) return found;
    return nullptr;
}

// The view's text items (paragraphs, headings, list items), in order.
std::vector<QQuickItem*> messageTexts(QQuickItem* root) {
    std::vector<QQuickItem*> texts;
    std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
        if (item->objectName() == "messageText") texts.push_back(item);
        for (auto* child : item->childItems()) collect(child);
    };
    collect(root);
    return texts;
}

std::vector<MessageBlock> blocksOf(const std::string& text, bool mathItems = true) {
    MessageBlocksModel model;
    model.setMathItems(mathItems);
    model.setText(QString::fromStdString(text));
    return model.blocks();
}

// A window holding one MessageView named "view".
struct MessageViewWindow {
    QQmlEngine engine;
    std::unique_ptr<QObject> root;
    QQuickWindow* window = nullptr;
    QQuickItem* view = nullptr;
    MessageViewWindow(int width, int height, int viewWidth) {
        installMessageViews(engine);
        QQmlComponent component(&engine);
        component.setData(QStringLiteral("import QtQuick\nimport QtQuick.Window\nimport \"qrc:/brindle/qml\"\n"
                                         "Window { width: %1; height: %2; visible: true\n"
                                         "  MessageView { id: v; objectName: \"view\"; width: %3 } }")
                              .arg(width)
                              .arg(height)
                              .arg(viewWidth)
                              .toUtf8(),
                          QUrl("qrc:/brindle/qml/Test.qml"));
        root.reset(component.create());
        EXPECT_TRUE(root) << component.errorString().toStdString();
        window = qobject_cast<QQuickWindow*>(root.get());
        if (window) view = findItem(window->contentItem(), "view");
    }
};

} // namespace

TEST_F(MessageViewTest, ReplyBecomesBlocks) {
    const auto blocks = blocksOf("# Title\n\nSome *text* and `code`.\n\n- one\n- two\n\n1. first\n\n> quoted\n\n"
                                 "| a | b |\n|---|---|\n| 1 | 2 |\n\n---\n\n```python\nimport os\nx = 1\n```\n");
    using K = MessageBlock::Kind;
    std::vector<K> kinds;
    for (const auto& b : blocks) kinds.push_back(b.kind);
    const std::vector<K> want{K::heading, K::paragraph, K::paragraph, K::paragraph, K::paragraph,
                              K::paragraph, K::table, K::rule, K::code};
    ASSERT_EQ(kinds, want);
    EXPECT_EQ(blocks[0].level, 1);
    EXPECT_EQ(blocks[0].html, "Title");
    EXPECT_NE(blocks[1].html.find("<i>text</i>"), std::string::npos);
    EXPECT_NE(blocks[1].html.find("<code"), std::string::npos);
    EXPECT_EQ(blocks[2].marker, "•");
    EXPECT_EQ(blocks[2].listDepth, 1);
    EXPECT_EQ(blocks[4].marker, "1.");
    EXPECT_EQ(blocks[5].quoteDepth, 1);
    ASSERT_EQ(blocks[6].tableRows.size(), 2u);
    EXPECT_EQ(blocks[6].tableRows[1][1], "2");
    EXPECT_EQ(blocks[8].language, "python");
    EXPECT_EQ(blocks[8].code, "import os\nx = 1");
    // A finished block is coloured: "import" is a keyword run with a colour.
    ASSERT_FALSE(blocks[8].highlighted.runs.empty());
    bool keyword = false;
    for (const auto& r : blocks[8].highlighted.runs)
        keyword |= r.tokenClass == TokenClass::keyword && r.color && blocks[8].code.substr(r.start, r.length) == "import";
    EXPECT_TRUE(keyword);
    EXPECT_EQ(MarkdownBlocks::codeLabel(" Python "), "python");
    // Nesting from a hostile reply is bounded, not followed to any depth.
    const auto deep = blocksOf(std::string(20000, '>') + " deep\n\n" + std::string(20000, '*') + "x" +
                               std::string(20000, '*') + "\n");
    ASSERT_FALSE(deep.empty());
    EXPECT_LE(deep.front().quoteDepth, 64);
    EXPECT_EQ(MarkdownBlocks::codeLabel(""), "code");
}

TEST_F(MessageViewTest, UserTextKeepsItsLinesAndTablesKeepTheirAlignment) {
    const std::string typed = "first line\nsecond line\n\n```\ncode stays\n```\n";
    MessageBlocksModel user;
    user.setLineBreaks(true);
    user.setText(QString::fromStdString(typed));
    ASSERT_FALSE(user.blocks().empty());
    EXPECT_EQ(user.blocks()[0].html, "first line<br/>second line"); // as typed
    EXPECT_EQ(user.blocks()[1].code, "code stays");
    EXPECT_EQ(blocksOf(typed)[0].html, "first line second line"); // a reply follows Markdown's rule

    // The user's code stays plain: the message view installs no highlighter for the user's text.
    QQmlEngine engine;
    installMessageViews(engine);
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport \"qrc:/brindle/qml\"\nItem { width: 600\n"
                      "  MessageView { objectName: \"user\"; width: 600; userStyle: true }\n"
                      "  MessageView { objectName: \"reply\"; width: 600 } }",
                      QUrl("qrc:/brindle/qml/Test.qml"));
    std::unique_ptr<QObject> root(component.create());
    ASSERT_TRUE(root) << component.errorString().toStdString();
    for (const auto& [name, coloured] : {std::pair{"user", false}, std::pair{"reply", true}}) {
        auto* view = root->findChild<QQuickItem*>(name);
        ASSERT_TRUE(view) << name;
        view->setProperty("text", "Why does this fail?\n\n```python\nimport os\nprint(os.getcwd())\n```\n");
        auto* blocks = view->findChild<MessageBlocksModel*>();
        ASSERT_TRUE(blocks) << name;
        bool code = false, colour = false;
        for (const auto& b : blocks->blocks()) {
            code |= b.kind == MessageBlock::Kind::code;
            for (const auto& r : b.highlighted.runs) colour |= bool(r.color);
        }
        EXPECT_TRUE(code) << name;
        EXPECT_EQ(colour, coloured) << name;
    }

    const auto table = blocksOf("| left | centre | right | plain |\n|:---|:---:|---:|---|\n| a | b | c | d |\n");
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].tableAlignments, "lcr ");
    MessageBlocksModel model;
    model.setText("| n |\n|--:|\n| 1 |\n");
    EXPECT_EQ(model.data(model.index(0), MessageBlocksModel::tableAlignmentsRole).toString(), "r");
}

TEST_F(MessageViewTest, MathBecomesSlotsOrImageSources) {
    // Drawn by formula items: an inline formula leaves a slot as wide as it and as high as its
    // ascent, at the size that matches the text's; a display formula is measured, not drawn.
    const auto items = blocksOf("The area is $\\pi r^2$ here.\n\n## Heading $x$ or $x^2$\n\n$$\\int_0^1 x\\,dx$$\n");
    ASSERT_EQ(items.size(), 3u);
    const double size = MarkdownBlocks::mathSize(15);
    EXPECT_GE(size, 15);
    EXPECT_NE(items[0].html.find("<img src=\"image://brindlemath/slot\" width=\""), std::string::npos) << items[0].html;
    EXPECT_EQ(items[0].html.find("image://brindlemath/i/"), std::string::npos);
    EXPECT_EQ(items[0].inlineFormulas, (std::vector<InlineFormula>{{"\\pi r^2", size, ""}}));
    EXPECT_EQ(items[1].fontSize, 17); // a heading of level 2
    EXPECT_EQ(items[1].inlineFormulas,
              (std::vector<InlineFormula>{{"x^2", MarkdownBlocks::mathSize(17), ""}})); // "$x$" is an italic letter
    EXPECT_EQ(items[2].kind, MessageBlock::Kind::math);
    EXPECT_EQ(items[2].code, "\\int_0^1 x\\,dx");
    EXPECT_GT(items[2].mathWidth, 10);
    EXPECT_GT(items[2].mathHeight, 10);

    const auto blocks = blocksOf("The area is $\\pi r^2$ here.\n\n$$\\int_0^1 x\\,dx$$\n", false);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_NE(blocks[0].html.find("<img src=\"image://brindlemath/i/" + MathPreprocessor::base64URL("\\pi r^2")),
              std::string::npos);
    EXPECT_EQ(blocks[1].kind, MessageBlock::Kind::math);
    EXPECT_EQ(blocks[1].mathSource, "image://brindlemath/d/" + MathPreprocessor::base64URL("\\int_0^1 x\\,dx"));
    EXPECT_GT(blocks[1].mathWidth, 10);
    EXPECT_GT(blocks[1].mathHeight, 10);
    // Images of other schemes are never fetched: alone they become a link, inline their alt text.
    const auto images = blocksOf("![](https://example.org/a.png)\n\nSee ![chart](https://example.org/c.png) here.\n");
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].html, "<a href=\"https://example.org/a.png\">https://example.org/a.png</a>");
    EXPECT_EQ(images[1].html, "See chart here.");
    // Raw HTML in a reply is shown as text, never interpreted.
    const auto html = blocksOf("<img src=x onerror=alert(1)>\n");
    ASSERT_EQ(html.size(), 1u);
    EXPECT_EQ(html[0].html.find("<img"), std::string::npos);
}

TEST_F(MessageViewTest, ProviderServesFormulasAndPlaceholders) {
    MathImageProvider provider(QColor(0, 0, 0));
    QSize size;
    const QString small = QString::fromStdString(MathPreprocessor::base64URL("x"));
    const QString big = QString::fromStdString(MathPreprocessor::base64URL("\\sum_{i=1}^{n} \\frac{i^2}{n+1}"));
    const QImage x = provider.requestImage("i/" + small, &size, {});
    ASSERT_FALSE(x.isNull());
    EXPECT_EQ(size, x.size());
    EXPECT_EQ(x.devicePixelRatio(), 2);
    const QImage sum = provider.requestImage("d/" + big, &size, {});
    EXPECT_GT(sum.width(), x.width());
    EXPECT_GT(sum.height(), x.height());
    // Ink was drawn: some pixel is not transparent.
    bool ink = false;
    for (int y = 0; y < sum.height() && !ink; ++y)
        for (int xx = 0; xx < sum.width() && !ink; ++xx) ink = qAlpha(sum.pixel(xx, y)) > 0;
    EXPECT_TRUE(ink);
    // The cache key names style, size, colour and payload.
    EXPECT_EQ(MathRenderer::cacheKey("abc", false, 15, QColor(0, 0, 0)), "i|150|0,0,0,255|abc");
    // Malformed TeX and undecodable payloads give the plain-text placeholder.
    const QString bad = QString::fromStdString(MathPreprocessor::base64URL("\\frac{1}{"));
    const QImage broken = provider.requestImage("i/" + bad, &size, {});
    EXPECT_EQ(broken, MathRenderer::literalImage("\\frac{1}{", QColor(0, 0, 0)));
    const QImage garbage = provider.requestImage("x/%%%", &size, {});
    EXPECT_EQ(garbage, MathRenderer::literalImage("math", QColor(0, 0, 0)));
    // A formula of any length that fails gives a placeholder of bounded width.
    const std::string huge = "\\frac{" + std::string(100000, 'x');
    const QImage long1 = provider.requestImage("i/" + QString::fromStdString(MathPreprocessor::base64URL(huge)), &size, {});
    EXPECT_LT(long1.width(), 4000);
    EXPECT_GT(long1.width(), 200);
}

TEST_F(MessageViewTest, StreamingChangesOnlyTheLastBlock) {
    const std::string reply = "# Plan\n\nFirst paragraph with $x^2$.\n\n```cpp\nint main() {}\n```\n\nThe tail grows word by word";
    MessageBlocksModel model;
    model.setStreaming(true);
    model.setMessageID("stream-test");
    std::string text = "# Plan\n\nFirst paragraph with $x^2$.\n\n```cpp\nint main() {}\n```\n\nThe";
    model.setText(QString::fromStdString(text));
    const int rows = model.rowCount();
    ASSERT_EQ(rows, 4);
    std::vector<int> changed;
    int inserted = 0;
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& from, const QModelIndex& to) {
                         for (int r = from.row(); r <= to.row(); ++r) changed.push_back(r);
                     });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&] { ++inserted; });
    for (std::size_t i = text.size(); i < reply.size(); ++i) {
        text += reply[i];
        model.setText(QString::fromStdString(text));
    }
    EXPECT_EQ(inserted, 0);
    ASSERT_FALSE(changed.empty());
    for (int row : changed) EXPECT_EQ(row, rows - 1);
    // An inline formula whose closing "$" has not arrived stays as typed.
    model.setText(QString::fromStdString(text + " $y"));
    EXPECT_NE(model.blocks().back().html.find("$y"), std::string::npos);
}

TEST_F(MessageViewTest, QmlViewLoadsAMixedReply) {
    MessageViewWindow shown(700, 900, 680);
    QQuickWindow* window = shown.window;
    QQuickItem* view = shown.view;
    ASSERT_TRUE(window && view);
    view->setProperty("text", "## Result\n\nInline $a+b$.\n\n$$E=mc^2$$\n\n| k | v |\n|---|---|\n| 1 | 2 |\n\n"
                              "```js\nconst a = 1;\n```\n\n```html\n<!doctype html>\n<html><body>Hi</body></html>\n```\n");
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_GT(view->implicitHeight(), 100);
    EXPECT_TRUE(findItem(view, "displayMath"));
    EXPECT_TRUE(findItem(view, "codeCopyButton"));
    auto* subtitle = findItem(view, "artifactSubtitle");
    ASSERT_TRUE(subtitle);
    EXPECT_EQ(subtitle->property("text").toString(), "2 lines");
    view->setProperty("text", "```html\n<p>one</p>\n```\n");
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    subtitle = findItem(view, "artifactSubtitle");
    ASSERT_TRUE(subtitle);
    EXPECT_EQ(subtitle->property("text").toString(), "1 line");
    view->setProperty("text", "| k | v |\n|---|---|\n| 1 | 2 |\n\n```js\nconst a = 1;\n```\n\n```html\n<!doctype html>\n<html><body>Hi</body></html>\n```\n");
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // A picture of the reply for a person to look at, when BRINDLE_SCREENSHOT names a folder.
    if (auto folder = qgetenv("BRINDLE_SCREENSHOT"); !folder.isEmpty()) {
        window->grabWindow().save(QString::fromUtf8(folder) + "/message-view.png");
        if (auto* card = findItem(view, "artifactCard")) card->setProperty("expanded", true);
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        window->grabWindow().save(QString::fromUtf8(folder) + "/message-view-card.png");
        view->setProperty("text", "1. Step one with **bold**\n   - nested *item*\n2. Step two\n\n- [x] done\n- [ ] open\n\n"
                                  "> A quote with $\\frac{1}{$ broken math\n\nSee [the docs](https://example.org).\n");
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        window->grabWindow().save(QString::fromUtf8(folder) + "/message-view-lists.png");
    }
}

// The chat typography: lines 0.45 em apart in paragraphs and a user's headings, 0.125 em in an
// answer's headings, 0.2 em in code; inline code in the 13-point code font; the code block's copy
// button shows its symbol, a check once it has copied.
TEST_F(MessageViewTest, TextTakesTheChatLineSpacingsAndCodeItsFont) {
    auto spacingOf = [](QQuickItem* text) {
        QTextDocument* document = text->property("textDocument").value<QQuickTextDocument*>()->textDocument();
        const QTextBlockFormat format = document->begin().blockFormat();
        return format.lineHeightType() == QTextBlockFormat::LineDistanceHeight ? format.lineHeight() : -1.0;
    };
    for (const bool user : {false, true}) {
        SCOPED_TRACE(user ? "a user's message" : "an answer");
        MessageViewWindow shown(700, 900, 680);
        ASSERT_TRUE(shown.view);
        shown.view->setProperty("userStyle", user);
        shown.view->setProperty("text", "# Title\n\nA paragraph with `inline code` in it,\nlong enough to wrap over more "
                                        "than one line of the view when it is shown at this width, so that its lines "
                                        "have room between them.\n\n```py\nx = 1\ny = 2\n```\n");
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        const auto texts = messageTexts(shown.view);
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_DOUBLE_EQ(spacingOf(texts[0]), user ? 15 * 0.45 : 18 * 0.125) << "heading";
        EXPECT_DOUBLE_EQ(spacingOf(texts[1]), 15 * 0.45) << "paragraph";
        // The inline code's own size, in a paragraph of 15.
        QTextDocument* paragraph = texts[1]->property("textDocument").value<QQuickTextDocument*>()->textDocument();
        int codeSize = 0;
        for (auto it = paragraph->begin().begin(); !it.atEnd(); ++it)
            if (it.fragment().text() == "inline code") codeSize = it.fragment().charFormat().font().pixelSize();
        EXPECT_EQ(codeSize, 13);
        auto* code = findItem(shown.view, "codeText");
        ASSERT_TRUE(code);
        EXPECT_DOUBLE_EQ(spacingOf(code), 13 * 0.2);
    }
    MessageViewWindow shown(700, 900, 680);
    ASSERT_TRUE(shown.view);
    shown.view->setProperty("text", "```sh\nls\n```\n");
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    auto* button = findItem(shown.view, "codeCopyButton");
    auto* glyph = findItem(shown.view, "codeCopyGlyph");
    ASSERT_TRUE(button && glyph);
    EXPECT_EQ(glyph->property("name").toString(), "docOnDoc");
    EXPECT_EQ(button->property("text").toString(), "Copy");
    QMetaObject::invokeMethod(button, "clicked");
    EXPECT_EQ(glyph->property("name").toString(), "check");
    EXPECT_EQ(button->property("text").toString(), "Copied");
}

// Room between an answer's blocks: a paragraph 0.8 em below, a heading 1 em above and 0.5 em below
// in its own size, a code block 0.8 em above.
TEST_F(MessageViewTest, BlocksStandTheirMarginsApart) {
    MessageViewWindow shown(700, 900, 680);
    ASSERT_TRUE(shown.view);
    shown.view->setProperty("text", "One paragraph.\n\n## Two\n\nAfter it.\n\n```\nx = 1\n```\n");
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // The block an item is drawn in: the loader that holds it.
    auto blockOf = [](QQuickItem* item) {
        while (item && !QByteArray(item->metaObject()->className()).startsWith("QQuickLoader")) item = item->parentItem();
        return item;
    };
    const auto texts = messageTexts(shown.view);
    ASSERT_EQ(texts.size(), 3u);
    std::vector<QQuickItem*> blocks{blockOf(texts[0]), blockOf(texts[1]), blockOf(texts[2]),
                                    blockOf(findItem(shown.view, "codeBlock"))};
    for (auto* block : blocks) ASSERT_TRUE(block);
    auto gap = [&](int i) {
        const double bottom = blocks[i]->mapToItem(shown.view, QPointF(0, blocks[i]->height())).y();
        return blocks[i + 1]->mapToItem(shown.view, QPointF(0, 0)).y() - bottom;
    };
    EXPECT_DOUBLE_EQ(gap(0), 15 * 0.8 + 17) << "paragraph, then a level-two heading";
    EXPECT_DOUBLE_EQ(gap(1), 17 * 0.5) << "the heading, then a paragraph";
    EXPECT_DOUBLE_EQ(gap(2), 15 * 0.8 + 15 * 0.8) << "a paragraph, then code";
}

// Quotes and lists nested dozens deep (a reply may nest as deep as the parser allows) stop
// indenting some ten levels in; before, their text was pushed past the right edge.
TEST_F(MessageViewTest, DeepNestingKeepsTheTextInsideTheView) {
    MessageViewWindow shown(700, 900, 680);
    ASSERT_TRUE(shown.view);
    std::string text;
    for (int d = 1; d <= 60; ++d) text += std::string(std::size_t(d), '>') + " quote " + std::to_string(d) + "\n\n";
    for (int d = 0; d < 60; ++d) text += std::string(std::size_t(2 * d), ' ') + "- item " + std::to_string(d) + "\n";
    shown.view->setProperty("text", QString::fromStdString(text));
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const auto texts = messageTexts(shown.view);
    ASSERT_GT(texts.size(), 100u);
    for (auto* item : texts) {
        const QRectF box = item->mapRectToItem(shown.view, QRectF(0, 0, item->width(), item->height()));
        EXPECT_LE(box.left(), 160 + 40) << item->property("text").toString().toStdString();
        EXPECT_GE(box.width(), 680.0 / 2);
    }
}

// A display formula wider than its room scrolls sideways with a bar that shows it, at any width
// of the window, not only past some fixed width; one that fits is centred without a bar.
TEST_F(MessageViewTest, DisplayFormulaWiderThanItsRoomScrolls) {
    MessageViewWindow shown(1000, 400, 900);
    QQuickItem* view = shown.view;
    ASSERT_TRUE(view);
    view->setProperty("text", "$$\\sum_{k=1}^{n} \\frac{1}{k(k+1)} = 1 - \\frac{1}{n+1}$$\n");
    for (int width : {900, 150}) {
        SCOPED_TRACE(width);
        view->setWidth(width);
        for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        auto* flick = findItem(view, "displayMath");
        auto* bar = findItem(view, "displayMathScrollBar");
        auto* formula = findItem(view, "displayMathItem");
        ASSERT_TRUE(flick && bar && formula);
        const double formulaWidth = flick->property("contentWidth").toDouble();
        ASSERT_LT(formulaWidth, 720); // narrower than the old fixed limit
        const bool wider = formulaWidth > flick->width();
        EXPECT_EQ(wider, width == 150);
        EXPECT_EQ(flick->property("interactive").toBool(), wider);
        EXPECT_EQ(bar->property("policy").toInt(), wider ? 2 : 1); // ScrollBar.AlwaysOn : AlwaysOff
        const double left = formula->mapToItem(flick->property("contentItem").value<QQuickItem*>(), QPointF(0, 0)).x();
        if (wider) EXPECT_NEAR(left, 6, 0.5);
        else EXPECT_NEAR(left, (flick->width() - formulaWidth) / 2 + 6, 0.5);
    }
}

// A comma, full stop or closing bracket right after an inline formula, and an opening bracket
// right before one, stay on the formula's line whatever the width. Text wraps before and after
// every inline object, so the punctuation travels in the formula's slot (drawn with the formula)
// instead of standing in the text around it.
TEST_F(MessageViewTest, PunctuationAfterInlineMathDoesNotWrapAlone) {
    const auto blocks = blocksOf("We check that $2 + 15 = 17$, that $x^2$. and ($y_1$) hold for every $n^2$, too.");
    ASSERT_EQ(blocks.size(), 1u);
    const std::string& html = blocks[0].html;
    const double size = MarkdownBlocks::mathSize(15);
    EXPECT_EQ(blocks[0].inlineFormulas, (std::vector<InlineFormula>{{"2 + 15 = 17", size, ","}, {"x^2", size, "."},
                                                                     {"y_1", size, ")", "("}, {"n^2", size, ","}}));
    QTextDocument document;
    document.setDocumentMargin(0);
    QFont font;
    font.setPixelSize(15);
    document.setDefaultFont(font);
    document.setHtml(QString::fromStdString(html));
    const QString plain = document.toPlainText();
    EXPECT_EQ(plain.count(QChar::ObjectReplacementCharacter), 4);
    EXPECT_TRUE(plain.contains(QString(" and ") + QChar::ObjectReplacementCharacter + " hold")) // "($y_1$)": both brackets in the slot
        << plain.toStdString();
    // So no width puts a line break between a formula and its punctuation, nor anything else.
    for (int width = 60; width <= 450; width += 7) {
        document.setTextWidth(width);
        for (int at = plain.indexOf(QChar::ObjectReplacementCharacter); at >= 0;
             at = plain.indexOf(QChar::ObjectReplacementCharacter, at + 1))
            EXPECT_TRUE((at + 1 >= plain.size() || plain[at + 1].isSpace()) && (at == 0 || plain[at - 1].isSpace()))
                << width;
    }
}

// In the window, the inline formulas of a block are drawn by its formula layer with each
// baseline on its line's: on the first line at the text item's own baseline (the ink of "17" ends
// on the pixel row where the text's letters do), in a heading at the heading's; display math is a
// MathView item; a change of appearance recolours the formulas without new slots.
TEST_F(MessageViewTest, InlineFormulasSitOnTheTextBaseline) {
    QQmlEngine engine;
    installMessageViews(engine);
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport QtQuick.Window\nimport \"qrc:/brindle/qml\"\nWindow { width: 700; height: 500; visible: true; color: \"white\"\n"
                      "  function setDark(on) { Theme.dark = on }\n"
                      "  MessageView { id: v; objectName: \"view\"; width: 300 } }",
                      QUrl("qrc:/brindle/qml/Test.qml"));
    std::unique_ptr<QObject> root(component.create());
    ASSERT_TRUE(root) << component.errorString().toStdString();
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    auto* view = findItem(window->contentItem(), "view");
    ASSERT_TRUE(view);
    view->setProperty("text", "## Values in $[0, 1]$\n\nSo $2 + 15 = 17$, and $\\frac{a}{b}$ hold, and then some words that "
                              "wrap to a second line with $x_i^2$ in it.\n\n$$\\sum_{i=1}^n i$$\n");
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::vector<QQuickItem*> layers;
    std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
        if (item->objectName() == "inlineMath" && item->isVisible()) layers.push_back(item);
        for (auto* child : item->childItems()) collect(child);
    };
    collect(view);
    ASSERT_EQ(layers.size(), 2u); // the heading's and the paragraph's
    auto box = [](QQuickItem* layer, int i) {
        QVariantMap b;
        QMetaObject::invokeMethod(layer, "formulaBox", Q_RETURN_ARG(QVariantMap, b), Q_ARG(int, i));
        return b;
    };
    // A layer fills its loader, which fills the text item: their coordinates are the text's.
    auto textOf = [](QQuickItem* layer) { return layer->parentItem()->parentItem(); };
    for (auto* layer : layers) {
        auto* text = textOf(layer);
        ASSERT_EQ(text->objectName(), "messageText");
        const auto formulas = layer->property("formulas").toList();
        ASSERT_EQ(layer->property("places").toList().size(), formulas.size());
        for (int i = 0; i < formulas.size(); ++i) {
            const QVariantMap b = box(layer, i);
            const double baseline = b["y"].toDouble() + b["ascent"].toDouble();
            const QString latex = formulas[i].toMap()["latex"].toString();
            if (latex == "x_i^2") EXPECT_GT(baseline, text->baselineOffset() + 10) << "on a later line";
            else EXPECT_NEAR(baseline, text->baselineOffset(), 0.51) << latex.toStdString();
            EXPECT_LE(b["x"].toDouble() + b["width"].toDouble(), text->width() + 1);
        }
    }
    auto* paragraph = textOf(layers[1]);
    EXPECT_EQ(layers[1]->property("formulas").toList()[0].toMap()["trailing"].toString(), ",");
    EXPECT_GT(layers[0]->property("formulas").toList()[0].toMap()["fontSize"].toDouble(),
              layers[1]->property("formulas").toList()[0].toMap()["fontSize"].toDouble()); // the heading's size

    // The pixels: the bottom of "17" and the bottom of "So" on one row (of the first line).
    const QImage image = window->grabWindow();
    const QPointF origin = paragraph->mapToScene(QPointF(0, 0));
    const QVariantMap sum = box(layers[1], 0);
    auto inkBottom = [&](double left, double right) {
        int bottom = -1;
        for (int y = int(origin.y()); y < int(origin.y() + paragraph->baselineOffset() + 3); ++y)
            for (int x = int(origin.x() + left); x < int(origin.x() + right); ++x)
                if (qGray(image.pixel(x, y)) < 128) bottom = y;
        return bottom;
    };
    const int textBottom = inkBottom(0, sum["x"].toDouble() - 4);
    const int formulaBottom = inkBottom(sum["x"].toDouble(), sum["x"].toDouble() + sum["width"].toDouble());
    ASSERT_GT(textBottom, 0);
    EXPECT_NEAR(formulaBottom, textBottom, 1);
    EXPECT_GE(layers[1]->property("rasterizationCount").toInt(), 1);

    auto* display = findItem(view, "displayMathItem");
    ASSERT_TRUE(display);
    EXPECT_EQ(display->property("latex").toString(), "\\sum_{i=1}^n i");

    const QColor light = layers[1]->property("color").value<QColor>();
    auto* blocks = view->findChild<MessageBlocksModel*>();
    ASSERT_TRUE(blocks);
    const std::string slotHtml = blocks->blocks()[1].html;
    QMetaObject::invokeMethod(root.get(), "setDark", Q_ARG(QVariant, true));
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(blocks->dark());
    EXPECT_EQ(blocks->blocks()[1].html, slotHtml);
    EXPECT_GT(layers[1]->property("color").value<QColor>().lightness(), light.lightness() + 100);
    EXPECT_GT(display->property("color").value<QColor>().lightness(), light.lightness() + 100);
    QMetaObject::invokeMethod(root.get(), "setDark", Q_ARG(QVariant, false));
}

TEST_F(MessageViewTest, OnlyAnAnswerTurnsFencesIntoCards) {
    const std::string text = "Here:\n\n```html\n<p>A page</p>\n```\n";
    for (bool segmented : {true, false}) {
        MessageBlocksModel model;
        model.setSegmented(segmented);
        model.setText(QString::fromStdString(text));
        bool card = false, code = false;
        for (const auto& b : model.blocks()) {
            card |= b.kind == MessageBlock::Kind::artifact;
            code |= b.kind == MessageBlock::Kind::code && b.code == "<p>A page</p>";
        }
        EXPECT_EQ(card, segmented) << segmented;
        EXPECT_EQ(code, !segmented) << segmented; // the user's or the reasoning's page is a code block
    }
}

// A table with more columns, or a code line longer, than the view is wide scrolls sideways with a
// bar that shows there is more; one that fits has no bar. Before, the columns and the ends of the
// lines past the right edge were cut off with nothing to say they were there.
TEST_F(MessageViewTest, WideTablesAndCodeLinesShowABarToScrollBy) {
    std::string wideTable = "|", rule = "|", cells = "|";
    for (int c = 0; c < 60; ++c) {
        wideTable += " column " + std::to_string(c) + " |";
        rule += "---|";
        cells += " " + std::to_string(c) + " |";
    }
    const std::string wideTableText = wideTable + "\n" + rule + "\n" + cells + "\n";
    const std::string longLine = "```js\nconst x = [" + std::string(400, '1') + "];\n```\n";
    struct Case {
        std::string text;
        const char* flick;
        const char* bar;
        bool wider;
    } cases[] = {
        {wideTableText, "tableFlick", "tableScrollBar", true},
        {"| a | b |\n|---|---|\n| 1 | 2 |\n", "tableFlick", "tableScrollBar", false},
        {longLine, "codeFlick", "codeScrollBar", true},
        {"```js\nconst a = 1;\n```\n", "codeFlick", "codeScrollBar", false},
    };
    MessageViewWindow shown(800, 600, 700);
    ASSERT_TRUE(shown.view);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        shown.view->setProperty("text", QString::fromStdString(c.text));
        // The blocks are laid out over several turns of the event loop, more of them on a busy
        // machine: wait (a few seconds at most) for this text's own flickable and bar to settle.
        QQuickItem *flick = nullptr, *bar = nullptr;
        auto settled = [&] {
            flick = findItem(shown.view, c.flick);
            bar = findItem(shown.view, c.bar);
            return flick && bar && (flick->property("contentWidth").toDouble() > flick->width()) == c.wider &&
                   bar->property("policy").toInt() == (c.wider ? 2 : 1) && (!c.wider || bar->height() > 0);
        };
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 10 || (!settled() && clock.elapsed() < 5000); ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        settled();
        ASSERT_TRUE(flick && bar);
        EXPECT_EQ(flick->property("contentWidth").toDouble() > flick->width(), c.wider);
        EXPECT_EQ(bar->property("policy").toInt(), c.wider ? 2 : 1); // ScrollBar.AlwaysOn : AlwaysOff
        if (c.wider) EXPECT_GT(bar->height(), 0.0);
        // The bar has its own room under the content, not over its last line.
        EXPECT_GE(flick->height(), flick->property("contentHeight").toDouble() + (c.wider ? bar->height() : 0) - 0.5);
    }
}

// A fenced block as long as an answer's cards in the user's own text is a closed card of its code,
// which lays out only its first lines when opened, as an answer's is; a page or a drawing stays
// code (nothing of the user's is previewed), and the user's code is plain. The reasoning keeps its
// code blocks. Before, the user's was a code block laid out whole: 20,000 lines took seconds.
TEST_F(MessageViewTest, ALongCodeBlockInTheUsersTextIsACardOfItsCode) {
    std::string lines;
    for (int i = 0; i < 20000; ++i) lines += "value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ")\n";
    lines.pop_back();
    struct Case {
        std::string fence;
        bool colours;
        std::size_t shown;
    } cases[] = {
        {"```\n" + lines + "\n```\n", false, MessageBlocksModel::shownCodeLines},
        {"```html\n" + std::string(1300, 'x') + "\n```\n", false, 1},
        {"```python\n" + lines + "\n```\n", true, 0}, // the reasoning's: a code block
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fence.substr(0, 12));
        MessageBlocksModel model;
        model.setSegmented(false);
        model.setLineBreaks(!c.colours);
        model.setCodeColours(c.colours);
        model.setText(QString::fromStdString("Why does this fail?\n\n" + c.fence));
        ASSERT_EQ(model.blocks().size(), 2u);
        const MessageBlock& card = model.blocks()[1];
        if (c.shown == 0) {
            EXPECT_EQ(card.kind, MessageBlock::Kind::code);
            continue;
        }
        ASSERT_EQ(card.kind, MessageBlock::Kind::artifact);
        EXPECT_EQ(card.artifact.kind, Artifact::Kind::code);
        EXPECT_TRUE(card.artifact.isComplete);
        EXPECT_EQ(card.artifact.content, c.fence.substr(c.fence.find('\n') + 1, c.fence.size() - c.fence.find('\n') - 6));
        EXPECT_EQ(card.shownLines, c.shown);
        EXPECT_EQ(MessageSegmenter::lineCount(card.highlighted.text), c.shown);
        EXPECT_EQ(card.highlighted.runs.empty(), !c.colours);
    }
}

// The bubble of a user's message fits its text, and a display formula, a code line or a table
// wider than the text widens it (up to its limit, past which they scroll inside it). Before,
// they counted for nothing: the bubble kept the width of "Is this right?" and cut them off.
TEST_F(MessageViewTest, WhatIsWiderThanTheTextWidensTheUsersBubble) {
    const struct {
        std::string text;
        const char* flick;
    } cases[] = {
        {"Is this right?\n\n$$\\sum_{k=1}^{n} \\frac{1}{k(k+1)} + \\int_0^{\\infty} e^{-x^2}\\,dx = 1 - \\frac{1}{n+1}$$\n", "displayMath"},
        {"Is this right?\n\n```\nconst values = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15];\n```\n", "codeFlick"},
        {"Is this right?\n\n| first column | second column | third column |\n|---|---|---|\n| 1 | 2 | 3 |\n", "tableFlick"},
    };
    MessageViewWindow shown(1000, 600, 900);
    ASSERT_TRUE(shown.view);
    shown.view->setProperty("userStyle", true);
    shown.view->setProperty("segmented", false);
    shown.view->setProperty("measuresNaturalWidth", true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flick);
        shown.view->setProperty("text", QString::fromStdString(c.text));
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        auto* flick = findItem(shown.view, c.flick);
        auto* question = findItem(shown.view, "messageText");
        ASSERT_TRUE(flick && question);
        const double wide = flick->property("contentWidth").toDouble();
        ASSERT_GT(wide, question->implicitWidth() + 50);
        EXPECT_GE(shown.view->property("naturalWidth").toDouble(), wide - 0.5);
    }
}

// A long answer (6,000 short paragraphs, as a model that loops writes) makes the items of the
// blocks near what is in view only, and a reader scrolling through it finds every paragraph in its
// place, with no gap and nothing twice. Before, all 6,000 paragraphs were made at once: some
// 64 KiB each, hundreds of megabytes and seconds of a frozen window.
TEST_F(MessageViewTest, ALongAnswerMakesOnlyWhatIsNearTheView) {
    QQmlEngine engine;
    installMessageViews(engine);
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport QtQuick.Window\nimport \"qrc:/brindle/qml\"\n"
                      "Window { width: 1024; height: 640; visible: true\n"
                      "  Flickable { objectName: \"scroller\"; anchors.fill: parent; contentHeight: view.height\n"
                      "    MessageView { id: view; objectName: \"view\"; x: 172; width: 680 } } }",
                      QUrl("qrc:/brindle/qml/Test.qml"));
    std::unique_ptr<QObject> root(component.create());
    ASSERT_TRUE(root) << component.errorString().toStdString();
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    auto* view = findItem(window->contentItem(), "view");
    auto* scroller = findItem(window->contentItem(), "scroller");
    ASSERT_TRUE(view && scroller);
    auto settle = [] {
        for (int i = 0; i < 10; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    };
    std::string text;
    for (int i = 0; i < 6000; ++i) text += "Paragraph " + std::to_string(i) + ": one more short line.\n\n";
    view->setProperty("text", QString::fromStdString(text));
    settle();
    // The paragraphs made, and those of them in view, by their numbers.
    std::size_t made = 0;
    auto shownNumbers = [&] {
        std::vector<int> numbers;
        made = 0;
        const double top = scroller->property("contentY").toDouble(), bottom = top + scroller->height();
        std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
            if (item->objectName() == "messageText" && item->isVisible()) {
                ++made;
                const QRectF box = item->mapRectToItem(view, QRectF(0, 0, item->width(), item->height()));
                const QString html = item->property("text").toString();
                const qsizetype at = html.indexOf("Paragraph ");
                if (box.bottom() > top && box.top() < bottom && at >= 0)
                    numbers.push_back(html.mid(at + 10, html.indexOf(':', at) - at - 10).toInt());
            }
            for (auto* child : item->childItems()) walk(child);
        };
        walk(view);
        std::sort(numbers.begin(), numbers.end());
        return numbers;
    };
    auto expectConsecutive = [&](const std::vector<int>& numbers, int from) {
        ASSERT_GE(numbers.size(), 10u);
        if (from >= 0) EXPECT_EQ(numbers.front(), from);
        for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
        EXPECT_LE(made, 300u);
    };
    expectConsecutive(shownNumbers(), 0);
    // Scrolled down a screen at a time for a while, then to the middle, the end and back up.
    for (int step = 0; step < 30; ++step) {
        scroller->setProperty("contentY", scroller->property("contentY").toDouble() + 600);
        settle();
    }
    expectConsecutive(shownNumbers(), -1);
    for (double share : {0.5, 1.0}) {
        scroller->setProperty("contentY", std::max(0.0, view->height() * share - scroller->height()));
        settle();
        expectConsecutive(shownNumbers(), -1);
    }
    EXPECT_EQ(shownNumbers().back(), 5999);
    // Read upwards from the end, paragraphs made anew above stay where the reader sees them.
    for (int step = 0; step < 20; ++step) {
        const std::vector<int> before = shownNumbers();
        scroller->setProperty("contentY", scroller->property("contentY").toDouble() - 300);
        settle();
        const std::vector<int> after = shownNumbers();
        expectConsecutive(after, -1);
        EXPECT_LT(after.front(), before.front());
        EXPECT_GE(after.back(), before.front() - 1); // moved by less than a screen: what was at the top is still in view
    }
    // The answer grows at its end: the new paragraph is there.
    view->setProperty("text", QString::fromStdString(text + "Paragraph 6000: the last one.\n"));
    settle();
    scroller->setProperty("contentY", view->height() - scroller->height());
    settle();
    EXPECT_EQ(shownNumbers().back(), 6000);
    // An answer that grows past the blocks a view makes at once (while it streams) shows its end.
    view->setProperty("text", QString());
    view->setProperty("streaming", true);
    std::string streamed;
    for (int count : {30, 40}) {
        while (int(std::count(streamed.begin(), streamed.end(), '\n')) < 2 * count)
            streamed += "Paragraph " + std::to_string(std::count(streamed.begin(), streamed.end(), '\n') / 2) + ": a line.\n\n";
        view->setProperty("text", QString::fromStdString(streamed));
        settle();
    }
    scroller->setProperty("contentY", std::max(0.0, view->height() - scroller->height()));
    settle();
    const std::vector<int> numbers = shownNumbers();
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), 39);
}

// Text that no line break can split and that is wider than its room (a formula written inline
// with the words around it) scrolls sideways by a bar under the paragraph; text that wraps has
// none. Before, it ran past the bubble and the window's edge, out of reach.
TEST_F(MessageViewTest, AnUnbreakableLineWiderThanItsRoomScrolls) {
    MessageViewWindow shown(800, 600, 400);
    ASSERT_TRUE(shown.view);
    const std::string formula = "\\sum_{k=1}^{n} \\frac{1}{k(k+1)} + \\int_0^{\\infty} e^{-x^2}\\,dx + \\prod_{j=1}^{m} "
                                "\\left(1 + \\frac{x_j}{j}\\right) = 1 - \\frac{1}{n+1} + \\frac{\\sqrt{\\pi}}{2}";
    for (const bool wide : {true, false}) {
        SCOPED_TRACE(wide);
        shown.view->setProperty("text", QString::fromStdString(
            wide ? "Is this right? $$" + formula + "$$ Thanks.\n" : "Words that wrap at their spaces, " + std::string(300, 'w') + "\n"));
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        auto* text = findItem(shown.view, "messageText");
        ASSERT_TRUE(text);
        auto* bar = findItem(shown.view, "textScrollBar");
        EXPECT_EQ(bar != nullptr, wide);
        if (!bar) continue;
        const double size = bar->property("size").toDouble();
        EXPECT_LT(size, 0.9);
        const double left = text->mapToItem(shown.view, QPointF(0, 0)).x();
        bar->setProperty("position", 1 - size);
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Scrolled to its end, the text's right edge is at the paragraph's.
        const double moved = left - text->mapToItem(shown.view, QPointF(0, 0)).x();
        EXPECT_NEAR(moved, text->property("contentWidth").toDouble() - text->width(), 1.0);
        EXPECT_GE(shown.view->implicitHeight(), text->height() + bar->height() - 8); // the bar has its own room
    }
}

// A screen reader reads a message as one text of its words, whatever pieces draw it: Markdown read
// as words, a list item after its marker, a formula as its TeX, code as written, a table a row to a
// line; a long message, whose items are made only near what is in view, is read whole.
TEST_F(MessageViewTest, AScreenReaderReadsTheWholeMessageInWords) {
    MessageViewWindow w(800, 600, 700);
    ASSERT_TRUE(w.view);
    auto* reader = findItem(w.view, "messageReaderText");
    ASSERT_TRUE(reader);
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(reader);
    ASSERT_TRUE(face && face->textInterface());
    EXPECT_EQ(face->role(), QAccessible::StaticText);
    auto heard = [&] {
        return face->textInterface()->text(0, face->textInterface()->characterCount()).toStdString();
    };
    // A view still without words has a place: a reader takes an object that had none when it first
    // asked for one as having none on the screen, and reviews past it.
    EXPECT_FALSE(face->rect().isEmpty());
    struct Case {
        const char* markdown;
        const char* words;
    };
    for (const Case& c : {
             Case{"Some **bold** and *slanted* text with `code` and a [link](https://example.com).",
                  "Some bold and slanted text with code and a link."},
             Case{"# Title\n\n- one\n- two\n\n1. first", "Title\n• one\n• two\n1. first"},
             Case{"Energy is $E = mc^2$, said he.", "Energy is E = mc^2, said he."},
             Case{"$$\\frac{a}{b}$$", "\\frac{a}{b}"},
             Case{"```python\nx = 1\n```", "x = 1"},
             Case{"| a | b |\n|---|---|\n| 1 | **2** |", "a\tb\n1\t2"},
             Case{"above\n\n---\n\n> below", "above\nbelow"},
         }) {
        SCOPED_TRACE(c.markdown);
        w.view->setProperty("text", QString::fromUtf8(c.markdown));
        QCoreApplication::processEvents();
        EXPECT_EQ(heard(), c.words);
        EXPECT_EQ(face->text(QAccessible::Name).toStdString(), c.words);
    }
    // Its place is the view's, the window's child in a window of its own; its lines stand in their
    // order inside it, and its corners (in whole pixels round a view that stands between them) are
    // its first and last characters.
    EXPECT_EQ(face->parent(), QAccessible::queryAccessibleInterface(w.window));
    w.view->setX(0.5);
    w.view->setProperty("text", "First line.\n\nSecond line.\n\nThird line.");
    QCoreApplication::processEvents();
    const QRect place = face->rect();
    EXPECT_EQ(place.width(), 701);
    EXPECT_NEAR(place.height(), w.view->height(), 1.0);
    auto* reading = face->textInterface();
    int lastTop = -1;
    for (int offset : {0, 12, 25}) {
        const QRect character = reading->characterRect(offset);
        EXPECT_TRUE(place.contains(character)) << offset;
        EXPECT_GT(character.top(), lastTop) << offset;
        lastTop = character.top();
    }
    EXPECT_EQ(reading->offsetAtPoint(place.topLeft()), 0);
    EXPECT_EQ(reading->offsetAtPoint(place.bottomRight()), reading->characterCount());
    EXPECT_EQ(reading->offsetAtPoint(place.bottomRight() + QPoint(1, 1)), -1);
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "Paragraph " + std::to_string(i) + ".\n\n";
    w.view->setProperty("text", QString::fromStdString(text));
    QCoreApplication::processEvents();
    const std::string words = heard();
    EXPECT_EQ(words.substr(0, 12), "Paragraph 0.");
    EXPECT_EQ(words.substr(words.size() - 15), "Paragraph 2999.");
}

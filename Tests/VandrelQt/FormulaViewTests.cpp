// The Qt Quick formula item and the image-backed formula widget, offscreen.
#include "Vandrel/VandrelFacade.h"
#include "VandrelQuick/MathView.h"
#include "VandrelWidgets/VandrelView.h"

#include <QAccessible>
#include <QApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>

using vandrel::MathView;
using vandrel::VandrelView;

namespace {

QApplication& application() {
    static int argc = 1;
    static char name[] = "vandrel_qt_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QT_QUICK_BACKEND", "software");
        return new QApplication(argc, argv);
    }();
    return *app;
}

// A window of QML with the item type registered; the items are found by object name.
struct Scene {
    struct ApplicationFirst {
        ApplicationFirst() { application(); }
    } app;
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    explicit Scene(const QByteArray& body) {
        static const int registered = qmlRegisterType<MathView>("Vandrel", 1, 0, "MathView");
        (void)registered;
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport Vandrel 1.0\nWindow { width: 400; height: 200; visible: true; color: \"white\"\n" +
                              body + "\n}",
                          QUrl("qrc:/Scene.qml"));
        window.reset(qobject_cast<QQuickWindow*>(component.create()));
        if (!window) ADD_FAILURE() << component.errorString().toStdString();
    }
    template <class T = QQuickItem> T* item(const char* name) const { return window->findChild<T*>(name); }
    QImage grab() const {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
        return window->grabWindow();
    }
};

struct InkBox { int top = -1, bottom = -1, left = -1, right = -1; int coloured = 0; QColor sample; };

// Where the pixels differ from the white background, inside `area`.
InkBox inkIn(const QImage& image, QRect area) {
    InkBox box;
    area = area.intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 200 && c.green() > 200 && c.blue() > 200) continue;
            if (box.top < 0) box.top = y;
            box.bottom = y;
            box.left = box.left < 0 ? x : std::min(box.left, x);
            box.right = std::max(box.right, x);
            ++box.coloured;
            if (c.lightness() < box.sample.lightness() || !box.sample.isValid()) box.sample = c;
        }
    return box;
}

} // namespace

// The item takes the formula's size and ascent at its font size, and paints the formula so that
// its baseline lies at the baseline offset: next to a text anchored on it, the bottoms of "x" and
// of the text's "x" are on one pixel row.
TEST(MathViewItem, SizesItselfAndSitsOnTheTextBaseline) {
    Scene scene(R"(
        Text { id: word; objectName: "word"; x: 10; y: 40; text: "xx"; font.pixelSize: 30; color: "black" }
        MathView { objectName: "math"; x: 60; anchors.baseline: word.baseline; latex: "x"; fontSize: 30; inlineStyle: true }
        MathView { objectName: "empty"; latex: "" })");
    auto* math = scene.item<MathView>("math");
    ASSERT_TRUE(math);
    const auto list = vandrel::VandrelEngine::displayList("x", vandrel::MathStyle::text, vandrel::Color::black());
    EXPECT_DOUBLE_EQ(math->implicitWidth(), 30 * list.width);
    EXPECT_DOUBLE_EQ(math->implicitHeight(), 30 * (list.height + list.depth));
    EXPECT_DOUBLE_EQ(math->ascent(), 30 * list.height);
    EXPECT_DOUBLE_EQ(math->baselineOffset(), math->ascent());
    auto* empty = scene.item<MathView>("empty");
    EXPECT_EQ(empty->implicitWidth(), 1);
    EXPECT_EQ(empty->implicitHeight(), 1);
    EXPECT_EQ(empty->ascent(), 0);

    const QImage image = scene.grab();
    auto* word = scene.item("word");
    const InkBox text = inkIn(image, QRect(0, 0, 58, 200));
    const InkBox formula = inkIn(image, QRect(int(math->x()) - 1, 0, 100, 200));
    ASSERT_GE(formula.bottom, 0) << "the formula drew nothing";
    EXPECT_NEAR(formula.bottom, text.bottom, 1);
    EXPECT_NEAR(formula.bottom + 1, word->y() + word->baselineOffset(), 1.5);
}

// A change of colour (a theme switch) lays the formula out and paints it again in the new colour;
// a scale of 2 draws it once more at twice the pixels, and an unchanged scene draws nothing anew.
TEST(MathViewItem, FollowsColoursAndRepaintsCrisplyWhenScaled) {
    Scene scene(R"(
        MathView { objectName: "math"; x: 20; y: 20; latex: "\\sqrt{x^2+1}"; fontSize: 24; color: "#1050e0" })");
    auto* math = scene.item<MathView>("math");
    ASSERT_TRUE(math);
    QImage image = scene.grab();
    InkBox blue = inkIn(image, QRect(0, 0, 400, 200));
    ASSERT_GT(blue.coloured, 50);
    EXPECT_GT(blue.sample.blue(), blue.sample.red() + 100);
    const int drawn = math->rasterizationCount();
    const int layouts = math->layoutCount();
    EXPECT_GE(drawn, 1);
    scene.grab();
    EXPECT_EQ(math->rasterizationCount(), drawn);

    math->setColor(QColor("#e01010"));
    image = scene.grab();
    InkBox red = inkIn(image, QRect(0, 0, 400, 200));
    EXPECT_GT(red.sample.red(), red.sample.blue() + 100);
    EXPECT_EQ(math->layoutCount(), layouts + 1);
    EXPECT_EQ(math->rasterizationCount(), drawn + 1);

    const double width1 = red.right - red.left;
    math->setTransformOrigin(QQuickItem::TopLeft);
    math->setScale(2);
    image = scene.grab();
    EXPECT_DOUBLE_EQ(math->paintScale(), 2.0);
    EXPECT_EQ(math->rasterizationCount(), drawn + 2);
    EXPECT_EQ(math->layoutCount(), layouts + 1); // the layout is the same; only the pixels are new
    InkBox scaled = inkIn(image, QRect(0, 0, 400, 200));
    EXPECT_NEAR(scaled.right - scaled.left, 2 * width1, 3);
    // Drawn at the scale, the strokes stay sharp: pixels as fully inked as at scale 1 (an image
    // stretched to twice its size would blur its strokes' edges over two pixels instead).
    EXPECT_LE(scaled.sample.lightness(), red.sample.lightness() + 4);
}

// A formula that does not parse shows the parser's description in red monospaced type.
TEST(MathViewItem, ShowsTheParseErrorDescription) {
    Scene scene(R"(MathView { objectName: "math"; x: 4; y: 4; latex: "\\frac{1}{"; fontSize: 20 })");
    auto* math = scene.item<MathView>("math");
    ASSERT_TRUE(math);
    EXPECT_TRUE(math->hasError());
    EXPECT_TRUE(math->errorText().startsWith("ParseError")) << math->errorText().toStdString();
    EXPECT_TRUE(math->errorText().endsWith(math->errorMessage()));
    EXPECT_EQ(math->accessibleText(), "LaTeX error: " + math->errorMessage()); // what a screen reader says
    EXPECT_GT(math->implicitWidth(), 60);
    const InkBox ink = inkIn(scene.grab(), QRect(0, 0, 400, 200));
    ASSERT_GT(ink.coloured, 20);
    EXPECT_GT(ink.sample.red(), ink.sample.green() + 80);
    math->setLatex("\\frac{1}{2}");
    EXPECT_FALSE(math->hasError());
    EXPECT_TRUE(math->errorText().isEmpty());
}

namespace {

struct Calls {
    int layouts = 0, errors = 0;
    vandrel::RenderMetrics last;
    void watch(VandrelView& view) {
        view.onLayout = [this](const vandrel::RenderMetrics& m) { ++layouts, last = m; };
        view.onError = [this](const vandrel::ParseError&) { ++errors; };
    }
};

} // namespace

// The widget's natural size and baseline follow its formula, font size and padding; it lays out
// only when an input really changed and reports each layout or error once.
TEST(VandrelWidget, ReportsSizeBaselineAndEachLayoutOnce) {
    application();
    VandrelView view;
    Calls calls;
    calls.watch(view);
    view.setFontSize(24); // the default: nothing to do
    view.setLatex("\\rule[-0.25em]{1em}{1em}"); // 1 em wide, 0.75 high, 0.25 deep
    view.setLatex("\\rule[-0.25em]{1em}{1em}");
    view.setPadding(2);
    EXPECT_EQ(view.intrinsicSize(), QSizeF(28, 28));
    EXPECT_EQ(view.sizeHint(), QSize(28, 28));
    EXPECT_DOUBLE_EQ(view.baselineFromTop(), 20);
    EXPECT_DOUBLE_EQ(view.baselineFromBottom(), 8);
    EXPECT_EQ(calls.layouts, 1);
    EXPECT_DOUBLE_EQ(calls.last.width, 28);
    EXPECT_DOUBLE_EQ(calls.last.baseline, 20);
    view.setFontSize(24);
    view.sizeHint();
    EXPECT_EQ(calls.layouts, 1);

    view.setLatex("\\frac{1}{");
    EXPECT_EQ(view.sizeHint(), QSize(1, 1));
    EXPECT_EQ(view.baselineFromTop(), 0);
    EXPECT_EQ(calls.errors, 1);
    EXPECT_EQ(calls.layouts, 1);
    view.setFontSize(30);
    view.sizeHint();
    EXPECT_EQ(calls.errors, 2); // once per layout
    EXPECT_EQ(calls.layouts, 1);
}

// Painting rasterises once per layout and pixel ratio; a palette colour is followed through
// palette changes, laying out again only when the resolved colour moved.
TEST(VandrelWidget, RasterisesOncePerLayoutAndFollowsThePalette) {
    application();
    VandrelView view;
    view.setLatex("x^2 + y^2");
    view.setFontSize(20);
    view.setColorRole(QPalette::WindowText);
    QPalette light;
    light.setColor(QPalette::WindowText, QColor(20, 20, 20));
    view.setPalette(light);
    Calls calls;
    calls.watch(view);
    view.resize(view.sizeHint());
    QImage image = view.grab().toImage();
    EXPECT_EQ(view.rasterizationCount(), 1);
    view.grab();
    EXPECT_EQ(view.rasterizationCount(), 1);
    EXPECT_EQ(calls.layouts, 1);
    EXPECT_NEAR(view.effectiveMathColor().r, 20 / 255.0, 1e-6);

    QPalette same = light;
    same.setColor(QPalette::Base, Qt::yellow); // another role: the formula's colour stays
    view.setPalette(same);
    view.grab();
    EXPECT_EQ(calls.layouts, 1);
    EXPECT_EQ(view.rasterizationCount(), 1);

    QPalette dark;
    dark.setColor(QPalette::WindowText, QColor(235, 235, 235));
    view.setPalette(dark);
    image = view.grab().toImage();
    EXPECT_EQ(calls.layouts, 2);
    EXPECT_EQ(view.rasterizationCount(), 2);
    EXPECT_NEAR(view.effectiveMathColor().r, 235 / 255.0, 1e-6);
    int light_pixels = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) light_pixels += qAlpha(image.pixel(x, y)) > 200 && qRed(image.pixel(x, y)) > 200;
    EXPECT_GT(light_pixels, 10);

    // Painted into an image of twice the pixels: drawn again once at that ratio.
    QImage hidpi(view.size() * 2, QImage::Format_ARGB32_Premultiplied);
    hidpi.setDevicePixelRatio(2);
    hidpi.fill(Qt::transparent);
    view.render(&hidpi);
    EXPECT_EQ(view.rasterizationCount(), 3);
    view.render(&hidpi);
    EXPECT_EQ(view.rasterizationCount(), 3);
}

// Sizes and paddings no formula has (NaN, infinite, negative, absurdly large) paint nothing and
// never crash; the view keeps a size of at least one point.
TEST(VandrelWidget, OddSizesPaintWithoutCrashing) {
    application();
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const std::pair<double, double> cases[] = {{nan, 0}, {inf, 0}, {-inf, 0}, {-20, 0}, {0, 0}, {1e300, 0},
                                               {20, nan}, {20, inf}, {20, -inf}, {20, -30}, {20, 1e300}};
    for (const auto& [size, padding] : cases) {
        SCOPED_TRACE(testing::Message() << "fontSize " << size << " padding " << padding);
        VandrelView view;
        view.setLatex("\\frac{a}{b} + \\sqrt{x}");
        view.setFontSize(size);
        view.setPadding(padding);
        const QSize hint = view.sizeHint();
        EXPECT_GE(hint.width(), 1);
        EXPECT_GE(hint.height(), 1);
        view.resize(QSize(std::clamp(hint.width(), 1, 200), std::clamp(hint.height(), 1, 200)));
        view.grab();
    }
}

// The item with the same odd font sizes: it keeps a size of at least one point and paints.
TEST(MathViewItem, OddFontSizesPaintWithoutCrashing) {
    for (const char* size : {"NaN", "Infinity", "-Infinity", "-20", "0", "1e300"}) {
        SCOPED_TRACE(size);
        Scene scene(QByteArray("MathView { objectName: \"math\"; latex: \"\\\\frac{a}{b}\"; fontSize: ") + size + " }");
        auto* math = scene.item<MathView>("math");
        ASSERT_TRUE(math);
        EXPECT_GE(math->implicitWidth(), 1);
        EXPECT_GE(math->implicitHeight(), 1);
        scene.grab();
    }
}

// A screen reader reads the TeX as written, or "LaTeX error: " and the message; the name follows
// the formula, and a name the QML gives the item stays.
TEST(MathViewItem, ScreenReadersReadTheTexOrTheError) {
    Scene scene(R"(
        MathView { objectName: "math"; latex: "x^2" }
        MathView { objectName: "named"; latex: "y"; Accessible.name: "the letter y" })");
    auto* math = scene.item<MathView>("math");
    ASSERT_TRUE(math);
    auto name = [](QObject* item) {
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item);
        return iface ? iface->text(QAccessible::Name).toStdString() : std::string("(not accessible)");
    };
    EXPECT_EQ(name(math), "x^2");
    math->setLatex("\\frac{1}{");
    EXPECT_EQ(name(math), "LaTeX error: " + math->errorMessage().toStdString());
    math->setLatex("\\sqrt{2}");
    EXPECT_EQ(name(math), "\\sqrt{2}");
    auto* named = scene.item<MathView>("named");
    named->setLatex("z");
    EXPECT_EQ(name(named), "the letter y");
}

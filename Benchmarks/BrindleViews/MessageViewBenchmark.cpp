// The cost of one streamed token in the message view: the reply grows by a word and the block
// model is brought up to date (segmenting, parsing the tail, comparing rows). And the cost of
// showing a long finished answer of many scripts: blocks made, text shaped and laid out; and of a
// long table. And what a very long message costs as a person scrolls through it: the memory it
// adds and the longest frame.

#include "Views/MessageBlocksModel.h"
#include "Views/MessageViews.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <benchmark/benchmark.h>

#if __has_include(<mimalloc.h>)
#include <mimalloc.h>
#endif
#include <unistd.h>

#include <QElapsedTimer>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string reply(int sections) {
    std::string text;
    for (int i = 0; i < sections; ++i) {
        text += "## Part " + std::to_string(i) + "\n\nSome prose with **bold**, `code` and $x_" + std::to_string(i) +
                "^2$ in it.\n\n- a point\n- another point\n\n```python\ndef f(x):\n    return x * " + std::to_string(i) +
                "\n```\n\n";
    }
    return text;
}

void streamedToken(benchmark::State& state) {
    const std::string head = reply(int(state.range(0)));
    brindle::MessageBlocksModel model;
    model.setStreaming(true);
    model.setMessageID("bench");
    std::string text = head + "The tail";
    model.setText(QString::fromStdString(text));
    for (auto _ : state) {
        text += " word";
        if (text.size() > head.size() + 4000) text.resize(head.size() + 8);
        model.setText(QString::fromStdString(text));
        benchmark::DoNotOptimize(model.rowCount());
    }
    state.counters["reply_bytes"] = double(text.size());
}
BENCHMARK(streamedToken)->Arg(4)->Arg(32)->Unit(benchmark::kMicrosecond);

// About 4,000 characters of words, each letter from any of a dozen scripts, emoji and symbols.
QString mixedScripts(unsigned seed) {
    static const std::pair<char32_t, char32_t> blocks[] = {
        {U'a', U'z'},        {U'\u0430', U'\u044f'}, {U'\u03b1', U'\u03c9'}, {U'\u4e00', U'\u9fa5'},
        {U'\u0627', U'\u064a'}, {U'\u0905', U'\u0939'}, {U'\U0001f600', U'\U0001f64f'}, {U'\u2200', U'\u22ff'},
        {U'\u3041', U'\u3093'}, {U'\uac00', U'\ud7a3'}, {U'\u05d0', U'\u05ea'}, {U'\u0e01', U'\u0e2e'}};
    std::u32string text;
    unsigned x = seed + 1;
    for (int word = 0; text.size() < 4000; ++word) {
        for (int letter = 0; letter < 6; ++letter) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            const auto& [first, last] = blocks[x % std::size(blocks)];
            text += char32_t(first + (x >> 8) % (last - first + 1));
        }
        text += word % 80 == 79 ? U"\n\n" : U" ";
    }
    return QString::fromStdU32String(text);
}

// A message view of the transcript's width in a window of its own.
struct ShownMessageView {
    QQmlEngine engine;
    QQmlComponent component{&engine};
    std::unique_ptr<QObject> window;
    QQuickItem* view = nullptr;

    explicit ShownMessageView(benchmark::State& state) {
        brindle::installMessageViews(engine);
        component.setData("import QtQuick\nimport QtQuick.Window\nimport \"qrc:/brindle/qml\"\n"
                          "Window { width: 720; height: 900; visible: true\n  MessageView { objectName: \"view\"; width: 680 } }",
                          QUrl("qrc:/brindle/qml/Bench.qml"));
        window.reset(component.create());
        view = window ? window->findChild<QQuickItem*>("view") : nullptr;
        if (!view) state.SkipWithError(component.errorString().toStdString().c_str());
    }

    // Each timed round shows the next of `texts` in the view emptied first, so that every block
    // is made anew, until the window settles.
    void showEach(benchmark::State& state, const std::vector<QString>& texts) {
        std::size_t next = 0;
        for (auto _ : state) {
            state.PauseTiming();
            view->setProperty("text", QString());
            QCoreApplication::processEvents();
            state.ResumeTiming();
            view->setProperty("text", texts[next++ % texts.size()]);
            for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
            benchmark::DoNotOptimize(view->implicitHeight());
        }
    }
};

// One finished answer shown in a message view of the transcript's width, until the window settles.
void answerShown(benchmark::State& state) {
    ShownMessageView shown(state);
    if (!shown.view) return;
    std::vector<QString> answers;
    for (unsigned i = 0; i < 12; ++i) answers.push_back(mixedScripts(i));
    shown.showEach(state, answers);
}
BENCHMARK(answerShown)->Unit(benchmark::kMillisecond);

// A formula-heavy answer: headings, prose with a dozen inline formulas and two display ones.
// `salt` makes every formula new, so that no cache of layouts or images has it yet.
QString formulaAnswer(int index, int salt) {
    const std::string k = std::to_string(salt * 100 + index);
    std::string text = "## Step " + k + ": values in $[0, " + k + "]$\n\n";
    text += "Take $x_{" + k + "} \\in [0, 1]$ and $\\alpha = \\frac{1}{" + k + "}$, so that $2 + " + k + " = " +
            std::to_string(salt * 100 + index + 2) + "$. The variance is $\\sigma^2 = E[X^2] - E[X]^2$, the mean is $\\mu_{" +
            k + "}$, and $\\sqrt{" + k + "} \\approx " + std::to_string(index) + ".5$. With $n = " + k +
            "$ terms, $\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}$, and $e^{i\\pi} + " + k + " = " + k +
            " - 1$, $\\lim_{x \\to 0} \\frac{\\sin " + k + "x}{x} = " + k + "$.\n\n";
    text += "$$\\int_0^{" + k + "} x^2\\,dx = \\frac{" + k + "^3}{3}$$\n\n";
    text += "Then $f(x) = x^{" + k + "}$ gives $f'(x) = " + k + "x^{" + k + "-1}$, and $\\binom{" + k + "}{2}$ pairs.\n\n";
    text += "$$\\begin{pmatrix} 1 & " + k + " \\\\ 0 & 1 \\end{pmatrix}^{-1} = \\begin{pmatrix} 1 & -" + k +
            " \\\\ 0 & 1 \\end{pmatrix}$$\n";
    return QString::fromStdString(text);
}

// A conversation of 20 formula-heavy answers shown and drawn once (laid out, rasterised, painted
// by the software scene graph), with formulas as MathView items (1) or as images in the text (0).
// Every round has new formulas, as a conversation opened for the first time has.
void formulaConversationShown(benchmark::State& state) {
    const bool items = state.range(0) != 0;
    QQmlEngine engine;
    brindle::installMessageViews(engine);
    QQmlComponent component(&engine);
    component.setData(QByteArray("import QtQuick\nimport QtQuick.Window\nimport \"qrc:/brindle/qml\"\n"
                                 "Window { width: 720; height: 900; visible: true; property var answers: []\n"
                                 "  Column { objectName: \"column\"; width: 680\n"
                                 "    Repeater { model: answers\n"
                                 "      MessageView { width: 680; mathItems: ") +
                          (items ? "true" : "false") + "; text: modelData } } } }",
                      QUrl("qrc:/brindle/qml/Bench.qml"));
    std::unique_ptr<QObject> root(component.create());
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    if (!window) {
        state.SkipWithError(component.errorString().toStdString().c_str());
        return;
    }
    int salt = 0;
    std::size_t formulas = 0;
    for (auto _ : state) {
        state.PauseTiming();
        window->setProperty("answers", QVariantList());
        QCoreApplication::processEvents();
        QVariantList answers;
        ++salt;
        for (int i = 0; i < 20; ++i) answers.push_back(formulaAnswer(i, salt));
        state.ResumeTiming();
        window->setProperty("answers", answers);
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
        if (state.range(1)) benchmark::DoNotOptimize(window->grabWindow());
        if (formulas == 0) { // the formulas drawn by Vandrel items: inline ones by their layers, display ones each
            std::function<void(QQuickItem*)> count = [&](QQuickItem* item) {
                if (item->objectName() == "inlineMath" && item->isVisible())
                    formulas += std::size_t(item->property("formulas").toList().size());
                formulas += item->objectName() == "displayMathItem";
                for (auto* child : item->childItems()) count(child);
            };
            count(window->contentItem());
        }
    }
    state.counters["formulas_by_items"] = double(formulas);
}
BENCHMARK(formulaConversationShown)->ArgNames({"items", "drawn"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

// A finished answer that is one long table (rows of three cells) shown until the window settles:
// the cells are made from the block's rows, which must be read once and not once per cell.
void tableShown(benchmark::State& state) {
    ShownMessageView shown(state);
    if (!shown.view) return;
    std::string table = "| n | name | square |\n|---|---|---|\n";
    for (int i = 0; i < state.range(0); ++i)
        table += "| " + std::to_string(i) + " | row " + std::to_string(i) + " | " + std::to_string(i * i) + " |\n";
    const QString text = QString::fromStdString(table);
    shown.showEach(state, {text});
    state.counters["rows"] = double(state.range(0));
}
BENCHMARK(tableShown)->Arg(300)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The resident memory of the process in MiB, freed memory given back first.
double residentMiB() {
#if __has_include(<mimalloc.h>)
    mi_collect(true);
#endif
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// 6,000 short paragraphs (about 390 KB), as a model that loops or writes a long document gives.
QString manyParagraphs() {
    std::string text;
    for (int i = 0; i < 6000; ++i)
        text += "Paragraph " + std::to_string(i) + ": the model goes on writing one more short line.\n\n";
    return QString::fromStdString(text);
}

// A pasted file of 20,000 lines in one fenced block, as the user sends it.
QString longCodeBlock() {
    std::string text = "Why does this fail?\n\n```\n";
    for (int i = 0; i < 20000; ++i) text += "value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ")\n";
    return QString::fromStdString(text + "```\n");
}

// One message shown in a view of the transcript's width inside a scrolling window of 1024 by 640,
// then scrolled through from its start to its end a window's height at a time. Reported: the
// memory the message added once shown and once scrolled through, and the longest single frame
// (one turn of the event loop, the window drawn) from the moment it is set.
void longMessageScrolled(benchmark::State& state, const QString& text, bool user) {
    QQmlEngine engine;
    brindle::installMessageViews(engine);
    QQmlComponent component(&engine);
    component.setData(QByteArray("import QtQuick\nimport QtQuick.Window\nimport \"qrc:/brindle/qml\"\n"
                                 "Window { width: 1024; height: 640; visible: true\n"
                                 "  Flickable { objectName: \"scroller\"; anchors.fill: parent; contentHeight: view.height\n"
                                 "    MessageView { id: view; objectName: \"view\"; x: 172; width: 680; userStyle: ") +
                          (user ? "true; segmented: false; measuresNaturalWidth: true" : "false") + " } } }",
                      QUrl("qrc:/brindle/qml/Bench.qml"));
    std::unique_ptr<QObject> root(component.create());
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    auto* view = window ? window->findChild<QQuickItem*>("view") : nullptr;
    auto* scroller = window ? window->findChild<QQuickItem*>("scroller") : nullptr;
    if (!view || !scroller) {
        state.SkipWithError(component.errorString().toStdString().c_str());
        return;
    }
    // Fonts and caches that any first message sets up are set up before measuring.
    view->setProperty("text", "Some **words** and `code`.\n\n```\nx = 1\n```\n\n" + text.left(2000));
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    view->setProperty("text", QString());
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    double shownMiB = 0, scrolledMiB = 0, longestMs = 0, showMs = 0;
    std::size_t texts = 0;
    for (auto _ : state) {
        const double before = residentMiB();
        QElapsedTimer clock;
        clock.start();
        auto frame = [&](auto&& step) {
            QElapsedTimer one;
            one.start();
            step();
            QCoreApplication::processEvents();
            // (Items let go are deleted once back in the event loop, which these turns are not.)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            longestMs = std::max(longestMs, double(one.nsecsElapsed()) / 1e6);
        };
        frame([&] { view->setProperty("text", text); });
        for (int i = 0; i < 10; ++i) frame([] {});
        showMs = double(clock.nsecsElapsed()) / 1e6;
        shownMiB = residentMiB() - before;
        const double end = std::max(0.0, view->height() - 640);
        for (double y = 0; y < end + 640; y += 600) {
            frame([&] { scroller->setProperty("contentY", std::min(y, std::max(0.0, view->height() - 640))); });
            frame([] {});
        }
        scrolledMiB = residentMiB() - before;
        std::function<void(QQuickItem*)> count = [&](QQuickItem* item) {
            texts += item->objectName() == "messageText";
            for (auto* child : item->childItems()) count(child);
        };
        count(view);
        state.PauseTiming();
        view->setProperty("text", QString());
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.counters["text_KB"] = double(text.toUtf8().size()) / 1000.0;
    state.counters["shown_ms"] = showMs;
    state.counters["added_MiB_shown"] = shownMiB;
    state.counters["added_MiB_scrolled"] = scrolledMiB;
    state.counters["longest_frame_ms"] = longestMs;
    state.counters["texts_at_end"] = double(texts);
}
void longAnswerScrolled(benchmark::State& state) { longMessageScrolled(state, manyParagraphs(), false); }
BENCHMARK(longAnswerScrolled)->Unit(benchmark::kMillisecond)->Iterations(1);
void longUserCodeScrolled(benchmark::State& state) { longMessageScrolled(state, longCodeBlock(), true); }
BENCHMARK(longUserCodeScrolled)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}

// The cost of one streamed token in the message view: the reply grows by a word and the block
// model is brought up to date (segmenting, parsing the tail, comparing rows). And the cost of
// showing a long finished answer of many scripts: blocks made, text shaped and laid out.

#include "Views/MessageBlocksModel.h"
#include "Views/MessageViews.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

#include <benchmark/benchmark.h>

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

// One finished answer shown in a message view of the transcript's width, until the window settles.
void answerShown(benchmark::State& state) {
    QQmlEngine engine;
    brindle::installMessageViews(engine);
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport QtQuick.Window\nimport \"qrc:/brindle/qml\"\n"
                      "Window { width: 720; height: 900; visible: true\n  MessageView { objectName: \"view\"; width: 680 } }",
                      QUrl("qrc:/brindle/qml/Bench.qml"));
    std::unique_ptr<QObject> window(component.create());
    auto* view = window ? window->findChild<QQuickItem*>("view") : nullptr;
    if (!view) {
        state.SkipWithError(component.errorString().toStdString().c_str());
        return;
    }
    std::vector<QString> answers;
    for (unsigned i = 0; i < 12; ++i) answers.push_back(mixedScripts(i));
    std::size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming(); // an empty view first, so that every block is made anew
        view->setProperty("text", QString());
        QCoreApplication::processEvents();
        state.ResumeTiming();
        view->setProperty("text", answers[next++ % answers.size()]);
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
        benchmark::DoNotOptimize(view->implicitHeight());
    }
}
BENCHMARK(answerShown)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}

// The cost of one streamed token in the message view: the reply grows by a word and the block
// model is brought up to date (segmenting, parsing the tail, comparing rows).

#include "Views/MessageBlocksModel.h"

#include <QGuiApplication>

#include <benchmark/benchmark.h>

#include <string>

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

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}

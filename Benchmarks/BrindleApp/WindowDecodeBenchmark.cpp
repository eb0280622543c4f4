// The chat window's own speed: the application as `brindle` starts it (its window, its engines,
// a fresh history), a model folder opened with "--model", and a message sent through the
// composer's send path. For each run it prints the time from sending to the first piece of the
// answer shown in the window, the speed the window shows under the answer (measured on the
// window's thread from the pieces it received; stopped after about N pieces, as a user stops an
// answer), the frames the window drew meanwhile, the window thread's CPU time as a share of the
// answer's time, the cores the whole process kept busy meanwhile, and the window thread's CPU time
// and frames from sending to the first piece (its work beside the engine reading the prompt), and
// how long the process's other threads (the engine's among them) waited for a core meanwhile.
//
//   bench-window --model DIR [--prompt TEXT] [--pieces N] [--runs R]
//   bench-window --print-system-prompt    (the instructions a new chat sends, for bench-generate)
//   bench-window --print-temperature      (the temperature it samples at)
//
// Run it on a display (Benchmarks/BrindleApp/window-decode.sh starts a private Xvfb with a fresh
// home and compares with bench-generate on the same cores). Each run is a new chat; the model is
// loaded once, before the first.

#include "App/Shell/BrindleApp.h"
#include "App/Shell/EngineMakers.h"
#include "App/Shell/PlatformTheme.h"
#include "App/Shell/SceneGraphBackend.h"
#include "App/ChatController.h"
#include "Engine/PromptBuilder.h"
#include "Engine/PromptPresets.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTimer>

#include <chrono>
#include <ctime>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

using namespace brindle;

namespace {

struct Options {
    std::string model;
    std::string prompt = "Write a Python function that reads a CSV file and returns the average of "
                         "each numeric column. Explain how it works, then show an example.";
    int pieces = 200;
    int runs = 3;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--model") o.model = value;
        else if (key == "--prompt") o.prompt = value;
        else if (key == "--pieces") o.pieces = std::atoi(value);
        else if (key == "--runs") o.runs = std::atoi(value);
        else std::fprintf(stderr, "unknown option %s\n", key.c_str());
    }
    return o;
}

using Clock = std::chrono::steady_clock;
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the calling thread (the window's thread, where the app's notifications, bindings
// and layout run).
Clock::duration threadCpuTime() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// CPU time of the whole process: the engine's threads, the renderer's and the window's.
Clock::duration processCpuTime() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Time the process's threads other than the calling one spent ready to run but waiting for a
// core, from each thread's schedstat. While the engine reads the prompt on every core it may use,
// this is what the window's thread, the X connection's and the server beside them put off.
Clock::duration otherThreadsWaiting() {
    const std::string self = std::to_string(gettid());
    long long waitedNs = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        if (task.path().filename() == self) continue;
        std::ifstream stat(task.path() / "schedstat");
        long long running = 0, waiting = 0;
        if (stat >> running >> waiting) waitedNs += waiting;
    }
    return std::chrono::nanoseconds(waitedNs);
}

struct Run {
    Clock::time_point sent;
    Clock::duration sending{}; // the send call itself, on the window's thread
    std::optional<Clock::time_point> first, last;
    ChatMessagePtr message;
    Clock::duration windowCpu{}, processCpu{};
    Clock::duration sentCpu{}, firstCpu{}; // the window thread's CPU time at sending and at the first piece
    Clock::duration sentWaiting{}, firstWaiting{}; // the other threads' run-queue time at both
    int frames = 0;
    int framesBeforeFirst = 0; // drawn while the engine read the prompt
    bool done = false;
    bool stopped = false; // stopped after the pieces asked for; else the answer ended by itself
};

} // namespace

int main(int argc, char** argv) {
    // What a new chat in a fresh home sends: the general preset's text before the instructions,
    // sampled at the default temperature.
    if (argc == 2 && std::string(argv[1]) == "--print-system-prompt") {
        std::printf("%s\n", PromptBuilder::systemPrompt(PromptPresets::builtInText(PromptPreset::general)).c_str());
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--print-temperature") {
        std::printf("%g\n", ChatController::defaultTemperature);
        return 0;
    }
    const Options options = parse(argc, argv);
    if (options.model.empty()) {
        std::fprintf(stderr, "usage: bench-window --model DIR [--prompt TEXT] [--pieces N] [--runs R]\n");
        return 2;
    }
    // As main() of the app starts its window.
    const auto theme = PlatformTheme::applyForThisProcess();
    QGuiApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    QGuiApplication::setApplicationName("Brindle");
    QGuiApplication::setOrganizationName("Brindle");
    QGuiApplication::setDesktopFileName("brindle");
    QQuickStyle::setStyle("Basic");
    SceneGraphBackend::applyForThisProcess();
    BrindleApp::Options appOptions;
    appOptions.arguments = QStringList{"brindle", "--model", QString::fromStdString(options.model)};
    appOptions.makeEngines = appEngineMakers;
    appOptions.nativeFileDialogs = theme.nativeFileDialogs;
    appOptions.desktopBus = QString(); // no portal: nothing outside the process answers
    UpdateController::Config noUpdates;
    noUpdates.suppressed = true;
    appOptions.updates = noUpdates;
    BrindleApp brindle(std::move(appOptions));
    if (!brindle.loadWindow()) return 1;
    auto* window = qobject_cast<QQuickWindow*>(brindle.qml().rootObjects().value(0));
    if (!window) return 1;
    std::printf("window %dx%d\n", window->width(), window->height());

    auto& chat = brindle.chat();
    std::vector<Run> runs;
    Run* current = nullptr;
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        if (current && current->first && !current->done) ++current->frames;
        else if (current && !current->first) ++current->framesBeforeFirst;
    });
    const auto loadStart = Clock::now();
    bool loaded = false;
    std::function<void()> startRun;
    auto finish = [&](Run& r) {
        r.done = true;
        r.last = Clock::now();
        r.windowCpu = threadCpuTime() - r.windowCpu;
        r.processCpu = processCpuTime() - r.processCpu;
        QTimer::singleShot(1500, startRun);
    };
    chat.addObserver([&] {
        const auto kind = chat.runtime().state().kind;
        if (!loaded && kind == EngineRuntime::EngineState::Kind::ready) {
            loaded = true;
            const auto* renderer = window->rendererInterface();
            std::printf("model loaded in %.2f s; the window draws with %s\n", seconds(Clock::now() - loadStart),
                        renderer && renderer->graphicsApi() == QSGRendererInterface::Software ? "Qt Quick's software renderer"
                                                                                           : "OpenGL");
            QTimer::singleShot(500, startRun);
        }
        if (!current || current->done) return;
        const auto now = Clock::now();
        const auto& message = chat.activeMessage();
        if (!current->first && message && (!message->content.empty() || message->thinking)) {
            current->first = now;
            current->message = message;
            current->windowCpu = threadCpuTime();
            current->firstCpu = current->windowCpu;
            current->firstWaiting = otherThreadsWaiting();
            current->processCpu = processCpuTime();
        }
        if (!current->first) return;
        if (!chat.isStreaming()) {
            finish(*current);
            return;
        }
        // About the pieces asked for, by the speed the window shows: then Stop, as a user would.
        const auto& speed = chat.liveTokensPerSecond();
        if (speed && 1 + *speed * seconds(now - *current->first) >= options.pieces) {
            current->stopped = true;
            finish(*current);
            QTimer::singleShot(0, [&] { brindle.viewModel().stop(); });
        }
    });
    std::vector<double> rates, firsts;
    startRun = [&] {
        if (current) {
            const Run& r = *current;
            const double span = r.first && r.last ? seconds(*r.last - *r.first) : 0;
            const double busyShare = span > 0 ? seconds(r.windowCpu) / span : 0;
            const double cores = span > 0 ? seconds(r.processCpu) / span : 0;
            const double rate = r.message && r.message->tokensPerSecond ? *r.message->tokensPerSecond : 0;
            const double first = r.first ? seconds(*r.first - r.sent) : 0;
            // A stopped answer shows the speed the window measured; one that ended by itself, the engine's.
            std::printf("run %zu: sending %.3f s, first piece shown %.3f s after sending; %.1f tokens/s shown over %.1f s "
                        "(%s); %d frames (%.1f/s); window thread %.0f%% busy, process %.1f cores; before the first piece "
                        "the window thread took %.1f ms of CPU and drew %d frames, the process's other threads waited %.1f ms for "
                        "a core\n",
                        runs.size(), seconds(r.sending), first, rate, span, r.stopped ? "stopped" : "ended by itself",
                        r.frames, span > 0 ? r.frames / span : 0, 100 * busyShare, cores,
                        1e3 * seconds(r.firstCpu - r.sentCpu), r.framesBeforeFirst,
                        1e3 * seconds(r.firstWaiting - r.sentWaiting));
            std::fflush(stdout);
            rates.push_back(rate);
            firsts.push_back(first);
        }
        if (int(runs.size()) == options.runs) {
            double best = 0, bestFirst = 1e9;
            for (std::size_t i = 0; i < rates.size(); ++i) {
                best = std::max(best, rates[i]);
                bestFirst = std::min(bestFirst, firsts[i]);
            }
            std::printf("best %.1f tokens/s; best first piece %.3f s\n", best, bestFirst);
            QGuiApplication::quit();
            return;
        }
        brindle.viewModel().newChat();
        runs.emplace_back();
        current = &runs.back();
        current->sentCpu = threadCpuTime();
        current->sentWaiting = otherThreadsWaiting();
        current->sent = Clock::now();
        brindle.viewModel().send(QString::fromStdString(options.prompt));
        current->sending = Clock::now() - current->sent;
    };
    runs.reserve(std::size_t(options.runs) + 1);
    QTimer::singleShot(std::chrono::minutes(10), [] {
        std::fprintf(stderr, "bench-window: gave up after 10 minutes\n");
        QGuiApplication::exit(1);
    });
    return QGuiApplication::exec();
}

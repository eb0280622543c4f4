#ifdef BRINDLE_WITH_QT

// What `brindle` does before it opens a window: the switches it answers without a display, and a
// reply written to the terminal.

#include "App/Shell/CommandLine.h"
#include "App/Shell/DownloadCommand.h"
#include "Hub/HubEnvironment.h"
#include "LoopbackHub.h"
#include "App/Shell/EngineMakers.h"
#include "App/Shell/HeadlessReply.h"
#include "Data/TextRules.h"
#include "Engine/PromptBuilder.h"
#include "AppTestSupport.h"
#include "../Skerrow/PackFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

using namespace brindle;

TEST(CommandLine, TellsTheSwitchesAnsweredWithoutAWindowFromTheRest) {
    using A = CommandLine::Action;
    struct Case {
        std::vector<std::string> args;
        A action;
        std::optional<std::string> model, prompt;
    } cases[] = {
        {{"brindle"}, A::window, {}, {}},
        {{"brindle", "--version"}, A::version, {}, {}},
        {{"brindle", "--model", "/m", "--help", "--version"}, A::help, "/m", {}},
        {{"brindle", "--model", "/m"}, A::window, "/m", {}},
        {{"brindle", "--model=/m", "--route", "settings", "-platform", "offscreen"}, A::window, "/m", {}},
        {{"brindle", "--model", "/m", "--prompt", "Hi there"}, A::reply, "/m", "Hi there"},
        {{"brindle", "--prompt=--version", "--model=/a b"}, A::reply, "/a b", "--version"}, // a value, not a switch
        {{"brindle", "--prompt", "Hi"}, A::usageError, {}, "Hi"},
        {{"brindle", "--model", "/m", "--prompt"}, A::usageError, "/m", {}},
        {{"brindle", "--model"}, A::usageError, {}, {}},
        {{"brindle", "--", "--version"}, A::window, {}, {}},
        {{"brindle", "--download", "org/name"}, A::download, {}, {}},
        {{"brindle", "--download=org/name", "--model", "/m"}, A::download, "/m", {}},
        {{"brindle", "--download", "org/name", "--prompt", "Hi"}, A::usageError, {}, "Hi"},
        {{"brindle", "--download"}, A::usageError, {}, {}},
        // A mistyped switch is refused; the window's and Qt's own, with their values, are not.
        {{"brindle", "--model", "m", "--promt", "hi"}, A::usageError, "m", {}},
        {{"brindle", "-x"}, A::usageError, {}, {}},
        {{"brindle", "--model=/m", "--open-chat", "-1", "--route=settings", "--capture-dark", "--seed-demo",
          "--platform=offscreen", "-qwindowgeometry", "640x400", "-reverse"},
         A::window, "/m", {}},
        {{"brindle", "--webEngineArgs", "--remote-debugging-port=9222"}, A::window, {}, {}},
        {{"brindle", "--", "-x"}, A::window, {}, {}},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const auto line = CommandLine::parse(c.args);
        EXPECT_EQ(line.action, c.action);
        EXPECT_EQ(line.model, c.model);
        EXPECT_EQ(line.prompt, c.prompt);
        if (c.action == A::download) {
            EXPECT_EQ(line.download, "org/name");
        }
        EXPECT_EQ(line.error.empty(), c.action != A::usageError);
    }
    EXPECT_EQ(CommandLine::parse({"brindle", "--model", "m", "--promt", "hi"}).error, "unknown option --promt");
    EXPECT_EQ(CommandLine::versionText().rfind("Brindle ", 0), 0u);
    EXPECT_NE(CommandLine::helpText().find("--prompt"), std::string::npos);
    EXPECT_NE(CommandLine::helpText().find("--download"), std::string::npos);
}

// The manual page tells every switch that --help tells, and where downloads go as --help does.
TEST(CommandLine, ManualPageTellsWhatTheHelpTells) {
    std::ifstream in(std::filesystem::path(BRINDLE_SOURCE_DIR) / "packaging" / "brindle.1");
    ASSERT_TRUE(in) << "packaging/brindle.1";
    std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // roff writes a hyphen as "\-"
    for (std::size_t at; (at = page.find("\\-")) != std::string::npos;) page.replace(at, 2, "-");
    const std::string help = CommandLine::helpText();
    std::regex option("--[a-z][a-z-]*");
    int options = 0;
    for (std::sregex_iterator it(help.begin(), help.end(), option), end; it != end; ++it, ++options)
        EXPECT_NE(page.find(it->str()), std::string::npos) << it->str() << " is missing from the manual page";
    EXPECT_GT(options, 5);
    for (const char* place : {"hub cache", "HF_HUB_CACHE", "HF_HOME"})
        EXPECT_NE(page.find(place), std::string::npos) << place;
    // ~/Models is only where earlier versions kept their models, never where downloads go.
    EXPECT_EQ(page.find("downloaded from the model hub into\n.I ~/Models"), std::string::npos);
}



namespace {

// An engine that answers at once with the events it is given, or fails to load.
class ReplyingEngine : public ChatEngine {
public:
    ReplyingEngine(std::vector<EngineEvent> events, std::exception_ptr loadError = nullptr)
        : events_(std::move(events)), loadError_(loadError) {}
    std::string id() const override { return "local/tiny"; }
    bool isLoaded() const override { return loaded; }
    void load(const LoadProgress&) override {
        if (loadError_) std::rethrow_exception(loadError_);
        loaded = true;
    }
    void unload() override { loaded = false; }
    EngineEventStream stream(std::vector<EngineMessage> history, std::string, double, pellucor::Uuid) override {
        prompts = history;
        auto [events, sink] = makeEngineEventStream();
        for (const auto& e : events_) sink.send(e);
        sink.finish();
        return std::move(events);
    }
    bool loaded = false;
    std::vector<EngineMessage> prompts;

private:
    std::vector<EngineEvent> events_;
    std::exception_ptr loadError_;
};

struct Captured {
    int status;
    std::string out, err;
};

// What `run` writes to its two streams, and its exit status.
Captured capture(const std::function<int(std::FILE*, std::FILE*)>& run) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status = run(out, err);
    auto read = [](std::FILE* f) {
        std::string s;
        std::rewind(f);
        for (int c; (c = std::fgetc(f)) != EOF;) s += char(c);
        std::fclose(f);
        return s;
    };
    return {status, read(out), read(err)};
}

// The reply through stand-in engines: `engine` serves folders in the hub's layout, `streamedEngine`
// SSD-streamed ones (recording the folder it was given).
Captured reply(const std::filesystem::path& folder, const std::shared_ptr<ChatEngine>& engine,
               const std::shared_ptr<ChatEngine>& streamedEngine = nullptr,
               std::filesystem::path* streamedFolder = nullptr, const std::string& prompt = "Why is the sky blue?") {
    return capture([&](std::FILE* out, std::FILE* err) {
        return HeadlessReply::run(
            folder, prompt,
            [&](const std::shared_ptr<ChatModelStore>&, const std::shared_ptr<UserDefaults>&) {
                EngineRuntime::EngineMakers makers;
                makers.inMemory = [engine](const CatalogModel&, std::optional<StreamedMoERuntimeSettings>) { return engine; };
                if (streamedEngine)
                    makers.streamed = [&](const CatalogModel&, const std::filesystem::path& at,
                                          const StreamedMoERuntimeSettings&) {
                        if (streamedFolder) *streamedFolder = at;
                        return streamedEngine;
                    };
                return makers;
            },
            out, err);
    });
}

Captured download(const std::string& repo, const hub::HubEnvironment& env) {
    return capture([&](std::FILE* out, std::FILE* err) { return DownloadCommand::run(repo, env, out, err); });
}

} // namespace

TEST(HeadlessReply, WritesTheAnswerAndReportsWhatStopsIt) {
    const auto dir = std::filesystem::path(BRINDLE_BINARY_DIR) / "test-scratch" / "headless-reply";
    std::filesystem::remove_all(dir);
    const auto folder = brindle::testing::writeModelFolder(dir / "tiny");

    auto engine = std::make_shared<ReplyingEngine>(std::vector<EngineEvent>{
        EngineEvent::prefill(3, 3), EngineEvent::thinkingDelta("hmm"), EngineEvent::delta("Rayleigh "),
        EngineEvent::delta("scattering."), EngineEvent::completed(42.0)});
    auto ok = reply(folder, engine);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "Rayleigh scattering.\n"); // the reasoning is left out
    EXPECT_NE(ok.err.find("42.0 tokens/s"), std::string::npos);
    ASSERT_EQ(engine->prompts.size(), 1u);
    EXPECT_EQ(engine->prompts[0].text, "Why is the sky blue?");
    EXPECT_FALSE(engine->loaded); // unloaded at the end

    // An SSD-streamed folder goes to the streamed engine, with its folder.
    const auto pack = dir / "pack";
    skerrow::testing::writePack(pack.string());
    auto streamed = std::make_shared<ReplyingEngine>(
        std::vector<EngineEvent>{EngineEvent::delta("From the SSD."), EngineEvent::completed()});
    std::filesystem::path given;
    auto fromPack = reply(pack, engine, streamed, &given);
    EXPECT_EQ(fromPack.status, 0) << fromPack.err;
    EXPECT_EQ(fromPack.out, "From the SSD.\n");
    EXPECT_EQ(given, pack);
    EXPECT_EQ(reply(pack, engine).status, 1); // a build without the streamed engine says so

    struct Failure {
        const char* name;
        std::filesystem::path folder;
        std::shared_ptr<ChatEngine> engine;
        const char* says;
    } failures[] = {
        {"not a model", dir / "missing", engine, "cannot be opened as a model"},
        {"load fails", folder,
         std::make_shared<ReplyingEngine>(std::vector<EngineEvent>{},
                                          std::make_exception_ptr(EngineError::unavailable("Out of memory."))),
         "Out of memory."},
        {"ends early", folder, std::make_shared<ReplyingEngine>(std::vector<EngineEvent>{EngineEvent::delta("Ray")}),
         "ended before the model finished"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        auto r = reply(f.folder, f.engine);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(f.says), std::string::npos) << r.err;
    }

    // A prompt over the model's context loses its end and says so, as the window does, instead of
    // running the model past what it was trained on.
    const std::string question = "Summarise this: ";
    const std::string huge = question + std::string(200000, 'x');
    auto answering = std::make_shared<ReplyingEngine>(
        std::vector<EngineEvent>{EngineEvent::delta("A summary."), EngineEvent::completed()});
    auto cut = reply(folder, answering, nullptr, nullptr, huge);
    EXPECT_EQ(cut.status, 0) << cut.err;
    ASSERT_EQ(answering->prompts.size(), 1u);
    const auto& sent = answering->prompts[0].text;
    EXPECT_EQ(sent.rfind(question, 0), 0u);
    EXPECT_LT(sent.size(), huge.size());
    EXPECT_NE(cut.err.find("is longer than"), std::string::npos) << cut.err;
    EXPECT_NE(cut.err.find(text::groupedDigits(huge.size() - sent.size()) + " characters were left out"), std::string::npos)
        << cut.err;
    // A pack's is the context its engine is made with (4,096 tokens unless set), not the folder's
    // 8,192: before, such a prompt reached the engine at twice what it takes and was refused.
    auto streamedAnswer = std::make_shared<ReplyingEngine>(
        std::vector<EngineEvent>{EngineEvent::delta("A summary."), EngineEvent::completed()});
    auto packCut = reply(pack, engine, streamedAnswer, nullptr, huge);
    EXPECT_EQ(packCut.status, 0) << packCut.err;
    ASSERT_EQ(streamedAnswer->prompts.size(), 1u);
    EXPECT_LE(PromptBuilder::estimatedTokens(streamedAnswer->prompts[0].text), PromptBuilder::budget(4096));
    EXPECT_NE(packCut.err.find("of its 4,096-token context"), std::string::npos) << packCut.err;
}

// The app's own engines open the folder given with "--model", a checkpoint or a Tarnel pack.
TEST(HeadlessReply, TheAppsOwnEnginesOpenTheFolderTheyAreGiven) {
    const auto dir = std::filesystem::path(BRINDLE_BINARY_DIR) / "test-scratch" / "headless-reply-app";
    std::filesystem::remove_all(dir);
    const auto folder = brindle::testing::writeModelFolder(dir / "tiny");
    const auto pack = dir / "pack";
    skerrow::testing::writePack(pack.string());
    // Each load gets as far as the files themselves: the checkpoint's weights stop this one (its
    // config names a model type and nothing else, which loads with the published defaults), and
    // the pack is read by the streamed engine.
    for (const auto& [at, stops] :
         {std::pair{folder, "model.safetensors"}, std::pair{pack, "load the SSD-streamed model"}}) {
        auto r = capture([&](std::FILE* out, std::FILE* err) {
            return HeadlessReply::run(at, "Why is the sky blue?", appEngineMakers, out, err);
        });
        SCOPED_TRACE(at.string());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(stops), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("files are missing"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("is not supported"), std::string::npos) << r.err;
    }
}

// "brindle --download" against the loopback hub: the model's folder on stdout, a progress line
// at each tenth on stderr; a model this build cannot run is refused, with the reason, before its
// weights are asked for.
TEST(DownloadCommand, FetchesIntoTheHubCacheOrRefusesWithTheReason) {
    const auto dir = std::filesystem::path(BRINDLE_BINARY_DIR) / "test-scratch" / "download-command";
    std::filesystem::remove_all(dir);
    skerrow::testing::LoopbackHub server;
    const std::string commit(40, 'e');
    server.setRepository("org/model", commit,
                         {{"config.json", {R"({"model_type":"llama"})", "", 0, false}},
                          {"model.safetensors", {std::string(400000, 'w'), "", 0, true}},
                          {"tokenizer.json", {"{}", "", 0, false}}});
    hub::HubEnvironment env;
    env.endpoint = server.baseURL();
    env.cacheDirectory = dir / "hub";
    auto ok = download("org/model", env);
    EXPECT_EQ(ok.status, 0) << ok.err;
    const auto snapshot = dir / "hub" / "models--org--model" / "snapshots" / commit;
    EXPECT_EQ(ok.out, snapshot.string() + "\n");
    EXPECT_NE(ok.err.find("Downloading org/model: 0% (0.0 of 0.4 MB)\n"), std::string::npos) << ok.err;
    EXPECT_NE(ok.err.find("Downloading org/model: 100% (0.4 of 0.4 MB)\n"), std::string::npos) << ok.err;
    EXPECT_NE(ok.err.find("org/model is ready"), std::string::npos) << ok.err;
    EXPECT_EQ(DownloadCommand::progressLine("a/b", 113000000, 269100000), "Downloading a/b: 41% (113.0 of 269.1 MB)");

    server.setRepository("org/model", commit,
                         {{"config.json", {R"({"model_type":"deepseek_v9"})", "", 0, false}},
                          {"model.safetensors", {std::string(400000, 'w'), "", 0, true}}});
    std::filesystem::remove_all(dir / "hub");
    server.clearRequests();
    auto refused = download("org/model", env);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("org/model can't run here: Architecture \u201cdeepseek_v9\u201d isn't supported."),
              std::string::npos)
        << refused.err;
    for (const auto& r : server.requests()) EXPECT_EQ(r.path.find("model.safetensors"), std::string::npos) << r.path;

    env.endpoint = "http://127.0.0.1:9";
    auto unreachable = download("org/model", env);
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_EQ(unreachable.err.rfind("brindle: Download failed: ", 0), 0u) << unreachable.err;
    for (const char* bad : {"noslash", "a/b/c", "../x", ""}) EXPECT_EQ(download(bad, env).status, 2) << bad;
}

#endif

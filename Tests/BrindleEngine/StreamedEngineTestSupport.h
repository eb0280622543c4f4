#pragma once

// The streamed engine's fixtures: the tiny runnable Tarnel model of the Skerrow suite with a
// Gemma word-level tokenizer beside it, an engine environment over it, a scripted runner for
// the paths a random model cannot steer, and a collector of a turn's events.

#include "Engine/StreamedMoEEngine.h"
#include "Engine/StreamedRunnerAdapter.h"

#include "../Skerrow/GenerationFixture.h"
#include "../Skerrow/RunnerModelFixture.h"
#include "../Skerrow/StreamedRunnerFixture.h"

#include "PellucorCommon/Utilities/Uuid.h"
#include "Skerrow/Runtime/Generation/Half.h"
#include "Skerrow/Runtime/Generation/RawCompletion.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brindle::testing {

inline const char* tinyStreamedID = "streamed-moe/tiny";

// The Gemma test vocabulary filled up to the tiny model's 48 entries with the words the chat
// renderer writes.
inline skerrow::testing::TinyVocab tinyStreamedVocab() {
    auto v = skerrow::testing::gemmaVocab();
    for (const char* w : {"user", "model", "system", "hello", "again", "more", "a", "z", "Be", "brief."})
        if (std::find(v.pieces.begin(), v.pieces.end(), w) == v.pieces.end()) v.pieces.push_back(w);
    for (int i = 0; v.specials.size() + v.pieces.size() < 48; ++i) v.pieces.push_back("w" + std::to_string(i));
    return v;
}

// The vocabulary as a word-level tokenizer.json with the plain words first (ids 0, 1, ...) and
// the special tokens after them.
inline std::string wordsFirstTokenizerJson(const skerrow::testing::TinyVocab& v) {
    using skerrow::testing::jsonString;
    std::string added = "[", vocab = "{";
    int id = 0;
    for (const auto& p : v.pieces) {
        if (id) vocab += ",";
        vocab += jsonString(p) + ":" + std::to_string(id++);
    }
    bool first = true;
    for (const auto& s : v.specials) {
        if (!first) added += ",";
        first = false;
        added += R"({"id":)" + std::to_string(id) + R"(,"content":)" + jsonString(s) +
                 R"(,"special":true,"lstrip":false,"rstrip":false,"normalized":false,"single_word":false})";
        vocab += "," + jsonString(s) + ":" + std::to_string(id++);
    }
    return R"({"added_tokens":)" + added + R"(],"pre_tokenizer":{"type":"WhitespaceSplit"},"model":{"type":"WordLevel","vocab":)" +
           vocab + R"(},"unk_token":"<unk>"},"decoder":{"type":"WordPiece","prefix":"##","cleanup":false}})";
}

struct TinyStreamedModel {
    skerrow::testing::TinyModel model;
    std::filesystem::path directory;
    skerrow::testing::TinyVocab vocab;
    // The shape the folder holds.
    skerrow::ArchConfig arch;
};

// A family's test vocabulary filled up to the tiny models' 48 entries with the words the chat
// renderers write.
inline skerrow::testing::TinyVocab filledVocab(skerrow::testing::TinyVocab v) {
    for (const char* w : {"user", "model", "system", "assistant", "hello", "again", "more", "a", "z", "Be", "brief.",
                          "thought", "\n"})
        if (std::find(v.pieces.begin(), v.pieces.end(), w) == v.pieces.end()) v.pieces.push_back(w);
    for (int i = 0; v.specials.size() + v.pieces.size() < 48; ++i) v.pieces.push_back("w" + std::to_string(i));
    return v;
}

// Writes the tiny model into a fresh scratch directory of the current test, with its tokenizer.
inline TinyStreamedModel writeTinyStreamedModel(int64_t experts = 8) {
    TinyStreamedModel out;
    const std::string dir = skerrow::testing::scratchDir() + "/tiny.tarnel";
    out.model = skerrow::testing::writeTinyModel(dir, experts);
    out.directory = dir;
    out.vocab = tinyStreamedVocab();
    skerrow::testing::writeFile(dir + "/tokenizer/tokenizer.json", wordsFirstTokenizerJson(out.vocab));
    skerrow::testing::writeFile(dir + "/tokenizer/tokenizer_config.json", out.vocab.configJson);
    out.arch = out.model.pack.arch;
    return out;
}

// A tiny folder of another family (Qwen 3.6 with delta-net layers, LFM2-MoE, Flint) with a
// tokenizer of the family's chat format beside it.
inline TinyStreamedModel writeTinyStreamedFamily(StreamedMoEArchitecture family) {
    TinyStreamedModel out;
    const std::string dir = skerrow::testing::scratchDir() + "/family" + std::to_string(static_cast<int>(family)) + ".tarnel";
    out.directory = dir;
    switch (family) {
    case StreamedMoEArchitecture::gemma4: return writeTinyStreamedModel();
    case StreamedMoEArchitecture::qwen36:
        out.arch = skerrow::testing::writeTinyQwen(dir).pack.arch;
        out.vocab = filledVocab(skerrow::testing::qwenVocab());
        break;
    case StreamedMoEArchitecture::lfm2moe:
        out.arch = skerrow::testing::writeTinyLfm(dir).pack.arch;
        out.vocab = filledVocab(skerrow::testing::lfmVocab(true));
        break;
    case StreamedMoEArchitecture::flint:
        out.arch = skerrow::testing::writeTinyFlint(dir).pack.arch;
        out.vocab = filledVocab(skerrow::testing::flintVocab(true));
        break;
    }
    skerrow::testing::writeFile(dir + "/tokenizer/tokenizer.json", out.vocab.tokenizerJson());
    skerrow::testing::writeFile(dir + "/tokenizer/tokenizer_config.json", out.vocab.configJson);
    return out;
}

inline CatalogModel streamedEntry(const std::string& id = tinyStreamedID) {
    CatalogModel m;
    m.id = id;
    m.displayName = "Tiny streamed";
    m.backend = CatalogModel::Backend::streamedMoE;
    return m;
}

// Knobs a test turns while the engine runs.
struct StreamedKnobs {
    std::atomic<bool> thinking{false};
    std::atomic<std::int64_t> replyCap{8};
    StreamedMoEArchitecture architecture = StreamedMoEArchitecture::gemma4;
};

inline StreamedMoEEngine::Environment tinyEnvironment(const TinyStreamedModel& m, std::shared_ptr<StreamedKnobs> knobs) {
    StreamedMoEEngine::Environment env;
    env.variantArchitecture = [knobs](const std::string& id) -> std::optional<StreamedMoEArchitecture> {
        if (id == tinyStreamedID) return knobs->architecture;
        return std::nullopt;
    };
    env.thinkingEnabled = [knobs] { return knobs->thinking.load(); };
    env.maxReplyTokens = [knobs] { return knobs->replyCap.load(); };
    env.systemPrompt = [] { return std::string("Be brief."); };
    env.expectedArchitecture = std::make_shared<skerrow::ArchConfig>(m.arch);
    return env;
}

// A runner that answers with a script: after each prefill the i-th decode position puts its
// largest logit on script[i] (then on `fallback`). It counts what it is fed and may sleep per
// token, so that a turn is still running when a test cancels it.
class ScriptedRunner : public skerrow::ContinuableLogitProducer,
                       public skerrow::ContextWindowReporting,
                       public skerrow::ChunkedPrefillRunner,
                       public CancellablePrefill {
public:
    ScriptedRunner(std::int64_t vocab, std::vector<std::int32_t> script) : vocab(vocab), script(std::move(script)) {}

    void reset() override {
        fed.clear();
        ++resets;
    }
    void produce(std::int32_t token, std::int64_t position, skerrow::LogitBuffer& into) override {
        if (position != static_cast<std::int64_t>(fed.size())) throw std::logic_error("position out of order");
        if (auto delay = perTokenDelay.load(); delay.count()) std::this_thread::sleep_for(delay);
        fed.push_back(token);
        ++fedTotal;
        writeLogits(into, step++);
    }
    std::int64_t continuationPosition() const override { return static_cast<std::int64_t>(fed.size()); }
    void prepareForContinuation(std::int64_t expected) override {
        if (expected <= 0 || expected > static_cast<std::int64_t>(fed.size())) throw std::runtime_error("cannot continue");
        fed.resize(static_cast<std::size_t>(expected));
    }
    std::int64_t maxContext() const override { return window; }
    skerrow::PrefillResult prefillChunked(std::span<const std::int32_t> tokens, std::int64_t start,
                                          skerrow::PrefillOutputMode, const skerrow::PrefillRuntimeConfig&,
                                          skerrow::LogitBuffer& into,
                                          const std::function<void(std::int64_t)>& onProgress) override {
        if (start != static_cast<std::int64_t>(fed.size())) throw std::logic_error("prefill out of order");
        for (auto t : tokens) {
            if (cancel.stop_requested()) throw skerrow::GenerationCancelled();
            fed.push_back(t);
            ++fedTotal;
        }
        prefilled.push_back(static_cast<std::int64_t>(tokens.size()));
        for (std::int64_t done = progressEvery; done < static_cast<std::int64_t>(tokens.size()); done += progressEvery)
            onProgress(done);
        onProgress(static_cast<std::int64_t>(tokens.size()));
        step = 0;
        writeLogits(into, step++);
        return {static_cast<std::int64_t>(fed.size()), skerrow::PrefillSeed::logitsWritten()};
    }
    void setCancellation(std::stop_token token) override { cancel = token; }

    void writeLogits(skerrow::LogitBuffer& into, std::size_t i) const {
        std::span<std::uint16_t> logits(into.at<std::uint16_t>(0), into.length() / 2);
        std::fill(logits.begin(), logits.end(), skerrow::floatToHalf(0.0f));
        const std::int32_t next = i < script.size() ? script[i] : fallback;
        logits[static_cast<std::size_t>(next)] = skerrow::floatToHalf(8.0f);
    }

    std::int64_t vocab;
    std::vector<std::int32_t> script;
    std::int32_t fallback = 0;
    std::int64_t window = 1 << 20;
    std::vector<std::int32_t> fed;
    std::vector<std::int64_t> prefilled;
    std::int64_t fedTotal = 0;
    std::size_t step = 0;
    int resets = 0;
    // Set by the test while a turn may still be running on the engine's thread.
    std::atomic<std::chrono::microseconds> perTokenDelay{std::chrono::microseconds(0)};
    // Prefill progress is reported after every this many tokens, and at the end.
    std::int64_t progressEvery = 1 << 30;
    std::stop_token cancel;
};

class RewindableScriptedRunner : public ScriptedRunner, public RewindableLogitProducer {
public:
    using ScriptedRunner::ScriptedRunner;
};

// Installs `runner` as the forward runner of every load of the environment.
inline void useRunner(StreamedMoEEngine::Environment& env, std::shared_ptr<skerrow::ContinuableLogitProducer> runner) {
    env.makeRunner = [runner](StreamedMoEArchitecture, const skerrow::Model&, const std::shared_ptr<skerrow::MetalContext>&,
                              std::int64_t, const skerrow::RuntimeConfiguration&) { return runner; };
}

struct Turn {
    std::vector<EngineEvent> events;
    std::exception_ptr error;
    std::string answer, thinking;
    std::vector<EngineEvent::Prefill> prefills;
    std::optional<EngineEvent::Completed> completed;

    std::string errorText() const {
        if (!error) return {};
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    std::optional<EngineError::Kind> errorKind() const {
        if (!error) return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const EngineError& e) {
            return e.kind();
        } catch (...) {
            return std::nullopt;
        }
    }
};

// Reads the stream to its end; `onEvent` may act on each event (return false to stop reading).
inline Turn collect(EngineEventStream& stream, const std::function<bool(const EngineEvent&)>& onEvent = {}) {
    Turn t;
    try {
        while (auto e = stream.next()) {
            t.events.push_back(*e);
            if (auto* d = e->as<EngineEvent::Delta>()) t.answer += d->text;
            if (auto* d = e->as<EngineEvent::ThinkingDelta>()) t.thinking += d->text;
            if (auto* p = e->as<EngineEvent::Prefill>()) t.prefills.push_back(*p);
            if (auto* c = e->as<EngineEvent::Completed>()) t.completed = *c;
            if (onEvent && !onEvent(*e)) break;
        }
    } catch (...) {
        t.error = std::current_exception();
    }
    return t;
}

inline Turn runTurn(ChatEngine& engine, std::vector<EngineMessage> history, pellucor::Uuid conversation,
                    double temperature = 0, std::string system = "Be brief.") {
    auto stream = engine.stream(std::move(history), std::move(system), temperature, conversation);
    return collect(stream);
}

} // namespace brindle::testing

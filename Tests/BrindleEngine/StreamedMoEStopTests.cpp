// A turn of the streamed engine stopped at any moment, on every runner shape (attention with
// sliding rings, gated delta-net layers, LFM2's short convolutions, Flint's sliding windows):
// the next turn's logits are those a fresh session gives the same history, bit for bit. The
// runners are the real ones behind a probe that stops the turn where a case says (from inside the
// prompt's progress callback, as the user's stop reaches it, or after a decoding step) and keeps
// the logits it writes.

#include "StreamedEngineTestSupport.h"

#include "PellucorCommon/Utilities/CancellationError.h"
#include "Skerrow/Runtime/Generation/Half.h"
#include "Skerrow/Runtime/Inference/FlintForwardRunner.h"
#include "Skerrow/Runtime/Inference/ForwardRunnerFactory.h"
#include "Skerrow/Runtime/Inference/LFM2MoEForwardRunner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace brindle::testing {
namespace {

// Where a turn stops: at the prompt report that says `done` tokens are read (-1: none), at the
// prompt report of that index (-1: none), at a chunk's end, or once the decoding step `step` has
// given its logits (0: none).
struct StopPlan {
    std::int64_t atReport = -1;
    int atStep = 0;
    int atReportIndex = -1;
    // At the end of the prompt's chunk of this number (from 1; 0: none), where the runner holds
    // every token reported.
    int atChunkEnd = 0;
};

// The real runner with the stop of a plan and a record of every logit row it writes.
class ProbeRunner : public skerrow::ContinuableLogitProducer,
                    public skerrow::ContextWindowReporting,
                    public skerrow::ChunkedPrefillRunner,
                    public CancellablePrefill {
public:
    explicit ProbeRunner(std::shared_ptr<skerrow::ContinuableLogitProducer> inner)
        : inner_(std::move(inner)), window_(dynamic_cast<skerrow::ContextWindowReporting*>(inner_.get())),
          chunked_(dynamic_cast<skerrow::ChunkedPrefillRunner*>(inner_.get())),
          cancellable_(dynamic_cast<CancellablePrefill*>(inner_.get())) {}

    void reset() override { inner_->reset(); }
    void produce(std::int32_t token, std::int64_t position, skerrow::LogitBuffer& into) override {
        inner_->produce(token, position, into);
        keep(into);
        if (++steps == plan.atStep) stopNow();
    }
    std::int64_t continuationPosition() const override { return inner_->continuationPosition(); }
    void prepareForContinuation(std::int64_t expected) override { inner_->prepareForContinuation(expected); }
    std::int64_t maxContext() const override { return window_->maxContext(); }
    skerrow::PrefillResult prefillChunked(std::span<const std::int32_t> tokens, std::int64_t start,
                                          skerrow::PrefillOutputMode mode, const skerrow::PrefillRuntimeConfig& config,
                                          skerrow::LogitBuffer& into,
                                          const std::function<void(std::int64_t)>& onProgress) override {
        auto result = chunked_->prefillChunked(tokens, start, mode, config, into, [&](std::int64_t done) {
            reports.push_back(done);
            const bool chunkEnd = inner_->continuationPosition() == start + done;
            chunkEnds += chunkEnd;
            if (onProgress) onProgress(done);
            if (done == plan.atReport || int(reports.size()) - 1 == plan.atReportIndex ||
                (chunkEnd && chunkEnds == plan.atChunkEnd))
                stopNow();
        });
        keep(into);
        return result;
    }
    void setCancellation(std::stop_token token) override {
        if (cancellable_) cancellable_->setCancellation(std::move(token));
    }

    // Arms a plan for the next turn, stopping it through `stop`.
    void arm(StopPlan next, std::stop_source* stop) {
        plan = next;
        stop_ = stop;
        logits.clear();
        reports.clear();
        steps = chunkEnds = 0;
    }

    // Keeps what the turn recorded.
    void disarm() {
        plan = {};
        stop_ = nullptr;
    }

    StopPlan plan;
    std::vector<std::vector<std::uint16_t>> logits;
    std::vector<std::int64_t> reports;
    int steps = 0, chunkEnds = 0;
    bool stopped = false;

protected:
    std::shared_ptr<skerrow::ContinuableLogitProducer> inner_;

private:
    void keep(const skerrow::LogitBuffer& into) {
        const auto* p = into.at<std::uint16_t>(0);
        logits.emplace_back(p, p + into.length() / 2);
    }
    void stopNow() {
        if (!stop_) return;
        stopped = true;
        stop_->request_stop();
    }
    skerrow::ContextWindowReporting* window_;
    skerrow::ChunkedPrefillRunner* chunked_;
    CancellablePrefill* cancellable_;
    std::stop_source* stop_ = nullptr;
};

class RewindableProbe final : public ProbeRunner, public RewindableLogitProducer {
public:
    using ProbeRunner::ProbeRunner;
    std::int64_t maxRewindDistance() const override {
        return dynamic_cast<const RewindableLogitProducer&>(*inner_).maxRewindDistance();
    }
};

class PrefixKeepingProbe final : public ProbeRunner, public PrefixKeepingLogitProducer {
public:
    using ProbeRunner::ProbeRunner;
    std::int64_t maxRewindDistance() const override {
        return dynamic_cast<const PrefixKeepingLogitProducer&>(*inner_).maxRewindDistance();
    }
};

// LFM2-MoE and Flint read a prompt in chunks of this many tokens here (their own size would take
// the whole prompt in one); the others in the engine's chunks of 128.
constexpr std::int64_t kRewindingChunk = 64;

struct Probed {
    std::shared_ptr<StreamedMoEEngine> engine;
    std::shared_ptr<ProbeRunner> probe;
};

Probed probedEngine(const TinyStreamedModel& m, const std::shared_ptr<StreamedKnobs>& knobs) {
    auto env = tinyEnvironment(m, knobs);
    auto slot = std::make_shared<std::shared_ptr<ProbeRunner>>();
    env.makeRunner = [slot](StreamedMoEArchitecture architecture, const skerrow::Model& model,
                            const std::shared_ptr<skerrow::MetalContext>& context, std::int64_t maxContext,
                            const skerrow::RuntimeConfiguration& configuration)
        -> std::shared_ptr<skerrow::ContinuableLogitProducer> {
        std::shared_ptr<ProbeRunner> probe;
        if (architecture == StreamedMoEArchitecture::lfm2moe || architecture == StreamedMoEArchitecture::flint) {
            auto runner = skerrow::makeForwardRunner(model, *context, maxContext, configuration);
            if (auto* lfm = dynamic_cast<skerrow::LFM2MoEForwardRunner*>(runner.runner.get()))
                lfm->setPrefillChunkTokens(kRewindingChunk);
            if (auto* flint = dynamic_cast<skerrow::FlintForwardRunner*>(runner.runner.get()))
                flint->setPrefillChunkTokens(kRewindingChunk);
            probe = std::make_shared<RewindableProbe>(
                std::make_shared<RewindableStreamedRunnerAdapter>(std::move(runner), context));
        } else {
            auto inner = makeStreamedRunner(architecture, model, context, maxContext, configuration);
            if (dynamic_cast<PrefixKeepingLogitProducer*>(inner.get()))
                probe = std::make_shared<PrefixKeepingProbe>(std::move(inner));
            else
                probe = std::make_shared<ProbeRunner>(std::move(inner));
        }
        *slot = probe;
        return probe;
    };
    auto engine = StreamedMoEEngine::make(streamedEntry(), m.directory, {}, env);
    engine->load({});
    engine->session()->waitForPrewarm();
    return {engine, *slot};
}

// One turn on the session, stopped where the plan says; the answer it showed.
struct TurnOutcome {
    bool cancelled = false;
    std::string shown;
    bool reasoned = false;
};

TurnOutcome runPlanned(Probed& p, const std::vector<EngineMessage>& history, const pellucor::Uuid& conversation,
                       StopPlan plan = {}) {
    std::stop_source stop;
    p.probe->arm(plan, &stop);
    TurnOutcome out;
    auto onEvent = [&](EngineEvent e) {
        if (auto* d = e.as<EngineEvent::Delta>()) out.shown += d->text;
        if (e.is<EngineEvent::ThinkingDelta>()) out.reasoned = true;
    };
    try {
        p.engine->session()->generate(history, "Be brief.", 0, conversation, onEvent, stop.get_token());
    } catch (const pellucor::CancellationError&) {
        out.cancelled = true;
    }
    p.probe->disarm();
    return out;
}

std::string words(int n, const char* tail) {
    std::string s;
    for (int i = 0; i < n; ++i) s += i % 7 == 3 ? "z " : "a ";
    return s + tail;
}

float largestDifference(const std::vector<std::vector<std::uint16_t>>& a, const std::vector<std::vector<std::uint16_t>>& b) {
    float worst = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        for (std::size_t j = 0; j < std::min(a[i].size(), b[i].size()); ++j)
            worst = std::max(worst, std::abs(skerrow::halfToFloat(a[i][j]) - skerrow::halfToFloat(b[i][j])));
    return worst;
}

const char* familyName(StreamedMoEArchitecture a) {
    switch (a) {
    case StreamedMoEArchitecture::gemma4: return "gemma4 (attention, sliding rings)";
    case StreamedMoEArchitecture::qwen36: return "qwen36 (gated delta-net)";
    case StreamedMoEArchitecture::lfm2moe: return "lfm2moe (short convolutions)";
    case StreamedMoEArchitecture::flint: return "flint (sliding windows)";
    }
    return "";
}

// What the chat holds for a finished answer. A session takes the tokens its decoding steps fed
// for the part of the next prompt they match, and those steps round otherwise than a prompt's
// chunks do (a fresh session's logits differ by up to 0.2 there, stop or no stop): the chats here
// keep every finished answer edited, so that the prefix a later turn reuses was read as a prompt.
// A stopped turn keeps what it showed, whose tokens a session never reuses from its decoding.
constexpr const char* kEditedAnswer = "w1 w2";

struct Family {
    StreamedMoEArchitecture architecture;
    std::int64_t chunk;
};

// A chat of three turns: the second (a prompt of a few chunks) stops at the case's point; the
// third must give what a fresh session gives the same history. (LFM2-MoE stopped inside a chunk,
// its last report among them, which comes from its last expert layer, resumed from conv states
// the stopped chunk had moved on: off by 0.18, or another answer.)
TEST(StreamedMoEStop, ATurnStoppedAnywhereLeavesTheNextTurnTheLogitsOfAFreshSession) {
    const Family families[] = {{StreamedMoEArchitecture::gemma4, 128},
                               {StreamedMoEArchitecture::qwen36, 128},
                               {StreamedMoEArchitecture::lfm2moe, kRewindingChunk},
                               {StreamedMoEArchitecture::flint, kRewindingChunk}};
    for (const Family& family : families) {
        auto m = writeTinyStreamedFamily(family.architecture);
        auto knobs = std::make_shared<StreamedKnobs>();
        knobs->architecture = family.architecture;
        knobs->replyCap = 6;
        struct Case {
            const char* name;
            StopPlan plan;
            bool thinking = false;
        };
        // A report inside the first chunk exists where the runner reports after its expert layers.
        const bool reportsInChunks = family.chunk == kRewindingChunk;
        std::vector<Case> cases = {{"between chunks", {-1, 0, -1, 1}},
                                   {"at the prompt's last report", {-2, 0}},
                                   {"during a decoding step", {-1, 1}},
                                   {"during a decoding step, reasoning on", {-1, 1}, true}};
        if (reportsInChunks) cases.insert(cases.begin(), {"inside a chunk", {-1, 0, 0}});
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(familyName(family.architecture)) + ", stopped " + c.name);
            knobs->thinking = c.thinking;
            auto probed = probedEngine(m, knobs);
            const auto conversation = pellucor::Uuid::random();
            std::vector<EngineMessage> history = {EngineMessage::user("hello")};
            auto first = runPlanned(probed, history, conversation);
            ASSERT_FALSE(first.cancelled);
            history.push_back(EngineMessage::assistant(kEditedAnswer));
            // A question the model answers in more than one step (a random model may end at once),
            // read by a dry run of the chat: the prompt's last report is known from it.
            std::optional<std::vector<std::int64_t>> reports;
            for (const char* tail : {"again", "more", "hello", "z", "a"}) {
                auto asked = history;
                asked.push_back(EngineMessage::user(words(3 * family.chunk / 2, tail)));
                auto dry = probedEngine(m, knobs);
                runPlanned(dry, {EngineMessage::user("hello")}, conversation);
                runPlanned(dry, asked, conversation);
                if (dry.probe->steps < 1 || dry.probe->reports.empty()) continue;
                history = asked;
                reports = dry.probe->reports;
                break;
            }
            ASSERT_TRUE(reports) << "no question gets an answer of two tokens";
            StopPlan plan = c.plan;
            if (plan.atReport == -2) plan.atReport = reports->back();
            auto stopped = runPlanned(probed, history, conversation, plan);
            ASSERT_TRUE(stopped.cancelled);
            ASSERT_TRUE(probed.probe->stopped);
            if (plan.atReportIndex == 0) EXPECT_LT(probed.probe->reports.at(0), family.chunk);
            const std::string row = std::string(familyName(family.architecture)) + ", " + c.name;
            if (c.thinking) RecordProperty(row + ": reasoning when stopped", stopped.reasoned);
            history.push_back(EngineMessage::assistant(stopped.shown));
            history.push_back(EngineMessage::user("more"));
            runPlanned(probed, history, conversation);
            auto fresh = probedEngine(m, knobs);
            runPlanned(fresh, history, conversation);
            ASSERT_FALSE(fresh.probe->logits.empty());
            const bool equal = probed.probe->logits == fresh.probe->logits;
            const float difference = largestDifference(probed.probe->logits, fresh.probe->logits);
            RecordProperty(row, equal ? "equal" : "differs by " + std::to_string(difference));
            EXPECT_EQ(probed.probe->logits.size(), fresh.probe->logits.size());
            EXPECT_TRUE(equal) << "largest difference " << difference;
        }
    }
}

// Stops at random points over many turns of one chat, on each runner shape: every completed turn
// gives a fresh session's logits.
TEST(StreamedMoEStop, ASoakOfRandomStopsKeepsEveryLaterTurnExact) {
    std::mt19937 random(106);
    for (auto architecture : {StreamedMoEArchitecture::lfm2moe, StreamedMoEArchitecture::flint,
                              StreamedMoEArchitecture::qwen36, StreamedMoEArchitecture::gemma4}) {
        SCOPED_TRACE(familyName(architecture));
        auto m = writeTinyStreamedFamily(architecture);
        auto knobs = std::make_shared<StreamedKnobs>();
        knobs->architecture = architecture;
        knobs->replyCap = 5;
        auto probed = probedEngine(m, knobs);
        const auto conversation = pellucor::Uuid::random();
        std::vector<EngineMessage> history;
        bool afterStop = false;
        for (int turn = 0; turn < 12; ++turn) {
            history.push_back(EngineMessage::user(words(int(random() % 90) + 1, turn % 2 ? "more" : "again")));
            StopPlan plan;
            switch (random() % 3) {
            case 0: plan.atReportIndex = int(random() % 6); break;
            case 1: plan.atStep = int(random() % 5) + 1; break;
            default: break;
            }
            SCOPED_TRACE("turn " + std::to_string(turn) + ", stop at report " + std::to_string(plan.atReportIndex) +
                         ", step " + std::to_string(plan.atStep));
            auto outcome = runPlanned(probed, history, conversation, plan);
            // The Gemma 4 runner reads a reused prompt's rest in chunks that start where the reuse
            // ends, and its chunks' bounds move bits of its logits (up to 0.2 here, with no stop at
            // all): its turns are held to a fresh session's where a stop before left it nothing
            // to reuse, which is what its stops do.
            const bool boundsMoveBits = architecture == StreamedMoEArchitecture::gemma4;
            if (!outcome.cancelled && (!boundsMoveBits || afterStop)) {
                auto fresh = probedEngine(m, knobs);
                runPlanned(fresh, history, conversation);
                ASSERT_FALSE(fresh.probe->logits.empty());
                EXPECT_TRUE(probed.probe->logits == fresh.probe->logits)
                    << "largest difference " << largestDifference(probed.probe->logits, fresh.probe->logits);
            }
            history.push_back(EngineMessage::assistant(outcome.cancelled ? outcome.shown : kEditedAnswer));
            afterStop = outcome.cancelled;
        }
    }
}

} // namespace
} // namespace brindle::testing

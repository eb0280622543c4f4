#pragma once

// The body of one chat response: forming the working state from the session's cache, preparing
// each round (rendering, prompt-cache reuse), choosing its generation path, committing the
// round to the transcript, the tool-call loop and steering between rounds. The event loop of a
// round depends on the handler's output type and is supplied by the caller (`RunRound`).

#include "PellucorCommon/ChatSession/ChatSession.h"
#include "PellucorCommon/ChatSession/ChatSessionState.h"
#include "PellucorCommon/Decoding/TokenLoopHandler.h"
#include "PellucorCommon/Generation/GenerateLoopTask.h"
#include "PellucorCommon/Utilities/SerialAccessContainer.h"

#include <future>
#include <mutex>
#include <stop_token>

namespace pellucor {
class ModelContainer;
}

namespace pellucor::chatsession {

// What a session shares with its running responses (they may outlive the session object).
struct SessionShared {
    std::shared_ptr<SessionSteering> steering = std::make_shared<SessionSteering>();
    std::shared_ptr<SerialAccessContainer<Cache>> cache;
    // Shared with every fork.
    std::shared_ptr<SerialAccessContainer<std::shared_ptr<ModelContainer>>> loadedDraftModel;

    // The responses started and not yet seen to end, for synchronize().
    std::mutex runningLock;
    std::vector<std::shared_future<void>> running;
};

// Everything a response takes from the session when it starts.
struct TurnSettings {
    std::shared_ptr<SteeringControl> control;
    std::shared_ptr<SessionSteering> steering;
    ChatSession::ToolDispatch toolDispatch;
    std::optional<std::vector<nlohmann::json>> tools;
    std::shared_ptr<SerialAccessContainer<std::shared_ptr<ModelContainer>>> loadedDraftModel;
    std::shared_ptr<ModelContainer> model;
    std::optional<std::string> instructions;
    GenerateParameters parameters;
    UserInput::Processing processing;
    std::optional<nlohmann::json> additionalContext;
    std::optional<SpeculativeDecodingConfig> speculativeDecoding;
    GenerationComponents components;
    std::vector<Chat::Message> messages;
    bool failOnRejectedToolCall = false;
    std::stop_token stop;
};

// One round's generation, ready to start.
struct RoundLaunch {
    std::unique_ptr<TokenIteratorProtocol> iterator;
    std::unique_ptr<TextToolTokenLoopHandler> handler;
    std::int64_t promptTokenCount = 0;
    ModelGenerationConventions conventions;
    std::shared_ptr<const Tokenizer> tokenizer;
};

// Starts the round's generation, folds every event into `record` (tool calls bound for the
// dispatcher go to `pendingToolCalls` instead of the consumer), delivers the others, and gives
// the generation's recorded result once it has ended.
using RunRound = std::function<RecordedGenerationResult(RoundLaunch launch, AssistantGeneration& record,
                                                        std::vector<ToolCall>& pendingToolCalls)>;
// Wraps a steering event into the handler's output, transforms it and yields it.
using EmitGeneration = std::function<void(const Generation& event)>;

// Runs the response over the session's cache (held under its lock by the caller). Throws the
// response's failure after writing the working state back.
void runTurn(TurnSettings& settings, Cache& cache, const EmitGeneration& emit, const RunRound& runRound);

} // namespace pellucor::chatsession

#pragma once

// A multi-turn chat over one loaded model. The session keeps the transcript and the key-value
// caches realized for it between turns, reuses the cached prompt prefix, runs each response
// plainly, speculatively or by block diffusion, runs the model's tool calls through the caller's
// dispatcher within one response, and accepts steering and interruption from any thread.
//
// Every operation is synchronous and callable from any thread. The stream operations return at
// once; the response runs on its own thread and arrives through the stream. Responses of one
// session run one after another, in the order they were started. The public settings are plain
// fields without a lock: each response copies them when it starts.

#include "PellucorCommon/ChatSession/ChatResponseStream.h"
#include "PellucorCommon/ChatSession/SpeculativeDecodingConfig.h"
#include "PellucorCommon/Generation/Generation.h"
#include "PellucorCommon/Generation/GenerationTransformer.h"
#include "PellucorCommon/Generation/GenerateParameters.h"
#include "PellucorCommon/Generation/LogitProcessor.h"
#include "PellucorCommon/Generation/Steering.h"
#include "PellucorCommon/KVCache/KVCacheRuntime.h"
#include "PellucorCommon/KVCache/KVCacheStatus.h"
#include "PellucorCommon/KVCache/PromptCacheFile.h"
#include "PellucorCommon/UserInput/UserInput.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

class ModelContainer;
struct ModelContext;

namespace chatsession {
struct Cache;
struct SessionShared;
} // namespace chatsession

class ChatSession {
public:
    using ResponseID = pellucor::ResponseID;
    // Runs one tool call and gives the result text sent back to the model; may throw. It runs on
    // the response's thread while the response holds the session's cache, so it must not start
    // or wait for another response of the same session (nor call synchronize()).
    using ToolDispatch = std::function<std::string(const ToolCall&)>;

    // Everything after the model, in the order the session stores it.
    struct Options {
        std::optional<std::string> instructions;
        std::optional<SpeculativeDecodingConfig> speculativeDecoding;
        GenerateParameters generateParameters;
        GenerationComponents components;
        UserInput::Processing processing;
        std::optional<nlohmann::json> additionalContext;
        std::optional<std::vector<nlohmann::json>> tools;
        ToolDispatch toolDispatch;
    };

    // A new conversation.
    explicit ChatSession(std::shared_ptr<ModelContainer> model, Options options = {});
    explicit ChatSession(ModelContext context, Options options = {});
    // A conversation whose transcript is given; its caches are built by the first turn.
    ChatSession(std::shared_ptr<ModelContainer> model, std::vector<Chat::Message> history, Options options = {});
    ChatSession(ModelContext context, std::vector<Chat::Message> history, Options options = {});
    // Over given caches (evaluated here) and model state, without a transcript.
    ChatSession(std::shared_ptr<ModelContainer> model, std::vector<KVCachePtr> cache, std::optional<LMOutputState> state,
                Options options = {});
    ChatSession(ModelContext context, std::vector<KVCachePtr> cache, std::optional<LMOutputState> state,
                Options options = {});
    // Over the caches and state of a prompt-cache file (its metadata is not kept).
    ChatSession(std::shared_ptr<ModelContainer> model, PromptCacheSnapshot promptCache, Options options = {});
    ChatSession(ModelContext context, PromptCacheSnapshot promptCache, Options options = {});
    ~ChatSession();

    ChatSession(const ChatSession&) = delete;
    ChatSession& operator=(const ChatSession&) = delete;

    // Settings read by each response when it starts.
    std::optional<std::string> instructions;
    UserInput::Processing processing;
    GenerateParameters generateParameters;
    GenerationComponents components;
    std::optional<nlohmann::json> additionalContext;
    std::optional<std::vector<nlohmann::json>> tools;
    ToolDispatch toolDispatch;

    const std::optional<SpeculativeDecodingConfig>& speculativeDecoding() const { return speculativeDecoding_; }

    // ---- Turns ------------------------------------------------------------------------------

    // The whole answer text (only the text of chunk events); the response's failure is thrown.
    std::string respond(const std::string& content, Chat::Role role = Chat::Role::user,
                        std::vector<UserInput::Image> images = {}, std::vector<UserInput::Video> videos = {},
                        std::vector<UserInput::Audio> audios = {});
    std::string respond(std::vector<Chat::Message> messages);
    // One message with at most one image, one video and one audio clip.
    std::string respond(const std::string& content, Chat::Role role, std::optional<UserInput::Image> image,
                        std::optional<UserInput::Video> video = std::nullopt,
                        std::optional<UserInput::Audio> audio = std::nullopt);

    // The answer text as it is generated. A rejected tool call fails the response.
    ChatResponseStream<std::string> streamResponse(const std::string& content, Chat::Role role = Chat::Role::user,
                                                   std::vector<UserInput::Image> images = {},
                                                   std::vector<UserInput::Video> videos = {},
                                                   std::vector<UserInput::Audio> audios = {});
    ChatResponseStream<std::string> streamResponse(std::vector<Chat::Message> messages);
    // One user message with at most one image, one video and one audio clip.
    ChatResponseStream<std::string> streamResponse(const std::string& content, std::optional<UserInput::Image> image,
                                                   std::optional<UserInput::Video> video = std::nullopt,
                                                   std::optional<UserInput::Audio> audio = std::nullopt);

    // Every event: text, reasoning, tool calls, rejected calls, steering events, completion.
    ChatResponseStream<Generation> streamDetails(const std::string& content, Chat::Role role = Chat::Role::user,
                                                 std::vector<UserInput::Image> images = {},
                                                 std::vector<UserInput::Video> videos = {},
                                                 std::vector<UserInput::Audio> audios = {});
    ChatResponseStream<Generation> streamDetails(std::vector<Chat::Message> messages);

    // The outputs of a transformer's handler; the transformer may adjust this response's
    // parameters (the session's own stay unchanged).
    ChatResponseStream<Generation> observe(std::vector<Chat::Message> messages, const TextGenerationTransformer& transformer);
    ChatResponseStream<LogProbabilityGeneration<Generation>> observe(std::vector<Chat::Message> messages,
                                                                     const LogProbabilityGenerationTransformer& transformer);
    // One message with the given role and media.
    ChatResponseStream<Generation> observe(const std::string& content, Chat::Role role,
                                           std::vector<UserInput::Image> images, std::vector<UserInput::Video> videos,
                                           std::vector<UserInput::Audio> audios,
                                           const TextGenerationTransformer& transformer);
    ChatResponseStream<LogProbabilityGeneration<Generation>>
    observe(const std::string& content, Chat::Role role, std::vector<UserInput::Image> images,
            std::vector<UserInput::Video> videos, std::vector<UserInput::Audio> audios,
            const LogProbabilityGenerationTransformer& transformer);

    // ---- Steering ---------------------------------------------------------------------------

    std::optional<ResponseID> latestResponse() const;
    bool canSteer(std::optional<ResponseID> response = std::nullopt) const;
    // Queues an instruction for a running response; throws SteeringError.
    Uuid steer(const std::string& instruction, SteeringPolicy policy = SteeringPolicy::nextSafeBoundary,
               std::optional<ResponseID> response = std::nullopt);
    // Ends a running response's generation at the next safe point; throws SteeringError.
    void interrupt(std::optional<ResponseID> response = std::nullopt);

    // ---- Maintenance ------------------------------------------------------------------------

    // Forgets the conversation; settings, draft model and steering stay.
    void clear();
    // Makes `history` the conversation the session has seen, keeping its caches: the next turn
    // renders that history and reuses the cached tokens it shares with them (a stopped or
    // regenerated answer, an edited message), reading only what differs. A transcript or history
    // with media, or a session over given caches without one, starts from the history alone.
    // Waits for running responses first.
    void replaceTranscript(std::vector<Chat::Message> history);
    // An independent session from the same state (caches copied), or from the given transcript.
    std::shared_ptr<ChatSession> fork(std::optional<std::vector<Chat::Message>> history = std::nullopt);
    // Waits until every response started so far has ended.
    void synchronize();
    // The realized status of the main caches, or the model's planned status before any turn.
    KVCacheStatus cacheStatus();
    // The live caches against the requested configuration; absent before any turn or without a
    // configuration. Throws kvCacheConfigurationChanged when the parameters now ask for another plan.
    std::optional<KVCacheRuntimeReport> kvCacheRuntimeReport();
    // Writes the main caches and model state to a prompt-cache file; noCacheAvailable before a turn.
    void saveCache(const std::string& path);

private:
    struct ForkTag {};
    ChatSession(ForkTag, const ChatSession& source, chatsession::Cache cache);
    void initialize(chatsession::Cache cache);

    template <typename Transformer, typename Element, typename Transform>
    ChatResponseStream<Element> streamMap(std::vector<Chat::Message> messages, bool failOnRejectedToolCall,
                                          const Transformer& transformer, Transform transform);

    std::shared_ptr<ModelContainer> model_;
    std::optional<SpeculativeDecodingConfig> speculativeDecoding_;
    std::shared_ptr<chatsession::SessionShared> shared_;
};

} // namespace pellucor

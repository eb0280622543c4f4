#pragma once

// One load of an SSD-streamed model: the compute context, tokenizer, model, forward runner and
// sampling buffers, and the record of which prompt tokens the runner's key-value state holds.
// Turns run one at a time: a new turn cancels the running one and waits until it has wound down.
// The session's fields are guarded by a lock held only for reads and swaps; the runner itself is
// used by one prefill or completion at a time.

#include "Engine/ChatEngine.h"
#include "Engine/StreamedMoEArchitecture.h"
#include "Engine/StreamedMoEKVReusePolicy.h"
#include "Engine/StreamedMoERuntimeSettings.h"

#include "Skerrow/Runtime/Generation/LogitProducer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace skerrow {
class Model;
class MetalContext;
class SkTokenizer;
struct ArchConfig;
struct MultimodalPrefillInput;
struct RawCompletionScratch;
struct VisionConfig;
struct VisionFeatures;
class VisionRuntime;
struct RuntimeConfiguration;
} // namespace skerrow

namespace brindle {

// What the streamed engine needs of the application around it. Absent entries take the plain
// behaviour named beside them.
struct StreamedMoEEnvironment {
    using RunnerMaker = std::function<std::shared_ptr<skerrow::ContinuableLogitProducer>(
        StreamedMoEArchitecture, const skerrow::Model&, const std::shared_ptr<skerrow::MetalContext>&,
        std::int64_t maxContext, const skerrow::RuntimeConfiguration&)>;

    // The architecture of the streamed variant with this model id (absent entry: none is known).
    std::function<std::optional<StreamedMoEArchitecture>(const std::string& modelID)> variantArchitecture;
    // Why the directory is not a complete, valid install of the model, or nothing (absent: valid).
    std::function<std::optional<std::string>(const std::filesystem::path&, const std::string& modelID)> validationError;
    // The user's thinking switch (absent: on).
    std::function<bool()> thinkingEnabled;
    // The system prompt of the selected preset, used to pre-warm after a load (absent: the base).
    std::function<std::string()> systemPrompt;
    // The answer cap per turn (absent: 8192 tokens).
    std::function<std::int64_t()> maxReplyTokens;
    // The shape the directory must have instead of its family's published one (absent: that one).
    std::shared_ptr<const skerrow::ArchConfig> expectedArchitecture;
    // Makes the forward runner of a loaded model (absent: `makeStreamedRunner`).
    RunnerMaker makeRunner;
    // The vision tower's configuration instead of the Gemma 4 one (absent: that one).
    std::shared_ptr<const skerrow::VisionConfig> visionConfig;
};

class StreamedMoESession : public std::enable_shared_from_this<StreamedMoESession> {
public:
    // How one finished or cancelled turn went (for diagnostics and tests).
    struct TurnReport {
        std::int64_t promptTokens = 0;
        std::int64_t cachedPromptTokens = 0;
        std::int64_t computedPrefillTokens = 0;    // for a cancelled turn: the ones it got to
        std::int64_t newTokens = 0;
        std::optional<skerrow::StopReason> stopReason; // absent when cancelled
        std::optional<double> tokensPerSecond;
    };
    using OnEvent = std::function<void(EngineEvent)>;

    explicit StreamedMoESession(std::shared_ptr<const StreamedMoEEnvironment> environment);
    ~StreamedMoESession();

    // Loads the model unless the session is loaded already. Throws `EngineError::unavailable`
    // with the install validation's message, `pellucor::CancellationError` when stopped or
    // unloaded meanwhile, and the components' own errors otherwise.
    void load(const std::filesystem::path& directory, const std::string& modelID, StreamedMoEArchitecture architecture,
              const StreamedMoERuntimeSettings& settings, const LoadProgress& progress, std::stop_token stop);
    // Drops the loaded state and the key-value record, cancels the pre-warm and the running turn.
    void unload();
    // For runners that can rewind: fills the key-value state with the prompt tokens every
    // conversation under this system prompt begins with, in the background.
    void prewarm(const std::string& systemPrompt);
    // Answers the last user message of `history`; returns the decoding speed. Throws
    // `pellucor::CancellationError` when cancelled (by `stop`, a newer turn or an unload),
    // `EngineError` for the classified failures, and the completion loop's own errors.
    std::optional<double> generate(std::vector<EngineMessage> history, const std::string& systemPrompt,
                                   double temperature, const pellucor::Uuid& conversationID, const OnEvent& onEvent,
                                   std::stop_token stop);

    bool isLoaded() const;
    std::optional<StreamedMoEKVCacheState> kvCache() const;
    std::optional<TurnReport> lastTurn() const;
    // Waits until a started pre-warm has ended.
    void waitForPrewarm() const;

    // The prompt of a turn with images: every image of `history` encoded by the vision tower (opened
    // on the first image after a load and kept until the unload) and the chat rendered around them.
    // Throws `EngineError::generationFailed` or `pellucor::CancellationError`.
    skerrow::MultimodalPrefillInput encodeMultimodalPrompt(const std::vector<EngineMessage>& history,
                                                           const std::string& systemPrompt,
                                                           const skerrow::SkTokenizer& tokenizer, std::stop_token stop);
    // The features of one attached image, written for the tower to a temporary file in a private
    // directory that is removed again, also on failure. The text model's expert cache is handed
    // over for the encode (the model refills it from the SSD on demand).
    static skerrow::VisionFeatures encodeAttachedImage(const std::vector<std::uint8_t>& image,
                                                       skerrow::VisionRuntime& vision,
                                                       const skerrow::Model& languageModel, std::stop_token stop);

private:
    struct LoadedState;
    struct Task {
        std::stop_source stop;
        std::shared_future<void> done;
    };

    std::optional<double> performGenerate(std::vector<EngineMessage> history, const std::string& systemPrompt,
                                           double temperature, const pellucor::Uuid& conversationID,
                                           const OnEvent& onEvent, std::stop_token stop);
    void setCacheIfCurrent(std::uint64_t generation, std::optional<StreamedMoEKVCacheState> value);

    const std::shared_ptr<const StreamedMoEEnvironment> environment_;
    mutable std::mutex lock_;
    std::shared_ptr<LoadedState> loadedState_;
    std::optional<StreamedMoEKVCacheState> kvCache_;
    std::shared_ptr<Task> prewarmTask_;
    std::shared_ptr<Task> activeGenerationTask_;
    std::uint64_t activeGenerationToken_ = 0;
    std::uint64_t loadGeneration_ = 0;
    std::optional<TurnReport> lastTurn_;
    // Held by whatever feeds the runner: a pre-warm prefill or a turn's completion.
    std::mutex runnerLock_;
};

} // namespace brindle

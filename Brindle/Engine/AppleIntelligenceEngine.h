#pragma once

// The engine behind the fixed model id "apple-intelligence": the operating system's on-device
// language model. Linux has no such model, so by default the engine reports itself unavailable
// with a clear message; a `SystemLanguageModel` can be given where a system model exists (and
// by tests), and the engine then answers turns through it.

#include "Engine/ChatEngine.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace brindle {

// Whether the system model can be used, and why not.
struct SystemModelAvailability {
    enum class Status { available, deviceNotEligible, appleIntelligenceNotEnabled, modelNotReady, other };
    Status status = Status::available;
    std::string description; // for `other`: the reason's text
};

// One entry of the transcript handed to the system model.
struct SystemTranscriptEntry {
    enum class Kind { instructions, prompt, response };
    Kind kind = Kind::prompt;
    std::string id;        // a fresh random UUID
    std::string segmentID; // the id of its one text segment, a fresh random UUID
    std::string text;
};

struct SystemGenerationOptions {
    std::optional<double> temperature;
    std::optional<std::int64_t> maximumResponseTokens;
};

// A failure the system model reports while it generates.
class SystemModelError : public std::runtime_error {
public:
    enum class Kind { contextWindowExceeded, guardrailViolation, other };
    SystemModelError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// What the engine uses of an on-device system model.
class SystemLanguageModel {
public:
    virtual ~SystemLanguageModel() = default;
    virtual SystemModelAvailability availability() const = 0;
    // The model's context size in tokens, where the system reports it.
    virtual std::optional<std::int64_t> contextSize() const = 0;
    // Answers `prompt` after the transcript; calls `onSnapshot` with the whole response so far each
    // time it grows, and returns at its end. Throws `SystemModelError`, or
    // `pellucor::CancellationError` once `stop` is requested.
    virtual void streamResponse(const std::vector<SystemTranscriptEntry>& transcript, const std::string& prompt,
                                const SystemGenerationOptions& options, std::stop_token stop,
                                const std::function<void(const std::string&)>& onSnapshot) = 0;
};

class AppleIntelligenceEngine final : public ChatEngine {
public:
    static constexpr const char* engineID = "apple-intelligence";
    // The context size assumed when the system does not report one.
    static constexpr std::int64_t defaultContextTokens = 4096;

    // Without a system model (Linux): always unavailable.
    AppleIntelligenceEngine() = default;
    explicit AppleIntelligenceEngine(std::shared_ptr<SystemLanguageModel> model) : model_(std::move(model)) {}

    std::string id() const override { return engineID; }
    bool isLoaded() const override { return true; }
    // Fails with `EngineError::unavailable` when the model is unavailable; reports 1.0 otherwise.
    void load(const LoadProgress& progress) override;
    void unload() override {}
    // Emits only `delta` and `completed`; images and the conversation id are not used.
    EngineEventStream stream(std::vector<EngineMessage> history, std::string systemPrompt, double temperature,
                             pellucor::Uuid conversationID) override;

    // Nothing when the system model is available, otherwise the message to show.
    std::optional<std::string> availabilityMessage() const;
    static std::optional<std::string> availabilityMessage(const SystemModelAvailability& availability);

    // The new text of a growing snapshot after `previousUTF8Offset` bytes, starting at a scalar
    // boundary, and the next offset (the snapshot's byte length).
    static std::pair<std::string, std::int64_t> snapshotDelta(std::int64_t previousUTF8Offset,
                                                              const std::string& current);

    // The transcript of a turn: instructions from the system prompt, then every message but the last.
    static std::vector<SystemTranscriptEntry> makeTranscript(const std::vector<EngineMessage>& history,
                                                             const std::string& systemPrompt);

private:
    std::shared_ptr<SystemLanguageModel> model_;
};

} // namespace brindle

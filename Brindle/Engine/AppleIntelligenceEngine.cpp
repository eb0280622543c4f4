/*
 * Answers a chat turn through an on-device system model and turns its growing snapshots into a
 * stream of text deltas. Availability is turned into a message once, and both loading and
 * streaming fail with that message when there is one. A turn runs on its own detached thread: the
 * history is trimmed to the context size, all but its last message becomes the transcript, and the
 * last one is sent as the prompt. The thread ends the stream with either a completion or a
 * failure, and ending the stream from the other side asks the model to stop.
 */
#include "Engine/AppleIntelligenceEngine.h"

#include "Engine/PromptBuilder.h"
#include "PellucorCommon/Utilities/CancellationError.h"

#include <algorithm>
#include <thread>

namespace brindle {

namespace {

// Appended directly to the system prompt, so the leading blank line is what separates the two.
constexpr const char* instructionsSuffix =
    "\n\nWrite the reply as chat text. Do not wrap the whole answer in a markdown, json, or xml fence.";

// What this build says when there is no on-device system model at all.
const SystemModelAvailability& noSystemModel() {
    // The text starts in lower case because `availabilityMessage` puts "Apple Intelligence is
    // unavailable: " in front of it.
    static const SystemModelAvailability none{SystemModelAvailability::Status::other,
                                              "this system has no on-device Apple Intelligence model; "
                                              "choose a downloaded model instead."};
    return none;
}

std::string freshID() { return pellucor::Uuid::random().string(); }

} // namespace

std::optional<std::string> AppleIntelligenceEngine::availabilityMessage(const SystemModelAvailability& a) {
    using S = SystemModelAvailability::Status;
    switch (a.status) {
    case S::available: return std::nullopt;
    case S::deviceNotEligible: return "This Mac does not support Apple Intelligence.";
    case S::appleIntelligenceNotEnabled: return "Turn on Apple Intelligence in System Settings.";
    case S::modelNotReady: return "Apple Intelligence is still preparing. Try again shortly.";
    case S::other: return "Apple Intelligence is unavailable: " + a.description;
    }
    // Reached only if the status holds a value outside the enumeration.
    return std::nullopt;
}

std::optional<std::string> AppleIntelligenceEngine::availabilityMessage() const {
    return availabilityMessage(model_ ? model_->availability() : noSystemModel());
}

void AppleIntelligenceEngine::load(const LoadProgress& progress) {
    if (auto message = availabilityMessage()) throw EngineError::unavailable(*message);
    if (progress) progress(1.0);
}

std::pair<std::string, std::int64_t> AppleIntelligenceEngine::snapshotDelta(std::int64_t previousUTF8Offset,
                                                                            const std::string& current) {
    // Offsets count bytes, not characters. After "Hello" (offset 5) the snapshot "Hello wor" gives
    // " wor" and 9. A snapshot that is no longer than the offset gives no text and leaves the
    // offset where it was.
    const auto count = static_cast<std::int64_t>(current.size());
    if (previousUTF8Offset >= count) return {std::string(), previousUTF8Offset};
    // A negative offset counts as 0. The loop then steps back over UTF-8 continuation bytes: in
    // "café" (5 bytes) offset 4 falls inside the "é", so the position becomes 3 and the whole
    // letter is returned.
    auto pos = static_cast<std::size_t>(std::max<std::int64_t>(previousUTF8Offset, 0));
    while (pos > 0 && (static_cast<unsigned char>(current[pos]) & 0xC0) == 0x80) --pos;
    return {current.substr(pos), count};
}

std::vector<SystemTranscriptEntry> AppleIntelligenceEngine::makeTranscript(const std::vector<EngineMessage>& history,
                                                                           const std::string& systemPrompt) {
    std::vector<SystemTranscriptEntry> entries;
    entries.push_back({SystemTranscriptEntry::Kind::instructions, freshID(), freshID(), systemPrompt + instructionsSuffix});
    // Written as `i + 1 < size` because `size() - 1` would wrap around for an empty history. The
    // last message is left out since `stream` passes it as the prompt.
    for (std::size_t i = 0; i + 1 < history.size(); ++i) {
        // Any role other than assistant is entered as a prompt.
        auto kind = history[i].role == EngineMessage::Role::assistant ? SystemTranscriptEntry::Kind::response
                                                                      : SystemTranscriptEntry::Kind::prompt;
        entries.push_back({kind, freshID(), freshID(), history[i].text});
    }
    return entries;
}

EngineEventStream AppleIntelligenceEngine::stream(std::vector<EngineMessage> history, std::string systemPrompt,
                                                  double temperature, pellucor::Uuid) {
    auto channel = makeEngineEventStream();
    EngineEventSink sink = channel.second;
    // Shared by the termination callback and the worker thread, so it lives until both have let go
    // of it.
    auto stop = std::make_shared<std::stop_source>();
    sink.setOnTermination([stop] { stop->request_stop(); });
    auto model = model_;
    auto message = availabilityMessage();
    // The thread is detached and may outlive the engine, so it captures its own copies and a
    // shared model pointer, never `this`. Availability was read above, on the caller's thread.
    std::thread([sink, stop, model, message, history = std::move(history), systemPrompt = std::move(systemPrompt),
                 temperature] {
        try {
            if (message || !model) throw EngineError::unavailable(message.value_or(""));
            const std::int64_t ctx = model->contextSize().value_or(defaultContextTokens);
            auto trimmed = PromptBuilder::trimmed(history, ctx);
            // The model needs a user message to answer, so an empty history or one that ends with
            // a reply is refused here.
            if (trimmed.empty() || trimmed.back().role != EngineMessage::Role::user)
                throw EngineError::generationFailed("No pending user message.");
            auto transcript = makeTranscript(trimmed, systemPrompt);
            SystemGenerationOptions options;
            // Clamped to 0...1; a value that is no number counts as 0.
            options.temperature = temperature > 0.0 ? std::min(temperature, 1.0) : 0.0;
            std::int64_t offset = 0;
            // The callback captures `offset` and `sink` by reference, which relies on the model
            // calling it only before `streamResponse` returns.
            model->streamResponse(transcript, trimmed.back().text, options, stop->get_token(),
                                  [&](const std::string& snapshot) {
                                      auto [delta, next] = snapshotDelta(offset, snapshot);
                                      if (delta.empty()) return;
                                      sink.send(EngineEvent::delta(std::move(delta)));
                                      offset = next;
                                  });
            // A model may return normally after a stop request instead of throwing; this sends
            // both cases down the same path.
            if (stop->stop_requested()) throw pellucor::CancellationError();
            sink.send(EngineEvent::completed());
            sink.finish();
        } catch (const pellucor::CancellationError&) {
            // A cancelled turn ends as completed, not as a failure, and the deltas already sent
            // stand.
            sink.send(EngineEvent::completed());
            sink.finish();
        } catch (const EngineError&) {
            // Passed on unchanged, as its message is already meant for the chat. The handlers run
            // from specific to general: `SystemModelError` is a `std::exception` too and would
            // lose its kind if that one came first.
            sink.fail(std::current_exception());
        } catch (const SystemModelError& e) {
            switch (e.kind()) {
            case SystemModelError::Kind::contextWindowExceeded:
                sink.fail(std::make_exception_ptr(EngineError::contextExceeded(
                    "This conversation exceeds Apple Intelligence's context window. Start a new chat.")));
                break;
            case SystemModelError::Kind::guardrailViolation:
                sink.fail(std::make_exception_ptr(EngineError::generationFailed(
                    "Apple Intelligence declined this request (safety guardrails).")));
                break;
            case SystemModelError::Kind::other:
                sink.fail(std::make_exception_ptr(EngineError::generationFailed(e.what())));
                break;
            }
        } catch (const std::exception& e) {
            sink.fail(std::make_exception_ptr(EngineError::generationFailed(e.what())));
        }
    }).detach();
    // The move is written out because a member of a local pair is not moved implicitly on return.
    return std::move(channel.first);
}

} // namespace brindle

#pragma once
// The streaming tool-call processor of one generation: separates visible answer text from tool
// calls written in the model's dialect, collects, parses, normalises and validates the calls, and
// reports payloads that cannot become a call as rejections. Never throws; memory is bounded.
#include "PellucorCommon/Tool/JSONLeadingObjectScanner.h"
#include "PellucorCommon/Tool/Parsers/NamedJSONCallScanner.h"
#include "PellucorCommon/Tool/RejectedToolCall.h"
#include "PellucorCommon/Tool/TextToolCallRecoveryScanner.h"
#include "PellucorCommon/Tool/ToolCall.h"
#include "PellucorCommon/Tool/ToolCallParser.h"
#include "PellucorCommon/Tool/ToolCallPolicy.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pellucor {

/// The state of a walk over JSON text that tells strings apart.
struct JSONStringWalk {
  size_t position = 0;
  bool inString = false, escape = false;
};

class ToolCallProcessor {
public:
  /// One output of a chunk, in stream order: visible text, a call or a rejection.
  struct Output {
    std::variant<std::string, ToolCall, RejectedToolCall> value;
    Output(std::string text) : value(std::in_place_index<0>, std::move(text)) {}
    /// Text built in place (one copy of the bytes).
    Output(std::in_place_index_t<0>, std::string_view text) : value(std::in_place_index<0>, text) {}
    Output(ToolCall call) : value(std::in_place_index<1>, std::move(call)) {}
    Output(RejectedToolCall rejection) : value(std::in_place_index<2>, std::move(rejection)) {}
    static Output response(std::string t) { return Output(std::move(t)); }
    bool isResponse() const { return value.index() == 0; }
    bool isToolCall() const { return value.index() == 1; }
    bool isRejection() const { return value.index() == 2; }
    const std::string& text() const { return std::get<0>(value); }
    const ToolCall& toolCall() const { return std::get<1>(value); }
    const RejectedToolCall& rejection() const { return std::get<2>(value); }
    bool operator==(const Output&) const = default;
  };

  static constexpr size_t maxJSONFallbackBufferLength = 32768;      // characters
  static constexpr size_t maximumToolCallBufferByteCount = 65536;   // UTF-8 bytes
  static constexpr int64_t previewByteLimit = 32768;

  ToolCallProcessor(ToolCallFormat format, std::optional<ToolDeclarations> tools, ToolCallPolicy policy = {});
  ~ToolCallProcessor();

  /// Visible text of a chunk (plain mode); calls and rejections go to the lists.
  std::optional<std::string> processChunk(std::string_view text);
  /// Ordered outputs of a chunk; the decoder's operation.
  std::vector<Output> processChunkOutputs(std::string_view text);
  /// The same, appended to a caller's list (which can be reused from chunk to chunk).
  [[gnu::flatten]] void processChunkOutputs(std::string_view text, std::vector<Output>& into);
  /// End of stream, plain mode.
  std::optional<std::string> processEOS(bool returnBufferedText = false);
  /// End of stream, ordered mode.
  std::vector<Output> processEOSOutputs();
  void processEOSOutputs(std::vector<Output>& into);

  std::vector<ToolCall> drainToolCalls();
  std::vector<RejectedToolCall> drainRejectedToolCalls();
  std::vector<ToolCallRecoveryEvent> drainRecoveryEvents();
  /// Whether the stream could end here without cutting a call.
  bool canEndForSteering() const;

  ToolCallFormat format() const { return format_; }
  int64_t rejectedToolCallCount() const { return rejectedToolCallCount_; }
  int64_t recoveredToolCallCount() const { return recoveredToolCallCount_; }
  std::vector<ToolCall> toolCalls;
  const std::vector<RejectedToolCall>& rejectedToolCalls() const { return rejectedToolCalls_; }
  const std::vector<ToolCallRecoveryEvent>& recoveryEvents() const { return recoveryEvents_; }

  // Payload inspection and protocol text (pure functions of the parser's tags and the format).
  struct JSONToolIntent {
    RejectedToolCall::Reason reason;
    std::optional<std::string> toolName;
    std::optional<std::string> callID;
  };
  std::optional<JSONToolIntent> inspectJSONToolIntent(std::string_view payload) const;
  RejectedToolCall::Reason classifyCompletePayload(std::string_view payload) const;
  static std::optional<std::string_view> protocolMarkerAttempt(std::string_view text, std::string_view marker);
  static bool partialMatch(std::string_view buffer, std::string_view tag);
  std::string stripProtocolSpans(std::string_view text) const;

private:
  enum class State { normal, potentialToolCall, collectingToolCall, collectingJSONToolCall, quarantiningOversizedToolCall };
  enum class TaggedStartMode { plainText, tag, bareJSON };

  /// A chunk with the bytes of a character the chunk before it cut put back in front of it, and
  /// those of one it cuts itself kept for the next (or the end of the stream): every step after
  /// this sees whole characters, wherever the chunking cut them.
  std::string_view joinCutCharacter(std::string_view text);
  std::optional<std::string> processWholeCharacters(std::string_view text);
  void processWholeCharacters(std::string_view text, std::vector<Output>& into);
  /// Everything but the common chunk; `refusedAlready`: the scanner has just declined to pass it.
  [[gnu::noinline]] void processEventfulChunk(std::string_view text, std::vector<Output>& into, bool refusedAlready);
  std::optional<std::string> processNativeChunk(std::string_view text);
  std::optional<std::string> processNativeStep(std::string_view text);
  std::optional<std::string> processRecoveryOutputs(std::vector<TextToolCallRecoveryScanner::Output>& outputs);
  /// Whether `text` in the current state would come out of the dialect's parsing as it went in.
  bool passesAsText(std::string_view text) const;
  /// Releases what the dialect's detection holds once shielded text has cut it off.
  std::optional<std::string> releaseHeldText();
  std::optional<std::string> decideHeldAttempt();
  std::optional<std::string> processRecoveryOutputs(std::vector<TextToolCallRecoveryScanner::Output>&& outputs) {
    return processRecoveryOutputs(outputs);
  }
  void collectRecoveryEvents(const std::vector<bool>& accepted);
  std::optional<std::string> processTaggedChunk(std::string_view text);
  std::optional<std::string> processInlineChunk(std::string_view text);
  std::optional<std::string> settleInline(const std::string& rawPrefix, const std::string& visiblePrefix);
  /// The mode of a chunk and, for `bareJSON`, the brace its object starts at.
  TaggedStartMode taggedStartMode(std::string_view text, size_t& brace) const;
  /// The first "{" at or after `from` and before `before` that JSON does not refuse at once.
  size_t braceThatMayOpenObject(std::string_view text, size_t from, size_t before) const;
  std::optional<std::string> scanTaggedStart(const std::optional<std::string>& leading);
  std::optional<std::string> collect(std::optional<std::string> prefix, size_t appended, bool openedNow);
  /// `mayHoldTag`: the text appended since the last call may hold the tag's first character.
  std::optional<std::string> processCollectingJSONToolCall(const std::optional<std::string>& leading,
                                                           bool mayHaveClosed = true, bool mayHoldTag = true);
  std::optional<std::string> processQuarantine(std::string_view text);
  size_t bufferCharacterCount();

  bool appendToolCall(const ToolCall& call, std::string_view rawText);
  std::vector<bool> appendToolCalls(const std::vector<ToolCall>& calls, std::string_view rawText);
  std::string newIdentifier();
  void recordResponse(std::string_view text);
  void recordResponse(std::string&& text);
  /// Queues `text` as visible text and returns it, unless the caller will not read it.
  std::optional<std::string> respond(std::string_view text);
  /// Whether the text the chunk functions return will go unread: while processChunkOutputs runs
  /// it is read only when nothing was queued, so once the queue has grown it need not be built.
  bool returnedTextUnused() const {
    return returnedTextUnusedPast_ && orderedOutputQueue_.size() > *returnedTextUnusedPast_;
  }
  void recordRejection(RejectedToolCall::Reason reason, std::optional<std::string> toolName,
                       std::optional<std::string> callID, std::string_view rawText,
                       std::optional<std::string> detail = std::nullopt);
  std::optional<std::string> rejectOversizedNativeBuffer();
  std::optional<size_t> trackPayloadEnd(std::string_view text);
  bool rejectInlinePayloadIfNeeded(std::string_view payload, bool explicitMarker);
  bool rejectBareJSONPayloadIfNeeded(std::string_view payload);
  bool usesStructuralToolCallFrame() const;

  std::optional<std::string> processNativeEOS(bool returnBufferedText);
  std::optional<RejectedToolCall::Reason> rejectionReasonForResidual(std::string_view text, State state,
                                                                     bool explicitInlineMarker) const;
  bool processMistralEOSOutputs();
  bool processLFM2EOSOutputs();
  void recordEOSResidualOutputs(std::string_view text);
  std::string visiblePart(std::string_view text) const;
  void takeQueue(std::vector<Output>& into);

  ToolCallValidationPolicy validationPolicy_;
  ToolCallFormat format_;
  std::unique_ptr<ToolCallParser> parser_;
  std::optional<ToolDeclarations> tools_;
  std::optional<std::set<std::string>> allowedToolNames_;
  bool supportsBareJSONFallback_ = false;
  bool chunksPassStraightThrough_ = false; // a chunk the recovery scanner passes needs no native look
  bool nativeByte_[256] = {};
  TextToolCallRecoveryScanner::CertainStep codeSpanStep_; // reused from chunk to chunk
  /// What the dialect makes of a lone "{" followed by text that cannot continue an object.
  enum class BraceStep { refused, text, joined } braceStep_ = BraceStep::refused;
  std::optional<NamedJSONCallScanner> namedJSONScanner_;
  std::optional<TextToolCallRecoveryScanner> recoveryScanner_;
  bool recoveryFinished_ = false; // the scanner has flushed at the end of the stream
  std::vector<TextToolCallRecoveryScanner::Output> recoveryPieces_; // reused from chunk to chunk
  JSONLeadingObjectScanner jsonObjectScanner_{'{'};
  // How far the leading object of the buffer has been scanned while it is collected: the buffer
  // only grows then, and each closing brace would otherwise scan it again from the start.
  JSONLeadingObjectScanner::Progress objectProgress_;
  // How far a bare JSON candidate has been walked for a tag character outside its strings.
  JSONStringWalk tagWalk_;
  State state_ = State::normal;
  std::string toolCallBuffer_;
  std::string cutCharacter_, joinedChunk_;
  std::string inlineHeld_; // a possible beginning of "<|python_tag|>" (inline format)
  bool hasExplicitInlineMarker_ = false;
  std::vector<std::string>* followUps_ = nullptr; // text waiting for the current native step
  bool decideOpenAttempts_ = false; // a misspelled tag without its ">" is decided, not held
  std::set<std::string> emittedToolCallIDs_;
  std::vector<Output> orderedOutputQueue_;
  bool orderedOutputEnabled_ = false;
  std::optional<size_t> returnedTextUnusedPast_; // queue size when processChunkOutputs began
  bool passThroughRefused_ = false; // the recovery scanner has refused the chunk now entering
  std::vector<RejectedToolCall> rejectedToolCalls_;
  int64_t rejectedToolCallCount_ = 0;
  std::vector<ToolCallRecoveryEvent> recoveryEvents_;
  int64_t recoveredToolCallCount_ = 0;
  std::mt19937_64 random_;

  // Character count of the buffer, kept incrementally: clusters before `countedPosition_`.
  size_t countedPosition_ = 0;
  size_t countedCharacters_ = 0;

  // After an oversized payload: where it ends, so that the answer after it flows on.
  std::string quarantineTail_;
  int quarantineDepth_ = 0;
  bool quarantineOpened_ = false, quarantineInString_ = false, quarantineEscape_ = false;
};

} // namespace pellucor

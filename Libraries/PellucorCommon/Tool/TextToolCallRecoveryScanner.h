#pragma once
// Streaming filter in front of the processor's own parsing: cuts answer text into text for the
// processor, shielded text (leaked reasoning, code, JSON values), calls recovered from other
// dialects and rejections of such candidates. The pieces always add up to the input.
#include "PellucorCommon/Tool/JSONLeadingObjectScanner.h"
#include "PellucorCommon/Tool/Parsers/GemmaFunctionParser.h"
#include "PellucorCommon/Tool/Parsers/JSONPrefixScanner.h"
#include "PellucorCommon/Tool/Parsers/NamedJSONCallScanner.h"
#include "PellucorCommon/Tool/Parsers/Qwen35ToolCallParser.h"
#include "PellucorCommon/Tool/Parsers/StructuredTextScanner.h"
#include "PellucorCommon/Tool/RejectedToolCall.h"
#include "PellucorCommon/Tool/ToolCall.h"
#include "PellucorCommon/Tool/ToolCallPolicy.h"

#include <algorithm>
#include <cstdint>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pellucor {

namespace recovery_detail {
inline constexpr std::string_view interestingByteSet = "<[{\"`~";
inline constexpr std::array<bool, 256> interestingBytes = [] {
  std::array<bool, 256> t{};
  for (char c : interestingByteSet) t[static_cast<unsigned char>(c)] = true;
  return t;
}();
/// The interesting bytes (1) and the line feed (2), for one look at a chunk's bytes.
inline constexpr std::array<uint8_t, 256> byteClasses = [] {
  std::array<uint8_t, 256> t{};
  for (char c : interestingByteSet) t[static_cast<unsigned char>(c)] = 1;
  t[static_cast<unsigned char>('\n')] = 2;
  return t;
}();
} // namespace recovery_detail

class TextToolCallRecoveryScanner {
public:
  struct Output {
    enum class Kind { text, protectedText, toolCall, rejected };
    Kind kind = Kind::text;
    std::string text; // the text, or the raw text of a call or rejection
    std::optional<ToolCall> call;
    RejectedToolCall::Reason reason = RejectedToolCall::Reason::malformedSyntax;
    std::optional<std::string> toolName;
  };
  enum class ExplicitKind { toolCallFrame, gemma4, qwenFunction, mistral };
  /// The bytes that make a chunk worth scanning; a chunk without them passes straight through
  /// unless declared names are watched.
  static constexpr std::string_view interestingByteSet = recovery_detail::interestingByteSet;

  /// None without tools or without declared names.
  static std::optional<TextToolCallRecoveryScanner> make(ToolCallFormat primaryFormat, ToolCallRecoveryPolicy policy,
                                                         const std::optional<ToolDeclarations>& tools,
                                                         const std::optional<std::set<std::string>>& allowedToolNames,
                                                         int64_t maximumBufferedByteCount);

  /// True when the chunk needs no scanning at all (the owner then handles it itself).
  [[gnu::always_inline]] bool consumeIfPassThrough(std::string_view chunk) {
    if (!buffer_.empty() || context_ != Context::response) return false;
    bool mayBeginNamedCall = false;
    if (!namedJSONScanner_) [[likely]] {
      if (hasInterestingByte(chunk)) return false;
      if (chunk.empty()) return true;
    } else {
      // One look at the bytes finds the interesting ones and a line feed: a named call can only
      // begin at the start of a line, so a short chunk that neither holds a line feed nor
      // follows one cannot begin one; after one, only a byte that begins a declared name can.
      unsigned classes = byteClassesOf(chunk);
      if (classes & 1) return false;
      if (chunk.empty()) return true;
      mayBeginNamedCall = (classes & 2) || chunk.size() > namedCallWindow_ ||
                          (previousSourceCharacter_.beginsLine() && nameFirstByte_[static_cast<unsigned char>(chunk[0])]);
    }
    if (mayBeginNamedCall || !signalsBeginWithInterestingBytes_) return consumeIfPassThroughSlow(chunk);
    previousSourceCharacter_.set(chunk);
    return true;
  }
  /// Whether the text holds one of the interesting bytes.
  [[gnu::always_inline]] static bool hasInterestingByte(std::string_view s) {
    const bool* t = recovery_detail::interestingBytes.data();
    auto at = [&](size_t i) -> unsigned { return t[static_cast<unsigned char>(s[i])]; };
    size_t n = s.size();
    // Most tokens are a few bytes long: four clamped lookups cost no mispredicted loop exit.
    if (n - 1 < 4) {
      size_t last = n - 1;
      return (at(0) | at(std::min<size_t>(1, last)) | at(std::min<size_t>(2, last)) | at(last)) != 0;
    }
    return hasInterestingByteLong(s);
  }
  /// The same for a text of any length, kept out of line so that the short case stays small.
  [[gnu::noinline]] static bool hasInterestingByteLong(std::string_view s);
  /// The classes of the text's bytes, or-ed: 1 for an interesting byte, 2 for a line feed.
  [[gnu::always_inline]] static unsigned byteClassesOf(std::string_view s) {
    const uint8_t* t = recovery_detail::byteClasses.data();
    auto at = [&](size_t i) -> unsigned { return t[static_cast<unsigned char>(s[i])]; };
    size_t n = s.size();
    if (n - 1 < 4) {
      size_t last = n - 1;
      return at(0) | at(std::min<size_t>(1, last)) | at(std::min<size_t>(2, last)) | at(last);
    }
    return byteClassesOfLong(s);
  }
  [[gnu::noinline]] static unsigned byteClassesOfLong(std::string_view s);
  /// True when the chunk is code inside an open code span with nothing held: it is answer text
  /// that no dialect may parse (the owner hands it on as it is).
  bool consumeIfInsideCodeSpan(std::string_view chunk);
  /// The pieces of a step whose outcome is certain, in order: shielded code or answer text.
  struct CertainStep {
    std::string pieces[3];
    bool isText[3] = {false, false, false};
    size_t count = 0;
  };
  /// The steps around a code span whose outcome is certain: its opening run arriving at the end
  /// of plain text, the code after that run, a closing run arriving at the end of code, and the
  /// plain text after a closing run. Fills `step` with what the full scan would give (skipping
  /// empty pieces) and consumes the chunk; false, with nothing changed, when the chunk needs the
  /// full scan or when an answer-text piece holds a byte of `textByteRefused`.
  bool consumeIfCodeSpanStep(std::string_view chunk, const bool (&textByteRefused)[256], CertainStep& step);
  /// The steps around a brace or bracket in prose whose outcome is certain: the opener arriving
  /// at the end of plain text, and the text after it that JSON refuses at once ("{a", "[the").
  /// The same contract as consumeIfCodeSpanStep; every piece is answer text.
  /// `braceIsText`: a lone "{" handed on as answer text is welcome whatever `textByteRefused` says.
  bool consumeIfOpenerStep(std::string_view chunk, const bool (&textByteRefused)[256], bool braceIsText,
                           CertainStep& step);
  /// True when the chunk only grows what the scanner holds (a native frame whose end marker it
  /// cannot complete, or a candidate waiting for its closing character) and gives nothing out.
  bool consumeIfHeld(std::string_view chunk);
  std::vector<Output> process(std::string_view chunk);
  /// The same, appended to a caller's list (which can be reused from chunk to chunk).
  void process(std::string_view chunk, std::vector<Output>& outputs);
  std::vector<Output> finish();
  /// Recovery of other-dialect calls from payloads the processor isolated itself.
  std::optional<ToolCall> recoverCompletePayload(std::string_view payload, bool atEOS);
  std::vector<ToolCall> recoverEOSPayloads(std::string_view text);
  /// Idle: nothing buffered and in plain answer text.
  bool isIdle() const { return buffer_.empty() && context_ == Context::response; }

  /// One event per recovered call, in emission order; the owner takes and clears them.
  std::vector<ToolCallRecoveryEvent> events;

  // Detection (exposed for tests).
  size_t longestRetainedSuffix(std::string_view text) const;
  size_t signalCount() const { return signals_.size(); }

private:
  bool consumeIfPassThroughSlow(std::string_view chunk);
  /// Whether `chunk`, arriving after the `held` text of a waiting candidate, may decide it.
  bool pendingMayBeDecided(std::string_view held, std::string_view chunk) const;
  enum class Kind {
    nativeFrame, reasoning, explicitKind, declaredArgs, nativeUntilEOS, nativeInlineJSON, opaqueJSONValue,
    nativeNamedJSON, codeBacktick, codeTilde
  };
  struct Signal {
    std::string text;
    Kind kind;
    std::string marker; // end marker of a native frame, close marker of reasoning, name of declared args
    ExplicitKind explicitKind = ExplicitKind::toolCallFrame;
  };
  /// A signal found in the text: one of the scanner's own (by reference, the common case) or one
  /// made for the occasion (a declared name).
  struct Construct {
    const Signal* listed = nullptr;
    size_t start = 0, end = 0;
    Signal made{};
    const Signal& signal() const { return listed ? *listed : made; }
  };
  enum class Context { reasoning, codeFence, codeSpan, nativeFrame, response, jsonValue, nativeUntilEOS, opaqueUntilEOS };
  enum class PendingKind { explicitKind, declaredArgs, nativeNamedJSON, nativeInlineJSON };
  struct Pending {
    PendingKind kind;
    ExplicitKind explicitKind = ExplicitKind::toolCallFrame;
    std::string name;
    std::string_view waitFor{}; // see Extent
  };
  enum class ExtentKind { complete, malformed, incomplete };
  struct Extent {
    ExtentKind kind;
    size_t end = 0;
    /// For `incomplete`: a marker (a literal) without which more text cannot change the verdict.
    std::string_view waitFor{};
  };

  TextToolCallRecoveryScanner() = default;
  void buildDetection();
  bool isLineStart(size_t i, std::string_view t) const;
  /// Whether a line begins at byte `i` of `t` (at 0: after the last character handed on).
  bool beginsLine(size_t i, std::string_view t) const {
    if (i == 0) return previousSourceCharacter_.beginsLine();
    return t[i - 1] == '\n';
  }
  size_t longestPotentialSignalSuffix(std::string_view t) const;
  size_t longestNamedJSONPrefix(std::string_view t) const;
  std::optional<Construct> earliestConstruct(std::string_view t) const;
  /// The retained suffix without the look for named calls.
  size_t retainedSignalSuffix(std::string_view t) const;
  /// Whether the earliest construct of `t` is a JSON value opened at `at` by "{" or "[".
  bool opaqueValueAt(std::string_view t, size_t at) const;

  void runLoop(size_t appendedBytes, bool& frameEnteredNow);
  bool stepResponse();
  void emit(Output::Kind kind, std::string text);
  void emitJSONData(std::string text);
  void reject(std::string raw, RejectedToolCall::Reason reason, std::optional<std::string> name);
  std::string cut(size_t i);
  /// Empties the buffer and returns all it held.
  std::string takeBuffer();
  /// End offset in the buffer of the JSON object that starts at its first "{", if that object is complete.
  std::optional<size_t> leadingObjectEnd() const;
  /// The JSON object of the buffer text `t` that starts at `from`; the scan goes on where the
  /// last one stopped while a construct waits and the buffer has only grown.
  std::optional<JSONLeadingObjectScanner::Split> bufferObject(std::string_view t, size_t from) const;
  bool overLimit(std::string_view t) const { return static_cast<int64_t>(t.size()) > maximumBufferedByteCount_; }
  void releaseAllBut(size_t keep, Output::Kind kind);

  Extent candidateExtent(ExplicitKind k, std::string_view t) const;
  std::optional<ToolCall> recoverExplicit(std::string_view t, ExplicitKind k, bool allowMissingOuterEnd) const;
  std::optional<std::string> extractToolName(std::string_view t, ExplicitKind k) const;
  std::optional<ToolCall> parseMistralStyle(std::string_view t, const std::optional<std::string>& expectedName) const;
  void appendEvent(const ToolCall& call, ToolCallRecoveryEvent::Dialect dialect, ToolCallRecoveryEvent::Repair repair,
                   bool atEOS);
  const ToolDeclarations* tools() const { return tools_ ? &*tools_ : nullptr; }

  bool supportsBareJSON_ = false;
  JSONPrefixScanner jsonPrefixScanner_;
  ToolCallFormat primaryFormat_ = ToolCallFormat::json;
  ToolCallRecoveryPolicy policy_ = ToolCallRecoveryPolicy::conservative;
  std::optional<ToolDeclarations> tools_;
  std::set<std::string> allowedToolNames_;
  std::vector<std::string> allowedToolNamesByLength_;
  std::vector<Signal> signals_;
  std::vector<std::string> prefixSources_; // the texts whose proper prefixes may still grow into a signal
  bool signalFirstByte_[256] = {};
  bool signalFirstBytesInteresting_ = false; // every listed signal begins with an interesting byte
  std::vector<size_t> signalsByFirstByte_;     // indices into signals_, grouped by first byte
  std::array<uint16_t, 257> signalGroupBegin_{}; // where each first byte's group begins
  /// Every potential signal begins with one of the bytes that make a chunk worth scanning.
  bool signalsBeginWithInterestingBytes_ = false;
  bool prefixFirstByte_[256] = {};
  bool prefixEndByte_[256] = {};
  size_t maximumPotentialSignalPrefixLength_ = 0;
  int64_t maximumBufferedByteCount_ = 65536;
  size_t namedCallWindow_ = 0; // the longest declared name and its separators
  bool nameFirstByte_[256] = {}; // the first bytes of the declared names
  JSONLeadingObjectScanner jsonScanner_{'{'};
  std::optional<NamedJSONCallScanner> namedJSONScanner_;
  std::optional<StructuredTextScanner> gemmaScanner_;
  std::optional<Qwen35ToolCallParser> framedParser_;
  std::optional<GemmaFunctionParser> gemmaParser_;

  std::string buffer_;
  Context context_ = Context::response;
  std::string contextMarker_; // reasoning close or native end marker
  char fenceCharacter_ = '`';
  size_t fenceCount_ = 0;
  /// The last character emitted or consumed (its first 32 bytes), none at the start. Only the
  /// tail of the text is kept per piece; the character is found when it is first asked for, so
  /// that the many pieces nobody asks about cost a short copy.
  class LastCharacter {
  public:
    /// Keeps the tail of `piece` from which its last character can be found.
    [[gnu::always_inline]] void set(std::string_view piece) {
      // A line feed right after a CR handed on before it completes that CR LF: one character,
      // as in the text unsplit. (Each text handed on is recorded once.)
      const bool afterCR = present && size_ > 0 && tail_[size_ - 1] == '\r';
      present = true;
      resolved_ = false;
      trackIndent(piece, afterCR);
      if (afterCR && piece == "\n") {
        tail_[0] = '\r';
        tail_[1] = '\n';
        size_ = 2;
        return;
      }
      // An ASCII character is a cluster of its own (CR LF aside): two bytes tell it.
      if (!piece.empty() && static_cast<unsigned char>(piece.back()) < 0x80) {
        size_ = piece.size() >= 2 ? 2 : 1;
        tail_[0] = piece[piece.size() - size_];
        tail_[1] = piece.back();
        return;
      }
      setTail(piece);
    }
    /// Keeps the tail of a piece that ends outside ASCII (or is empty).
    [[gnu::noinline]] void setTail(std::string_view piece);
    std::string_view view() const;
    /// Whether the character is a line feed (or CR LF) or a single space, without finding it.
    bool endsLine() const { return size_ > 0 && tail_[size_ - 1] == '\n'; }
    bool isLineFeed() const { return endsLine() && (size_ < 2 || tail_[size_ - 2] != '\r'); }
    bool isSpace() const { return size_ > 0 && tail_[size_ - 1] == ' '; }
    bool endsWithCR() const { return present && size_ > 0 && tail_[size_ - 1] == '\r'; }
    /// Whether a line begins after it: none yet (the tail then holds a line feed), or a line feed.
    bool beginsLine() const { return endsLine(); }
    /// The spaces that end the text handed on when its last line holds nothing else (its
    /// indentation so far), or -1 when that line holds something else.
    int lineIndent() const { return indent_; }
    bool present = false;

  private:
    [[gnu::always_inline]] void trackIndent(std::string_view piece, bool afterCR) {
      size_t spaces = 0;
      while (spaces < piece.size() && piece[piece.size() - 1 - spaces] == ' ') ++spaces;
      if (spaces == piece.size()) {
        if (indent_ >= 0) indent_ = static_cast<int8_t>(std::min<size_t>(indent_ + spaces, 4));
        return;
      }
      // Only a line feed of its own begins a line (CR LF is one character of another kind).
      const size_t lf = piece.size() - 1 - spaces;
      const bool lineFeed = piece[lf] == '\n' && (lf == 0 ? !afterCR : piece[lf - 1] != '\r');
      indent_ = lineFeed ? static_cast<int8_t>(std::min<size_t>(spaces, 4)) : -1;
    }
    static constexpr size_t window = 64;
    int8_t indent_ = 0;
    char tail_[window + 4] = {'\n'};
    uint8_t size_ = 1;
    mutable uint8_t start_ = 0, length_ = 0;
    mutable bool resolved_ = false;
  } previousSourceCharacter_;
  std::optional<Pending> pending_;
  /// Where the last scan of an object in the buffer stopped; valid while `resumeObjectScan_`,
  /// which every change to the buffer other than appending clears.
  mutable JSONLeadingObjectScanner::Progress objectProgress_;
  mutable size_t objectProgressFrom_ = 0;
  mutable bool resumeObjectScan_ = false;
  std::vector<Output>* out_ = nullptr;
};

} // namespace pellucor

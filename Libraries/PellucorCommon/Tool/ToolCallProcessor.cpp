#include "PellucorCommon/Tool/ToolCallProcessor.h"

#include "PellucorCommon/Tool/Parsers/ParserUtilities.h"
#include "PellucorCommon/Tool/Parsers/QwenXMLPayloadScanner.h"
#include "PellucorCommon/Tool/Text.h"
#include "PellucorCommon/Tool/ToolArgumentNormalization.h"
#include "PellucorCommon/Tool/ToolSchemaValidator.h"

namespace pellucor {

namespace {
constexpr std::string_view pythonTag = "<|python_tag|>";
constexpr const char* oversizedDetail = "The tool-call payload exceeded the parser's safety limit.";
std::optional<std::string> combine(std::optional<std::string> a, std::optional<std::string> b) {
  if (!a || a->empty()) {
    if (!b || b->empty()) return std::nullopt;
    return b;
  }
  if (b) *a += *b;
  return a;
}
/// Where `c` first stands outside the JSON strings of `s`, if anywhere; `scan` carries the walk
/// over from the text already seen, so a growing buffer is walked once.
std::optional<size_t> outsideJSONStrings(std::string_view s, char c, JSONStringWalk& scan) {
  for (; scan.position < s.size(); ++scan.position) {
    char b = s[scan.position];
    if (scan.inString) {
      if (scan.escape) scan.escape = false;
      else if (b == '\\') scan.escape = true;
      else if (b == '"') scan.inString = false;
    } else if (b == '"') {
      scan.inString = true;
    } else if (b == c) {
      return scan.position;
    }
  }
  return std::nullopt;
}

// A leading object still open before `appended` arrived can only close now when the new text
// brings a closing brace (or a non-ASCII byte that may regroup the characters before it): the
// full split is skipped otherwise, so a long open object costs linear, not quadratic, time.
bool mayCloseObject(std::string_view appended) {
  for (char ch : appended)
    if (ch == '}' || static_cast<unsigned char>(ch) >= 0x80) return true;
  return false;
}

std::optional<std::string> nonEmpty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}
} // namespace

ToolCallProcessor::ToolCallProcessor(ToolCallFormat format, std::optional<ToolDeclarations> tools, ToolCallPolicy policy)
    : validationPolicy_(policy.validation), format_(format), parser_(createParser(format)), tools_(std::move(tools)),
      random_(std::random_device{}()) {
  if (tools_) {
    std::set<std::string> names;
    for (const auto& d : *tools_) {
      auto n = member(functionMap(d), "name");
      if (n && n->is_string()) names.insert(n->get<std::string>());
    }
    allowedToolNames_ = std::move(names);
  }
  supportsBareJSONFallback_ = parser_->supportsBareJSON();
  if (parser_->supportsMarkerlessNamedJSON() && allowedToolNames_)
    namedJSONScanner_ = NamedJSONCallScanner::make(*allowedToolNames_);
  {
    const auto& S = parser_->startTag();
    const auto& E = parser_->endTag();
    chunksPassStraightThrough_ = !S || S->empty() || (*S)[0] == '<' || (*S)[0] == '[';
    // Bytes that can begin a call, an inline object, a named call's arguments or a marker that
    // visible text loses: text without them passes the dialect's parsing unchanged.
    constexpr unsigned char brace = '{';
    if (supportsBareJSONFallback_ || !S || S->empty() || namedJSONScanner_) nativeByte_[brace] = true;
    if (S && !S->empty()) nativeByte_[static_cast<unsigned char>((*S)[0])] = true;
    if (E && !E->empty()) nativeByte_[static_cast<unsigned char>((*E)[0])] = true;
    nativeByte_[static_cast<unsigned char>(pythonTag[0])] = true;
    // A lone "{" cannot hold a named call; a tagged dialect with bare objects collects it and
    // hands it on with the text after it once that text shows it starts no object.
    bool tagged = S && !S->empty();
    if (!nativeByte_[brace] || (tagged && !supportsBareJSONFallback_)) braceStep_ = BraceStep::text;
    else if (tagged && !namedJSONScanner_) braceStep_ = BraceStep::joined;
  }
  recoveryScanner_ = TextToolCallRecoveryScanner::make(format_, policy.recovery, tools_, allowedToolNames_,
                                                       static_cast<int64_t>(maximumToolCallBufferByteCount));
}

ToolCallProcessor::~ToolCallProcessor() = default;

// Queueing ---------------------------------------------------------------------------------------

void ToolCallProcessor::recordResponse(std::string_view text) {
  if (orderedOutputEnabled_ && !text.empty()) orderedOutputQueue_.emplace_back(std::in_place_index<0>, text);
}

void ToolCallProcessor::recordResponse(std::string&& text) {
  if (orderedOutputEnabled_ && !text.empty()) orderedOutputQueue_.emplace_back(std::move(text));
}

std::optional<std::string> ToolCallProcessor::respond(std::string_view text) {
  recordResponse(text);
  if (text.empty() || returnedTextUnused()) return std::nullopt;
  return std::string(text);
}

void ToolCallProcessor::recordRejection(RejectedToolCall::Reason reason, std::optional<std::string> toolName,
                                        std::optional<std::string> callID, std::string_view rawText,
                                        std::optional<std::string> detail) {
  if (!detail) detail = std::string(standardDetail(reason));
  RejectedToolCall r(reason, format_, std::move(toolName), std::move(callID), rawText, std::move(detail),
                     previewByteLimit);
  rejectedToolCalls_.push_back(r);
  ++rejectedToolCallCount_;
  if (orderedOutputEnabled_) orderedOutputQueue_.push_back(Output{std::move(r)});
}

void ToolCallProcessor::takeQueue(std::vector<Output>& into) {
  toolCalls.clear();
  rejectedToolCalls_.clear();
  if (into.empty()) {
    into.swap(orderedOutputQueue_);
    orderedOutputQueue_.clear();
    return;
  }
  for (auto& o : orderedOutputQueue_) into.push_back(std::move(o));
  orderedOutputQueue_.clear();
}

// Chunk entry ------------------------------------------------------------------------------------

namespace {
bool passesStraightThrough(const std::optional<std::string>& startTag) {
  return !startTag || startTag->empty() || (*startTag)[0] == '<' || (*startTag)[0] == '[';
}
} // namespace

std::string_view ToolCallProcessor::joinCutCharacter(std::string_view text) {
  if (!cutCharacter_.empty()) {
    joinedChunk_.assign(cutCharacter_);
    joinedChunk_.append(text);
    cutCharacter_.clear();
    text = joinedChunk_;
  }
  // A lead byte among the last three whose sequence runs past the end: its bytes wait.
  size_t held = 0;
  for (size_t k = 1; k <= 3 && k <= text.size(); ++k) {
    auto b = static_cast<unsigned char>(text[text.size() - k]);
    if ((b & 0xC0) == 0x80) continue;
    size_t length = b >= 0xF8 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (length > k) held = k;
    break;
  }
  // The last character waits too unless it is a letter, a digit or a control character: a
  // combining mark at the start of the next chunk belongs to it and makes it another character
  // ("}" or ">" followed by U+0301 closes nothing, a space followed by it is no white space, a
  // quote after it follows that character, not a lone mark). A letter or digit with a mark is
  // still one and nothing joins a line break, so these do not wait; nor does the end tag, which
  // is matched as it is spelled.
  std::string_view whole = text.substr(0, text.size() - held);
  if (!whole.empty()) {
    size_t start = text::previousCharacter(whole, whole.size()), length = 0;
    char32_t first = text::decode(whole, start, length);
    bool standsAlone = text::isLetter(first) || text::isNumber(first) || first < 0x20 || first == 0x7F ||
                       first == 0x2028 || first == 0x2029;
    if (!standsAlone && !(parser_->endTag() && text::endsWith(whole, *parser_->endTag()))) held = text.size() - start;
  }
  if (held > 0) {
    cutCharacter_.assign(text.substr(text.size() - held));
    text.remove_suffix(held);
  }
  return text;
}

std::optional<std::string> ToolCallProcessor::processChunk(std::string_view text) {
  return processWholeCharacters(joinCutCharacter(text));
}

std::optional<std::string> ToolCallProcessor::processWholeCharacters(std::string_view text) {
  // Text handed back while the scanner flushes at the end of the stream must not enter it again:
  // nothing would flush it a second time.
  // The chunk entry has already asked the scanner when it found nothing held.
  bool refused = passThroughRefused_;
  passThroughRefused_ = false;
  if (!recoveryScanner_ || recoveryFinished_) return processNativeChunk(text);
  if (refused || !recoveryScanner_->consumeIfPassThrough(text)) {
    // The list is lent out for this chunk: text handed back while its pieces are processed can
    // come here again and then gets a list of its own.
    std::vector<TextToolCallRecoveryScanner::Output> pieces;
    pieces.swap(recoveryPieces_);
    pieces.clear();
    recoveryScanner_->process(text, pieces);
    auto result = processRecoveryOutputs(pieces);
    if (pieces.capacity() > recoveryPieces_.capacity()) pieces.swap(recoveryPieces_);
    return result;
  }
  if (state_ == State::normal && inlineHeld_.empty() && passesStraightThrough(parser_->startTag())) return respond(text);
  return processNativeChunk(text);
}

bool ToolCallProcessor::passesAsText(std::string_view text) const {
  if (state_ != State::normal || !inlineHeld_.empty()) return false;
  for (char ch : text)
    if (nativeByte_[static_cast<unsigned char>(ch)]) return false;
  return true;
}

// The scanner shields what follows the text it handed over last, so what the dialect's detection
// still holds cannot grow any further: a partial start marker, or the opening of an object that the
// scanner has found is no JSON, is answer text (a partial marker may be a misspelled one) and comes
// out before the shielded text, where the model wrote it.
// A held misspelled tag is decided as though no more text could come: it runs to its "]" or to the
// end of what is held.
std::optional<std::string> ToolCallProcessor::decideHeldAttempt() {
  if (state_ != State::potentialToolCall || toolCallBuffer_.empty()) return std::nullopt;
  const std::string& S = *parser_->startTag();
  const auto& E = parser_->endTag();
  bool partialTag = text::startsWith(S, toolCallBuffer_) ||
                    (E && toolCallBuffer_.size() < E->size() && text::startsWith(*E, toolCallBuffer_));
  if (partialTag) return std::nullopt;
  decideOpenAttempts_ = true;
  auto e = scanTaggedStart(std::nullopt);
  decideOpenAttempts_ = false;
  return e;
}

std::optional<std::string> ToolCallProcessor::releaseHeldText() {
  if (auto decided = decideHeldAttempt()) return decided;
  if (state_ == State::normal && toolCallBuffer_.empty() && inlineHeld_.empty()) return std::nullopt;
  std::string held;
  bool inlineObject = state_ == State::collectingToolCall && !parser_->startTag() && !hasExplicitInlineMarker_;
  if (!inlineHeld_.empty()) {
    held = std::move(inlineHeld_);
    inlineHeld_.clear();
  } else if (state_ == State::potentialToolCall || state_ == State::collectingJSONToolCall || inlineObject) {
    held = std::move(toolCallBuffer_);
    toolCallBuffer_.clear();
    bool partialMarker = state_ == State::potentialToolCall;
    state_ = State::normal;
    const auto& S = parser_->startTag();
    if (partialMarker && S && protocolMarkerAttempt(held, *S)) {
      recordRejection(RejectedToolCall::Reason::malformedSyntax, std::nullopt, std::nullopt, held,
                      "The tool-call payload could not be parsed.");
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  std::string visible = stripProtocolSpans(held);
  recordResponse(std::string_view(visible));
  return nonEmpty(std::move(visible));
}

std::optional<std::string> ToolCallProcessor::processRecoveryOutputs(
    std::vector<TextToolCallRecoveryScanner::Output>& outputs) {
  using K = TextToolCallRecoveryScanner::Output::Kind;
  std::string accumulated;
  std::vector<bool> accepted;
  // The pieces are ours: their text moves on instead of being copied, and the returned text is
  // built only while someone may read it.
  auto accumulate = [&](std::string&& piece) {
    if (returnedTextUnused()) return;
    if (accumulated.empty()) accumulated = std::move(piece);
    else accumulated += piece;
  };
  for (auto& o : outputs) {
    switch (o.kind) {
    case K::text:
      // Text that can neither start nor continue anything of the dialect's is answer text as it
      // stands: it takes the shielded text's way instead of the dialect's machinery.
      if (!passesAsText(o.text)) {
        if (auto r = processNativeChunk(o.text)) accumulate(std::move(*r));
        break;
      }
      [[fallthrough]];
    case K::protectedText:
      if (o.text.empty()) break;
      if (auto held = releaseHeldText()) accumulate(std::move(*held));
      if (orderedOutputEnabled_ && returnedTextUnusedPast_) {
        recordResponse(std::move(o.text)); // the queue has grown: the returned text goes unread
      } else {
        recordResponse(std::string_view(o.text));
        accumulate(std::move(o.text));
      }
      break;
    case K::toolCall: accepted.push_back(appendToolCall(*o.call, o.text)); break;
    case K::rejected: recordRejection(o.reason, o.toolName, std::nullopt, o.text); break;
    }
  }
  collectRecoveryEvents(accepted);
  if (returnedTextUnused()) return std::nullopt;
  return nonEmpty(std::move(accumulated));
}

void ToolCallProcessor::collectRecoveryEvents(const std::vector<bool>& accepted) {
  if (!recoveryScanner_ || recoveryScanner_->events.empty()) return;
  auto events = std::move(recoveryScanner_->events);
  recoveryScanner_->events.clear();
  for (size_t i = 0; i < events.size() && i < accepted.size(); ++i)
    if (accepted[i]) {
      recoveryEvents_.push_back(std::move(events[i]));
      ++recoveredToolCallCount_;
    }
}

std::vector<ToolCallProcessor::Output> ToolCallProcessor::processChunkOutputs(std::string_view text) {
  std::vector<Output> out;
  processChunkOutputs(text, out);
  return out;
}

void ToolCallProcessor::processChunkOutputs(std::string_view text, std::vector<Output>& into) {
  processWholeCharacters(joinCutCharacter(text), into);
}

void ToolCallProcessor::processWholeCharacters(std::string_view text, std::vector<Output>& into) {
  orderedOutputEnabled_ = true;
  // The common chunk, kept apart from the rest so that it costs no more than its own checks:
  // nothing held, nothing queued, and nothing in it that the scanner or the dialect could take.
  bool asked = state_ == State::normal && chunksPassStraightThrough_ && recoveryScanner_ &&
               orderedOutputQueue_.empty() && inlineHeld_.empty();
  if (asked && recoveryScanner_->consumeIfPassThrough(text)) [[likely]] {
    passThroughRefused_ = false;
    if (!toolCalls.empty() || !rejectedToolCalls_.empty()) [[unlikely]] {
      toolCalls.clear();
      rejectedToolCalls_.clear();
    }
    if (!text.empty()) into.emplace_back(std::in_place_index<0>, text);
    return;
  }
  processEventfulChunk(text, into, asked);
}

void ToolCallProcessor::processEventfulChunk(std::string_view text, std::vector<Output>& into, bool refusedAlready) {
  // An inline object being collected only grows with text the scanner passes and that cannot
  // close it; text the scanner passes that may close it goes straight to the dialect.
  if (state_ == State::collectingToolCall && !parser_->startTag() && orderedOutputQueue_.empty() && recoveryScanner_ &&
      !recoveryFinished_ && !passThroughRefused_ && toolCallBuffer_.size() + text.size() <= maximumToolCallBufferByteCount) {
    bool mayClose = mayCloseObject(text);
    if (recoveryScanner_->consumeIfPassThrough(text)) {
      if (!mayClose) {
        toolCallBuffer_.append(text);
        toolCalls.clear();
        rejectedToolCalls_.clear();
        return;
      }
      returnedTextUnusedPast_ = size_t{0};
      auto r = processInlineChunk(text);
      returnedTextUnusedPast_.reset();
      if (orderedOutputQueue_.empty() && r) recordResponse(stripProtocolSpans(*r));
      takeQueue(into);
      return;
    }
  }
  // Fast path for the common chunk: nothing held and nothing in it that could start a call.
  if (state_ == State::normal && orderedOutputQueue_.empty() && inlineHeld_.empty()) {
    bool plain;
    if (recoveryScanner_) {
      // Code inside a code span is answer text for every dialect, whatever its start tag.
      plain = (chunksPassStraightThrough_ && !refusedAlready && recoveryScanner_->consumeIfPassThrough(text)) ||
              recoveryScanner_->consumeIfInsideCodeSpan(text);
    } else {
      plain = !namedJSONScanner_ || namedJSONScanner_->scan(text).kind != NamedJSONCallScanner::Kind::complete;
      const auto& S = parser_->startTag();
      char c = S && !S->empty() ? (*S)[0] : '<';
      char brace = supportsBareJSONFallback_ || !S ? '{' : c;
      for (char ch : text)
        if (ch == c || ch == brace) {
          plain = false;
          break;
        }
    }
    passThroughRefused_ = recoveryScanner_ && chunksPassStraightThrough_;
    if (!plain && recoveryScanner_ && recoveryScanner_->consumeIfHeld(text)) {
      passThroughRefused_ = false;
      toolCalls.clear();
      rejectedToolCalls_.clear();
      return;
    }
    if (!plain && recoveryScanner_ &&
        (recoveryScanner_->consumeIfCodeSpanStep(text, nativeByte_, codeSpanStep_) ||
         recoveryScanner_->consumeIfOpenerStep(text, nativeByte_, true, codeSpanStep_))) {
      passThroughRefused_ = false;
      auto& pieces = codeSpanStep_.pieces;
      if (braceStep_ == BraceStep::refused) {
        bool native = false;
        for (size_t i = 0; i < codeSpanStep_.count && !native; ++i) native = codeSpanStep_.isText[i] && !passesAsText(pieces[i]);
        if (native) {
          // A brace the dialect takes (an inline object it collects): the pieces go the way the
          // full scan's would (text the dialect may take to it, the rest straight to the queue),
          // only the scan is skipped. The returned text counts only while the queue is empty.
          returnedTextUnusedPast_ = size_t{0};
          std::string accumulated;
          auto accumulate = [&](std::string&& text) {
            if (returnedTextUnused()) return;
            if (accumulated.empty()) accumulated = std::move(text);
            else accumulated += text;
          };
          for (size_t i = 0; i < codeSpanStep_.count; ++i) {
            auto& piece = pieces[i];
            if (codeSpanStep_.isText[i] && !passesAsText(piece)) {
              if (auto r = processNativeChunk(piece)) accumulate(std::move(*r));
            } else if (!piece.empty()) {
              if (orderedOutputEnabled_) {
                recordResponse(std::move(piece));
              } else {
                recordResponse(std::string_view(piece));
                accumulate(std::move(piece));
              }
            }
          }
          if (!recoveryScanner_->events.empty()) recoveryScanner_->events.clear();
          bool unused = returnedTextUnused();
          returnedTextUnusedPast_.reset();
          if (orderedOutputQueue_.empty() && !unused && !accumulated.empty())
            recordResponse(stripProtocolSpans(accumulated));
          takeQueue(into);
          return;
        }
      }
      toolCalls.clear();
      rejectedToolCalls_.clear();
      for (size_t i = 0; i < codeSpanStep_.count; ++i) {
        if (braceStep_ == BraceStep::joined && pieces[i] == "{" && i + 1 < codeSpanStep_.count &&
            codeSpanStep_.isText[i] && codeSpanStep_.isText[i + 1] && toolCallBuffer_.empty()) {
          // The bare-object look of the dialect takes the brace, finds the text after it is no
          // object and hands both on as one piece.
          countedPosition_ = countedCharacters_ = 0;
          objectProgress_ = {};
          jsonObjectScanner_.splitLeadingObject(pieces[i], objectProgress_);
          pieces[i] += pieces[i + 1];
          into.emplace_back(std::move(pieces[i]));
          ++i;
          continue;
        }
        into.emplace_back(std::move(pieces[i]));
      }
      return;
    }
    if (plain) {
      passThroughRefused_ = false;
      if (!toolCalls.empty() || !rejectedToolCalls_.empty()) [[unlikely]] {
        toolCalls.clear();
        rejectedToolCalls_.clear();
      }
      if (!text.empty()) into.emplace_back(std::in_place_index<0>, text);
      return;
    }
  }
  size_t before = orderedOutputQueue_.size();
  returnedTextUnusedPast_ = before;
  auto r = processWholeCharacters(text);
  returnedTextUnusedPast_.reset();
  if (orderedOutputQueue_.size() == before && r) recordResponse(stripProtocolSpans(*r));
  takeQueue(into);
}

// Text that follows a settled call or object is processed after the step that settled it, in a
// loop rather than by recursion: a chunk of thousands of calls or braces in a row runs in constant
// stack. Every step hands its follow-up text on as its last act, so the order stays the same.
std::optional<std::string> ToolCallProcessor::processNativeChunk(std::string_view text) {
  if (followUps_) {
    followUps_->emplace_back(text);
    return std::nullopt;
  }
  std::vector<std::string> followUps;
  followUps_ = &followUps;
  struct Release {
    std::vector<std::string>*& slot;
    ~Release() { slot = nullptr; }
  } release{followUps_};
  auto result = processNativeStep(text);
  for (size_t i = 0; i < followUps.size(); ++i) {
    std::string next = std::move(followUps[i]);
    auto more = processNativeStep(next);
    if (more) result = combine(std::move(result), std::move(more));
  }
  return result;
}

std::optional<std::string> ToolCallProcessor::processNativeStep(std::string_view text) {
  if (state_ == State::normal && namedJSONScanner_) {
    auto scan = namedJSONScanner_->scan(text);
    if (scan.kind == NamedJSONCallScanner::Kind::complete) {
      size_t end = static_cast<size_t>(scan.arguments.data() + scan.arguments.size() - text.data());
      auto callText = text.substr(0, end);
      auto calls = parser_->parseAll(callText, tools_ ? &*tools_ : nullptr);
      if (!calls.empty()) {
        appendToolCalls(calls, callText);
        auto rest = text.substr(end);
        if (rest.empty()) return std::nullopt;
        return processNativeChunk(rest);
      }
    }
  }
  if (!parser_->startTag()) return processInlineChunk(text);
  return processTaggedChunk(text);
}

// Tagged formats ---------------------------------------------------------------------------------

size_t ToolCallProcessor::braceThatMayOpenObject(std::string_view text, size_t from, size_t before) const {
  for (size_t brace = text.find('{', from); brace < before; brace = text.find('{', brace + 1))
    if (jsonObjectScanner_.evaluatePrefix(text, brace) != JSONLeadingObjectScanner::PrefixState::notObject) return brace;
  return std::string_view::npos;
}

ToolCallProcessor::TaggedStartMode ToolCallProcessor::taggedStartMode(std::string_view text, size_t& brace) const {
  char c = (*parser_->startTag())[0];
  size_t t = text.find(c);
  if (!supportsBareJSONFallback_) return t != std::string_view::npos ? TaggedStartMode::tag : TaggedStartMode::plainText;
  brace = text.find('{');
  if (t != std::string_view::npos && brace != std::string_view::npos && brace < t) {
    // Braces JSON refuses before the tag are text; one after them that may open an object is
    // read as it would be had it begun the chunk.
    brace = braceThatMayOpenObject(text, brace, t);
    return brace == std::string_view::npos ? TaggedStartMode::tag : TaggedStartMode::bareJSON;
  }
  if (t != std::string_view::npos) return TaggedStartMode::tag;
  if (brace != std::string_view::npos) return TaggedStartMode::bareJSON;
  return TaggedStartMode::plainText;
}

bool ToolCallProcessor::usesStructuralToolCallFrame() const {
  return parser_->startTag() == std::optional<std::string>("<tool_call>") &&
         parser_->endTag() == std::optional<std::string>("</tool_call>");
}

std::optional<std::string> ToolCallProcessor::processTaggedChunk(std::string_view text) {
  const std::string& S = *parser_->startTag();
  if (S.empty()) return processInlineChunk(text);
  char c = S[0];
  if (state_ == State::quarantiningOversizedToolCall) return processQuarantine(text);
  TaggedStartMode mode = TaggedStartMode::plainText;
  size_t brace = std::string_view::npos;
  if (state_ == State::normal) {
    mode = taggedStartMode(text, brace);
    if (mode == TaggedStartMode::plainText) return respond(text);
  }
  toolCallBuffer_.append(text);
  switch (state_) {
  case State::normal: {
    countedPosition_ = countedCharacters_ = 0;
    if (mode == TaggedStartMode::tag) {
      state_ = State::potentialToolCall;
      size_t t = toolCallBuffer_.find(c);
      std::string leading = toolCallBuffer_.substr(0, t);
      toolCallBuffer_.erase(0, t);
      auto e = scanTaggedStart(leading.empty() ? std::nullopt : std::optional<std::string>(leading));
      if (state_ == State::potentialToolCall && text::startsWith(toolCallBuffer_, S)) {
        state_ = State::collectingToolCall;
        return collect(e, 0, true);
      }
      return e;
    }
    state_ = State::collectingJSONToolCall;
    size_t j = toolCallBuffer_.size() - text.size() + brace;
    std::string leading = toolCallBuffer_.substr(0, j);
    toolCallBuffer_.erase(0, j);
    objectProgress_ = {};
    tagWalk_ = {};
    return processCollectingJSONToolCall(leading.empty() ? std::nullopt : std::optional<std::string>(leading));
  }
  case State::potentialToolCall: {
    auto e = scanTaggedStart(std::nullopt);
    if (state_ == State::potentialToolCall && text::startsWith(toolCallBuffer_, S)) {
      state_ = State::collectingToolCall;
      return collect(e, 0, true);
    }
    return e;
  }
  case State::collectingToolCall: return collect(std::nullopt, text.size(), false);
  case State::collectingJSONToolCall:
    return processCollectingJSONToolCall(std::nullopt, mayCloseObject(text), text.find(c) != std::string_view::npos);
  case State::quarantiningOversizedToolCall: break;
  }
  return std::nullopt;
}

std::optional<std::string> ToolCallProcessor::scanTaggedStart(const std::optional<std::string>& leading) {
  const std::string& S = *parser_->startTag();
  char c = S[0];
  std::string emitted = leading.value_or("");
  if (!emitted.empty()) recordResponse(emitted);
  std::string B = std::move(toolCallBuffer_);
  toolCallBuffer_.clear();
  size_t m = 0, mark = 0;
  bool strip = false;
  auto emit = [&](std::string_view piece) {
    std::string stripped = stripProtocolSpans(piece);
    recordResponse(stripped);
    if (strip) emitted += stripped;
    else emitted.append(piece);
  };
  // A possible end tag at the end of the buffer is held too: cut by the chunking, an end tag with
  // no call before it would slip past the stripping of protocol text piece by piece.
  const auto& E = parser_->endTag();
  std::string_view endTag = E && !E->empty() && (*E)[0] == c ? std::string_view(*E) : std::string_view();
  std::string_view b = B;
  while (m < b.size()) {
    auto rest = b.substr(m);
    if (text::startsWith(rest, S) || text::startsWith(S, rest) ||
        (rest.size() < endTag.size() && text::startsWith(endTag, rest))) {
      emit(b.substr(mark, m - mark));
      toolCallBuffer_ = std::string(rest);
      return nonEmpty(std::move(emitted));
    }
    size_t n = b.find(c, m + 1);
    if (n == std::string_view::npos) n = b.size();
    if (auto attempt = protocolMarkerAttempt(b.substr(m, n - m), S)) {
      // A misspelled marker runs to its ">" (or "]"): while neither has come and the text ends
      // inside it, the next chunk may still extend it, so it is held until that is decided.
      bool open = n == b.size() && attempt->find('>') == std::string_view::npos;
      if (open && !decideOpenAttempts_ && b.size() - m <= maximumToolCallBufferByteCount) {
        emit(b.substr(mark, m - mark));
        toolCallBuffer_ = std::string(rest);
        return nonEmpty(std::move(emitted));
      }
      emit(b.substr(mark, m - mark));
      recordRejection(RejectedToolCall::Reason::malformedSyntax, std::nullopt, std::nullopt, *attempt,
                      "The tool-call payload could not be parsed.");
      mark = static_cast<size_t>(attempt->data() - b.data()) + attempt->size();
      strip = true;
    }
    // An object after text that opened no call may be a bare call: it is read as it would be had
    // it begun a chunk of its own, so the chunking does not decide whether it is seen.
    if (supportsBareJSONFallback_) {
      size_t brace = b.find('{', std::max(m + 1, mark));
      if (brace < n) {
        emit(b.substr(mark, brace - mark));
        state_ = State::normal;
        return combine(nonEmpty(std::move(emitted)), processNativeChunk(std::string(b.substr(brace))));
      }
    }
    m = n;
  }
  emit(b.substr(std::min(mark, b.size())));
  state_ = State::normal;
  return nonEmpty(std::move(emitted));
}

std::optional<std::string> ToolCallProcessor::collect(std::optional<std::string> prefix, size_t appended, bool openedNow) {
  if (toolCallBuffer_.size() > maximumToolCallBufferByteCount) return combine(std::move(prefix), rejectOversizedNativeBuffer());
  const auto& E = parser_->endTag();
  if (!E || E->empty()) return prefix;
  if (!openedNow && !ToolCallFrameScanner::markerMayHaveArrived(*E, toolCallBuffer_, appended)) return prefix;
  std::optional<size_t> end;
  if (usesStructuralToolCallFrame()) {
    end = ToolCallFrameScanner::frameEnd(toolCallBuffer_);
  } else {
    size_t f = toolCallBuffer_.find(*E, parser_->startTag()->size());
    if (f != std::string::npos) end = f + E->size();
  }
  if (!end) return prefix;
  std::string payload = toolCallBuffer_.substr(0, *end);
  std::string rest = toolCallBuffer_.substr(*end);
  toolCallBuffer_.clear();
  state_ = State::normal;
  auto calls = parser_->parseAll(payload, tools_ ? &*tools_ : nullptr);
  if (!calls.empty()) {
    appendToolCalls(calls, payload);
  } else if (auto recovered = recoveryScanner_ ? recoveryScanner_->recoverCompletePayload(payload, false) : std::nullopt) {
    collectRecoveryEvents({appendToolCall(*recovered, payload)});
  } else {
    recordRejection(classifyCompletePayload(payload), std::nullopt, std::nullopt, payload);
  }
  char c = (*parser_->startTag())[0];
  if (rest.find(c) != std::string::npos || (supportsBareJSONFallback_ && rest.find('{') != std::string::npos))
    return combine(std::move(prefix), processNativeChunk(rest));
  recordResponse(rest);
  return combine(std::move(prefix), nonEmpty(rest));
}

size_t ToolCallProcessor::bufferCharacterCount() {
  const std::string& b = toolCallBuffer_;
  if (b.size() <= maxJSONFallbackBufferLength) return text::characterCount(b);
  if (countedPosition_ > b.size()) countedPosition_ = countedCharacters_ = 0;
  size_t p = countedPosition_, count = countedCharacters_, last = p;
  while (p < b.size()) {
    last = p;
    p = text::nextCharacter(b, p);
    ++count;
  }
  // Appending can only extend the last cluster: count it again next time.
  if (count > 0 && last < b.size()) {
    countedPosition_ = last;
    countedCharacters_ = count - 1;
  }
  return count;
}

std::optional<std::string> ToolCallProcessor::processCollectingJSONToolCall(const std::optional<std::string>& leading,
                                                                           bool mayHaveClosed, bool mayHoldTag) {
  const std::string& S = *parser_->startTag();
  char c = S[0];
  std::string lead = leading.value_or("");
  auto releaseAsText = [&](std::string body) -> std::optional<std::string> {
    state_ = State::normal;
    std::string t = lead.empty() ? std::move(body) : lead + body;
    recordResponse(stripProtocolSpans(t));
    if (returnedTextUnused()) return std::nullopt;
    return nonEmpty(std::move(t));
  };
  if (toolCallBuffer_.size() > maxJSONFallbackBufferLength && bufferCharacterCount() > maxJSONFallbackBufferLength) {
    std::string body = std::move(toolCallBuffer_);
    toolCallBuffer_.clear();
    return releaseAsText(std::move(body));
  }
  if (jsonObjectScanner_.evaluatePrefix(toolCallBuffer_) == JSONLeadingObjectScanner::PrefixState::notObject) {
    state_ = State::normal;
    std::string body = std::move(toolCallBuffer_);
    toolCallBuffer_.clear();
    // A later brace that may open an object is looked at as it would be had it begun a chunk of
    // its own: the brace JSON refused is text, and so is everything up to that one, so whether a
    // call after it is seen does not hang on where the chunks were cut.
    size_t tag = body.find(c);
    if (size_t brace = braceThatMayOpenObject(body, 1, tag); brace != std::string::npos) {
      auto head = releaseAsText(body.substr(0, brace));
      return combine(std::move(head), processNativeChunk(std::string_view(body).substr(brace)));
    }
    // Markup after the brace is looked at as it would have been had the brace and the markup come
    // in one chunk: a start tag opens a call, a misspelled one is rejected and an end tag still cut
    // at the end is held.
    if (tag != std::string::npos) {
      recordResponse(lead);
      return combine(nonEmpty(lead), processNativeChunk(body));
    }
    return releaseAsText(std::move(body));
  }
  auto split = mayHaveClosed ? jsonObjectScanner_.splitLeadingObject(toolCallBuffer_, objectProgress_) : std::nullopt;
  // The tag's first character cannot stand outside a string in an open JSON object: the brace
  // opened no call, and the text from that character on is read as markup (a whole call may
  // follow it). So it is when the object's closing brace came in the same chunk: a later chunk
  // would have found it open.
  if (mayHoldTag) {
    auto at = outsideJSONStrings(toolCallBuffer_, c, tagWalk_);
    if (at && (!split || *at < split->object.size())) {
      std::string tail = toolCallBuffer_.substr(*at);
      toolCallBuffer_.resize(*at);
      std::string body = std::move(toolCallBuffer_);
      toolCallBuffer_.clear();
      auto head = releaseAsText(std::move(body));
      return combine(std::move(head), processNativeChunk(tail));
    }
  }
  if (!split) {
    recordResponse(lead);
    return nonEmpty(lead);
  }
  recordResponse(lead);
  std::string object(split->object), trailing(split->trailing);
  toolCallBuffer_.clear();
  state_ = State::normal;
  bool trailingHasStart = trailing.find(c) != std::string::npos ||
                          (supportsBareJSONFallback_ && trailing.find('{') != std::string::npos);
  auto call = parser_->parse(object, tools_ ? &*tools_ : nullptr);
  if (call) {
    appendToolCall(*call, object);
    if (trailing.empty()) return nonEmpty(lead);
    if (trailingHasStart) return combine(nonEmpty(lead), processNativeChunk(trailing));
    recordResponse(trailing);
    return nonEmpty(lead + trailing);
  }
  bool rejected = rejectBareJSONPayloadIfNeeded(object);
  if (trailingHasStart) {
    if (!rejected) recordResponse(object);
    auto head = combine(nonEmpty(lead), rejected ? std::nullopt : nonEmpty(object));
    return combine(std::move(head), processNativeChunk(trailing));
  }
  std::string visible = (rejected ? std::string() : object) + trailing;
  recordResponse(std::string_view(visible));
  if (returnedTextUnused()) return std::nullopt;
  return nonEmpty(lead + visible);
}

// Inline format (no start tag) -------------------------------------------------------------------

std::optional<std::string> ToolCallProcessor::processInlineChunk(std::string_view text) {
  if (state_ == State::quarantiningOversizedToolCall) return processQuarantine(text);
  if (state_ != State::normal) {
    toolCallBuffer_.append(text);
    if (toolCallBuffer_.size() > maximumToolCallBufferByteCount) return rejectOversizedNativeBuffer();
    if (!mayCloseObject(text)) return std::nullopt;
    return settleInline("", "");
  }
  // A marker cut by the chunking is held back until the next chunk decides it.
  std::string joined;
  if (!inlineHeld_.empty()) {
    joined = std::move(inlineHeld_) + std::string(text);
    inlineHeld_.clear();
    text = joined;
  }
  size_t j = text.find('{');
  if (j == std::string_view::npos) {
    if (text::contains(text, pythonTag)) hasExplicitInlineMarker_ = true;
    size_t held = 0;
    for (size_t n = std::min(text.size(), pythonTag.size() - 1); n > 0; --n)
      if (text::endsWith(text, pythonTag.substr(0, n))) {
        held = n;
        break;
      }
    inlineHeld_ = std::string(text.substr(text.size() - held));
    text = text.substr(0, text.size() - held);
    recordResponse(stripProtocolSpans(text));
    if (returnedTextUnused()) return std::nullopt;
    return nonEmpty(std::string(text));
  }
  std::string prefix(text.substr(0, j));
  toolCallBuffer_.assign(text.substr(j));
  objectProgress_ = {};
  state_ = State::collectingToolCall;
  // A prefix without the marker's first byte holds no marker.
  bool markerByte = prefix.find(pythonTag[0]) != std::string::npos;
  hasExplicitInlineMarker_ = hasExplicitInlineMarker_ || (markerByte && text::contains(prefix, pythonTag));
  std::string visiblePrefix = markerByte ? text::removingAll(prefix, pythonTag) : prefix;
  recordResponse(visiblePrefix);
  // Without a closing brace the object cannot be complete yet: the split waits for one, as it
  // does for text appended later.
  if (!mayCloseObject(toolCallBuffer_)) return returnedTextUnused() ? std::nullopt : nonEmpty(std::move(visiblePrefix));
  return settleInline(prefix, visiblePrefix);
}

// The leading object decides, never the chunking: a complete object is parsed alone, and any text
// after it is processed afterwards as new text.
std::optional<std::string> ToolCallProcessor::settleInline(const std::string& rawPrefix, const std::string& visiblePrefix) {
  auto split = jsonObjectScanner_.splitLeadingObject(toolCallBuffer_, objectProgress_);
  if (!split) return nonEmpty(visiblePrefix);
  std::string object(split->object), trailing(split->trailing);
  toolCallBuffer_.clear();
  state_ = State::normal;
  bool explicitMarker = hasExplicitInlineMarker_;
  hasExplicitInlineMarker_ = false;
  // The returned text is built only while someone may read it.
  std::optional<std::string> result = returnedTextUnused() ? std::nullopt : nonEmpty(visiblePrefix);
  // Braces in prose ("{a, b}"): without a quote an object has no key and without a parenthesis
  // no Python-style call, so the Llama 3 reading finds neither a call nor a call's intent.
  bool plainBraces = format_ == ToolCallFormat::llama3 && !explicitMarker &&
                     object.find('"') == std::string::npos && object.find('(') == std::string::npos;
  auto call = plainBraces ? std::nullopt : parser_->parse(object, tools_ ? &*tools_ : nullptr);
  if (call) {
    appendToolCall(*call, rawPrefix + object);
  } else if (plainBraces || !rejectInlinePayloadIfNeeded(object, explicitMarker)) {
    recordResponse(object);
    if (!returnedTextUnused()) result = combine(std::move(result), std::move(object));
  }
  if (!trailing.empty()) {
    // Text after the object that can neither start nor continue anything of the dialect's is
    // answer text as it stands.
    auto rest = passesAsText(trailing) ? respond(trailing) : processNativeChunk(trailing);
    if (!returnedTextUnused()) result = combine(std::move(result), std::move(rest));
  }
  if (returnedTextUnused()) return std::nullopt;
  return result;
}

// Oversized payloads -----------------------------------------------------------------------------

std::optional<std::string> ToolCallProcessor::rejectOversizedNativeBuffer() {
  std::string text = std::move(toolCallBuffer_);
  toolCallBuffer_.clear();
  state_ = State::quarantiningOversizedToolCall;
  hasExplicitInlineMarker_ = false;
  quarantineTail_.clear();
  quarantineDepth_ = 0;
  quarantineOpened_ = quarantineInString_ = quarantineEscape_ = false;
  // The payload may already have ended inside the text that pushed it over the limit.
  std::optional<size_t> end;
  const auto& E = parser_->endTag();
  if (E && !E->empty()) {
    const auto& S = parser_->startTag();
    size_t f = text.find(*E, S ? S->size() : 0);
    if (f != std::string::npos) end = f + E->size();
    else quarantineTail_ = text.substr(text.size() - std::min(text.size(), E->size() - 1));
  } else {
    end = trackPayloadEnd(text);
  }
  std::string_view payload = end ? std::string_view(text).substr(0, *end) : std::string_view(text);
  recordRejection(RejectedToolCall::Reason::resourceLimitExceeded, std::nullopt, std::nullopt, payload, oversizedDetail);
  if (!end) return std::nullopt;
  state_ = State::normal;
  std::string rest = text.substr(*end);
  if (rest.empty()) return std::nullopt;
  return processNativeChunk(rest);
}

std::optional<size_t> ToolCallProcessor::trackPayloadEnd(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (quarantineInString_) {
      if (quarantineEscape_) quarantineEscape_ = false;
      else if (ch == '\\') quarantineEscape_ = true;
      else if (ch == '"') quarantineInString_ = false;
    } else if (ch == '"' && quarantineOpened_) {
      quarantineInString_ = true;
    } else if (ch == '{') {
      quarantineOpened_ = true;
      ++quarantineDepth_;
    } else if (ch == '}' && quarantineOpened_ && --quarantineDepth_ == 0) {
      return i + 1;
    }
  }
  return std::nullopt;
}

// The rest of an oversized payload is dropped until the payload ends (its end tag, or the close of
// its JSON object for formats without one); the answer after it is processed as usual.
std::optional<std::string> ToolCallProcessor::processQuarantine(std::string_view text) {
  const auto& E = parser_->endTag();
  std::string rest;
  if (E && !E->empty()) {
    std::string window = quarantineTail_ + std::string(text);
    size_t f = window.find(*E);
    if (f == std::string::npos) {
      quarantineTail_ = window.substr(window.size() - std::min(window.size(), E->size() - 1));
      return std::nullopt;
    }
    quarantineTail_.clear();
    rest = window.substr(f + E->size());
  } else {
    auto end = trackPayloadEnd(text);
    if (!end) return std::nullopt;
    rest = std::string(text.substr(*end));
  }
  state_ = State::normal;
  if (rest.empty()) return std::nullopt;
  return processNativeChunk(rest);
}

// Rejections of complete payloads ----------------------------------------------------------------

bool ToolCallProcessor::rejectBareJSONPayloadIfNeeded(std::string_view payload) {
  auto intent = inspectJSONToolIntent(payload);
  if (!intent) return false;
  recordRejection(intent->reason, intent->toolName, intent->callID, payload);
  return true;
}

bool ToolCallProcessor::rejectInlinePayloadIfNeeded(std::string_view payload, bool explicitMarker) {
  auto intent = inspectJSONToolIntent(payload);
  if (!explicitMarker && !intent) return false;
  if (intent) recordRejection(intent->reason, intent->toolName, intent->callID, payload);
  else recordRejection(classifyCompletePayload(payload), std::nullopt, std::nullopt, payload);
  return true;
}

// Accepting calls --------------------------------------------------------------------------------

std::string ToolCallProcessor::newIdentifier() {
  bool mistral = format_ == ToolCallFormat::mistral;
  const char* hex = mistral ? "0123456789ABCDEF" : "0123456789abcdef";
  while (true) {
    uint64_t a = random_(), b = random_();
    a = (a & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
    b = (b & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant
    // "call_" and the 32 digits, or the first 9 digits in upper case for Mistral.
    char id[37] = {'c', 'a', 'l', 'l', '_'};
    char* digits = id + 5;
    for (int i = 0; i < 16; ++i) {
      digits[i] = hex[(a >> ((15 - i) * 4)) & 0xF];
      digits[16 + i] = hex[(b >> ((15 - i) * 4)) & 0xF];
    }
    std::string text = mistral ? std::string(digits, 9) : std::string(id, 37);
    auto [at, inserted] = emittedToolCallIDs_.insert(std::move(text));
    if (inserted) return *at;
  }
}

bool ToolCallProcessor::appendToolCall(const ToolCall& call, std::string_view rawText) {
  const ToolDeclarations* tools = tools_ ? &*tools_ : nullptr;
  if (allowedToolNames_ && !text::containsCanonically(*allowedToolNames_, call.function.name)) {
    recordRejection(RejectedToolCall::Reason::undeclaredTool, call.function.name, call.id, rawText,
                    "The function was not present in the supplied tool definitions.");
    return false;
  }
  ToolCall normalized = ToolArgumentNormalization::normalize(call, tools);
  if (validationPolicy_ == ToolCallValidationPolicy::strict) {
    if (auto detail = ToolSchemaValidator::strictRejectionDetail(normalized.function.arguments,
                                                                 normalized.function.name, tools)) {
      recordRejection(RejectedToolCall::Reason::invalidArguments, normalized.function.name, normalized.id, rawText,
                      std::move(detail));
      return false;
    }
  }
  if (normalized.id && !normalized.id->empty() && !emittedToolCallIDs_.count(*normalized.id))
    emittedToolCallIDs_.insert(*normalized.id);
  else normalized.id = newIdentifier();
  toolCalls.push_back(normalized);
  if (orderedOutputEnabled_) orderedOutputQueue_.push_back(Output{std::move(normalized)});
  return true;
}

std::vector<bool> ToolCallProcessor::appendToolCalls(const std::vector<ToolCall>& calls, std::string_view rawText) {
  std::vector<bool> results;
  for (const auto& c : calls) results.push_back(appendToolCall(c, rawText));
  return results;
}

// Drains and steering ----------------------------------------------------------------------------

std::vector<ToolCall> ToolCallProcessor::drainToolCalls() {
  std::vector<ToolCall> out;
  out.swap(toolCalls);
  return out;
}

std::vector<RejectedToolCall> ToolCallProcessor::drainRejectedToolCalls() {
  std::vector<RejectedToolCall> out;
  out.swap(rejectedToolCalls_);
  return out;
}

std::vector<ToolCallRecoveryEvent> ToolCallProcessor::drainRecoveryEvents() {
  std::vector<ToolCallRecoveryEvent> out;
  out.swap(recoveryEvents_);
  return out;
}

bool ToolCallProcessor::canEndForSteering() const {
  return state_ == State::normal && toolCallBuffer_.empty() && inlineHeld_.empty() && cutCharacter_.empty() &&
         (!recoveryScanner_ || recoveryScanner_->isIdle()) && orderedOutputQueue_.empty() && toolCalls.empty() &&
         rejectedToolCallCount_ == 0;
}

} // namespace pellucor

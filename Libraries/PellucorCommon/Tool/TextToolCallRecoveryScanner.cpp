#include "PellucorCommon/Tool/TextToolCallRecoveryScanner.h"

#include "PellucorCommon/Tool/Parsers/QwenXMLPayloadScanner.h"
#include "PellucorCommon/Tool/Text.h"

#include <algorithm>

namespace pellucor {

namespace {
bool mayRegroup(std::string_view chunk) {
  for (char ch : chunk)
    if (static_cast<unsigned char>(ch) >= 0x80) return true;
  return false;
}

// Whether a held buffer holds an interesting byte, stopping at the first: a waiting candidate
// begins with its signal, so re-examining it as it grows costs nothing per held byte.
bool holdsInterestingByte(std::string_view s) {
  for (char c : s)
    if (recovery_detail::interestingBytes[static_cast<unsigned char>(c)]) return true;
  return false;
}

ToolCallRecoveryEvent::Dialect dialectOf(TextToolCallRecoveryScanner::ExplicitKind k) {
  return static_cast<ToolCallRecoveryEvent::Dialect>(static_cast<int>(k));
}
} // namespace

bool TextToolCallRecoveryScanner::hasInterestingByteLong(std::string_view s) {
  const bool* t = recovery_detail::interestingBytes.data();
  bool found = false;
  for (char c : s) found |= t[static_cast<unsigned char>(c)];
  return found;
}

unsigned TextToolCallRecoveryScanner::byteClassesOfLong(std::string_view s) {
  const uint8_t* t = recovery_detail::byteClasses.data();
  unsigned found = 0;
  for (char c : s) found |= t[static_cast<unsigned char>(c)];
  return found;
}

void TextToolCallRecoveryScanner::LastCharacter::setTail(std::string_view piece) {
  size_t start = piece.size() > window ? piece.size() - window : 0;
  // Back to the start of the character cut at the window's edge: a character has at most three
  // continuation bytes, and text that is not UTF-8 may hold any number of them in a row.
  for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(piece[start]) & 0xC0) == 0x80; ++k) --start;
  size_ = static_cast<uint8_t>(piece.size() - start);
  std::copy(piece.begin() + static_cast<std::ptrdiff_t>(start), piece.end(), tail_);
}

std::string_view TextToolCallRecoveryScanner::LastCharacter::view() const {
  if (!resolved_) {
    std::string_view tail(tail_, size_);
    start_ = static_cast<uint8_t>(text::previousCharacter(tail, tail.size()));
    length_ = static_cast<uint8_t>(std::min<size_t>(size_ - start_, 32));
    resolved_ = true;
  }
  return {tail_ + start_, length_};
}

// Emission ---------------------------------------------------------------------------------------

void TextToolCallRecoveryScanner::emit(Output::Kind kind, std::string t) {
  if (t.empty()) return;
  previousSourceCharacter_.set(t);
  Output& o = out_->emplace_back();
  o.kind = kind;
  o.text = std::move(t);
}

void TextToolCallRecoveryScanner::emitJSONData(std::string t) {
  bool asText = supportsBareJSON_ && text::startsWith(t, "{");
  emit(asText ? Output::Kind::text : Output::Kind::protectedText, std::move(t));
}

void TextToolCallRecoveryScanner::reject(std::string raw, RejectedToolCall::Reason reason, std::optional<std::string> name) {
  if (!raw.empty()) previousSourceCharacter_.set(raw);
  Output o;
  o.kind = Output::Kind::rejected;
  o.text = std::move(raw);
  o.reason = reason;
  o.toolName = std::move(name);
  out_->push_back(std::move(o));
}

std::string TextToolCallRecoveryScanner::cut(size_t i) {
  // Cutting the whole buffer hands it over instead of copying it.
  std::string candidate;
  if (i >= buffer_.size()) candidate.swap(buffer_);
  else {
    candidate.assign(buffer_, 0, i);
    buffer_.erase(0, i);
  }
  resumeObjectScan_ = false;
  // The caller hands the text on (emitted, rejected or as a call's text), which records it as
  // the last text handed on: once, so that a CR LF completed across chunks is seen once.
  return candidate;
}

std::string TextToolCallRecoveryScanner::takeBuffer() {
  std::string all = std::move(buffer_);
  buffer_.clear();
  resumeObjectScan_ = false;
  return all;
}

std::optional<JSONLeadingObjectScanner::Split> TextToolCallRecoveryScanner::bufferObject(std::string_view t,
                                                                                        size_t from) const {
  if (!resumeObjectScan_ || objectProgressFrom_ != from) objectProgress_ = {};
  objectProgressFrom_ = from;
  auto split = jsonScanner_.splitLeadingObject(t.substr(from), objectProgress_);
  // Kept for the next scan while the object is open; anything but appending to the buffer
  // (cutting, taking or replacing it) drops it.
  resumeObjectScan_ = !split;
  return split;
}

std::optional<size_t> TextToolCallRecoveryScanner::leadingObjectEnd() const {
  size_t brace = buffer_.find('{');
  if (brace == std::string::npos) return std::nullopt;
  auto split = bufferObject(buffer_, brace);
  if (!split) return std::nullopt;
  return static_cast<size_t>(split->object.data() + split->object.size() - buffer_.data());
}

void TextToolCallRecoveryScanner::releaseAllBut(size_t keep, Output::Kind kind) {
  if (buffer_.size() <= keep) return;
  size_t at = buffer_.size() - keep;
  // Never split a character.
  while (at > 0 && at < buffer_.size() && (static_cast<unsigned char>(buffer_[at]) & 0xC0) == 0x80) --at;
  std::string head;
  if (at == buffer_.size()) head.swap(buffer_);
  else {
    head.assign(buffer_, 0, at);
    buffer_.erase(0, at);
  }
  resumeObjectScan_ = false;
  emit(kind, std::move(head));
}

void TextToolCallRecoveryScanner::appendEvent(const ToolCall& call, ToolCallRecoveryEvent::Dialect dialect,
                                              ToolCallRecoveryEvent::Repair repair, bool atEOS) {
  events.push_back({call.function.name, call.id, primaryFormat_, dialect, repair, atEOS});
}

// Chunk entry ------------------------------------------------------------------------------------

bool TextToolCallRecoveryScanner::consumeIfPassThroughSlow(std::string_view chunk) {
  // Without interesting bytes only declared names can leave something to hold back: a line that
  // may begin a named-JSON call, or (when a signal does not begin with an interesting byte, as
  // "name[ARGS]" under the permissive policy) a potential signal at the end. Runs of "`" and "~"
  // are interesting bytes themselves.
  // A named call can only begin at the start of a line: a short chunk that neither holds a line
  // feed nor follows one cannot begin one (the common token needs no look for names).
  if (namedJSONScanner_ &&
      (beginsLine(0, chunk) || chunk.size() > static_cast<size_t>(namedJSONScanner_->maximumNameLength()) + 8 ||
       std::any_of(chunk.begin(), chunk.end(), [](char c) { return c == '\n'; })) &&
      longestNamedJSONPrefix(chunk) != 0)
    return false;
  if (!signalsBeginWithInterestingBytes_ && longestPotentialSignalSuffix(chunk) != 0) return false;
  previousSourceCharacter_.set(chunk);
  return true;
}

bool TextToolCallRecoveryScanner::consumeIfInsideCodeSpan(std::string_view chunk) {
  if (!buffer_.empty() || context_ != Context::codeSpan || chunk.empty() ||
      chunk.find('`') != std::string_view::npos)
    return false;
  previousSourceCharacter_.set(chunk);
  return true;
}

bool TextToolCallRecoveryScanner::consumeIfCodeSpanStep(std::string_view chunk, const bool (&textByteRefused)[256],
                                                        CertainStep& step) {
  if (pending_ || chunk.empty()) return false;
  auto refused = [&](std::string_view t) {
    for (char ch : t)
      if (textByteRefused[static_cast<unsigned char>(ch)]) return true;
    return false;
  };
  auto backtickRun = [](std::string_view t) {
    return !t.empty() && t.find_first_not_of('`') == std::string_view::npos;
  };
  step.count = 0;
  auto add = [&](std::string_view piece, bool isText) {
    if (piece.empty()) return;
    step.pieces[step.count].assign(piece);
    step.isText[step.count] = isText;
    ++step.count;
  };
  if (context_ == Context::response) {
    if (buffer_.empty()) {
      // Plain text, a run that may open a span, and code without a backtick after it.
      size_t first = chunk.find('`');
      if (first == std::string_view::npos) return false;
      std::string_view head = chunk.substr(0, first);
      if (hasInterestingByte(head) || refused(head)) return false;
      size_t end = chunk.find_first_not_of('`', first);
      if (end == std::string_view::npos) end = chunk.size();
      std::string_view code = chunk.substr(end);
      if (code.find('`') != std::string_view::npos) return false;
      size_t run = end - first, signalSuffix = retainedSignalSuffix(chunk);
      size_t retained = std::max(signalSuffix, longestNamedJSONPrefix(chunk));
      if (code.empty()) {
        // The run waits for what follows it.
        if (retained != run) return false;
        add(head, true);
        if (!head.empty()) previousSourceCharacter_.set(head);
        buffer_.assign(chunk.substr(first));
        resumeObjectScan_ = false;
        return true;
      }
      if (retained >= chunk.size() - first) return false;
      LastCharacter saved = previousSourceCharacter_;
      if (!head.empty()) previousSourceCharacter_.set(head);
      std::string_view tail = chunk.substr(first);
      // The tail keeps the chunk's signal suffix (shorter than the tail); its line may differ.
      if (std::max(signalSuffix, longestNamedJSONPrefix(tail)) >= tail.size() || (run >= 3 && isLineStart(0, tail))) {
        previousSourceCharacter_ = saved;
        return false;
      }
      add(head, true);
      add(tail.substr(0, run), false);
      add(code, false);
      previousSourceCharacter_.set(code);
      fenceCharacter_ = '`';
      fenceCount_ = run;
      context_ = Context::codeSpan;
      resumeObjectScan_ = false;
      return true;
    }
    // The waiting run opens a span (not a fence) once code without a backtick follows.
    if (!backtickRun(buffer_) || chunk.find('`') != std::string_view::npos) return false;
    size_t run = buffer_.size();
    if (run >= 3 && isLineStart(0, buffer_)) return false;
    std::string joined = buffer_;
    joined.append(chunk);
    if (longestRetainedSuffix(joined) >= joined.size()) return false;
    add(buffer_, false);
    add(chunk, false);
    buffer_.clear();
    resumeObjectScan_ = false;
    previousSourceCharacter_.set(chunk);
    fenceCharacter_ = '`';
    fenceCount_ = run;
    context_ = Context::codeSpan;
    return true;
  }
  if (context_ != Context::codeSpan) return false;
  std::string_view rest;
  size_t closedAt = 0;
  std::string run;
  if (buffer_.empty()) {
    // Code, then a run: the run waits when it ends the chunk, and closes the span otherwise
    // when it has the span's length.
    size_t first = chunk.find('`');
    if (first == std::string_view::npos) return false;
    size_t end = chunk.find_first_not_of('`', first);
    if (end == std::string_view::npos) {
      add(chunk.substr(0, first), false);
      if (first > 0) previousSourceCharacter_.set(chunk.substr(0, first));
      buffer_.assign(chunk.substr(first));
      resumeObjectScan_ = false;
      return true;
    }
    if (end - first != fenceCount_) return false;
    closedAt = end;
    rest = chunk.substr(end);
  } else {
    // A waiting run of the span's length closes it when anything but a backtick follows.
    if (!backtickRun(buffer_) || buffer_.size() != fenceCount_ || chunk[0] == '`') return false;
    rest = chunk;
  }
  // The answer text after the span must pass straight through.
  if (refused(rest)) return false;
  LastCharacter saved = previousSourceCharacter_;
  run = std::move(buffer_);
  buffer_.clear();
  std::string_view closed = closedAt ? chunk.substr(0, closedAt) : std::string_view(run);
  previousSourceCharacter_.set(closed);
  context_ = Context::response;
  if (!consumeIfPassThrough(rest)) {
    context_ = Context::codeSpan;
    buffer_ = std::move(run);
    previousSourceCharacter_ = saved;
    return false;
  }
  resumeObjectScan_ = false;
  add(closed, false);
  add(rest, true);
  return true;
}

namespace {
// Whether JSON refuses `next` right after the opening "{" or "[" of a value, before it can
// complete or run out (the value scanner then finds it invalid).
bool refusedAfterOpener(char opener, std::string_view next) {
  if (next.empty()) return false;
  char b = next[0];
  if (b == ' ' || b == '\t' || b == '\n' || b == '\r') return false;
  if (opener == '{') return b != '"' && b != '}';
  if (b == ']' || b == '"' || b == '-' || b == '[' || b == '{' || (b >= '0' && b <= '9')) return false;
  std::string_view word = b == 't' ? "true" : b == 'f' ? "false" : b == 'n' ? "null" : "";
  if (word.empty()) return true;
  for (size_t k = 1; k < next.size() && k < word.size(); ++k)
    if (next[k] != word[k]) return true;
  return false;
}
// Whether `text` is the unfinished start of one of JSON's literal words.
bool unfinishedLiteral(std::string_view text) {
  if (text.empty()) return false;
  std::string_view word = text[0] == 't' ? "true" : text[0] == 'f' ? "false" : text[0] == 'n' ? "null" : "";
  return text.size() < word.size() && word.compare(0, text.size(), text) == 0;
}
} // namespace

bool TextToolCallRecoveryScanner::consumeIfOpenerStep(std::string_view chunk, const bool (&textByteRefused)[256],
                                                      bool braceIsText, CertainStep& step) {
  if (pending_ || chunk.empty()) return false;
  auto refused = [&](std::string_view t) {
    for (char ch : t)
      if (textByteRefused[static_cast<unsigned char>(ch)]) return true;
    return false;
  };
  auto opaqueAt = [&](std::string_view t, size_t at) { return opaqueValueAt(t, at); };
  step.count = 0;
  auto add = [&](std::string_view piece) {
    if (piece.empty()) return;
    step.pieces[step.count].assign(piece);
    step.isText[step.count] = true;
    ++step.count;
  };
  if (context_ == Context::response && buffer_.empty()) {
    size_t at = 0;
    while (at < chunk.size() && !recovery_detail::interestingBytes[static_cast<unsigned char>(chunk[at])]) ++at;
    if (at == chunk.size() || (chunk[at] != '{' && chunk[at] != '[')) return false;
    char opener = chunk[at];
    std::string_view head = chunk.substr(0, at), after = chunk.substr(at + 1);
    if (refused(head) || hasInterestingByte(after) || !opaqueAt(chunk, at)) return false;
    // What the tail after the plain text retains: the same signal suffix as the whole chunk while
    // that is shorter than the tail, and its own look for a named call (the line may differ).
    size_t signalSuffix = retainedSignalSuffix(chunk);
    size_t retained = std::max(signalSuffix, longestNamedJSONPrefix(chunk));
    auto tailRetained = [&](std::string_view tail) { return std::max(signalSuffix, longestNamedJSONPrefix(tail)); };
    if (opener == '[' && unfinishedLiteral(after)) {
      // Plain text, then "[" and the start of a literal word: the text goes on, the value waits.
      if (retained >= chunk.size() - at) return false;
      LastCharacter saved = previousSourceCharacter_;
      if (!head.empty()) previousSourceCharacter_.set(head);
      std::string_view tail = chunk.substr(at);
      if (tailRetained(tail) >= tail.size() || !opaqueAt(tail, 0)) {
        previousSourceCharacter_ = saved;
        return false;
      }
      add(head);
      buffer_.assign(tail);
      resumeObjectScan_ = false;
      jsonPrefixScanner_ = JSONPrefixScanner();
      context_ = Context::jsonValue;
      jsonPrefixScanner_.scan(buffer_); // an unfinished literal: the value waits
      return true;
    }
    if (!after.empty()) {
      // Plain text, the opener and text that JSON refuses after it: all go on as text.
      if (retained >= chunk.size() - at || static_cast<unsigned char>(after[0]) >= 0x80 ||
          !refusedAfterOpener(opener, after) || (refused(chunk.substr(at, 1)) && !(braceIsText && opener == '{')) ||
          refused(after))
        return false;
      LastCharacter saved = previousSourceCharacter_;
      if (!head.empty()) previousSourceCharacter_.set(head);
      std::string_view tail = chunk.substr(at);
      if (tailRetained(tail) >= tail.size() || !opaqueAt(tail, 0)) {
        previousSourceCharacter_ = saved;
        return false;
      }
      previousSourceCharacter_.set(tail.substr(0, 1));
      if (!consumeIfPassThrough(after)) {
        previousSourceCharacter_ = saved;
        return false;
      }
      resumeObjectScan_ = false;
      add(head);
      add(tail.substr(0, 1));
      add(after);
      return true;
    }
    // Plain text ending in "{" or "[": the text goes on, the opener waits for what follows.
    if (opener == '[') {
      if (retained != 1) return false;
      add(head);
      if (!head.empty()) previousSourceCharacter_.set(head);
      buffer_.assign(1, opener);
      resumeObjectScan_ = false;
      return true;
    }
    if (retained != 0) return false;
    LastCharacter saved = previousSourceCharacter_;
    if (!head.empty()) previousSourceCharacter_.set(head);
    if (longestRetainedSuffix("{") != 0 || !opaqueAt("{", 0)) {
      previousSourceCharacter_ = saved;
      return false;
    }
    add(head);
    buffer_.assign(1, opener);
    resumeObjectScan_ = false;
    jsonPrefixScanner_ = JSONPrefixScanner();
    context_ = Context::jsonValue;
    jsonPrefixScanner_.scan(buffer_); // an open object: the value waits
    return true;
  }
  if (context_ == Context::jsonValue && buffer_.size() > 1 && buffer_[0] == '[' &&
      jsonPrefixScanner_.consumed() == buffer_.size() && unfinishedLiteral(std::string_view(buffer_).substr(1)) &&
      static_cast<unsigned char>(chunk[0]) < 0x80) {
    // "[" and the start of a literal word that the chunk does not go on with: the bracket and
    // the rest go on as text when the rest passes through.
    std::string tail = buffer_.substr(1);
    tail.append(chunk);
    if (!refusedAfterOpener('[', tail) || refused("[") || refused(tail)) return false;
    LastCharacter saved = previousSourceCharacter_;
    std::string held = std::move(buffer_);
    buffer_.clear();
    previousSourceCharacter_.set("[");
    context_ = Context::response;
    if (!consumeIfPassThrough(tail)) {
      buffer_ = std::move(held);
      context_ = Context::jsonValue;
      previousSourceCharacter_ = saved;
      return false;
    }
    resumeObjectScan_ = false;
    add("[");
    add(tail);
    return true;
  }
  // The opener and what JSON refuses after it: both go on as text when the rest passes through.
  if (buffer_.size() != 1 || static_cast<unsigned char>(chunk[0]) >= 0x80) return false;
  char opener = buffer_[0];
  if (context_ == Context::jsonValue) {
    if (opener != '{' || jsonPrefixScanner_.consumed() != 1) return false;
  } else if (context_ == Context::response) {
    if (opener != '[') return false;
  } else {
    return false;
  }
  if (!refusedAfterOpener(opener, chunk) || (refused(buffer_) && !(braceIsText && opener == '{')) || refused(chunk))
    return false;
  if (context_ == Context::response) {
    std::string joined = buffer_;
    joined.append(chunk);
    if (longestRetainedSuffix(joined) >= joined.size() || !opaqueAt(joined, 0)) return false;
  }
  LastCharacter saved = previousSourceCharacter_;
  Context savedContext = context_;
  std::string held = std::move(buffer_);
  buffer_.clear();
  previousSourceCharacter_.set(held);
  context_ = Context::response;
  if (!consumeIfPassThrough(chunk)) {
    buffer_ = std::move(held);
    context_ = savedContext;
    previousSourceCharacter_ = saved;
    return false;
  }
  resumeObjectScan_ = false;
  add(held);
  add(chunk);
  return true;
}

bool TextToolCallRecoveryScanner::pendingMayBeDecided(std::string_view held, std::string_view chunk) const {
  // A candidate that waits for one marker (a Gemma 4 call for its end tag, function markup for
  // the end of the parameter it is in) can be decided only by a chunk that may complete it: an
  // HTML argument brings a ">" every few bytes, and each would otherwise scan the whole candidate.
  if (const auto& marker = pending_->waitFor; !marker.empty()) {
    size_t keep = std::min(held.size(), marker.size() - 1);
    std::string window(held.substr(held.size() - keep));
    window.append(chunk);
    return ToolCallFrameScanner::markerMayHaveArrived(marker, window, chunk.size());
  }
  char closing = (pending_->kind == PendingKind::explicitKind && pending_->explicitKind != ExplicitKind::mistral) ? '>' : '}';
  return chunk.find(closing) != std::string_view::npos ||
         (pending_->kind == PendingKind::nativeInlineJSON && mayRegroup(chunk));
}

bool TextToolCallRecoveryScanner::consumeIfHeld(std::string_view chunk) {
  if (buffer_.empty() || static_cast<int64_t>(buffer_.size() + chunk.size()) > maximumBufferedByteCount_) return false;
  if (pending_) {
    // What process() does with a waiting candidate until something that may decide it arrives.
    if (pendingMayBeDecided(buffer_, chunk)) return false;
    buffer_.append(chunk);
    return true;
  }
  // A frame's end marker can only arrive with its last byte, and only when the text it ends with
  // the held tail completes it (what the full step checks before it looks for the frame's end).
  if (context_ != Context::nativeFrame || contextMarker_.empty()) return false;
  if (chunk.find(contextMarker_.back()) != std::string_view::npos) {
    size_t keep = std::min(buffer_.size(), contextMarker_.size() - 1);
    std::string window(std::string_view(buffer_).substr(buffer_.size() - keep));
    window.append(chunk);
    if (ToolCallFrameScanner::markerMayHaveArrived(contextMarker_, window, chunk.size())) return false;
  }
  buffer_.append(chunk);
  return true;
}

std::vector<TextToolCallRecoveryScanner::Output> TextToolCallRecoveryScanner::process(std::string_view chunk) {
  std::vector<Output> outputs;
  process(chunk, outputs);
  return outputs;
}

void TextToolCallRecoveryScanner::process(std::string_view chunk, std::vector<Output>& outputs) {
  out_ = &outputs;
  bool frameEnteredNow = false;
  if (pending_) {
    bool decidable = pendingMayBeDecided(buffer_, chunk);
    buffer_.append(chunk);
    if (overLimit(buffer_) || decidable) {
      pending_.reset();
      runLoop(chunk.size(), frameEnteredNow);
    }
    out_ = nullptr;
    return;
  }
  // Inside a code span a chunk without a backtick is code through and through.
  if (buffer_.empty() && context_ == Context::codeSpan && chunk.find('`') == std::string_view::npos) {
    emit(Output::Kind::protectedText, std::string(chunk));
    out_ = nullptr;
    return;
  }
  if (buffer_.empty() && context_ == Context::response && !hasInterestingByte(chunk)) {
    size_t r = longestRetainedSuffix(chunk);
    if (r == 0) {
      if (!chunk.empty()) {
        previousSourceCharacter_.set(chunk);
        Output o;
        o.text = std::string(chunk);
        outputs.push_back(std::move(o));
      }
    } else {
      buffer_ = std::string(chunk.substr(chunk.size() - r));
      resumeObjectScan_ = false;
      emit(Output::Kind::text, std::string(chunk.substr(0, chunk.size() - r)));
    }
    out_ = nullptr;
    return;
  }
  buffer_.append(chunk);
  runLoop(chunk.size(), frameEnteredNow);
  out_ = nullptr;
}

void TextToolCallRecoveryScanner::runLoop(size_t appended, bool& frameEnteredNow) {
  // Every step consumes text or changes the context; a step that can do neither waits.
  for (int guard = 0; !buffer_.empty(); ++guard) {
    switch (context_) {
    case Context::reasoning: {
      size_t f = buffer_.find(contextMarker_);
      if (f != std::string::npos) {
        emit(Output::Kind::protectedText, cut(f + contextMarker_.size()));
        context_ = Context::response;
        continue;
      }
      size_t keep = 0;
      for (size_t n = std::min(buffer_.size(), contextMarker_.size() - 1); n > 0; --n)
        if (text::endsWith(buffer_, std::string_view(contextMarker_).substr(0, n))) {
          keep = n;
          break;
        }
      releaseAllBut(keep, Output::Kind::protectedText);
      return;
    }
    case Context::codeFence: {
      std::optional<size_t> closeEnd;
      bool undecided = false;
      for (size_t ls = 0; ls <= buffer_.size();) {
        if (isLineStart(ls, buffer_)) {
          size_t p = ls, spaces = 0;
          while (p < buffer_.size() && buffer_[p] == ' ' && spaces < 4) ++p, ++spaces;
          if (spaces <= 3) {
            size_t r = p;
            while (r < buffer_.size() && buffer_[r] == fenceCharacter_) ++r;
            if (r == buffer_.size() && r > p) {
              undecided = true;
              break;
            }
            if (r - p >= fenceCount_) {
              closeEnd = r;
              break;
            }
          }
        }
        size_t lf = buffer_.find('\n', ls);
        if (lf == std::string::npos) break;
        ls = lf + 1;
      }
      if (closeEnd) {
        emit(Output::Kind::protectedText, cut(*closeEnd));
        context_ = Context::response;
        continue;
      }
      (void)undecided;
      // Keep a last line that may still become the closing fence.
      size_t lineStart = buffer_.rfind('\n');
      lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
      size_t keep = 0;
      if (lineStart > 0 || isLineStart(0, buffer_)) {
        std::string_view last = std::string_view(buffer_).substr(lineStart);
        size_t sp = 0;
        while (sp < last.size() && last[sp] == ' ') ++sp;
        bool fenceOnly = sp <= 3 && last.find_first_not_of(fenceCharacter_, sp) == std::string_view::npos;
        if (fenceOnly) keep = last.size();
      }
      releaseAllBut(keep, Output::Kind::protectedText);
      return;
    }
    case Context::codeSpan: {
      std::optional<size_t> end;
      for (size_t p = 0; p < buffer_.size();) {
        if (buffer_[p] != '`') {
          ++p;
          continue;
        }
        size_t r = p;
        while (r < buffer_.size() && buffer_[r] == '`') ++r;
        if (r == buffer_.size()) break; // undecided run
        if (r - p == fenceCount_) {
          end = r;
          break;
        }
        p = r;
      }
      if (end) {
        emit(Output::Kind::protectedText, cut(*end));
        context_ = Context::response;
        continue;
      }
      size_t run = 0;
      while (run < buffer_.size() && buffer_[buffer_.size() - 1 - run] == '`') ++run;
      releaseAllBut(run, Output::Kind::protectedText);
      return;
    }
    case Context::nativeFrame: {
      bool mayHave = frameEnteredNow ||
                     ToolCallFrameScanner::markerMayHaveArrived(contextMarker_, buffer_, appended);
      if (mayHave) {
        std::optional<size_t> end;
        if (contextMarker_ == "</tool_call>") end = ToolCallFrameScanner::frameEnd(buffer_);
        else if (size_t f = buffer_.find(contextMarker_); f != std::string::npos) end = f + contextMarker_.size();
        if (end) {
          std::string frame = cut(*end);
          context_ = Context::response;
          if (overLimit(frame)) reject(std::move(frame), RejectedToolCall::Reason::resourceLimitExceeded, std::nullopt);
          else emit(Output::Kind::text, std::move(frame));
          continue;
        }
      }
      if (overLimit(buffer_)) {
        reject(takeBuffer(), RejectedToolCall::Reason::resourceLimitExceeded, std::nullopt);
        context_ = Context::opaqueUntilEOS;
        continue;
      }
      return;
    }
    case Context::jsonValue: {
      auto r = jsonPrefixScanner_.scan(buffer_);
      switch (r.status) {
      case JSONPrefixScanner::Status::complete: {
        std::string value = cut(r.consumed);
        context_ = Context::response;
        if (overLimit(value)) emit(Output::Kind::protectedText, std::move(value));
        else emitJSONData(std::move(value));
        continue;
      }
      case JSONPrefixScanner::Status::invalid: {
        size_t first = text::nextCharacter(buffer_, 0);
        emit(Output::Kind::text, cut(first));
        context_ = Context::response;
        continue;
      }
      case JSONPrefixScanner::Status::incomplete:
        if (!overLimit(buffer_)) return;
        [[fallthrough]];
      case JSONPrefixScanner::Status::tooDeep: {
        emit(Output::Kind::protectedText, takeBuffer());
        context_ = Context::opaqueUntilEOS;
        continue;
      }
      }
      return;
    }
    case Context::nativeUntilEOS:
      if (overLimit(buffer_)) {
        reject(takeBuffer(), RejectedToolCall::Reason::resourceLimitExceeded, std::nullopt);
        context_ = Context::opaqueUntilEOS;
      }
      return;
    case Context::opaqueUntilEOS: {
      emit(Output::Kind::protectedText, takeBuffer());
      return;
    }
    case Context::response:
      // Text without an interesting byte that holds nothing back goes on whole (what the full
      // step decides for it, without looking for constructs).
      if (!holdsInterestingByte(buffer_) &&
          (!(namedJSONScanner_ || !signalsBeginWithInterestingBytes_) || consumeIfPassThroughSlow(buffer_))) {
        resumeObjectScan_ = false;
        std::string all;
        all.swap(buffer_);
        emit(Output::Kind::text, std::move(all));
        return;
      }
      if (!stepResponse()) return;
      frameEnteredNow = frameEnteredNow || context_ == Context::nativeFrame;
      continue;
    }
  }
}

// One step in answer text; false means wait.
bool TextToolCallRecoveryScanner::stepResponse() {
  size_t r = longestRetainedSuffix(buffer_);
  auto construct = earliestConstruct(buffer_);
  if (r > 0) {
    size_t s = buffer_.size() - r;
    if (construct && construct->start >= s) {
      if (s == 0) return false;
      emit(Output::Kind::text, cut(s));
      return false;
    }
  }
  if (!construct) {
    releaseAllBut(r, Output::Kind::text);
    return false;
  }
  if (construct->start > 0) {
    emit(Output::Kind::text, cut(construct->start));
    return true;
  }
  using RK = RejectedToolCall::Reason;
  const auto& sig = construct->signal();
  switch (sig.kind) {
  case Kind::reasoning:
    emit(Output::Kind::protectedText, cut(sig.text.size()));
    context_ = Context::reasoning;
    contextMarker_ = sig.marker;
    return true;
  case Kind::nativeFrame:
    context_ = Context::nativeFrame;
    contextMarker_ = sig.marker;
    return true;
  case Kind::nativeUntilEOS:
    context_ = Context::nativeUntilEOS;
    return true;
  case Kind::explicitKind: {
    auto k = sig.explicitKind;
    auto extent = candidateExtent(k, buffer_);
    auto failure = [&](std::string_view concerned) {
      auto name = extractToolName(concerned, k);
      RK reason = name && !text::containsCanonically(allowedToolNames_, *name) ? RK::undeclaredTool : RK::malformedSyntax;
      return std::pair{reason, name};
    };
    if (extent.kind == ExtentKind::complete) {
      std::string candidate = cut(extent.end);
      auto [reason, name] = failure(candidate);
      if (overLimit(candidate)) {
        reject(std::move(candidate), RK::resourceLimitExceeded, name);
      } else if (auto call = recoverExplicit(candidate, k, false)) {
        appendEvent(*call, dialectOf(k), ToolCallRecoveryEvent::Repair::alternateDialect, false);
        previousSourceCharacter_.set(candidate);
        Output o;
        o.kind = Output::Kind::toolCall;
        o.text = std::move(candidate);
        o.call = std::move(*call);
        out_->push_back(std::move(o));
      } else {
        reject(std::move(candidate), reason, name);
      }
      return true;
    }
    if (extent.kind == ExtentKind::malformed) {
      std::string candidate = cut(std::max<size_t>(extent.end, 1));
      auto [reason, name] = failure(candidate);
      reject(std::move(candidate), reason, name);
      return true;
    }
    if (!overLimit(buffer_)) {
      pending_ = Pending{PendingKind::explicitKind, k, "", extent.waitFor};
      return false;
    }
    auto name = extractToolName(buffer_, k);
    reject(takeBuffer(), RK::resourceLimitExceeded, name);
    context_ = Context::opaqueUntilEOS;
    return true;
  }
  case Kind::declaredArgs: {
    auto end = leadingObjectEnd();
    if (!end) {
      if (overLimit(buffer_)) {
        emit(Output::Kind::protectedText, takeBuffer());
        context_ = Context::opaqueUntilEOS;
        return true;
      }
      pending_ = Pending{PendingKind::declaredArgs, ExplicitKind::toolCallFrame, sig.marker};
      return false;
    }
    std::string candidate = cut(*end);
    if (overLimit(candidate)) {
      emit(Output::Kind::protectedText, std::move(candidate));
      return true;
    }
    if (text::startsWith(candidate, sig.marker + "[ARGS]"))
      if (auto call = parseMistralStyle(candidate, sig.marker)) {
        appendEvent(*call, ToolCallRecoveryEvent::Dialect::declaredArgs, ToolCallRecoveryEvent::Repair::alternateDialect, false);
        previousSourceCharacter_.set(candidate);
        Output o;
        o.kind = Output::Kind::toolCall;
        o.text = std::move(candidate);
        o.call = std::move(*call);
        out_->push_back(std::move(o));
        return true;
      }
    emit(Output::Kind::text, std::move(candidate));
    return true;
  }
  case Kind::nativeInlineJSON: {
    auto end = leadingObjectEnd();
    if (!end) {
      if (overLimit(buffer_)) {
        reject(takeBuffer(), RK::resourceLimitExceeded, std::nullopt);
        context_ = Context::opaqueUntilEOS;
        return true;
      }
      // Re-examined when a closing brace arrives (or the limit is passed), not on every chunk.
      pending_ = Pending{PendingKind::nativeInlineJSON, ExplicitKind::toolCallFrame, ""};
      return false;
    }
    std::string candidate = cut(*end);
    if (overLimit(candidate)) reject(std::move(candidate), RK::resourceLimitExceeded, std::nullopt);
    else emit(Output::Kind::text, std::move(candidate));
    return true;
  }
  case Kind::nativeNamedJSON: {
    if (!namedJSONScanner_) {
      emit(Output::Kind::text, cut(construct->end));
      return true;
    }
    auto scan = namedJSONScanner_->scan(buffer_);
    if (scan.kind == NamedJSONCallScanner::Kind::complete) {
      size_t end = static_cast<size_t>(scan.arguments.data() + scan.arguments.size() - buffer_.data());
      std::string call = cut(end);
      emit(overLimit(call) ? Output::Kind::protectedText : Output::Kind::text, std::move(call));
      return true;
    }
    if (scan.kind == NamedJSONCallScanner::Kind::openArguments) {
      if (overLimit(buffer_)) {
        emit(Output::Kind::protectedText, takeBuffer());
        context_ = Context::opaqueUntilEOS;
        return true;
      }
      pending_ = Pending{PendingKind::nativeNamedJSON, ExplicitKind::toolCallFrame, ""};
      return false;
    }
    emit(Output::Kind::text, cut(construct->end));
    return true;
  }
  case Kind::opaqueJSONValue: {
    if (buffer_[0] == '"' && previousSourceCharacter_.present) {
      size_t l = 0;
      char32_t c = text::decode(previousSourceCharacter_.view(), 0, l);
      if (text::isLetter(c) || text::isNumber(c)) {
        emit(Output::Kind::text, cut(1));
        return true;
      }
    }
    jsonPrefixScanner_ = JSONPrefixScanner();
    context_ = Context::jsonValue;
    return true;
  }
  case Kind::codeBacktick:
  case Kind::codeTilde: {
    char ch = sig.kind == Kind::codeBacktick ? '`' : '~';
    size_t run = 0;
    while (run < buffer_.size() && buffer_[run] == ch) ++run;
    if (run == buffer_.size()) return false;
    bool fence = run >= 3 && isLineStart(0, buffer_);
    if (ch == '~' && !fence) {
      emit(Output::Kind::text, cut(run));
      return true;
    }
    emit(Output::Kind::protectedText, cut(run));
    fenceCharacter_ = ch;
    fenceCount_ = run;
    context_ = fence ? Context::codeFence : Context::codeSpan;
    return true;
  }
  }
  return false;
}

// End of stream ----------------------------------------------------------------------------------

std::vector<TextToolCallRecoveryScanner::Output> TextToolCallRecoveryScanner::finish() {
  std::vector<Output> outputs;
  // An unfinished candidate waits for its closing character; the text after it may already have
  // settled it (a malformed call followed by answer text), so it is looked at once more, as it
  // would have been had the whole text come in one chunk.
  if (pending_) {
    pending_.reset();
    out_ = &outputs;
    bool frameEnteredNow = false;
    runLoop(0, frameEnteredNow);
  }
  process("", outputs);
  out_ = &outputs;
  if (!buffer_.empty()) {
    switch (context_) {
    case Context::reasoning:
    case Context::codeFence:
    case Context::codeSpan:
    case Context::jsonValue:
    case Context::opaqueUntilEOS: emit(Output::Kind::protectedText, buffer_); break;
    case Context::nativeFrame:
    case Context::nativeUntilEOS: emit(Output::Kind::text, buffer_); break;
    case Context::response: {
      auto construct = earliestConstruct(buffer_);
      bool handled = false;
      if (construct && construct->start == 0) {
        if (construct->signal().kind == Kind::declaredArgs) {
          const auto& name = construct->signal().marker;
          if (text::startsWith(buffer_, name + "[ARGS]"))
            if (auto call = parseMistralStyle(buffer_, name)) {
              appendEvent(*call, ToolCallRecoveryEvent::Dialect::declaredArgs,
                          ToolCallRecoveryEvent::Repair::alternateDialect, true);
              Output o;
              o.kind = Output::Kind::toolCall;
              o.text = buffer_;
              o.call = std::move(*call);
              outputs.push_back(std::move(o));
              handled = true;
            }
        } else if (construct->signal().kind == Kind::explicitKind) {
          auto k = construct->signal().explicitKind;
          bool permissive = policy_ == ToolCallRecoveryPolicy::permissive;
          if (auto call = recoverExplicit(buffer_, k, permissive)) {
            appendEvent(*call, dialectOf(k),
                        permissive ? ToolCallRecoveryEvent::Repair::missingOuterClose
                                   : ToolCallRecoveryEvent::Repair::alternateDialect,
                        true);
            Output o;
            o.kind = Output::Kind::toolCall;
            o.text = buffer_;
            o.call = std::move(*call);
            outputs.push_back(std::move(o));
          } else {
            reject(buffer_, RejectedToolCall::Reason::incompleteOutput, extractToolName(buffer_, k));
          }
          handled = true;
        }
      }
      if (!handled) emit(Output::Kind::text, buffer_);
      break;
    }
    }
  }
  buffer_.clear();
  context_ = Context::response;
  previousSourceCharacter_ = LastCharacter();
  pending_.reset();
  resumeObjectScan_ = false;
  out_ = nullptr;
  return outputs;
}

} // namespace pellucor

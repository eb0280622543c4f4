// What the recovery scanner watches for, where the earliest construct starts, and how much of
// the end of a text may still grow into one.
#include "PellucorCommon/Tool/Text.h"
#include "PellucorCommon/Tool/TextToolCallRecoveryScanner.h"
#include "PellucorCommon/Tool/ToolCallParser.h"

#include <algorithm>

namespace pellucor {

std::optional<TextToolCallRecoveryScanner> TextToolCallRecoveryScanner::make(
    ToolCallFormat primaryFormat, ToolCallRecoveryPolicy policy, const std::optional<ToolDeclarations>& tools,
    const std::optional<std::set<std::string>>& allowedToolNames, int64_t maximumBufferedByteCount) {
  if (!tools || !allowedToolNames || allowedToolNames->empty()) return std::nullopt;
  TextToolCallRecoveryScanner s;
  s.primaryFormat_ = primaryFormat;
  s.policy_ = policy;
  s.tools_ = tools;
  s.allowedToolNames_ = *allowedToolNames;
  s.maximumBufferedByteCount_ = maximumBufferedByteCount;
  auto parser = createParser(primaryFormat);
  s.supportsBareJSON_ = parser->supportsBareJSON();
  if (parser->supportsMarkerlessNamedJSON()) s.namedJSONScanner_ = NamedJSONCallScanner::make(*allowedToolNames);
  if (s.namedJSONScanner_) {
    s.namedCallWindow_ = static_cast<size_t>(s.namedJSONScanner_->maximumNameLength()) + 8;
    for (size_t b = 0; b < 256; ++b) s.nameFirstByte_[b] = s.namedJSONScanner_->mayBeginName(static_cast<char>(b));
  }
  static const std::string gemmaEscape = "<|\"|>";
  s.gemmaScanner_.emplace("\"", gemmaEscape);
  s.framedParser_.emplace("<tool_call>", "</tool_call>");
  s.gemmaParser_.emplace("<|tool_call>", "<tool_call|>", gemmaEscape);
  s.buildDetection();
  return s;
}

void TextToolCallRecoveryScanner::buildDetection() {
  allowedToolNamesByLength_.assign(allowedToolNames_.begin(), allowedToolNames_.end());
  std::stable_sort(allowedToolNamesByLength_.begin(), allowedToolNamesByLength_.end(),
                   [](const std::string& a, const std::string& b) {
                     return text::characterCount(a) > text::characterCount(b);
                   });
  auto parser = createParser(primaryFormat_);
  const auto& S = parser->startTag();
  const auto& E = parser->endTag();
  if (S && !S->empty()) {
    if (E && !E->empty()) signals_.push_back({*S, Kind::nativeFrame, *E});
    else signals_.push_back({*S, Kind::nativeUntilEOS, ""});
  }
  if (primaryFormat_ == ToolCallFormat::llama3) signals_.push_back({"<|python_tag|>", Kind::nativeInlineJSON, ""});
  if (policy_ != ToolCallRecoveryPolicy::disabled) {
    std::pair<const char*, ExplicitKind> others[] = {{"<tool_call>", ExplicitKind::toolCallFrame},
                                                     {"<|tool_call>", ExplicitKind::gemma4},
                                                     {"<function=", ExplicitKind::qwenFunction},
                                                     {"[TOOL_CALLS]", ExplicitKind::mistral}};
    for (const auto& other : others) {
      std::string marker = other.first;
      bool present = std::any_of(signals_.begin(), signals_.end(), [&](const Signal& s) { return s.text == marker; });
      if (!present) signals_.push_back({marker, Kind::explicitKind, "", other.second});
    }
  }
  signals_.push_back({"<thinking>", Kind::reasoning, "</thinking>"});
  signals_.push_back({"<think>", Kind::reasoning, "</think>"});
  signals_.push_back({"[THINK]", Kind::reasoning, "[/THINK]"});
  for (const char* c : {"{", "[", "\""}) signals_.push_back({c, Kind::opaqueJSONValue, ""});
  signals_.push_back({"`", Kind::codeBacktick, ""});
  signals_.push_back({"~", Kind::codeTilde, ""});

  // The signals grouped by first byte, each group in listed order.
  for (size_t b = 0; b < 256; ++b) {
    signalGroupBegin_[b] = static_cast<uint16_t>(signalsByFirstByte_.size());
    for (size_t i = 0; i < signals_.size(); ++i)
      if (static_cast<unsigned char>(signals_[i].text.front()) == b) signalsByFirstByte_.push_back(i);
  }
  signalGroupBegin_[256] = static_cast<uint16_t>(signalsByFirstByte_.size());
  signalFirstBytesInteresting_ = true;
  for (const auto& s : signals_) {
    signalFirstByte_[static_cast<unsigned char>(s.text.front())] = true;
    if (!recovery_detail::interestingBytes[static_cast<unsigned char>(s.text.front())]) signalFirstBytesInteresting_ = false;
  }
  // A potential signal is a proper prefix of one of these texts.
  for (const auto& s : signals_) prefixSources_.push_back(s.text);
  if (policy_ == ToolCallRecoveryPolicy::permissive)
    for (const auto& n : allowedToolNames_) prefixSources_.push_back(n + "[ARGS]");
  signalsBeginWithInterestingBytes_ = true;
  for (const auto& m : prefixSources_)
    for (size_t n = 1; n < m.size(); ++n) {
      if (interestingByteSet.find(m.front()) == std::string_view::npos) signalsBeginWithInterestingBytes_ = false;
      maximumPotentialSignalPrefixLength_ = std::max(maximumPotentialSignalPrefixLength_, n);
      prefixFirstByte_[static_cast<unsigned char>(m.front())] = true;
      prefixEndByte_[static_cast<unsigned char>(m[n - 1])] = true;
    }
}

bool TextToolCallRecoveryScanner::isLineStart(size_t i, std::string_view t) const {
  size_t k = 0;
  while (i > 0) {
    char c = t[i - 1];
    // A line feed of its own: CR LF is one character of another kind, also when a chunk
    // boundary cut it (the CR then ends the text handed on).
    if (c == '\n') return k <= 3 && !(i >= 2 ? t[i - 2] == '\r' : previousSourceCharacter_.endsWithCR());
    if (c != ' ') return false;
    ++k;
    --i;
  }
  if (k > 3) return false;
  // Before the text, the line handed on so far: a fence opens only where at most three spaces
  // stand between it and the line's start, not after a space in the middle of a line.
  if (!previousSourceCharacter_.present || previousSourceCharacter_.isLineFeed()) return true;
  const int indent = previousSourceCharacter_.lineIndent();
  return previousSourceCharacter_.isSpace() && indent >= 0 && k + static_cast<size_t>(indent) <= 3;
}

size_t TextToolCallRecoveryScanner::longestPotentialSignalSuffix(std::string_view t) const {
  if (t.empty() || !prefixEndByte_[static_cast<unsigned char>(t.back())]) return 0;
  for (size_t n = std::min(maximumPotentialSignalPrefixLength_, t.size()); n > 0; --n) {
    char first = t[t.size() - n];
    if (!prefixFirstByte_[static_cast<unsigned char>(first)]) continue;
    for (const auto& m : prefixSources_)
      if (m.size() > n && m[0] == first && t.compare(t.size() - n, n, m, 0, n) == 0) return n;
  }
  return 0;
}

size_t TextToolCallRecoveryScanner::longestNamedJSONPrefix(std::string_view t) const {
  if (!namedJSONScanner_) return 0;
  size_t window = static_cast<size_t>(namedJSONScanner_->maximumNameLength()) + 8;
  size_t p = t.size() > window ? t.size() - window : 0;
  if (!beginsLine(p, t)) {
    size_t lf = t.find('\n', p);
    if (lf == std::string_view::npos) return 0;
    p = lf + 1;
  }
  while (p < t.size()) {
    // A line whose first byte begins no declared name holds no call's beginning.
    if (namedJSONScanner_->mayBeginName(t[p]) &&
        namedJSONScanner_->scan(t.substr(p)).kind == NamedJSONCallScanner::Kind::prefix)
      return t.size() - p;
    size_t lf = t.find('\n', p);
    if (lf == std::string_view::npos) break;
    p = lf + 1;
  }
  return 0;
}

size_t TextToolCallRecoveryScanner::longestRetainedSuffix(std::string_view t) const {
  return std::max(retainedSignalSuffix(t), longestNamedJSONPrefix(t));
}

size_t TextToolCallRecoveryScanner::retainedSignalSuffix(std::string_view t) const {
  auto run = [&](char c) {
    size_t n = 0;
    while (n < t.size() && t[t.size() - 1 - n] == c) ++n;
    return n;
  };
  return std::max({longestPotentialSignalSuffix(t), run('`'), run('~')});
}

bool TextToolCallRecoveryScanner::opaqueValueAt(std::string_view t, size_t at) const {
  // With the opener the only byte of the text that can begin a signal, the earliest construct is
  // the first signal listed for it there, unless a named call may begin at a line start before
  // it or a declared name may precede "[ARGS]": then the full search decides.
  bool lone = signalFirstBytesInteresting_ && policy_ != ToolCallRecoveryPolicy::permissive && at < t.size() &&
              !hasInterestingByte(t.substr(0, at)) && !hasInterestingByte(t.substr(at + 1));
  if (lone && namedJSONScanner_ && at > 0) {
    size_t lf = t.find('\n');
    lone = !beginsLine(0, t) && (lf == std::string_view::npos || lf + 1 >= at);
  }
  if (!lone) {
    auto c = earliestConstruct(t);
    return c && c->listed && c->start == at && c->signal().kind == Kind::opaqueJSONValue;
  }
  auto b = static_cast<unsigned char>(t[at]);
  for (size_t k = signalGroupBegin_[b]; k < signalGroupBegin_[b + 1]; ++k) {
    const auto& s = signals_[signalsByFirstByte_[k]];
    if (t.compare(at, s.text.size(), s.text) == 0) return s.kind == Kind::opaqueJSONValue;
  }
  return false;
}

std::optional<TextToolCallRecoveryScanner::Construct> TextToolCallRecoveryScanner::earliestConstruct(std::string_view t) const {
  // One pass: at each byte that can begin a signal the signals are tried in their order, so the
  // earliest start wins and, at one start, the signal listed first.
  std::optional<Construct> kept;
  for (size_t i = 0; i < t.size() && !kept; ++i) {
    if (!signalFirstByte_[static_cast<unsigned char>(t[i])]) continue;
    for (const auto& s : signals_)
      if (s.text.front() == t[i] && t.compare(i, s.text.size(), s.text) == 0) {
        kept = Construct{&s, i, i + s.text.size()};
        break;
      }
  }
  if (namedJSONScanner_) {
    std::optional<size_t> line;
    if (beginsLine(0, t)) line = 0;
    else if (size_t lf = t.find('\n'); lf != std::string_view::npos) line = lf + 1;
    while (line && (!kept || *line < kept->start)) {
      auto scan = namedJSONScanner_->scan(t.substr(*line));
      if (scan.kind == NamedJSONCallScanner::Kind::complete || scan.kind == NamedJSONCallScanner::Kind::openArguments) {
        kept = Construct{nullptr, *line, *line + scan.name.size(), {std::string(scan.name), Kind::nativeNamedJSON, ""}};
        break;
      }
      size_t lf = t.find('\n', *line);
      line = lf == std::string_view::npos ? std::nullopt : std::optional<size_t>(lf + 1);
    }
  }
  if (policy_ == ToolCallRecoveryPolicy::permissive && !t.empty()) {
    for (size_t a = t.find("[ARGS]"); a != std::string_view::npos; a = t.find("[ARGS]", a + 1)) {
      auto before = t.substr(0, a);
      const std::string* name = nullptr;
      for (const auto& n : allowedToolNamesByLength_)
        if (text::endsWith(before, n)) {
          name = &n;
          break;
        }
      if (!name) continue;
      size_t c = a - name->size();
      if (text::endsWith(t.substr(0, c), "[TOOL_CALLS]")) continue;
      std::string prev;
      if (c > 0) {
        size_t pc = text::previousCharacter(t, c);
        prev = std::string(t.substr(pc, c - pc));
      } else if (previousSourceCharacter_.present) {
        prev = std::string(previousSourceCharacter_.view());
      }
      if (!prev.empty()) {
        size_t l = 0;
        char32_t ch = text::decode(prev, 0, l);
        if (ch == '_' || ch == '.' || ch == '-' || text::isLetter(ch) || text::isNumber(ch)) continue;
      }
      if (kept && c >= kept->start) break;
      kept = Construct{nullptr, c, a + 6, {*name + "[ARGS]", Kind::declaredArgs, *name}};
      break;
    }
  }
  return kept;
}

} // namespace pellucor

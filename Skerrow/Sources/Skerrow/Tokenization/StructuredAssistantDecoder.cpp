/*
 * Turns a stream of token ids and their text deltas into content events and tool-call events.
 * consume() takes one token at a time: a marker switches the channel or opens or closes a call, an
 * id inside an open call is collected, and other text is shown or dropped by channel. A call is
 * open exactly while toolTokens holds a value, and its ids are decoded and parsed together at the
 * end marker. After a failed call or a misplaced marker, failed stays set and consume() and
 * finish() throw malformed. Call finish() after the last token, because only it notices a call
 * left open.
 */
#include "Skerrow/Tokenization/StructuredAssistantDecoder.h"

#include "Skerrow/Tokenization/GemmaToolCallParser.h"
#include "Skerrow/Tokenization/QwenToolCallParser.h"
#include "Skerrow/Tokenization/ToolCallParserError.h"
#include "Skerrow/Tokenization/UnicodeText.h"

#include <algorithm>

namespace skerrow {

// markers is filled from the tokenizer member, since tok has been moved from by then. The class
// must therefore keep declaring tokenizer before markers.
StructuredAssistantDecoder::StructuredAssistantDecoder(SkTokenizer tok, std::set<std::string, std::less<>> allowed,
                                                       std::function<std::string()> ids)
    : tokenizer(std::move(tok)), allowedTools(std::move(allowed)), idGenerator(std::move(ids)),
      markers(tokenizer.structuralMarkerIDs()) {}

void StructuredAssistantDecoder::fail() {
  failed = true;
  throw ToolCallParserError::malformed();
}

void StructuredAssistantDecoder::route(const std::string& delta, std::vector<StructuredAssistantEvent>& out) {
  switch (channel) {
    case Channel::thought: return;
    case Channel::visible:
      if (!delta.empty()) out.push_back(StructuredAssistantEvent::content(delta));
      return;
    case Channel::label: {
      // Only the new text can hold the first line feed (one that is not the second half of a
      // carriage return and line feed pair), so a long label is never scanned twice.
      const size_t from = label.size();
      label += delta;
      size_t lf = std::string::npos;
      for (size_t i = from; i < label.size(); ++i)
        if (label[i] == '\n' && (i == 0 || label[i - 1] != '\r')) {
          lf = i;
          break;
        }
      if (lf == std::string::npos) return;
      // With "fi" stored and "nal\nHi" arriving, the label is "final\nHi" and lf is 5. The header
      // is "final", so the channel becomes visible and "Hi" is emitted at once.
      std::string header = unicode::trimmed(std::string_view(label).substr(0, lf));
      std::transform(header.begin(), header.end(), header.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      std::string rest = label.substr(lf + 1);
      // Any other header, an empty one included, selects thought, so text under an unknown label
      // is not shown.
      channel = header == "final" || header == "answer" ? Channel::visible : Channel::thought;
      label.clear();
      if (channel == Channel::visible && !rest.empty()) out.push_back(StructuredAssistantEvent::content(rest));
      return;
    }
  }
}

void StructuredAssistantDecoder::append(int32_t id) {
  // Needs an open call. The size is tested before the push, so exactly maximumToolTokens ids fit
  // and the next one throws.
  if (toolTokens->size() >= maximumToolTokens) {
    failed = true;
    throw ToolCallParserError::oversized();
  }
  toolTokens->push_back(id);
}

StructuredAssistantEvent StructuredAssistantDecoder::closeCall() {
  // Taking the ids and resetting first means the call counts as closed even when decoding or
  // parsing throws.
  std::vector<int32_t> ids = std::move(*toolTokens);
  toolTokens.reset();
  try {
    std::string text = tokenizer.decode(ids, false);
    std::string id = idGenerator ? idGenerator() : std::string();
    ParsedToolCall call = tokenizer.dialect == ChatDialect::chatml ? QwenToolCallParser::parse(text, allowedTools, id)
                                                                  : GemmaToolCallParser::parse(text, allowedTools, id);
    ++emittedCalls;
    return StructuredAssistantEvent::toolCall(std::move(call));
  } catch (...) {
    // The caller gets the original error, such as unknownTool, this one time; later calls get
    // malformed.
    failed = true;
    throw;
  }
}

std::vector<StructuredAssistantEvent> StructuredAssistantDecoder::consume(int32_t id, const std::string& delta) {
  if (failed) throw ToolCallParserError::malformed();
  std::vector<StructuredAssistantEvent> out;
  const bool isMarker = markers.count(id) > 0;
  // Text delivered along with a marker belongs to the channel in force before it, so it is routed
  // before the marker switches anything.
  if (isMarker && !delta.empty() && !toolTokens) route(delta, out);

  if (tokenizer.dialect != ChatDialect::chatml) {
    if (id == tokenizer.channelStartID) {
      label.clear();
      channel = Channel::label;
    } else if (id == tokenizer.channelEndID) {
      channel = Channel::visible;
    } else if (id == tokenizer.toolCallStartID) {
      if (toolTokens) fail();
      toolTokens.emplace();
    } else if (id == tokenizer.toolCallEndID) {
      if (!toolTokens) fail();
      // Nothing in out is lost here: with a call open, no delta was routed above.
      return {closeCall()};
    } else if (id == tokenizer.toolResponseID || id == tokenizer.toolResponseEndID) {
      // A tool response makes sense only after a completed call and outside an open one.
      if (emittedCalls < 1 || toolTokens) fail();
    } else if (toolTokens) {
      // The delta is ignored inside a call, since closeCall() decodes the collected ids as a
      // whole.
      append(id);
      return {};
    } else if (!isMarker) {
      route(delta, out);
    }
    return out;
  }

  if (id == tokenizer.toolCallStartID) {
    if (toolTokens) fail();
    toolTokens.emplace();
    return out;
  }
  if (id == tokenizer.toolCallEndID) {
    if (!toolTokens) fail();
    return {closeCall()};
  }
  // Tested before the think markers, so a think marker inside a call is collected as part of it
  // and leaves the channel alone.
  if (toolTokens) {
    append(id);
    return {};
  }
  if (tokenizer.thinkStartID && id == *tokenizer.thinkStartID) {
    channel = Channel::thought;
    return out;
  }
  if (tokenizer.thinkEndID && id == *tokenizer.thinkEndID) {
    channel = Channel::visible;
    return out;
  }
  // A marker that gets this far already had its delta routed at the top; without clearing, the
  // text would come out twice.
  out.clear();
  if (channel != Channel::thought && !delta.empty()) out.push_back(StructuredAssistantEvent::content(delta));
  return out;
}

void StructuredAssistantDecoder::finish() {
  if (failed || toolTokens) {
    failed = true;
    throw ToolCallParserError::malformed();
  }
  // A label that never reached its line feed is dropped without an event.
  label.clear();
}

}  // namespace skerrow

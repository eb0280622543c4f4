/*
 * Turns chat messages and a map of image features into one checked prefill input. A first pass
 * joins each message's parts into text and records the images in reading order; after tokenizing,
 * a second pass replaces the nth image token with the nth recorded image. That pairing rests on
 * order alone, so the marker and count checks have to come before the second pass.
 */
#include "Skerrow/Vision/MultimodalPromptRenderer.h"

#include <algorithm>
#include <set>

namespace skerrow {

namespace {
const char* kindText(MultimodalPromptRendererError::Kind kind) {
  using K = MultimodalPromptRendererError::Kind;
  switch (kind) {
  case K::missingImage: return "missingImage";
  case K::unexpectedImage: return "unexpectedImage";
  case K::emptyMessages: return "emptyMessages";
  case K::emptyContent: return "emptyContent";
  case K::reservedImageMarker: return "reservedImageMarker";
  case K::placeholderMismatch: return "placeholderMismatch";
  }
  return "";
}
} // namespace

// The base class is initialized first, so id is still intact when the message, such as
// missingImage(a), is built from it; the move comes last.
MultimodalPromptRendererError::MultimodalPromptRendererError(Kind kind, std::string id)
    : std::runtime_error(id.empty() ? std::string(kindText(kind)) : std::string(kindText(kind)) + "(" + id + ")"),
      kind_(kind), id_(std::move(id)) {}

namespace MultimodalPromptRenderer {

MultimodalPrefillInput render(const std::vector<MultimodalMessage>& messages,
                              const std::map<std::string, VisionFeatures>& featuresByID, const SkTokenizer& tokenizer,
                              const std::vector<SkTokenizer::FunctionDefinition>& tools) {
  using K = MultimodalPromptRendererError::Kind;
  if (messages.empty()) throw MultimodalPromptRendererError(K::emptyMessages);
  // Pointers into featuresByID, one per image part. An id used twice appears twice here and gets
  // two spans with the same features.
  std::vector<const VisionFeatures*> images;
  std::set<std::string> usedIDs;
  std::vector<SkTokenizer::Message> built;
  bool toolPath = !tools.empty();
  for (const auto& m : messages) {
    std::string text;
    if (m.content.empty()) {
      // A message without content is valid only if it carries tool calls; its text is then an
      // empty string.
      if (m.toolCalls.empty()) throw MultimodalPromptRendererError(K::emptyContent);
    } else {
      for (const auto& part : m.content) {
        if (const auto* t = std::get_if<std::string>(&part.value)) {
          // Literal text holding the marker would tokenize like an image part and shift the
          // pairing.
          if (t->find(placeholder) != std::string::npos) throw MultimodalPromptRendererError(K::reservedImageMarker);
          text += *t;
        } else {
          const auto& id = std::get<MultimodalContentPart::Image>(part.value).id;
          auto it = featuresByID.find(id);
          if (it == featuresByID.end()) throw MultimodalPromptRendererError(K::missingImage, id);
          text += placeholder;
          images.push_back(&it->second);
          usedIDs.insert(id);
        }
      }
    }
    // A single such message, or any tool definition, sends the whole chat through encodeToolChat.
    if (m.role == SkTokenizer::Role::developer || m.role == SkTokenizer::Role::tool || !m.toolCalls.empty())
      toolPath = true;
    built.emplace_back(m.role, std::optional<std::string>(text), m.toolCalls, m.toolCallID, m.name);
  }
  // Features that no message refers to are an error; the map's order decides which id is reported
  // first.
  for (const auto& [id, features] : featuresByID)
    if (!usedIDs.count(id)) throw MultimodalPromptRendererError(K::unexpectedImage, id);

  const std::vector<int32_t> tokens = toolPath ? tokenizer.encodeToolChat(built, tools)
                                               : tokenizer.encode(tokenizer.applyChatTemplate(built), false);
  const size_t placeholders = size_t(std::count(tokens.begin(), tokens.end(), imageTokenID));
  // Equal counts keep images[next++] within bounds in the loop below.
  if (placeholders != images.size()) throw MultimodalPromptRendererError(K::placeholderMismatch);

  size_t total = tokens.size();
  // Each image token becomes count + 2 ids, a net gain of count + 1. Ten tokens with one 4-row
  // image give 10 + 5 = 15.
  for (const auto* f : images) total += size_t(std::max<int64_t>(f->tokenCount, 0)) + 1;
  std::vector<int32_t> effective, embedding;
  effective.reserve(total);
  embedding.reserve(total);
  std::vector<MultimodalImageSpan> spans;
  size_t next = 0;
  for (int32_t token : tokens) {
    if (token != imageTokenID) {
      effective.push_back(token);
      embedding.push_back(token);
      continue;
    }
    const VisionFeatures& f = *images[next++];
    effective.push_back(beginImageTokenID);
    embedding.push_back(beginImageTokenID);
    // Taken after the begin marker, so the span covers only feature rows. An image token that
    // lands at index 3 with 4 rows gives a begin marker at 3, span [4, 8) and an end marker at 8.
    const int64_t start = int64_t(effective.size());
    // A negative count would turn into a huge size_t. Clamped to 0 it gives an empty span, which
    // the input's constructor rejects.
    const int64_t count = std::max<int64_t>(f.tokenCount, 0);
    effective.insert(effective.end(), size_t(count), imageTokenID);
    embedding.insert(embedding.end(), size_t(count), 0);
    spans.push_back({{start, start + count}, f});
    effective.push_back(endImageTokenID);
    embedding.push_back(endImageTokenID);
  }
  // A chat without any image fails here with invalidImageTokenRange, because the input needs at
  // least one span.
  return MultimodalPrefillInput(std::move(effective), std::move(embedding), std::move(spans));
}

} // namespace MultimodalPromptRenderer
} // namespace skerrow

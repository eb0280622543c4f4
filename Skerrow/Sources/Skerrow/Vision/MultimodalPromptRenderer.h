#pragma once
// Chats whose messages carry images, rendered to a multimodal prefill input: each image part
// stands in the text as one placeholder, the chat is rendered and tokenized like a text chat,
// and every placeholder token is widened into a begin marker, one image position per feature
// row and an end marker.
#include "Skerrow/Tokenization/SkTokenizer.h"
#include "Skerrow/Vision/MultimodalPrefillInput.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace skerrow {

/// A part of a message: literal text, or an image named by the key of its features.
struct MultimodalContentPart {
  struct Image {
    std::string id;
    bool operator==(const Image&) const = default;
  };
  std::variant<std::string, Image> value;

  static MultimodalContentPart text(std::string t) { return {std::move(t)}; }
  static MultimodalContentPart image(std::string id) { return {Image{std::move(id)}}; }
  bool operator==(const MultimodalContentPart&) const = default;
};

struct MultimodalMessage {
  SkTokenizer::Role role = SkTokenizer::Role::user;
  std::vector<MultimodalContentPart> content;
  std::vector<SkTokenizer::HistoricalToolCall> toolCalls;
  std::optional<std::string> toolCallID;
  std::optional<std::string> name;
  bool operator==(const MultimodalMessage&) const = default;
};

class MultimodalPromptRendererError : public std::runtime_error {
public:
  enum class Kind { missingImage, unexpectedImage, emptyMessages, emptyContent, reservedImageMarker, placeholderMismatch };
  MultimodalPromptRendererError(Kind kind, std::string id = {});
  Kind kind() const { return kind_; }
  /// The image id of missingImage and unexpectedImage.
  const std::string& id() const { return id_; }

private:
  Kind kind_;
  std::string id_;
};

namespace MultimodalPromptRenderer {
inline constexpr const char* placeholder = "<|image|>";
inline constexpr int32_t imageTokenID = 258880;
inline constexpr int32_t beginImageTokenID = 255999;
inline constexpr int32_t endImageTokenID = 258882;

/// Throws MultimodalPromptRendererError; the tokenizer's errors and the input's validation
/// errors pass through.
MultimodalPrefillInput render(const std::vector<MultimodalMessage>& messages,
                              const std::map<std::string, VisionFeatures>& featuresByID, const SkTokenizer& tokenizer,
                              const std::vector<SkTokenizer::FunctionDefinition>& tools);
} // namespace MultimodalPromptRenderer

} // namespace skerrow

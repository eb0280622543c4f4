/*
 * Assembles the parts of a text input and words the embedding errors.
 */
#include "PellucorVLM/Embeddings/EmbeddingInput.h"

#include "PellucorCommon/Models/EmbeddingGemma2/EmbeddingGemma2Configuration.h"

namespace pellucor {

// The strings and images are taken by value and moved into the parts, so a caller that moves its
// arguments in avoids copying pixels here.
EmbeddingInput EmbeddingInput::text(std::string text, std::optional<std::string> title, std::vector<UserInputImage> images) {
  std::vector<Part> parts{Part::text(std::move(text))};
  for (auto& image : images) parts.push_back(Part::image(std::move(image)));
  return EmbeddingInput(std::move(parts), std::move(title));
}

std::string EmbeddingGemma2EmbeddingError::description(Kind kind) {
  switch (kind) {
  case Kind::emptyInput: return "An embedding input must contain text or media.";
  case Kind::unsupportedMedia: return "This checkpoint cannot embed this kind of media.";
  case Kind::invalidMedia: return "A media item could not be decoded.";
  case Kind::placeholderInText: return "Text next to media must not contain media placeholder tokens.";
  case Kind::contextExceeded:
    return "The embedding input exceeds " + std::to_string(EmbeddingGemma2Configuration::contextLength) + " tokens.";
  case Kind::invalidEmbedding: return "The model returned an invalid embedding.";
  case Kind::invalidDimension: return "Embedding dimensions must be 128, 256, 512, or the checkpoint output size.";
  }
  // Reached only by a value outside the enumerators; with no default label, a compiler can warn
  // when a new Kind lacks its message.
  return "Unknown embedding error.";
}

} // namespace pellucor

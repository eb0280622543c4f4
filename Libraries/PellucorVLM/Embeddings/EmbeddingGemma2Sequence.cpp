/*
 * Builds the token list of one input and groups inputs into batches by length; the two functions
 * share no state. The layout is made in a fixed order: unsupported media are refused, the media
 * spans are built and counted, and only then does the text get the room that is left. Media are
 * therefore never shortened, while surplus text is dropped without an error. Batching sees lengths
 * alone and returns indices into its argument.
 */
#include "PellucorVLM/Embeddings/EmbeddingGemma2Sequence.h"

#include "PellucorVLM/Embeddings/EmbeddingInput.h"

#include <algorithm>
#include <numeric>
#include <set>

namespace pellucor::EmbeddingGemma2Sequence {

namespace {

using Error = EmbeddingGemma2EmbeddingError;

/// Appends `count` copies of `id`, refusing lists that outgrow the limit before allocating.
void appendSpan(std::vector<int64_t>& list, int64_t begin, int64_t id, int64_t count, int64_t end, int64_t limit) {
  if (count < 0) throw Error::contextExceeded();
  // Testing count against the limit first keeps the subtraction from overflowing; the 2 stands for
  // the two markers. With limit 8192 and count 280, the list may already hold up to 7910 ids.
  if (count > limit || int64_t(list.size()) > limit - count - 2) throw Error::contextExceeded();
  list.push_back(begin);
  list.insert(list.end(), size_t(count), id);
  list.push_back(end);
}

} // namespace

std::vector<int64_t> tokens(const std::vector<Segment>& segments, const EmbeddingGemma2Configuration& configuration,
                            int64_t beginOfSequence, int64_t endOfSequence, int64_t limit) {
  // Every media segment needs its section first; only then are the lengths counted (and a list
  // longer than the limit refused as it is built, before it takes the memory).
  for (const Segment& segment : segments) {
    const bool image = std::holds_alternative<Segment::Image>(segment.value);
    const bool video = std::holds_alternative<Segment::Video>(segment.value);
    const bool audio = std::holds_alternative<Segment::Audio>(segment.value);
    // The order of the tests matters: a video without a vision section is caught before
    // videoTokenID is read through that section.
    if (((image || video) && !configuration.vision) || (video && !configuration.vision->videoTokenID) ||
        (audio && !configuration.audio))
      throw Error::unsupportedMedia();
  }
  std::vector<std::vector<int64_t>> mediaLists(segments.size());
  int64_t mediaTotal = 0;
  bool hasMedia = false;
  for (size_t i = 0; i < segments.size(); ++i) {
    std::vector<int64_t>& list = mediaLists[i];
    if (const auto* image = std::get_if<Segment::Image>(&segments[i].value)) {
      const auto& v = *configuration.vision;
      appendSpan(list, v.beginImageTokenID, v.imageTokenID, image->tokens, v.endImageTokenID, limit);
    } else if (const auto* video = std::get_if<Segment::Video>(&segments[i].value)) {
      const auto& v = *configuration.vision;
      if (video->frames < 0) throw Error::contextExceeded();
      // Each frame adds at least its two markers, so even a huge frame count reaches the limit
      // error after a bounded number of steps.
      for (int64_t frame = 0; frame < video->frames; ++frame)
        appendSpan(list, v.beginImageTokenID, *v.videoTokenID, video->tokensPerFrame, v.endImageTokenID, limit);
    } else if (const auto* audio = std::get_if<Segment::Audio>(&segments[i].value)) {
      const auto& a = *configuration.audio;
      appendSpan(list, a.beginAudioTokenID, a.audioTokenID, audio->tokens, a.endAudioTokenID, limit);
    } else {
      continue;
    }
    hasMedia = true;
    mediaTotal += int64_t(list.size()); // each list is at most `limit` long, so this cannot overflow
    if (mediaTotal > limit) throw Error::contextExceeded();
  }

  // With limit 8192 and one image of 280 tokens, the span takes 282 and the text gets 7908. Text
  // runs of 5000 and 4000 ids then keep 5000 and 2908, which fills the list to exactly 8192.
  int64_t budget = limit - 2 - mediaTotal;
  if (budget < 0) throw Error::contextExceeded();

  const std::vector<int64_t> softIDs = configuration.softTokenIDs();
  const std::set<int64_t> soft(softIDs.begin(), softIDs.end());

  std::vector<int64_t> out{beginOfSequence};
  for (size_t i = 0; i < segments.size(); ++i) {
    if (const auto* text = std::get_if<Segment::Text>(&segments[i].value)) {
      // Beside media, such an id could not be told from a real placeholder. The whole run is
      // checked before it is cut, so an id that would have been dropped is refused too.
      if (hasMedia)
        for (int64_t token : text->tokens)
          if (soft.count(token)) throw Error::placeholderInText();
      const int64_t length = int64_t(text->tokens.size());
      const int64_t kept = std::min(length, budget);
      out.insert(out.end(), text->tokens.begin(), text->tokens.begin() + kept);
      budget = length > budget ? 0 : budget - length;
    } else {
      out.insert(out.end(), mediaLists[i].begin(), mediaLists[i].end());
    }
  }
  out.push_back(endOfSequence);
  return out;
}

std::vector<std::vector<size_t>> batches(const std::vector<int64_t>& lengths, int64_t limit) {
  std::vector<size_t> order(lengths.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return lengths[a] < lengths[b]; });
  std::vector<std::vector<size_t>> result;
  for (size_t index : order) {
    if (!result.empty()) {
      // Lengths ascend, so the current one is the longest and sets the padded size. For lengths
      // 300, 600, 200 and limit 1024, the first two in order share a batch (2 × 300 = 600), but
      // adding 600 would need 3 × 600 = 1800, so the result is {2, 0} and {1}.
      const int64_t members = int64_t(result.back().size()) + 1;
      int64_t padded = 0;
      if (!__builtin_mul_overflow(members, lengths[index], &padded) && padded <= limit) {
        result.back().push_back(index);
        continue;
      }
    }
    result.push_back({index});
  }
  return result;
}

} // namespace pellucor::EmbeddingGemma2Sequence

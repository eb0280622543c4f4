#pragma once
// Token layout of one embedding sequence (text runs and media spans between a beginning and an
// end token, within the context limit) and the length-sorted batching of text-only sequences.
#include "PellucorCommon/Models/EmbeddingGemma2/EmbeddingGemma2Configuration.h"

#include <cstdint>
#include <variant>
#include <vector>

namespace pellucor::EmbeddingGemma2Sequence {

/// One run of a sequence.
struct Segment {
  struct Text {
    std::vector<int64_t> tokens;
    bool operator==(const Text&) const = default;
  };
  struct Image {
    int64_t tokens = 0;
    bool operator==(const Image&) const = default;
  };
  struct Video {
    int64_t frames = 0;
    int64_t tokensPerFrame = 0;
    bool operator==(const Video&) const = default;
  };
  struct Audio {
    int64_t tokens = 0;
    bool operator==(const Audio&) const = default;
  };
  std::variant<Text, Image, Video, Audio> value;
  bool operator==(const Segment&) const = default;

  static Segment text(std::vector<int64_t> tokens) { return {Text{std::move(tokens)}}; }
  static Segment image(int64_t tokens) { return {Image{tokens}}; }
  static Segment video(int64_t frames, int64_t tokensPerFrame) { return {Video{frames, tokensPerFrame}}; }
  static Segment audio(int64_t tokens) { return {Audio{tokens}}; }
};

/// The sequence: the beginning id, each segment in order (media as begin marker, placeholders,
/// end marker; every video frame framed by the image markers; text cut to what the media leave of
/// the limit, earlier runs first), the end id. Throws EmbeddingGemma2EmbeddingError:
/// unsupportedMedia for media the configuration has no section (or video token) for,
/// contextExceeded when the media and the two markers do not fit, placeholderInText for a
/// soft-token id in a text run of a sequence with media.
std::vector<int64_t> tokens(const std::vector<Segment>& segments, const EmbeddingGemma2Configuration& configuration,
                            int64_t beginOfSequence, int64_t endOfSequence, int64_t limit);

/// Indices grouped into batches whose padded size (members × longest length) stays within
/// `limit`: walked in ascending length (ties by index), each batch listing its members shortest
/// first; a sequence longer than the limit forms a batch of its own.
std::vector<std::vector<size_t>> batches(const std::vector<int64_t>& lengths, int64_t limit);

} // namespace pellucor::EmbeddingGemma2Sequence

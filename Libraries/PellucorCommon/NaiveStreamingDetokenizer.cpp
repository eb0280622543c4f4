/*
 * Turns tokens into text pieces by decoding the current segment again and returning only what was
 * added since the last accepted decode. Tokens go in through append, next returns the new text,
 * and finish flushes the rest and resets the segment.
 */
#include "PellucorCommon/NaiveStreamingDetokenizer.h"

#include "PellucorCommon/Utilities/UnicodeText.h"

namespace pellucor {

NaiveStreamingDetokenizer::NaiveStreamingDetokenizer(std::shared_ptr<const Tokenizer> tokenizer)
    : tokenizer_(std::move(tokenizer)) {}

void NaiveStreamingDetokenizer::append(TokenId token) { segmentTokens_.push_back(token); }

std::optional<std::string> NaiveStreamingDetokenizer::step(bool final) {
    std::string newText = tokenizer_->decode(segmentTokens_, false);
    std::size_t agree = unicode::commonScalarPrefixBytes(newText, segment_);
    std::string piece = newText.substr(agree);
    // A trailing replacement character may be a character whose bytes are still incomplete.
    // segment_ stays unchanged, so the held text comes out with a later step.
    if (!final && unicode::endsWithReplacementCharacter(piece)) return std::nullopt;
    if (!piece.empty() && piece.back() == '\n') {
        if (!segmentTokens_.empty()) {
            TokenId last = segmentTokens_.back();
            // The last token starts the new segment, and its own decode becomes the prefix already
            // reported, so it is not emitted twice.
            segmentTokens_.assign(1, last);
            segment_ = tokenizer_->decode(segmentTokens_, false);
        } else {
            segment_.clear();
        }
    } else {
        segment_ = std::move(newText);
    }
    return piece;
}

std::optional<std::string> NaiveStreamingDetokenizer::next() { return step(false); }

std::optional<std::string> NaiveStreamingDetokenizer::finish() {
    if (segmentTokens_.empty()) return std::nullopt;
    auto piece = step(true);
    segmentTokens_.clear();
    segment_.clear();
    if (!piece || piece->empty()) return std::nullopt;
    return piece;
}

std::unique_ptr<StreamingDetokenizer> NaiveStreamingDetokenizer::clone() const {
    return std::make_unique<NaiveStreamingDetokenizer>(*this);
}

} // namespace pellucor

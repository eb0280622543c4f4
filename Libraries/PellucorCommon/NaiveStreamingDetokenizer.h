#pragma once

#include "PellucorCommon/StreamingDetokenizer.h"

#include <vector>

namespace pellucor {

// Decodes the whole current segment at every step and reports what follows the scalars that
// agree with the previous decode. Segments restart after each piece that ends in a line feed, so
// the cost of a step is bounded by the length of the current line.
class NaiveStreamingDetokenizer final : public StreamingDetokenizer {
public:
    explicit NaiveStreamingDetokenizer(std::shared_ptr<const Tokenizer> tokenizer);

    std::optional<std::string> next() override;
    void append(TokenId token) override;
    std::optional<std::string> finish() override;
    std::unique_ptr<StreamingDetokenizer> clone() const override;

    const std::vector<TokenId>& segmentTokens() const { return segmentTokens_; }

private:
    std::optional<std::string> step(bool final);

    std::shared_ptr<const Tokenizer> tokenizer_;
    std::vector<TokenId> segmentTokens_;
    std::string segment_;
};

} // namespace pellucor

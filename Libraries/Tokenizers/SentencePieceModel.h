#pragma once
// Internal: a SentencePiece ".model" file as the vocabulary model, through libsentencepiece,
// for checkpoints that ship no tokenizer.json.
#include "Tokenizers/Decoder.h"
#include "Tokenizers/Model.h"

#include <memory>
#include <string>
#include <vector>

namespace tokenizers {

class SentencePieceModel : public Model {
public:
    /// Reads a serialized model; throws TokenizerFileError (also when the library is absent).
    static std::unique_ptr<SentencePieceModel> load(const std::string& serialized);

    virtual int32_t bosId() const = 0;
    virtual int32_t eosId() const = 0;
    /// Ids of control pieces (<s>, </s>, ...), which act as special tokens.
    virtual std::vector<int32_t> controlIds() const = 0;
    /// A decoder that joins pieces the SentencePiece way and keeps control pieces as text.
    virtual std::unique_ptr<Decoder> makeDecoder() const = 0;
};

} // namespace tokenizers

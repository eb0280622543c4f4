/*
 * Runs a serialized SentencePiece model through libsentencepiece behind the tokenizer's model and
 * decoder interfaces. The loader parses the bytes into one processor, which the model uses for
 * encoding and lookups and then shares with the decoder it makes, so both read the same
 * vocabulary. Piece texts are copied out once at construction. In a build without
 * BRINDLE_HAVE_SENTENCEPIECE the loader throws on any input.
 */
#include "Tokenizers/SentencePieceModel.h"

#include "Tokenizers/TokenizerError.h"

#ifdef BRINDLE_HAVE_SENTENCEPIECE
#include <sentencepiece_processor.h>
#endif

namespace tokenizers {

#ifdef BRINDLE_HAVE_SENTENCEPIECE

namespace {

using Processor = sentencepiece::SentencePieceProcessor;

class SentencePieceDecoder : public Decoder {
public:
    explicit SentencePieceDecoder(std::shared_ptr<const Processor> p) : sp(std::move(p)) {}
    void decode(std::vector<std::string>& tokens, size_t) const override {
        std::string text;
        std::vector<std::string> run;
        // Decodes the pieces gathered so far as one run, since the library settles spacing across
        // neighbours. With "▁Hello", "</s>", "▁world" the second run decodes to "world" while text
        // is already "Hello</s>", so the space is put back and the result is "Hello</s> world". A
        // run the library refuses adds nothing.
        auto flush = [&] {
            if (run.empty()) return;
            std::string piece;
            if (sp->Decode(run, &piece).ok()) {
                // The library drops the word-start space of the first piece it decodes; only the
                // text's first word loses it (after a control token the space stays).
                if (!text.empty() && run.front().rfind("\xE2\x96\x81", 0) == 0 && piece.rfind(' ', 0) != 0) text += ' ';
                text += piece;
            }
            run.clear();
        };
        for (auto& t : tokens) {
            int id = sp->PieceToId(t);
            // The unknown piece and control pieces stay as written (the library would show the
            // unknown one as " \u2047 " and drop control ones).
            bool regular = id != sp->unk_id() && !sp->IsControl(id);
            if (regular) {
                run.push_back(t);
            } else {
                // The pending run has to be written out first, or this token would land ahead of
                // the pieces that precede it.
                flush();
                text += t; // control pieces and tokens outside the model stay as written
            }
        }
        flush();
        tokens.assign(1, std::move(text));
    }

private:
    std::shared_ptr<const Processor> sp;
};

class LibSentencePieceModel : public SentencePieceModel {
public:
    explicit LibSentencePieceModel(std::shared_ptr<Processor> p) : sp(std::move(p)) {
        // The texts are held here so that idToToken can hand out pointers; the vector is not
        // changed after construction, so those stay valid as long as the model lives.
        size_t n = static_cast<size_t>(sp->GetPieceSize());
        pieces.reserve(n);
        for (size_t i = 0; i < n; ++i) pieces.push_back(sp->IdToPiece(static_cast<int>(i)));
    }
    void tokenize(const std::string& piece, std::vector<int32_t>& out) const override {
        std::vector<int> ids;
        // On failure nothing is appended, and ids already in the output stay.
        if (!sp->Encode(piece, &ids).ok()) return;
        out.insert(out.end(), ids.begin(), ids.end());
    }
    std::optional<int32_t> tokenToId(std::string_view token) const override {
        int id = sp->PieceToId(std::string(token));
        // The library answers an unknown text with the unknown id, so that id counts as a hit just
        // when the text is the unknown piece itself.
        if (id == sp->unk_id() && token != pieces[static_cast<size_t>(id)]) return std::nullopt;
        return id;
    }
    const std::string* idToToken(int32_t id) const override {
        if (id < 0 || static_cast<size_t>(id) >= pieces.size()) return nullptr;
        return &pieces[static_cast<size_t>(id)];
    }
    size_t vocabSize() const override { return pieces.size(); }
    std::optional<std::string> unknownToken() const override {
        if (sp->unk_id() < 0) return std::nullopt;
        return pieces[static_cast<size_t>(sp->unk_id())];
    }
    int32_t bosId() const override { return sp->bos_id(); }
    int32_t eosId() const override { return sp->eos_id(); }
    std::vector<int32_t> controlIds() const override {
        std::vector<int32_t> ids;
        for (size_t i = 0; i < pieces.size(); ++i)
            if (sp->IsControl(static_cast<int>(i))) ids.push_back(static_cast<int32_t>(i));
        return ids;
    }
    // The decoder holds its own share of the processor and may outlive this model.
    std::unique_ptr<Decoder> makeDecoder() const override { return std::make_unique<SentencePieceDecoder>(sp); }

private:
    std::shared_ptr<Processor> sp;
    std::vector<std::string> pieces;
};

} // namespace

std::unique_ptr<SentencePieceModel> SentencePieceModel::load(const std::string& serialized) {
    auto sp = std::make_shared<Processor>();
    auto status = sp->LoadFromSerializedProto(serialized);
    if (!status.ok()) throw TokenizerFileError("Malformed tokenizer.model: " + status.ToString());
    return std::make_unique<LibSentencePieceModel>(std::move(sp));
}

#else

std::unique_ptr<SentencePieceModel> SentencePieceModel::load(const std::string&) {
    throw TokenizerFileError("This model has only a SentencePiece tokenizer.model, and this build has no SentencePiece support; tokenizer.json is needed");
}

#endif

} // namespace tokenizers

#pragma once

// Why an attached file gave no text. what() is the text shown to the user.

#include <stdexcept>

namespace brindle {

class ExtractError : public std::runtime_error {
public:
    enum class Kind { unsupportedType, unreadable, emptyPDF };

    explicit ExtractError(Kind kind) : std::runtime_error(describe(kind)), kind_(kind) {}
    Kind kind() const { return kind_; }

    static const char* describe(Kind kind) {
        switch (kind) {
        case Kind::unsupportedType: return "That file type isn't supported.";
        case Kind::unreadable: return "Couldn't read that file.";
        case Kind::emptyPDF: return "That PDF has no extractable text.";
        }
        return "Couldn't read that file.";
    }

private:
    Kind kind_;
};

} // namespace brindle

#pragma once

// Why an attached file gave no text. what() is the text shown to the user.

#include <stdexcept>

namespace brindle {

class ExtractError : public std::runtime_error {
public:
    enum class Kind { unsupportedType, unreadable, emptyPDF };

    explicit ExtractError(Kind kind, bool passwordProtected = false)
        : std::runtime_error(describe(kind)), kind_(kind), passwordProtected_(passwordProtected) {}
    Kind kind() const { return kind_; }
    /// An unreadable PDF that opens only with a password (not a damaged one).
    bool passwordProtected() const { return passwordProtected_; }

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
    bool passwordProtected_ = false;
};

} // namespace brindle

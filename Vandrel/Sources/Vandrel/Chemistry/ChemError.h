#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace vandrel {

/// The failure of a chemistry machine run: a message, or a close brace without an open brace.
class ChemError : public std::exception {
public:
    enum class Kind : uint8_t { msg, extraClose };

    static ChemError msg(std::string text) { return ChemError(Kind::msg, std::move(text)); }
    static ChemError extraClose() { return ChemError(Kind::extraClose, "extra close brace or missing open brace"); }

    Kind kind() const { return kind_; }
    /// The message text (for `extraClose`, the text the entry reports).
    const std::string& text() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    ChemError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
};

/// A programming error of the notation's fixed data: prints the message and stops the program.
[[noreturn]] void chemFatal(std::string_view message);

} // namespace vandrel

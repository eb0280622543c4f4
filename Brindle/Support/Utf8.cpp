/*
 * Walks text as UTF-8 bytes, both to check or repair it and to count what a reader sees as
 * characters. The validity check and the lossy decoder take ASCII bytes directly and leave the
 * rest to one strict sequence test, where a length of 0 means ill-formed. Counting and cutting
 * decode with utf8proc and ask it where grapheme clusters break, reading a bad byte as U+FFFD.
 */
#include "Support/Utf8.h"

#include <utf8proc.h>

namespace brindle::utf8 {

// `pos` must lie inside `s`, as the lead byte is read unchecked. The lead sets the length and, for
// E0, ED, F0 and F4, a narrower range for the second byte: E0 80 80 fails because 80 is below A0
// (overlong), ED A0 80 because A0 is above 9F (a surrogate).
std::size_t sequenceLength(std::string_view s, std::size_t pos) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = b(pos);
    if (lead < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) need = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else return 0;
    if (pos + need > s.size()) return 0;
    if (b(pos + 1) < lo || b(pos + 1) > hi) return 0;
    for (std::size_t k = 2; k < need; ++k)
        if ((b(pos + k) & 0xC0) != 0x80) return 0;
    return need;
}

bool isValid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = sequenceLength(s, i);
        if (!n) return false;
        i += n;
    }
    return true;
}

std::string decodeLossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = b(i) < 0x80 ? 1 : sequenceLength(s, i);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        // skip the maximal subpart: the lead and the continuation bytes that could still follow it
        const unsigned char lead = b(i);
        // At least one byte is skipped, so the loop always advances. F0 9F 98 followed by "a"
        // skips three bytes and gives one U+FFFD; ED A0 80 gives three, since A0 cannot follow ED
        // and each byte then fails alone.
        std::size_t skip = 1;
        if (lead >= 0xC2 && lead <= 0xF4) {
            const std::size_t need = lead <= 0xDF ? 2 : lead <= 0xEF ? 3 : 4;
            unsigned char lo = 0x80, hi = 0xBF;
            if (lead == 0xE0) lo = 0xA0;
            if (lead == 0xED) hi = 0x9F;
            if (lead == 0xF0) lo = 0x90;
            if (lead == 0xF4) hi = 0x8F;
            if (i + 1 < s.size() && b(i + 1) >= lo && b(i + 1) <= hi) {
                skip = 2;
                while (skip < need && i + skip < s.size() && (b(i + skip) & 0xC0) == 0x80) ++skip;
            }
        }
        out += "\xEF\xBF\xBD";
        i += skip;
    }
    return out;
}

// No bytes are held over between calls, so a piece must end on a sequence boundary. The last code
// point and the break state are kept: "e" followed by a piece with only U+0301 still counts as 1.
std::size_t CharacterCounter::feed(std::string_view piece) {
    for (std::size_t i = 0; i < piece.size();) {
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(piece.data() + i),
                                  static_cast<utf8proc_ssize_t>(piece.size() - i), &cp);
        if (n <= 0) n = 1, cp = 0xFFFD;
        if (!started_ || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous_), cp, &state_))
            ++count_;
        started_ = true;
        previous_ = static_cast<char32_t>(cp);
        i += static_cast<std::size_t>(n);
    }
    return count_;
}

// Stops at the break that would begin character `count` + 1, so combining marks stay with their
// base. The result views the caller's bytes and copies nothing.
std::string_view prefixCharacters(std::string_view text, std::size_t count) {
    std::size_t chars = 0;
    utf8proc_int32_t state = 0, previous = 0;
    for (std::size_t i = 0; i < text.size();) {
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                  static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
        if (n <= 0) n = 1, cp = 0xFFFD;
        if (i == 0 || utf8proc_grapheme_break_stateful(previous, cp, &state)) {
            if (chars == count) return text.substr(0, i);
            ++chars;
        }
        previous = cp;
        i += static_cast<std::size_t>(n);
    }
    return text;
}

} // namespace brindle::utf8

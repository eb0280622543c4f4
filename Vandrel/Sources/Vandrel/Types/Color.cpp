/*
 * Reads colours from bracketed models, hex digits or names, and writes and hashes them.
 * Color::parse picks the notation and hands over to fromModel, fromHex or fromName, and text that
 * none of them accepts yields nullopt. Numeric components are stored as read, even outside 0..1;
 * description clamps the red, green and blue it prints.
 */
#include "Vandrel/Types/Color.h"
#include "Vandrel/Types/CNumbers.h"
#include "Vandrel/Types/UnicodeSpace.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

namespace vandrel {
namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whole-text float in the C locale's format.
std::optional<float> parseFloat(std::string_view piece) {
    piece = trimUnicodeSpace(piece, true);
    if (piece.empty()) return std::nullopt;
    // The copy supplies the terminating zero that strtof needs, since the view may end in the
    // middle of a longer text. Comparing end with the full length rejects leftovers, as in 0.5x.
    std::string text(piece);
    char* end = nullptr;
    float v = cStrtof(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return v;
}

// Succeeds only with exactly n numbers. An empty piece fails in parseFloat, so a doubled or
// trailing comma rejects the whole list, and one number too many stops the loop at once.
std::optional<std::vector<float>> parseList(std::string_view value, size_t n) {
    std::vector<float> out;
    size_t start = 0;
    while (true) {
        size_t comma = value.find(',', start);
        auto piece = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        auto f = parseFloat(piece);
        if (!f) return std::nullopt;
        out.push_back(*f);
        if (out.size() > n) return std::nullopt;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (out.size() != n) return std::nullopt;
    return out;
}

struct Named { const char* name; float r, g, b, a; };
// Names must be in lower case here, because fromName lowercases its input before comparing.
constexpr Named kNames[] = {
    {"red", 1, 0, 0, 1}, {"green", 0, 0.502f, 0, 1}, {"lime", 0, 1, 0, 1}, {"blue", 0, 0, 1, 1},
    {"maroon", 0.502f, 0, 0, 1}, {"navy", 0, 0, 0.502f, 1}, {"olive", 0.502f, 0.502f, 0, 1},
    {"silver", 0.753f, 0.753f, 0.753f, 1}, {"white", 1, 1, 1, 1}, {"black", 0, 0, 0, 1},
    {"orange", 1, 0.647f, 0, 1}, {"yellow", 1, 1, 0, 1}, {"purple", 0.502f, 0, 0.502f, 1},
    {"aqua", 0, 1, 1, 1}, {"cyan", 0, 1, 1, 1}, {"fuchsia", 1, 0, 1, 1}, {"magenta", 1, 0, 1, 1},
    {"gray", 0.502f, 0.502f, 0.502f, 1}, {"grey", 0.502f, 0.502f, 0.502f, 1},
    {"brown", 0.647f, 0.165f, 0.165f, 1}, {"pink", 1, 0.753f, 0.796f, 1}, {"teal", 0, 0.502f, 0.502f, 1},
    {"transparent", 0, 0, 0, 0},
};

} // namespace

// For [rgb]1,0,0 the model is rgb and the value 1,0,0. Once a closing bracket is found that result
// is final, even when it is nullopt. Hex is tried before names, so a new name made only of hex
// digits, 3, 4, 6 or 8 long, would never be reached.
std::optional<Color> Color::parse(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close != std::string_view::npos) return fromModel(text.substr(1, close - 1), text.substr(close + 1));
    }
    if (auto c = fromHex(text)) return c;
    return fromName(text);
}

std::optional<Color> Color::fromHex(std::string_view text) {
    if (!text.empty() && text.front() == '#') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // All digits are checked up front because the lambdas below use hexDigit's result without
    // testing for -1.
    for (char c : text)
        if (hexDigit(c) < 0) return std::nullopt;
    // Multiplying by 17 doubles a digit: 8 becomes 136, the same as 88 in the long form, and f
    // becomes 255.
    auto one = [&](size_t i) { return float(hexDigit(text[i]) * 17) / 255.0f; };
    auto two = [&](size_t i) { return float(hexDigit(text[i]) * 16 + hexDigit(text[i + 1])) / 255.0f; };
    switch (text.size()) {
    case 3: return Color{one(0), one(1), one(2), 1};
    case 4: return Color{one(0), one(1), one(2), one(3)};
    case 6: return Color{two(0), two(2), two(4), 1};
    case 8: return Color{two(0), two(2), two(4), two(6)};
    default: return std::nullopt;
    }
}

std::string lowercasedForAsciiNames(std::string_view text) {
    std::string out(text);
    // These three bytes are the UTF-8 form of the Kelvin sign, U+212A, whose Unicode lower case is
    // a plain k. The bytewise tolower below cannot do that mapping, so it happens first.
    for (size_t k; (k = out.find("\xE2\x84\xAA")) != std::string::npos;) out.replace(k, 3, "k");
    // tolower is undefined for negative values other than EOF, which bytes above 0x7F would be
    // where char is signed.
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<Color> Color::fromName(std::string_view text) {
    const std::string lower = lowercasedForAsciiNames(text);
    for (const auto& n : kNames)
        if (lower == n.name) return Color{n.r, n.g, n.b, n.a};
    return std::nullopt;
}

// Model names are case-sensitive: RGB expects 0..255 and is divided down, while rgb is taken as
// 0..1. HTML shares fromHex, so it also accepts a leading # and the short and alpha forms.
std::optional<Color> Color::fromModel(std::string_view model, std::string_view value) {
    if (model == "RGB") {
        auto v = parseList(value, 3);
        if (!v) return std::nullopt;
        return Color{(*v)[0] / 255.0f, (*v)[1] / 255.0f, (*v)[2] / 255.0f, 1};
    }
    if (model == "rgb") {
        auto v = parseList(value, 3);
        if (!v) return std::nullopt;
        return Color{(*v)[0], (*v)[1], (*v)[2], 1};
    }
    if (model == "HTML") return fromHex(value);
    if (model == "gray") {
        auto g = parseFloat(value);
        if (!g) return std::nullopt;
        return Color{*g, *g, *g, 1};
    }
    if (model == "cmyk") {
        auto v = parseList(value, 4);
        if (!v) return std::nullopt;
        float c = (*v)[0], m = (*v)[1], y = (*v)[2], k = (*v)[3];
        // Black darkens what each ink leaves: 0,1,1,0 gives pure red, and the same inks with k =
        // 0.5 give a red of 0.5.
        return Color{(1 - c) * (1 - k), (1 - m) * (1 - k), (1 - y) * (1 - k), 1};
    }
    return std::nullopt;
}

std::string Color::description() const {
    // Truncates where svgColor rounds, so 0.5 gives 127 here and 128 there. The negated comparison
    // also catches NaN, and the clamping comes before the conversion to int, which is undefined
    // for values out of range.
    auto byte = [](float c) {
        double v = std::trunc(double(c) * 255.0);
        if (!(v >= 0)) v = 0;
        return int(std::min(255.0, v));
    };
    char buf[64];
    if (std::fabs(a - 1.0f) < 1.1920929e-7f) {
        std::snprintf(buf, sizeof buf, "#%02x%02x%02x", byte(r), byte(g), byte(b));
    } else {
        // Alpha is rounded to whole hundredths and printed as two integers, so the separator is a
        // point in any locale: 0.25 gives 25 and prints as 0.25.
        long n = std::lround(double(a) * 100.0);
        std::snprintf(buf, sizeof buf, "rgba(%d, %d, %d, %ld.%02ld)", byte(r), byte(g), byte(b), n / 100, std::labs(n % 100));
    }
    return buf;
}

size_t Color::hash() const {
    size_t h = 0;
    for (float c : {r, g, b, a}) {
        float v = c == 0.0f ? 0.0f : c;  // -0 and 0 hash alike
        h = h * 1000003u ^ std::hash<float>{}(v);
    }
    return h;
}

} // namespace vandrel

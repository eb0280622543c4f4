/*
 * Turns SVG path text into drawing commands in absolute coordinates. The text is first cut into
 * letters and numbers; one loop then walks these tokens, carrying the current point, the subpath
 * start and the last cubic control point from command to command. Characters that fit no token are
 * dropped and absent numbers count as zero. A locked memo in front of the parser hands out earlier
 * results.
 */
#include "Vandrel/Layout/SvgPathParser.h"
#include "Vandrel/Types/CNumbers.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vandrel {

// A number ends where a second '.' or another '-' begins, so "1.5.5-2" gives 1.5, .5 and -2
// without separators.
std::vector<SvgToken> tokenizeSvg(std::string_view s) {
    std::vector<SvgToken> out;
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            out.push_back({true, c, 0});
            ++i;
        } else if (c == '-' || c == '.' || (c >= '0' && c <= '9')) {
            size_t start = i;
            if (c == '-') ++i;
            bool dot = false;
            while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || (s[i] == '.' && !dot))) {
                if (s[i] == '.') dot = true;
                ++i;
            }
            std::string text(s.substr(start, i - start));
            char* end = nullptr;
            double v = cStrtod(text.c_str(), &end);
            if (end == text.c_str() + text.size() && !text.empty() && text != "-" && text != "." && text != "-.")
                out.push_back({false, 0, v});
        } else {
            ++i;
        }
    }
    return out;
}

PathCommands parseSvgPathUncached(std::string_view text) {
    auto tokens = tokenizeSvg(text);
    PathCommands out;
    size_t i = 0;
    char cmd = 'M', last = 0;
    double cx = 0, cy = 0, sx = 0, sy = 0, lastC2x = 0, lastC2y = 0;
    // Yields 0 without moving on when a letter or the end comes first, so "L5 Z" draws to (5, 0)
    // and still closes.
    auto arg = [&]() {
        if (i < tokens.size() && !tokens[i].isCommand) return tokens[i++].num;
        return 0.0;
    };
    while (i < tokens.size()) {
        size_t before = i;
        char previous = cmd;
        if (tokens[i].isCommand) cmd = tokens[i++].cmd;
        const char executing = cmd;
        bool rel = cmd >= 'a' && cmd <= 'z';
        // Fixed before any argument is read, so every point of one relative curve is measured from
        // where that curve starts.
        double ox = rel ? cx : 0, oy = rel ? cy : 0;
        switch (cmd) {
        case 'M': case 'm': {
            double x = arg() + ox, y = arg() + oy;
            out.push_back(PathCommand::moveTo(x, y));
            cx = sx = x; cy = sy = y;
            // Further number pairs after a move are lines: "M0 0 5 5" moves to (0, 0), then draws
            // to (5, 5).
            cmd = rel ? 'l' : 'L';
            break;
        }
        case 'L': case 'l': {
            double x = arg() + ox, y = arg() + oy;
            out.push_back(PathCommand::lineTo(x, y));
            cx = x; cy = y;
            break;
        }
        case 'H': case 'h': cx = arg() + ox; out.push_back(PathCommand::lineTo(cx, cy)); break;
        case 'V': case 'v': cy = arg() + oy; out.push_back(PathCommand::lineTo(cx, cy)); break;
        case 'C': case 'c': {
            double x1 = arg() + ox, y1 = arg() + oy, x2 = arg() + ox, y2 = arg() + oy, x = arg() + ox, y = arg() + oy;
            out.push_back(PathCommand::cubicTo(x1, y1, x2, y2, x, y));
            lastC2x = x2; lastC2y = y2; cx = x; cy = y;
            break;
        }
        case 'S': case 's': {
            bool afterCubic = last == 'C' || last == 'c' || last == 'S' || last == 's';
            // Mirrors the previous control point through the current point: at (10, 10) after a
            // control point (8, 6) this gives (12, 14).
            double x1 = afterCubic ? 2 * cx - lastC2x : cx, y1 = afterCubic ? 2 * cy - lastC2y : cy;
            double x2 = arg() + ox, y2 = arg() + oy, x = arg() + ox, y = arg() + oy;
            out.push_back(PathCommand::cubicTo(x1, y1, x2, y2, x, y));
            lastC2x = x2; lastC2y = y2; cx = x; cy = y;
            break;
        }
        case 'Q': case 'q': {
            double x1 = arg() + ox, y1 = arg() + oy, x = arg() + ox, y = arg() + oy;
            out.push_back(PathCommand::quadTo(x1, y1, x, y));
            cx = x; cy = y;
            break;
        }
        case 'Z': case 'z':
            out.push_back(PathCommand::close());
            cx = sx; cy = sy;
            // A close takes no numbers and so cannot repeat; a pair that follows it starts a new
            // subpath.
            cmd = 'M';
            break;
        default:
            // Unsupported command: skip it with one token; the command before it stays current.
            if (i < tokens.size()) ++i;
            cmd = previous;
            break;
        }
        // M and Z have already changed cmd for the next round, so S must look at the command that
        // really ran.
        last = executing;
        if (i == before) ++i;  // always make progress
    }
    return out;
}

PathCommands parseSvgPath(std::string_view text) {
    static std::mutex lock;
    static std::unordered_map<std::string, PathCommands> memo;
    std::lock_guard<std::mutex> guard(lock);
    auto it = memo.find(std::string(text));
    if (it != memo.end()) return it->second;
    PathCommands parsed = parseSvgPathUncached(text);
    // Clearing comes after the lookup and before the insert, so the map never exceeds 512 entries;
    // parsed is a separate copy and survives it.
    if (memo.size() >= 512) memo.clear();
    memo.emplace(std::string(text), parsed);
    return parsed;
}

} // namespace vandrel

/*
 * Turns the argument list into a LaunchArguments value, and judges the chat number in it later,
 * once the number of chats is known. parse searches the whole list for each switch, so switches
 * may come in any order and unknown arguments are ignored. A page or chat value it cannot use
 * becomes a sentence in problems while the field stays empty. A readable but out-of-range chat
 * number passes through parse; openChatIndex and problemsWith test it against the count their
 * caller supplies.
 */
#include "App/LaunchArguments.h"

#include <algorithm>
#include <limits>

namespace brindle {

// The order of this table, not that of the command line, decides the order of the parsed seeds. It
// is built on the first call and lives until the program ends, so the returned reference stays
// valid.
const std::vector<LaunchArguments::SeedSwitch>& LaunchArguments::seedSwitches() {
    static const std::vector<SeedSwitch> switches{
        {Seed::demoSSD, "--seed-demo-ssd", "streamed-moe/quenby-1.5-35b-a3b-4bit"},
        {Seed::htmlPromptSSD, "--seed-html-prompt-ssd", "streamed-moe/quenby-1.5-35b-a3b-4bit"},
        {Seed::htmlPreviewSSD, "--seed-html-preview-ssd", "streamed-moe/quenby-1.5-35b-a3b-4bit"},
        {Seed::moeDemoAnswer, "--seed-moe-demo-answer", nullptr},
        {Seed::moeDemoPrompt, "--seed-moe-demo-prompt", nullptr},
        {Seed::q1Logic, "--seed-q1-logic", nullptr},
        {Seed::markdownRegression, "--seed-markdown-regression", nullptr},
        {Seed::quenbyHTMLPreview, "--seed-quenby-html-preview", "quenby-ai/Quenby-1.5-9B-MLX-4bit"},
        {Seed::artifactPreview, "--seed-artifact-preview", nullptr},
        {Seed::demo, "--seed-demo", "mlx-community/Qwen3.5-9B-4bit"},
    };
    return switches;
}

std::optional<std::int64_t> LaunchArguments::parseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // Reached with nothing left for "" and for a lone sign, neither of which is a number.
    if (text.empty()) return std::nullopt;
    // Accumulate as a negative number so that the smallest 64-bit value is readable too.
    std::int64_t value = 0;
    constexpr auto minimum = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tests before multiplying, since signed overflow is undefined. The division drops the
        // fraction: after 922337203685477580 a digit 8 gives the limit -922337203685477580 and
        // passes, while a 9 gives -922337203685477579 and is refused.
        if (value < (minimum + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // 9223372036854775808 without a minus sign ends here: its negation does not fit in 64 bits.
    if (value == minimum) return std::nullopt;
    return -value;
}

LaunchArguments LaunchArguments::parse(const std::vector<std::string>& arguments) {
    LaunchArguments out;
    auto has = [&](std::string_view flag) {
        return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
    };
    // The value after the first occurrence of `flag`, when there is one.
    auto valueOf = [&](std::string_view flag) -> std::optional<std::string> {
        auto it = std::find(arguments.begin(), arguments.end(), flag);
        // An absent flag and a flag that comes last both give nullopt, so callers ask has() next
        // to tell them apart. Whatever follows the flag counts as its value, even another switch.
        if (it == arguments.end() || std::next(it) == arguments.end()) return std::nullopt;
        return *std::next(it);
    };
    if (has("--sidebar-expanded")) out.sidebarCollapsed = false;
    else if (has("--sidebar-collapsed")) out.sidebarCollapsed = true;
    const std::string open = "\u201c", close = "\u201d";
    // "--name=value" is not read; the first such one is named when "--name" itself is absent.
    auto joined = [&](std::string_view flag) -> std::optional<std::string> {
        if (has(flag)) return std::nullopt;
        const std::string prefix = std::string(flag) + "=";
        for (auto& a : arguments)
            if (a.compare(0, prefix.size(), prefix) == 0) return a;
        return std::nullopt;
    };
    // The three branches are a value, a bare switch at the end, and the "=" form; at most one of
    // them adds a problem.
    if (auto route = valueOf("--route")) {
        if (*route == "settings") out.route = AppRoute::settings();
        else if (*route == "models") out.route = AppRoute::models();
        else
            out.problems.push_back(open + "--route " + *route + close + " opens no page: write " + open +
                                   "--route settings" + close + " or " + open + "--route models" + close + ".");
    } else if (has("--route")) {
        out.problems.push_back(open + "--route" + close + " needs " + open + "settings" + close + " or " + open +
                               "models" + close + " after it, so the window opened on the chat.");
    } else if (auto written = joined("--route")) {
        // 8 is the length of "--route=", so "--route=models" is answered with "--route models".
        out.problems.push_back(open + *written + close + " is not read: write " + open + "--route " +
                               written->substr(8) + close + ", with a space.");
    }
    if (auto index = valueOf("--open-chat")) {
        // Kept as typed, so that problemsWith can quote "+7" rather than 7. It is set even when
        // the number cannot be read.
        out.openChatText = *index;
        out.openChat = parseInteger(*index);
        if (!out.openChat)
            out.problems.push_back(open + "--open-chat " + *index + close +
                                   " opens no chat: give the chat's number, 0 for the newest.");
    } else if (has("--open-chat")) {
        out.problems.push_back(open + "--open-chat" + close +
                               " needs the number of a chat after it (0 for the newest), so no chat was opened.");
    } else if (auto written = joined("--open-chat")) {
        // 12 is the length of "--open-chat=".
        out.problems.push_back(open + *written + close + " is not read: write " + open + "--open-chat " +
                               written->substr(12) + close + ", with a space.");
    }
    // Flags are compared whole, so "--seed-demo-ssd" does not also set off "--seed-demo", and a
    // repeated switch adds its seed once.
    for (auto& s : seedSwitches())
        if (has(s.flag)) out.seeds.push_back(s.seed);
    if (has("--capture-light")) out.captureAppearance = "light";
    else if (has("--capture-dark")) out.captureAppearance = "dark";
    out.captureHideHistory = has("--capture-hide-history");
    out.captureReleaseVideo = has("--capture-release-video");
    out.openPromptDropdown = has("--open-prompt-dropdown");
    out.openPromptEditor = has("--open-prompt-editor");
    out.expandArtifacts = has("--expand-artifacts");
    return out;
}

std::vector<std::string> LaunchArguments::problemsWith(std::size_t count) const {
    // Works on a copy, so calls with different counts do not pile up sentences.
    auto out = problems;
    // Unreadable text left openChat empty and was reported by parse, so it is not reported twice.
    // With "--open-chat 5" and 3 chats, the sentence says they are numbered 0 to 2.
    if (openChat && !openChatIndex(count)) {
        const std::string written = "\u201c--open-chat " + openChatText.value_or("") + "\u201d opens no chat: ";
        if (count == 0) out.push_back(written + "there are none yet.");
        else if (count == 1) out.push_back(written + "there is one, number 0.");
        else
            out.push_back(written + "there are " + std::to_string(count) + ", numbered 0 (the newest) to " +
                          std::to_string(count - 1) + ".");
    }
    return out;
}

std::optional<std::size_t> LaunchArguments::openChatIndex(std::size_t count) const {
    if (!openChat || *openChat < 0) return std::nullopt;
    // Compared in 64 bits before narrowing: where size_t has 32 bits, 4294967296 would otherwise
    // turn into chat 0. A count of 0 refuses every number.
    if (static_cast<std::uint64_t>(*openChat) >= count) return std::nullopt;
    return static_cast<std::size_t>(*openChat);
}

} // namespace brindle

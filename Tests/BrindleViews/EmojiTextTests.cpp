// Which parts of a text are emoji to be drawn in the colour face: characters shown as emoji by
// default and whole sequences (skin tones, joined families, flags, keycaps), never the symbols that
// are text by default.
#include "Views/EmojiText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using brindle::EmojiText;

TEST(EmojiText, RunsCoverWholeSequencesAndLeaveTextSymbolsAlone) {
    using Runs = std::vector<EmojiText::Run>;
    const std::string face = "\xF0\x9F\x98\x80"; // 😀, four bytes
    struct Case {
        std::string text;
        Runs runs; // in bytes
    } cases[] = {
        {"Hi " + face + "!", {{3, 7}}},
        {face + face + " " + face, {{0, 8}, {9, 13}}},                 // touching emoji are one run
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", {{0, 8}}},                // 👍🏽 with its skin tone
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", {{0, 18}}}, // 👨‍👩‍👧
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", {{0, 8}}},                // 🇩🇪
        {"1\xEF\xB8\x8F\xE2\x83\xA3 and 1", {{0, 7}}},                 // 1️⃣, then a plain digit
        {"\xE2\x9D\xA4\xEF\xB8\x8F", {{0, 6}}},                        // ❤️ asks for emoji
        {"\xE2\x8C\x9A", {{0, 3}}},                                    // ⌚ is emoji by default
        {"\xE2\x9D\xA4 \xE2\x98\xBA \xE2\x9C\x94 \xE2\x86\x92 \xC2\xA9 \xE2\x98\x90 \xE2\x98\x91", {}}, // ❤ ☺ ✔ → © ☐ ☑
        {face + "\xEF\xB8\x8E", {}},                                   // 😀︎ asks for text
        {"plain # * 42", {}},
        {"\xFF\xF0\x9F", {}},                                          // malformed bytes
    };
    for (const auto& c : cases) EXPECT_EQ(EmojiText::utf8Runs(c.text), c.runs) << c.text;
}

TEST(EmojiText, RichTextPutsEachRunInASpanOfTheColourFace) {
    auto escape = [](std::string& out, std::string_view s) {
        for (char ch : s) out += ch == '<' ? std::string("&lt;") : std::string(1, ch);
    };
    std::string out;
    EmojiText::setFamily({});
    EmojiText::appendHtml(out, "a<\xF0\x9F\x8E\x89", escape);
    EXPECT_EQ(out, "a&lt;\xF0\x9F\x8E\x89") << "no colour face: the text as it is";
    out.clear();
    EmojiText::setFamily("Noto Color Emoji");
    EmojiText::appendHtml(out, "a<\xF0\x9F\x8E\x89 b", escape);
    EXPECT_EQ(out, "a&lt;<span style=\"font-family:'Noto Color Emoji'\">\xF0\x9F\x8E\x89</span> b");
    EmojiText::setFamily({});
}

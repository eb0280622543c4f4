/*
 * Exercises a text pass whose output is still Markdown: formulas become image links that carry
 * their TeX in base64, simple variables become italic Unicode letters, and ordinary prose comes
 * through as written. Most tests are tables of input and expected output, with the expected links
 * built through MathPreprocessor::math and the link format itself pinned by literals in the first
 * test. Some tables list what must change, others what must not: code, money, shell variables and
 * prose. Further tests cover indented formulas, carriage returns and long runs of unmatched
 * delimiters, which must still finish.
 */
#include "Rendering/MathPreprocessor.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using brindle::MathPreprocessor;

namespace {
// These two build the expected links, so the tables below state which formula is found and in
// which style. A change of the link format shows up in the literals of the next test, not in the
// tables.
std::string inl(const std::string& tex) { return MathPreprocessor::math(tex, false); }
std::string disp(const std::string& tex) { return MathPreprocessor::math(tex, true); }
} // namespace

TEST(MathPreprocessor, LinksCarryUrlSafeBase64ThatDecodesBack) {
    // "a" is the byte 0x61, whose base64 form is "YQ=="; the padding is dropped. The "i" in the
    // address marks an inline formula, the "d" in the next expectation a display one.
    EXPECT_EQ(inl("a"), "![math](brindlemath://i/YQ)");
    EXPECT_EQ(disp("a"), "\n\n![math](brindlemath://d/YQ)\n\n");
    // "?>>~" reaches the special cases of the encoding: standard base64 gives "Pz4+fg==", so it
    // needs both the swap of "+" for "-" and the loss of the padding. The row of symbols and
    // Chinese text covers characters of two and three bytes.
    for (std::string tex : {"\\frac{a}{b}", "x^{2}_{i}", "√ ≤ ∞ é 你好", "?>>~", ""}) {
        const std::string payload = MathPreprocessor::base64URL(tex);
        // None of these characters may appear in a payload. A space or a parenthesis could end the
        // Markdown link early, a dollar or a backslash could be taken for a new formula, and "+",
        // "/" and "=" are what URL-safe base64 avoids.
        EXPECT_EQ(payload.find_first_of("+/=$\\() "), std::string::npos) << payload;
        EXPECT_EQ(MathPreprocessor::decodeBase64URL(payload), tex);
    }
    EXPECT_FALSE(MathPreprocessor::decodeBase64URL("%%%"));
    EXPECT_FALSE(MathPreprocessor::decodeBase64URL("_w")); // 0xFF: not UTF-8
}

// What stands round a formula decides its style: "$$a^2$$" alone on its line, spaces aside, is a
// display formula, but inside a sentence it becomes an inline link, and "\[x^2\]" follows the same
// rule. A big operator takes only its bounds into the link and leaves the summand as text. A box
// is read to its matching brace, so "\boxed{x^{2}}" isn't cut at the first one.
TEST(MathPreprocessor, RewritesTable) {
    struct Case {
        std::string input, expected;
    };
    // Italic letters are written as UTF-8 escapes: F0 9D 91 A5 is U+1D465, the mathematical italic
    // x. The italic h is the exception, E2 84 8E or U+210E, because Unicode leaves its place in
    // the run of italic letters empty and uses the older Planck constant sign.
    const Case cases[] = {
        // money and prose stay text
        {"costs $5 and $10", "costs $5 and $10"},
        {"pay $a $b", "pay $a $b"},
        {"$x y$", "$x y$"},
        {"\\$5 and \\$6", "\\$5 and \\$6"},
        {"no math here at all", "no math here at all"},
        // single dollars: italic prose or links
        {"$x$", "\xF0\x9D\x91\xA5"},
        {"$f(x)$", "\xF0\x9D\x91\x93(\xF0\x9D\x91\xA5)"},
        {"$a + b$", "\xF0\x9D\x91\x8E + \xF0\x9D\x91\x8F"},
        {"$h'$", "\xE2\x84\x8E\xE2\x80\xB2"},
        {"$E = mc^2$", inl("E = mc^2")},
        {"$\\alpha$", inl("\\alpha")},
        {"$|x|$", inl("|x|")},
        {"$x\\$y^2$", inl("x\\$y^2")},
        {"$a\nb^2$", "$a\nb^2$"},
        {"$" + std::string(121, 'a') + "^$", "$" + std::string(121, 'a') + "^$"},
        {"$a^" + std::string(141, 'b') + "$", "$a^" + std::string(141, 'b') + "$"},
        // double dollars and brackets
        {"$$a^2$$", disp("a^2")},
        {"  $$a^2$$  \nnext", "  " + disp("a^2") + "  \nnext"},
        {"see $$a^2$$ here", "see " + inl("a^2") + " here"},
        {"\\[x^2\\]", disp("x^2")},
        {"so \\[x^2\\].", "so " + inl("x^2") + "."},
        {"\\(x^2\\)", inl("x^2")},
        // big operators and boxes
        {"∑_{i=1}^{n} i", inl("\\sum_{i=1}^{n}") + " i"},
        {"∫^{b}_{a} f", inl("\\int^{b}_{a}") + " f"},
        {"Σ alone", "Σ alone"},
        {"\\boxed{x^{2}} and \\boxed{y}", inl("\\boxed{x^{2}}") + " and " + inl("\\boxed{y}")},
        {"\\boxed{x", "\\boxed{x"},
        // math fences
        {"```latex\n$$E=mc^2$$\n```", disp("E=mc^2")},
        {"```\n$x^2$\n```", disp("x^2")},
        {"```math\n\\frac{a}{b}\n```\nafter", disp("\\frac{a}{b}") + "\nafter"},
    };
    // The fence rows are unwrapped because a formula is all they hold; a fence with prose beside
    // the formula stays code, as a later test checks. A "math" fence needs no dollars inside.
    for (const auto& c : cases) EXPECT_EQ(MathPreprocessor::preprocess(c.input), c.expected) << c.input;
}

// A formula the TeX engine cannot parse becomes a link like any other, carrying its source without
// the delimiters, which the image providers draw as monospaced text. Before, it was left out of
// the links and shown in the paragraph's own font with its dollars and brackets, and a broken
// formula indented by four spaces stayed a code block.
TEST(MathPreprocessor, MalformedTeXBecomesALinkOfItsSource) {
    // The body goes into the link byte for byte, as the spaces kept in " \left( x " show. Encoding
    // also hides it from Markdown, which could otherwise read "a*b*c" as emphasis and "[a](b)" as
    // a link. The rows that go on to money or to a second formula check that a broken one uses up
    // only its own two dollars, so pairing starts afresh after it.
    const std::pair<std::string, std::string> cases[] = {
        {"$\\frac{a$", inl("\\frac{a")},
        {"$$\\frac{$$", disp("\\frac{")},
        {"Inline \\(\\sqrt{\\) there and \\[ \\left( x \\] here.",
         "Inline " + inl("\\sqrt{") + " there and " + inl(" \\left( x ") + " here."},
        {"$$\\begin{matrix} a & b \\\\ c \\end{pmatrix}$$", disp("\\begin{matrix} a & b \\\\ c \\end{pmatrix}")},
        {"Set $\\{x \\mid a*b*c \\frac{$ and $\\frac{[a](b)$",
         "Set " + inl("\\{x \\mid a*b*c \\frac{") + " and " + inl("\\frac{[a](b)")},
        {"Boxed \\boxed{\\left( x} and $\\undefinedcommand_{1}^{2}$.",
         "Boxed " + inl("\\boxed{\\left( x}") + " and " + inl("\\undefinedcommand_{1}^{2}") + "."},
        // A broken formula leaves the prose between dollars after it as it was.
        {"$\\frac{a$ costs $5 and $10", inl("\\frac{a") + " costs $5 and $10"},
        {"$\\frac{a$ then $x^2$", inl("\\frac{a") + " then " + inl("x^2")},
        // Indented by four spaces, it is a formula line, not code.
        {"Text\n    $\\frac{a$\n", "Text\n" + inl("\\frac{a") + "\n"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(MathPreprocessor::preprocess(text), expected) << text;
}

TEST(MathPreprocessor, CodeIsNeverTouched) {
    // Each text is its own expected result. Tilde fences stay code even when a formula is all they
    // hold, unlike backtick fences without a label. In the last row the span is opened by two
    // backticks, so the single one inside doesn't close it and the formula stays protected.
    const std::string cases[] = {
        "```\n$x^2$ and $$y$$\n```\n",
        "~~~\n$E = mc^2$\n~~~",
        "```python\nprice = \"$a^2$\"\n",          // unclosed fence protects to the end
        "Para\n\n    $E = mc^2$; x = 1;\n",           // indented code
        "Use `$x^2$` here",
        "Use ``a ` $x^2$ `` here",
    };
    for (const auto& text : cases) EXPECT_EQ(MathPreprocessor::preprocess(text), text) << text;
    using R = MathPreprocessor::Range;
    // Ranges are byte offsets with the end excluded. The lone backtick at 0 finds no partner of
    // the same length, so it is passed over, and the double backticks at 4 and 9 give the span
    // from 4 to 11.
    EXPECT_EQ(MathPreprocessor::inlineCodeSpanRanges("` x `` y `` z"), (std::vector<R>{{4, 11}}));
    EXPECT_EQ(MathPreprocessor::inlineCodeSpanRanges("`a`\n`b`"), (std::vector<R>{{0, 3}, {4, 7}}));
    // a lone backtick protects nothing
    EXPECT_EQ(MathPreprocessor::preprocess("a ` $x^2$"), "a ` " + inl("x^2"));
    // math around a span is still found, each piece on its own
    EXPECT_EQ(MathPreprocessor::preprocess("`code` then $a^2$"), "`code` then " + inl("a^2"));
}

TEST(MathPreprocessor, RepairsAccidentallyIndentedFormulas) {
    // Four leading spaces can make Markdown show a line as code, so they are dropped when the line
    // is a formula.
    EXPECT_EQ(MathPreprocessor::preprocess("Text\n    $$x^2$$\n"), "Text\n" + disp("x^2") + "\n");
    // The repair step on its own: an indented line of TeX without delimiters loses its spaces and
    // gains the double dollars that mark it as a display formula.
    EXPECT_EQ(MathPreprocessor::repairAccidentalIndentedMath("Text\n    \\frac{a}{b} = c"), "Text\n$$\\frac{a}{b} = c$$");
    EXPECT_EQ(MathPreprocessor::preprocess("Text\n    let x = 1;\n"), "Text\n    let x = 1;\n");
    // Below a list item four spaces mean that the line belongs to the item, so removing them could
    // break the list; the line is left entirely as it was, dollars included.
    const std::string list = "1. item\n    $$x^2$$\n";
    EXPECT_EQ(MathPreprocessor::preprocess(list), list);
}

TEST(MathPreprocessor, CarriageReturnsBehaveLikeLineFeeds) {
    // The carriage return after the closing dollars must not count as text on the same line, or
    // the formula would become inline. The line ending itself is kept.
    EXPECT_EQ(MathPreprocessor::preprocess("$$a^2$$\r\nnext"), disp("a^2") + "\r\nnext");
    // Here the fence is replaced as a whole, and its last line ending comes back as a plain line
    // feed; the tilde fence below is code, so its endings stay as they were.
    EXPECT_EQ(MathPreprocessor::preprocess("```\r\n$x^2$\r\n```\r\n"), disp("x^2") + "\n");
    EXPECT_EQ(MathPreprocessor::preprocess("~~~\r\n$x^2$\r\n~~~\r\n"), "~~~\r\n$x^2$\r\n~~~\r\n");
    EXPECT_EQ(MathPreprocessor::preprocess("a\r\n    $$x^2$$\r\n"), "a\r\n" + disp("x^2") + "\r\n");
    EXPECT_EQ(MathPreprocessor::preprocess("$a\r\nb^2$"), "$a\r\nb^2$");
}

TEST(MathPreprocessor, HostileInputEndsQuickly) {
    // long runs of delimiters must not blow up: every scan is bounded
    std::string s;
    // Every third piece is an opening bracket, giving "\[$$\[$$" and so on: 6667 brackets that are
    // never closed, each inviting a search to the end of the text.
    for (int i = 0; i < 20000; ++i) s += (i % 3 ? "$" : "\\[");
    s += std::string(5000, '`') + "∑_{" + std::string(100, 'x');
    // Adds runs of 1 to 399 backticks, 79800 in all, with no length repeated. A code span closes
    // only at a run of the same length as its opening one, so these find no partner, which is the
    // costly case for a search.
    for (int n = 1; n < 400; ++n) s += std::string(static_cast<std::size_t>(n), '`') + "$a^2";
    const std::string out = MathPreprocessor::preprocess(s);
    // No time is measured: a scan that blows up shows as a test that doesn't finish. The content
    // isn't checked beyond its being there.
    EXPECT_FALSE(out.empty());
}

// Real sentences with dollars that are not math: amounts of money, shell variables, template
// placeholders, prose between two amounts. Each must come back exactly as written.
TEST(MathPreprocessor, MoneyShellAndProseKeepTheirDollars) {
    // Many of these texts hold two or more dollars, so a pair exists and must be turned down for
    // what lies between: in "$10 + $20 = $30" the first two enclose "10 + ", a sum without its
    // second term. Some are even closed round one piece, such as "$5 kg$" and "$1,000$", and still
    // count as prose. Widening the rule for formulas risks breaking rows here.
    const std::string texts[] = {
        // prices and amounts
        "costs $5 and $10",
        "between $5 and $10.",
        "It costs $5 or $6 depending on size.",
        "Tickets are $12-$15 at the door.",
        "Prices range from $1.50 to $2.00 per pound.",
        "$5/$10 blinds",
        "A $100k-$200k salary band",
        "Budget: $1,000 for hardware and $2,500 for software.",
        "We paid $20, $30 and $45 for the three rounds.",
        "$10 + $20 = $30",
        "Total: $2 + $3 = $5.",
        "The fee went from $3.99 to $4.99 last year.",
        "Save $5 when you spend $50 or more.",
        "Plans start at $9/month, or $90/year.",
        "A coffee is $4, a sandwich $8.",
        "Rent rose by $150 (from $1,200 to $1,350).",
        "The bill was $45.60; with tip, $55.",
        "He owes me $20 and she owes me $35.",
        "Revenue: $4.2M in Q1 and $5.1M in Q2.",
        "The $5 bill and the $ sign",
        "Costs $ 5 and $ 10 with spaces.",
        "Spend $5, get $5 back",
        "US$5 and US$10",
        "USD $5, AUD $7",
        "Pay $5 now; $10 later.",
        "$5 (about €4) and $6 (about €5)",
        "The $20 note, the $50 note and the $100 note.",
        "You can buy 3 for $10 or 7 for $20.",
        "It's $5 + tax, or $10 total.",
        "Shares fell from $310 to $295.",
        "The range is $5 - $10.",
        "From $0.99 each, or $9.99 for a dozen.",
        "Interest: $1,234.56 over $10,000.",
        "The fine is $250 per day, up to $5,000.",
        "Between $ and € there is a rate.",
        "A price of $5.",
        "Only $",
        "Just $3",
        "A price tag of $19.99!",
        "Win $1,000,000!",
        "($5)",
        "$5 vs. $6",
        "~$5 or ~$6",
        "$5 × 3 = $15",
        "3 × $5 = $15",
        "We raised $2 million and $3 million in two rounds.",
        "about $5k and $8k",
        "$5 each, $4 in bulk",
        "Go from $10 down to $8, then to $6.",
        "Gas is $3.49/gal here and $4.19/gal there.",
        // shell, environment and template variables
        "Run `echo $HOME` to see it; in prose $HOME and $PATH",
        "Set $JAVA_HOME and $PATH before you start.",
        "echo $HOME/$USER",
        "Add it to $PATH:$HOME/bin",
        "cp $SRC $DST",
        "Use ${HOME}/bin and ${PATH}",
        "The variables $1 and $2 are the arguments.",
        "Use $@ and $# in scripts.",
        "$HOME is /home/you and $USER is you.",
        "Export $EDITOR, then run $EDITOR file.txt",
        "In PHP, $name and $age are variables.",
        "Perl uses $scalar, @array and %hash; $x and $y are scalars",
        "The template fills $name in and $date too.",
        "Then $PWD, $OLDPWD and $SHELL tell where you are.",
        "$LANG or $LC_ALL picks the locale.",
        "If $DISPLAY is empty, set $WAYLAND_DISPLAY",
        "Write $HOME; then $PATH",
        "Variables such as $CC, $CXX and $CFLAGS",
        "Read $XDG_CONFIG_HOME first, then $HOME/.config",
        "jQuery's $ and Prototype's $ differ.",
        "In R, df$col and df$other select columns.",
        "Both $ and $$ are special in make.",
        "The shell's $? and $! codes",
        // prose and words between dollars
        "pay $a $b",
        "$x y$",
        "$5 kg$",
        "Only $5 for a cup. And another $",
        "$ notes",
        "\\$5 and \\$6",
        "no math here at all",
        "a $ b $ c",
        "$1, 2, 3$",
        "$1,000$",
        "$5 and$",
        "$5 +$",
        "$5,$",
        "$-$",
        "$=$",
        "$($",
        "$...$",
        "$12 - $",
        "$5 - 3 = $2",
        "$100 - 20% = $80",
        // more prices and ranges as answers write them
        "A basic plan is $10/mo; the pro plan is $25/mo.",
        "Expect to pay $200-$400 for a good monitor.",
        "The ticket went from $45 to $60 in a year.",
        "Between $1M and $2M in funding",
        "Costs: hosting $20, domain $12, email $6.",
        "The laptop costs $1,299 and the dock $199.",
        "If you earn $50,000 and spend $40,000, you save $10,000.",
        "Groceries were $85.40, gas $42.10.",
        "$3 for one, $5 for two.",
        "Their bid was $7.5B versus our $6.9B.",
        "At $0.02 per request, 1,000 requests cost $20.",
        "A $10 gift card and a $25 gift card",
        "Price drop: was $129, now $99!",
        "Tips of $2-$5 are common.",
        "$15 (USD) or $20 (CAD)",
        "The $50 deposit is refundable; the $10 fee is not.",
        "Each share paid $0.24, up from $0.22.",
        "from $9 up to $19",
        "$7 and 50 cents, or $8",
        "They charge $1 per GB beyond 100 GB, capped at $50.",
        "Lunch: $12; dinner: $30.",
        "The $5 and $10 tiers",
        "A budget of $500 - $700 is fine.",
        "It's $4, or $3 with a card.",
        "Round trip: $320; one way: $180.",
        "$10, $20, $50 and $100 notes",
        "I'd say $30-ish, maybe $35.",
        "Premium ($12) vs Basic ($6)",
        "Wages rose from $15/h to $17/h.",
        "The sum of $2 and $3 is $5.",
        // more shell and code in prose
        "Use $HOME, not ~, in scripts.",
        "Quote it: \"$HOME/My Files\" and \"$PATH\"",
        "The prompt shows $USER@$HOSTNAME",
        "In bash, $0 is the script name and $1 the first argument.",
        "Set $CUDA_VISIBLE_DEVICES to 0 or leave $CUDA_HOME alone.",
        "Docker reads $DOCKER_HOST and $DOCKER_CONFIG.",
        "Compare $LINENO with $BASH_LINENO",
        "Expand ${VAR:-default} or ${VAR:?error}",
        "Make uses $(CC) and $(CFLAGS); the shell uses $CC and $CFLAGS.",
        "In Svelte, $count and $store are reactive",
        "PowerShell's $env:PATH and $env:HOME",
        "The regex ^a$ and b$ anchor at the end",
        "Then $i goes from 1 to $n in the loop",
        "Use $this->name and $this->age in PHP",
    };
    for (const auto& text : texts) EXPECT_EQ(MathPreprocessor::preprocess(text), text) << text;
}

// Formulas between single dollars in real sentences: each becomes the inline link of its TeX
// (the dollars dropped, the rest of the sentence as written), wherever it stands.
TEST(MathPreprocessor, FormulasBetweenSingleDollarsBecomeMath) {
    // Each row gives a text and the TeX inside it, without the dollars. Bare numbers need more
    // than dollars round them: "[0, 1]" and "2 + 15 = 17" are formulas, while "1, 2, 3" and
    // "1,000" are prose in the table above. An escaped dollar belongs to the body and closes
    // nothing, so "$\$5$" holds "\$5". A price ahead of a formula, as in "costs $5, but $x^2$ is
    // math", must not use up the formula's opening dollar.
    const std::pair<std::string, std::string> cases[] = {
        // arithmetic and intervals of numbers
        {"Check: $2 + 15 = 17$.", "2 + 15 = 17"},
        {"So $-1 + 8 + 10 = 17$, as claimed.", "-1 + 8 + 10 = 17"},
        {"A probability lies in $[0, 1]$.", "[0, 1]"},
        {"### Values in $[0, 1]$", "[0, 1]"},
        {"the open interval $(0, 1)$ is", "(0, 1)"},
        {"half-open $(0, 1]$ and", "(0, 1]"},
        {"the range $[-1, 1]$", "[-1, 1]"},
        {"on $[0,1]$ only", "[0,1]"},
        {"the point $(3, 4)$ lies", "(3, 4)"},
        {"a triple $(1, 2, 3)$", "(1, 2, 3)"},
        {"$3 \\times 4 = 12$", "3 \\times 4 = 12"},
        {"$3 × 4 = 12$", "3 × 4 = 12"},
        {"$10/2 = 5$", "10/2 = 5"},
        {"$2 * 3$", "2 * 3"},
        {"$7 - 2 = 5$", "7 - 2 = 5"},
        {"$1 + 1 = 2$", "1 + 1 = 2"},
        {"$0.1 + 0.2 = 0.3$", "0.1 + 0.2 = 0.3"},
        {"$(2 + 3) * 4 = 20$", "(2 + 3) * 4 = 20"},
        {"$5! = 120$", "5! = 120"},
        {"$2^{10} = 1024$", "2^{10} = 1024"},
        {"$12 \\div 4 = 3$", "12 \\div 4 = 3"},
        {"$6 ÷ 2 = 3$", "6 ÷ 2 = 3"},
        {"$4 · 5 = 20$", "4 · 5 = 20"},
        {"$100 - 37 = 63$", "100 - 37 = 63"},
        {"we get $3 + 4 = 7$, so", "3 + 4 = 7"},
        {"($2 + 2 = 4$)", "2 + 2 = 4"},
        {"**$1 + 2 = 3$**", "1 + 2 = 3"},
        {"1. $9 - 4 = 5$", "9 - 4 = 5"},
        {"- $8 / 2 = 4$", "8 / 2 = 4"},
        {"> $2 + 2 = 4$", "2 + 2 = 4"},
        {"| $1 + 1$ | two |", "1 + 1"},
        {"$1 < 2$", "1 < 2"},
        {"$3 \\le 4$", "3 \\le 4"},
        {"$2 ≤ 3$", "2 ≤ 3"},
        {"$10^6$", "10^6"},
        {"$-5 + 5 = 0$", "-5 + 5 = 0"},
        {"$1.5 \\times 2 = 3$", "1.5 \\times 2 = 3"},
        // letters, Greek and TeX
        {"$E = mc^2$", "E = mc^2"},
        {"$\\alpha$", "\\alpha"},
        {"$|x|$", "|x|"},
        {"the angle $\\theta$ grows", "\\theta"},
        {"$\\alpha + \\beta = \\gamma$", "\\alpha + \\beta = \\gamma"},
        {"with $α$ small", "α"},
        {"and $2π$ radians", "2π"},
        {"$\\lambda = 0.5$", "\\lambda = 0.5"},
        {"$\\sigma^2$", "\\sigma^2"},
        {"$\\mu \\pm \\sigma$", "\\mu \\pm \\sigma"},
        {"$x^2 + y^2 = r^2$", "x^2 + y^2 = r^2"},
        {"$a_n$", "a_n"},
        {"$x_1, x_2, \\dots, x_n$", "x_1, x_2, \\dots, x_n"},
        {"$\\frac{1}{2}$", "\\frac{1}{2}"},
        {"$\\sqrt{2} \\approx 1.414$", "\\sqrt{2} \\approx 1.414"},
        {"$\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}$", "\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}"},
        {"$\\int_0^1 x\\,dx = \\tfrac12$", "\\int_0^1 x\\,dx = \\tfrac12"},
        {"$\\lim_{x \\to 0} \\frac{\\sin x}{x} = 1$", "\\lim_{x \\to 0} \\frac{\\sin x}{x} = 1"},
        {"$x \\in [0, 1]$", "x \\in [0, 1]"},
        {"$x \\in (0, \\infty)$", "x \\in (0, \\infty)"},
        {"$O(n \\log n)$", "O(n \\log n)"},
        {"$n \\geq 1$", "n \\geq 1"},
        {"$a \\neq b$", "a \\neq b"},
        {"$P(A \\mid B)$", "P(A \\mid B)"},
        {"$\\mathbb{R}^n$", "\\mathbb{R}^n"},
        {"$\\{1, 2, 3\\}$", "\\{1, 2, 3\\}"},
        {"$x < y$", "x < y"},
        {"$a \\cdot b$", "a \\cdot b"},
        {"$\\nabla f$", "\\nabla f"},
        {"$e^{i\\pi} + 1 = 0$", "e^{i\\pi} + 1 = 0"},
        {"$9.8\\,\\text{m/s}^2$", "9.8\\,\\text{m/s}^2"},
        {"$5\\,\\mathrm{kg}$", "5\\,\\mathrm{kg}"},
        {"$20^\\circ\\text{C}$", "20^\\circ\\text{C}"},
        {"$\\$5$ is five dollars", "\\$5"},
        {"$x^2$-term", "x^2"},
        {"the $n^{th}$ term", "n^{th}"},
        {"the root of $x^k$ is", "x^k"},
        {"costs $5, but $x^2$ is math", "x^2"},
        {"## Why $\\pi > 3$", "\\pi > 3"},
        {"$|x - y| < \\epsilon$", "|x - y| < \\epsilon"},
        {"$\\binom{n}{k}$", "\\binom{n}{k}"},
        {"$\\hat{\\beta}$", "\\hat{\\beta}"},
        {"$\\log_2 8 = 3$", "\\log_2 8 = 3"},
        {"$x \\mapsto x^2$", "x \\mapsto x^2"},
        {"$\\text{H}_2\\text{O}$", "\\text{H}_2\\text{O}"},
        {"$\\ce{H2O}$", "\\ce{H2O}"},
        {"$\\ce{Fe^3+}$", "\\ce{Fe^3+}"},
        // more sums, intervals and formulas in sentences
        {"First, $3 + 5 = 8$; then add two.", "3 + 5 = 8"},
        {"so $12 - 7 = 5$ apples remain", "12 - 7 = 5"},
        {"since $6 / 3 = 2$", "6 / 3 = 2"},
        {"we have $2 * 2 * 2 = 8$", "2 * 2 * 2 = 8"},
        {"Indeed $(1 + 2) + 3 = 6$.", "(1 + 2) + 3 = 6"},
        {"and $[1, 2] \\cup [3, 4]$", "[1, 2] \\cup [3, 4]"},
        {"for $t \\in [0, T]$", "t \\in [0, T]"},
        {"in $[0, 255]$ per channel", "[0, 255]"},
        {"any p in $(0, 1)$, we", "(0, 1)"},
        {"the unit square $[0, 1] \\times [0, 1]$", "[0, 1] \\times [0, 1]"},
        {"values $[-5, 5]$", "[-5, 5]"},
        {"for $[0.5, 1.5]$", "[0.5, 1.5]"},
        {"$2 + 2 = 4$", "2 + 2 = 4"},
        {"$100 / 4 = 25$", "100 / 4 = 25"},
        {"$9 - 10 = -1$", "9 - 10 = -1"},
        {"$3.5 + 1.5 = 5$", "3.5 + 1.5 = 5"},
        {"$7 \\cdot 6 = 42$", "7 \\cdot 6 = 42"},
        {"$2^3 = 8$", "2^3 = 8"},
        {"$\\sqrt{16} = 4$", "\\sqrt{16} = 4"},
        {"$10 \\bmod 3 = 1$", "10 \\bmod 3 = 1"},
        {"$\\gcd(12, 18) = 6$", "\\gcd(12, 18) = 6"},
        {"$\\lfloor 3.7 \\rfloor = 3$", "\\lfloor 3.7 \\rfloor = 3"},
        {"$1/3 \\approx 0.333$", "1/3 \\approx 0.333"},
        {"$50\\%$ of them", "50\\%"},
        {"$\\pi \\approx 3.14159$", "\\pi \\approx 3.14159"},
        {"with $\\Delta x \\to 0$", "\\Delta x \\to 0"},
        {"$\\omega = 2\\pi f$", "\\omega = 2\\pi f"},
        {"$β = 0.9$", "β = 0.9"},
        {"$Δt$", "Δt"},
        {"$θ_0$", "θ_0"},
        {"$x \\ge 0$", "x \\ge 0"},
        {"$n \\to \\infty$", "n \\to \\infty"},
        {"$A^{-1}$", "A^{-1}"},
        {"$A^T A$", "A^T A"},
        {"$\\det(A) \\neq 0$", "\\det(A) \\neq 0"},
        {"$\\vec{v} \\cdot \\vec{w}$", "\\vec{v} \\cdot \\vec{w}"},
        {"$\\|x\\|_2$", "\\|x\\|_2"},
        {"$\\mathcal{O}(n^2)$", "\\mathcal{O}(n^2)"},
        {"$\\Theta(n)$", "\\Theta(n)"},
        {"$\\partial f / \\partial x$", "\\partial f / \\partial x"},
        {"$\\frac{dy}{dx} = 3x^2$", "\\frac{dy}{dx} = 3x^2"},
        {"$\\int_a^b f(x)\\,dx$", "\\int_a^b f(x)\\,dx"},
        {"$\\prod_{k=1}^n k = n!$", "\\prod_{k=1}^n k = n!"},
        {"$\\sum_k p_k = 1$", "\\sum_k p_k = 1"},
        {"$\\mathbb{E}[X]$", "\\mathbb{E}[X]"},
        {"$\\text{Var}(X)$", "\\text{Var}(X)"},
        {"$H_0: \\mu = 0$", "H_0: \\mu = 0"},
        {"$p < 0.05$", "p < 0.05"},
        {"$r^2 = 0.87$", "r^2 = 0.87"},
        {"$\\hat{y} = wx + b$", "\\hat{y} = wx + b"},
        {"$\\sigma(z) = \\frac{1}{1 + e^{-z}}$", "\\sigma(z) = \\frac{1}{1 + e^{-z}}"},
        {"$\\text{softmax}(z)_i$", "\\text{softmax}(z)_i"},
        {"$v = 3 \\times 10^8\\,\\text{m/s}$", "v = 3 \\times 10^8\\,\\text{m/s}"},
        {"$1\\,\\text{kWh} = 3.6\\,\\text{MJ}$", "1\\,\\text{kWh} = 3.6\\,\\text{MJ}"},
        {"$\\ce{2H2 + O2 -> 2H2O}$", "\\ce{2H2 + O2 -> 2H2O}"},
        {"$\\ce{CO2}$ levels", "\\ce{CO2}"},
        {"$\\sin^2\\theta + \\cos^2\\theta = 1$", "\\sin^2\\theta + \\cos^2\\theta = 1"},
    };
    for (const auto& [text, tex] : cases) {
        const std::string written = "$" + tex + "$";
        const auto at = text.find(written);
        // A row whose TeX doesn't occur in its text is a mistake in the table. It has to stop
        // here, because replacing at npos throws std::out_of_range.
        ASSERT_NE(at, std::string::npos) << text;
        std::string expected = text;
        // Only the formula and its dollars are replaced. In "Check: $2 + 15 = 17$." the written
        // form starts at 7 and is 13 bytes long, so "Check: " and the full stop must come through
        // unchanged.
        expected.replace(at, written.size(), inl(tex));
        EXPECT_EQ(MathPreprocessor::preprocess(text), expected) << text;
    }
    // Variables read as prose: italic letters in the text, no image.
    const std::pair<std::string, std::string> italic[] = {
        {"$x$", "𝑥"},
        {"$f(x)$", "𝑓(𝑥)"},
        {"$a + b$", "𝑎 + 𝑏"},
        {"the $n$th term", "the 𝑛th term"},
        {"on $[a, b]$ it is", "on [𝑎, 𝑏] it is"},
        {"the pair $(x, y)$", "the pair (𝑥, 𝑦)"},
        {"$f(x, y)$", "𝑓(𝑥, 𝑦)"},
        {"$2x + 1 = 7$", "2𝑥 + 1 = 7"},
        {"$f'(x) = 2x$", "𝑓′(𝑥) = 2𝑥"},
        {"a $k$-th root", "a 𝑘-th root"},
        {"$AB = CD$", "𝐴𝐵 = 𝐶𝐷"},
        {"triangle $ABC$", "triangle 𝐴𝐵𝐶"},
        {"$-1$ and $3.14$", "\u22121 and 3.14"},
        {"$P(X = k)$", "𝑃(𝑋 = 𝑘)"},
        {"$F = ma$", "𝐹 = 𝑚𝑎"},
        {"at $t = 0$ and $t = 1$", "at 𝑡 = 0 and 𝑡 = 1"},
        {"any $p$ works", "any 𝑝 works"},
    };
    // Digits, brackets and most signs stay as typed, so "$2x + 1 = 7$" gets one italic letter; but
    // the hyphen of "$-1$" becomes the true minus U+2212, and an apostrophe becomes a prime. Text
    // directly after the closing dollar, such as the "th" of "$n$th", stays upright. Powers,
    // subscripts, TeX commands and Greek letters don't come this way: they become links, as in the
    // table above.
    for (const auto& [text, expected] : italic) EXPECT_EQ(MathPreprocessor::preprocess(text), expected) << text;
}

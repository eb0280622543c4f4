// The shared scanners: JSON prefix, leading object, structured text, named JSON, function
// markup, Python literals and bare-key JSON.
#include "PellucorCommon/Tool/JSONLeadingObjectScanner.h"
#include "PellucorCommon/Tool/Parsers/BareKeyJSONParser.h"
#include "PellucorCommon/Tool/Parsers/JSONPrefixScanner.h"
#include "PellucorCommon/Tool/Parsers/NamedJSONCallScanner.h"
#include "PellucorCommon/Tool/Parsers/PythonLiteralParser.h"
#include "PellucorCommon/Tool/Parsers/QwenXMLPayloadScanner.h"
#include "PellucorCommon/Tool/Parsers/StructuredTextScanner.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace pellucor;
using namespace pellucor::testing;
using S = JSONPrefixScanner::Status;

namespace {
// Builds a new scanner for each text, so no verdict depends on an earlier scan. The growing-text
// check further down keeps one scanner on purpose.
JSONPrefixScanner::Result scannerPrefix(const std::string& t) {
  JSONPrefixScanner s;
  return s.scan(t);
}
} // namespace

TEST(JSONPrefixScanner, Verdicts) {
  // Empty or blank text is incomplete, not invalid, because a value may still follow.
  EXPECT_EQ(scannerPrefix("").status, S::incomplete);
  EXPECT_EQ(scannerPrefix("  ").status, S::incomplete);
  // The end offset counts the skipped white space but not the tail: 2 spaces plus the 9 bytes of
  // the object give 11.
  EXPECT_EQ(scannerPrefix(R"(  {"a":"b"} tail)"), (JSONPrefixScanner::Result{S::complete, 11}));
  // A number at the very end of the text stays open because another digit could follow. The space
  // in the next case closes it, and the offset 2 leaves that space out.
  EXPECT_EQ(scannerPrefix("12").status, S::incomplete);
  EXPECT_EQ(scannerPrefix("12 "), (JSONPrefixScanner::Result{S::complete, 2}));
  // A leading zero ends the number, so the value is complete after 1 byte and the second digit is
  // just text after it. Inside an array the same digits are invalid, as the first entry below
  // shows, because only a comma or a bracket may follow the zero there.
  EXPECT_EQ(scannerPrefix("01"), (JSONPrefixScanner::Result{S::complete, 1}));
  EXPECT_EQ(scannerPrefix("1e+5 ").status, S::complete);
  for (const char* bad : {"[01]", "[1,]", "{\"a\":1,}", "'a'", "{a:1}", "\"\\x\"", "\"\\u12g4\"", "\"a\nb\"", "trux", "-a", "1.x"})
    EXPECT_EQ(scannerPrefix(bad).status, S::invalid) << bad;
  // The limit is 256 open levels. One more is refused as soon as its bracket is read, without
  // waiting for any closing bracket.
  EXPECT_EQ(scannerPrefix(std::string(256, '[')).status, S::incomplete);
  EXPECT_EQ(scannerPrefix(std::string(257, '[')).status, S::tooDeep);
  EXPECT_EQ(scannerPrefix("[\"h\xC3\xA9\"]").status, S::complete);
  // One scanner sees both calls. The second call passes the whole text again, not just the new
  // part, and the reported end is an offset into that whole text. The first 12 bytes stop after
  // the comma and space inside the array.
  JSONPrefixScanner grow;
  std::string t = R"({"key": [1, 2.5, true, null]})";
  EXPECT_EQ(grow.scan(t.substr(0, 12)).status, S::incomplete);
  EXPECT_EQ(grow.scan(t), (JSONPrefixScanner::Result{S::complete, t.size()}));
}

// A scan that goes on where the last one stopped gives what a scan from the start gives, for
// every way of growing the text (combining marks after a brace, braces in strings, escapes).
TEST(JSONLeadingObjectScanner, ResumedScanMatchesFullScan) {
  JSONLeadingObjectScanner s;
  std::vector<std::string> texts = {
      R"(  {"a":{"b":"}\"}"},"c":[{}]} tail {"x":1})", "{\xCC\x81\"a\":1} {\"b\":2}", "{\"k\":\"\\\\\"}\"}\r\n}",
      "{\"e\":\"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\"}\xCC\x81 after}", "x {\"a\":1}", "{}}", "{\"a\":\"\\\"}\"}"};
  // And texts drawn from the pieces that matter, with a fixed seed.
  const char* pieces[] = {"{", "}", "\"", "\\", " ", "a", "\xCC\x81", "\xF0\x9F\x91\x8D", "\r", "\n", "\xE2\x80\x8D"};
  // Unsigned arithmetic wraps, so the sequence is the same on every run and a failure can be
  // repeated. The pieces are picked from the upper bits because the low bits of such a generator
  // repeat quickly.
  uint32_t state = 12345;
  for (int t = 0; t < 300; ++t) {
    // Each drawn text opens with a brace, so the scanner always has an object to follow and does
    // not stop at the first character.
    std::string text = "{";
    for (int k = 0; k < 24; ++k) {
      state = state * 1664525u + 1013904223u;
      text += pieces[(state >> 16) % std::size(pieces)];
    }
    texts.push_back(text);
  }
  for (const auto& text : texts) {
    for (size_t step = 1; step <= 3; ++step) {
      // The progress belongs to one growing text. It starts afresh for every text and step size,
      // since a saved position means nothing in another text.
      JSONLeadingObjectScanner::Progress progress;
      // The step is cut at the end so that the whole text is always tried: 7 bytes in steps of 3
      // give lengths 0, 3, 6 and 7. Steps count bytes, so a prefix may end inside a multi-byte
      // character.
      for (size_t n = 0; n <= text.size(); n += std::min(step, text.size() - n + (n == text.size()))) {
        std::string_view scannerPrefix = std::string_view(text).substr(0, n);
        auto full = s.splitLeadingObject(scannerPrefix);
        auto resumed = s.splitLeadingObject(scannerPrefix, progress);
        // Both scans must find the object at the same length, neither earlier nor later. This has
        // to be an assertion that stops the test, because the lines below read both results.
        ASSERT_EQ(full.has_value(), resumed.has_value()) << text << " at " << n;
        if (full) {
          EXPECT_EQ(full->object, resumed->object) << text << " at " << n;
          break; // a found object ends the growing text
        }
        if (n == text.size()) break;
      }
    }
  }
}

TEST(JSONLeadingObjectScanner, SplitAndPrefix) {
  JSONLeadingObjectScanner s;
  auto split = s.splitLeadingObject("  {\"a\": 1} tail");
  ASSERT_TRUE(split);
  // The object loses the white space before it, while the trailing text keeps its own leading
  // space.
  EXPECT_EQ(split->object, "{\"a\": 1}");
  EXPECT_EQ(split->trailing, " tail");
  // A brace inside a string closes nothing, and in the next case the escaped quote keeps the
  // string open so that its brace is still data.
  EXPECT_EQ(s.splitLeadingObject(R"({"a":"}"})")->object, R"({"a":"}"})");
  EXPECT_EQ(s.splitLeadingObject(R"({"a":"\"}"})")->object, R"({"a":"\"}"})");
  // An object with nothing after it gives a result with empty trailing text. That differs from an
  // unfinished object, which gives no result at all.
  EXPECT_EQ(s.splitLeadingObject(R"({"a":{"b":{}}})")->trailing, "");
  EXPECT_FALSE(s.splitLeadingObject(R"({"a":[1)"));
  EXPECT_FALSE(s.splitLeadingObject("a {}"));
  EXPECT_FALSE(s.splitLeadingObject(""));
  using P = JSONLeadingObjectScanner::PrefixState;
  // The first character after the brace that is not white space decides. Until it arrives more
  // text is needed; a quote or a closing brace makes an object plausible.
  EXPECT_EQ(s.evaluatePrefix("{"), P::needsMore);
  EXPECT_EQ(s.evaluatePrefix("{  "), P::needsMore);
  EXPECT_EQ(s.evaluatePrefix("{\""), P::plausible);
  EXPECT_EQ(s.evaluatePrefix("{}"), P::plausible);
  EXPECT_EQ(s.evaluatePrefix(" {\n\""), P::plausible);
  for (const char* no : {"{a", "[1]", "hello", ""}) EXPECT_EQ(s.evaluatePrefix(no), P::notObject) << no;
  // The valid object later in the text does not help, as the letter right after the first brace
  // has already settled the verdict.
  EXPECT_EQ(s.evaluatePrefix("{x {\"a\":1}", 0), P::notObject);
}

TEST(StructuredTextScanner, GroupsAndSplits) {
  StructuredTextScanner dq("\"");
  std::string t = "(a,\")\",b)";
  // The parenthesis at index 4 is inside quotes, so the group ends at the last character, index 8.
  EXPECT_EQ(dq.endOfGroup(t, 0), t.size() - 1);
  EXPECT_EQ(dq.endOfGroup("(a(b)c)", 0), 6u);
  // The closer that brings the depth back to zero must match the opener. Here and in the next case
  // it is a square bracket, so the group has no end.
  EXPECT_FALSE(dq.endOfGroup("(a]", 0));
  EXPECT_FALSE(dq.endOfGroup("([)]", 0));
  // Inner closers only lower the depth, whatever their kind: the parenthesis at 4 takes the depth
  // from 2 to 1, and the one at 6 ends the group.
  EXPECT_EQ(dq.endOfGroup("(a[b)c)", 0), 6u);
  // The start index must point at an opener; an ordinary letter, or an index at the end of the
  // text as in the next case, gives no result.
  EXPECT_FALSE(dq.endOfGroup("abc", 1));
  EXPECT_FALSE(dq.endOfGroup("(", 1));
  StructuredTextScanner sq("'");
  auto pieces = sq.splitTopLevel("a, [b, c], 'd, e'", ',');
  ASSERT_EQ(pieces.size(), 3u);
  // Pieces are not trimmed, so a caller gets the space after the comma too.
  EXPECT_EQ(pieces[1], " [b, c]");
  // An empty piece between two separators is kept, but a separator at the end adds no empty piece
  // after it.
  EXPECT_EQ(sq.splitTopLevel("a,,b,", ','), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_TRUE(sq.splitTopLevel("  ", ',').empty());
  StructuredTextScanner esc("\"", "<escape>");
  // The second delimiter is a whole word. The comma and the brace between its two occurrences are
  // data, which leaves one separator and two pieces.
  EXPECT_EQ(esc.splitTopLevel("a:<escape>x,y}<escape>,b", ',').size(), 2u);
  // A delimiter that is never closed covers the rest of the text, so its comma is not at the top
  // level.
  EXPECT_FALSE(esc.firstTopLevelIndex(',', "<escape>a,b"));
  EXPECT_EQ(dq.firstTopLevelIndex('=', "a=(b=c)"), 1u);
  EXPECT_FALSE(dq.firstTopLevelIndex(',', "(a,b)"));
  EXPECT_EQ(dq.splitTopLevel(R"("a\",b",c)", ',').size(), 2u);
  // The two backslashes are one escaped backslash, so the quote after them does close the string
  // and the comma splits.
  EXPECT_EQ(dq.splitTopLevel(R"("a\\",b)", ',').size(), 2u);
}

TEST(NamedJSONCallScanner, StreamingVerdicts) {
  auto s = NamedJSONCallScanner::make({"get_weather"});
  ASSERT_TRUE(s);
  using K = NamedJSONCallScanner::Kind;
  // Every text that could still grow into a call is a prefix, and that includes the empty one.
  EXPECT_EQ(s->scan("").kind, K::prefix);
  EXPECT_EQ(s->scan("get_wea").kind, K::prefix);
  EXPECT_EQ(s->scan("get_weather ").kind, K::prefix);
  EXPECT_EQ(s->scan("get_weather {").kind, K::openArguments);
  // The verdict is complete as soon as the object closes; the words after it neither spoil the
  // match nor enter the arguments.
  auto complete = s->scan("get_weather{} more");
  EXPECT_EQ(complete.kind, K::complete);
  EXPECT_EQ(complete.arguments, "{}");
  EXPECT_EQ(s->scan("get_weathers{}").kind, K::mismatch);
  EXPECT_EQ(s->scan(" get_weather{}").kind, K::mismatch);
  // Up to 8 spaces may stand between name and object. The ninth, in the next case, is a mismatch,
  // so a stream of blanks cannot keep a candidate waiting for ever.
  EXPECT_EQ(s->scan("get_weather        {}").kind, K::complete);
  EXPECT_EQ(s->scan("get_weather         {}").kind, K::mismatch);
  EXPECT_EQ(s->scan("get_weather [").kind, K::mismatch);
  // Broken JSON is a mismatch at once instead of staying open for more text.
  EXPECT_EQ(s->scan("get_weather{]").kind, K::mismatch);
  EXPECT_EQ(s->scan("Get_weather{}").kind, K::mismatch);
  auto two = NamedJSONCallScanner::make({"get", "get_weather"});
  // When one name begins another, both stay possible until the next character: a space settles on
  // the short name, while an underscore leaves only the longer one.
  EXPECT_EQ(two->scan("get {}").name, "get");
  EXPECT_EQ(two->scan("get_").kind, K::prefix);
  EXPECT_FALSE(NamedJSONCallScanner::make({""}));
  // Unlike scan, split takes no list of names and judges a finished text: name and object must
  // both be there, with nothing but white space after them.
  auto split = NamedJSONCallScanner::split("get_weather  {}\n");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->name, "get_weather");
  EXPECT_FALSE(NamedJSONCallScanner::split("get_weather {}x"));
  EXPECT_FALSE(NamedJSONCallScanner::split("{}"));
  EXPECT_FALSE(NamedJSONCallScanner::split("get_weather"));
}

TEST(QwenXMLPayloadScanner, ScanAndFrames) {
  using St = QwenXMLPayloadScanner::Status;
  // The flag accepts a function whose closing tag is absent. It does not extend to an open
  // parameter, which still needs more text below.
  auto scan = [](const std::string& t, bool allow = false) { return QwenXMLPayloadScanner::scan(t, allow); };
  EXPECT_EQ(scan("").status, St::needMore);
  EXPECT_EQ(scan("<functio").status, St::needMore);
  EXPECT_EQ(scan("<function=f").status, St::needMore);
  EXPECT_EQ(scan(" <function=f>").status, St::malformed);
  // The consumed count covers the whole refused tag: 10 bytes of opening, 3 of name and the
  // closing bracket make 14.
  EXPECT_EQ(scan("<function=a b>").consumed, 14u);
  EXPECT_EQ(scan("<function=f>").status, St::needMore);
  EXPECT_EQ(scan("<function=f>", true).status, St::complete);
  auto ok = scan("<function=f>\n<parameter=a>\n\nParis\n</parameter>\n</function>");
  ASSERT_EQ(ok.status, St::complete);
  // The payload keeps the value exactly as written. Only the conversion to a call drops one line
  // break at each end, so of the two leading ones a single one remains.
  EXPECT_EQ(ok.payload.parameters[0].second, "\n\nParis\n");
  EXPECT_EQ(ok.payload.toolCall(nullptr), call("f", R"({"a":"\nParis"})"));
  EXPECT_EQ(scan("<function=f><parameter=a>x").status, St::needMore);
  EXPECT_EQ(scan("<function=f><parameter=a>x", true).status, St::needMore);
  auto letter = scan("<function=f>x");
  EXPECT_EQ(letter.status, St::malformed);
  // Only the 12 bytes of the good tag are consumed; the stray letter is left out of the count.
  EXPECT_EQ(letter.consumed, 12u);
  EXPECT_EQ(scan("<function=f></x").status, St::malformed);
  EXPECT_TRUE(QwenXMLPayloadScanner::parseCanonical("<function=f></function>  ", nullptr, false));
  EXPECT_FALSE(QwenXMLPayloadScanner::parseCanonical("<function=f></function>x", nullptr, false));
  EXPECT_EQ(*QwenXMLPayloadScanner::parseCanonical("<function=f><parameter=a>1</parameter><parameter=a>2</parameter></function>",
                                                    nullptr, false),
            call("f", R"({"a":"2"})"));

  std::optional<std::string> st = "<tool_call>", et = "</tool_call>";
  // White space is trimmed both around the frame and inside it.
  EXPECT_EQ(QwenXMLPayloadScanner::framedPayload("\n<tool_call>\n x \n</tool_call>\n", st, et), "x");
  EXPECT_FALSE(QwenXMLPayloadScanner::framedPayload("<tool_call>x</tool_call>y", st, et));
  std::string frame = R"(<tool_call>{"a":"</tool_call>"}</tool_call>)";
  // A closing tag inside a JSON string does not end the frame, so the end is that of the second
  // one.
  EXPECT_EQ(ToolCallFrameScanner::frameEnd(frame), frame.size());
  EXPECT_FALSE(ToolCallFrameScanner::frameEnd(R"(<tool_call>{"a":1} x</tool_call>)"));
  EXPECT_FALSE(ToolCallFrameScanner::frameEnd("<tool_call><funct"));
  // A payload that is not JSON ends at the first closing tag: 11 bytes of opening tag, 11 of words
  // and 12 of closing tag make 34.
  EXPECT_EQ(ToolCallFrameScanner::frameEnd("<tool_call>plain words</tool_call> and"), 34u);
  EXPECT_FALSE(ToolCallFrameScanner::frameEnd("x<tool_call></tool_call>"));
  std::string text = "abc</tool_call>xy";
  // The last argument counts the bytes just added. The marker ends at byte 15 of 17, within the
  // last 3, so it may be new. With 20 bytes after it, or with none added, it cannot be.
  EXPECT_TRUE(ToolCallFrameScanner::markerMayHaveArrived("</tool_call>", text, 3));
  EXPECT_FALSE(ToolCallFrameScanner::markerMayHaveArrived("</tool_call>", "</tool_call>" + std::string(20, 'x'), 3));
  EXPECT_FALSE(ToolCallFrameScanner::markerMayHaveArrived("</tool_call>", text, 0));

  // Markup is compared character by character: a literal's last character followed by a
  // combining mark (U+0301) is another character, so the markup is not there.
  const std::string mark = "\xCC\x81";
  auto accented = scan("<function=" + mark + "f></function>");
  EXPECT_EQ(accented.status, St::malformed);
  EXPECT_EQ(accented.consumed, 0u);
  auto value = scan("<function=f><parameter=a>1</parameter>" + mark + "</parameter></function>");
  ASSERT_EQ(value.status, St::complete);
  EXPECT_EQ(value.payload.parameters[0].second, "1</parameter>" + mark);
  // ">" with a mark does not end the function tag: the name runs to the next ">".
  auto longName = scan("<function=f>" + mark + "</function>", true);
  ASSERT_EQ(longName.status, St::complete);
  EXPECT_EQ(longName.payload.name, "f>" + mark + "</function");
  const std::string twoTags = "<tool_call>a</tool_call>" + mark + " b</tool_call>";
  EXPECT_EQ(ToolCallFrameScanner::frameEnd(twoTags), twoTags.size());
  EXPECT_FALSE(ToolCallFrameScanner::frameEnd("<tool_call>" + mark + "a</tool_call>x"));
  // Each tag is stripped on its own: the altered opening tag stays in the payload while the intact
  // closing tag is removed. The next case is the reverse.
  EXPECT_EQ(QwenXMLPayloadScanner::framedPayload("<tool_call>" + mark + "x</tool_call>", st, et), "<tool_call>" + mark + "x");
  EXPECT_EQ(QwenXMLPayloadScanner::framedPayload("<tool_call>x</tool_call>" + mark, st, et), "x</tool_call>" + mark);
  // A mark before the markup belongs to the character before it.
  EXPECT_EQ(ToolCallFrameScanner::frameEnd("<tool_call>e" + mark + "</tool_call>"), 11u + 1 + 2 + 12);
}

TEST(PythonLiteralParser, Literals) {
  auto p = [](const std::string& t) { return PythonLiteralParser::parse(t); };
  // Compared as written JSON, which keeps integers ("1") and floating-point numbers ("1.0") apart.
  auto is = [&](const std::string& t, const char* json) {
    auto v = p(t);
    return v && writeJSON(*v) == writeJSON(DynamicValue::parse(json));
  };
  EXPECT_TRUE(is("[1, 'two', 3.5, True, None]", R"([1,"two",3.5,true,null])"));
  EXPECT_TRUE(is("[1.0, 2, -3, 1e2, 1_0]", "[1.0,2,-3,100.0,10]"));
  for (const char* integer : {"7", "-7", "1_000", "(7)", "-0"}) EXPECT_TRUE(p(integer)->is_number_integer()) << integer;
  EXPECT_TRUE(is("{'a': [1, 2], 'b': {'c': False},}", R"({"a":[1,2],"b":{"c":false}})"));
  EXPECT_TRUE(is("(1, 2)", "[1,2]"));
  // Parentheses alone only group; it is the comma that makes a sequence. In the case with doubled
  // parentheses the outer pair groups an empty sequence.
  EXPECT_TRUE(is("(5)", "5"));
  EXPECT_TRUE(is("(5,)", "[5]"));
  EXPECT_TRUE(is("(())", "[]"));
  EXPECT_TRUE(is("1, 2,", "[1,2]"));
  EXPECT_FALSE(p("1 2"));
  EXPECT_FALSE(p("[1 2]"));
  // Neighbouring string literals are joined, and the raw one keeps its backslash and letter
  // instead of becoming a line break.
  EXPECT_TRUE(is("'a' \"b\"  r'\\n'", R"("ab\\n")"));
  EXPECT_TRUE(is("'\\d'", R"("\\d")"));
  EXPECT_TRUE(is("'a\\\nb'", R"("ab")"));
  EXPECT_TRUE(is("'\\x41\\u00e9\\U0001F600'", "\"A\u00e9\U0001F600\""));
  // Two surrogate escapes combine into one character; a low surrogate on its own, as in the next
  // case, fails the whole parse.
  EXPECT_TRUE(is("'\\ud83d\\ude00'", "\"\U0001F600\""));
  EXPECT_FALSE(p("'\\ude00'"));
  EXPECT_FALSE(p("'\\x4'"));
  // An octal escape takes at most three digits: 123 in octal is 83, the letter S, and the 4 is
  // ordinary text.
  EXPECT_TRUE(is("'\\1234'", R"("S4")"));
  EXPECT_TRUE(is("'''it's\nok'''", R"("it's\nok")"));
  EXPECT_FALSE(p("'''a''''"));
  EXPECT_TRUE(is("1_000", "1000"));
  EXPECT_TRUE(is("1_0.5", "10.5"));
  // This is one more than the largest signed 64-bit integer, so the value becomes a floating-point
  // number instead of wrapping or failing.
  EXPECT_TRUE(is("9223372036854775808", "9.223372036854776e18"));
  EXPECT_TRUE(is("-0", "0"));
  EXPECT_TRUE(is("0x1A", "26.0"));
  EXPECT_TRUE(p("0x1A")->is_number_float());
  for (const char* no : {"1e999", "nan", "none", "NONE", "get_weather", "b'x'", "f'x'", "{1: 2}", "", "  ", "[1,,2]", "(1]"})
    EXPECT_FALSE(p(no)) << no;
  EXPECT_TRUE(is("u'x'", R"("x")"));
  EXPECT_TRUE(is("R'\\d'", R"("\\d")"));
  EXPECT_TRUE(is("{'a': 1, 'a': 2}", R"({"a":2})"));
  EXPECT_TRUE(is("true", "true"));
  EXPECT_TRUE(is("nil", "null"));
  EXPECT_TRUE(is(" \n [1] \t", "[1]"));
  // A scalar counts as a level of its own. The limit is 32, so 32 empty lists fit, but a number
  // fits inside 31 lists and not inside 32.
  EXPECT_TRUE(p(std::string(32, '[') + std::string(32, ']')));
  EXPECT_FALSE(p(std::string(33, '[') + std::string(33, ']')));
  EXPECT_TRUE(p(std::string(31, '[') + "1" + std::string(31, ']')));
  EXPECT_FALSE(p(std::string(32, '[') + "1" + std::string(32, ']')));
  EXPECT_FALSE(p(std::string(100000, '[')));
}

TEST(BareKeyJSONParser, Keys) {
  // The quote given to the text scanner is the only string delimiter, which is why a key in single
  // quotes is refused below.
  BareKeyJSONParser b{StructuredTextScanner("\"")};
  auto is = [&](const char* t, const char* json) {
    auto v = b.parse(t);
    return v && *v == DynamicValue::parse(json);
  };
  EXPECT_TRUE(is(R"({"a": 1})", R"({"a":1})"));
  EXPECT_TRUE(is("{a: 1, b: [1, 2]}", R"({"a":1,"b":[1,2]})"));
  EXPECT_TRUE(is("[{x: {y: true}}]", R"([{"x":{"y":true}}])"));
  EXPECT_TRUE(is("{a-b.c_1: 1, \xC3\xA9t\xC3\xA9: 2}", "{\"a-b.c_1\":1,\"\xC3\xA9t\xC3\xA9\":2}"));
  EXPECT_TRUE(is("{a: 1,}", R"({"a":1})"));
  EXPECT_TRUE(is("{ }", "{}"));
  EXPECT_TRUE(is(R"({a: "x:y, z"})", R"({"a":"x:y, z"})"));
  // Bare words are allowed as keys but not as values, and the whole text must be a single object
  // or list, so a lone number fails.
  for (const char* no : {"{'a': 1}", "{a b: 1}", "{a: hello}", "{a: 1,, b: 2}", "{, a: 1}", "{a: 1} x", "{a: 1", "5"})
    EXPECT_FALSE(b.parse(no)) << no;
}

// White space is skipped a character at a time: "\r\n" is one character and white space, a space
// that carries a combining mark is a character that is not (a mark after a tab, a control
// character, stands alone); the JSON scanner skips it so.
TEST(ToolText, WhiteSpaceIsSkippedACharacterAtATime) {
  struct Row {
    const char* text;
    size_t skipped;
  };
  // Counts are in bytes. In the third row a space, a two-byte line break, a space and a three-byte
  // wide space make 7. In the fifth only the first space is skipped, since the second carries the
  // mark.
  const Row rows[] = {
      {" \t\nx", 3},        {"\r\n{", 2},          {" \r\n \u3000x", 7}, {" \xCC\x81x", 0},
      {"  \xCC\x81x", 1},   {"\t\xE2\x83\x97{", 1}, {"", 0},             {"x ", 0},
  };
  for (const Row& r : rows) EXPECT_EQ(text::skipWhitespace(r.text, 0), r.skipped) << r.text;
  JSONLeadingObjectScanner scanner;
  auto split = scanner.splitLeadingObject("\r\n{\"a\":1} tail");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->object, "{\"a\":1}");
  EXPECT_FALSE(scanner.splitLeadingObject(" \xCC\x81{\"a\":1}")) << "a space with a mark is not white space";
}

#include <gtest/gtest.h>

#include "Skerrow/Runtime/Generation/StreamingStopMatcher.h"

namespace skerrow {
namespace {

TEST(StreamingStopMatcher, Table) {
  struct Case {
    std::vector<std::string> stops;
    std::vector<std::string> pushes;
    std::vector<std::string> released;  // one per push
    std::string finished;
    bool stopped;
  } cases[] = {
      {{}, {"ab", "c"}, {"ab", "c"}, "", false},
      {{""}, {"ab"}, {"ab"}, "", false},
      {{"END"}, {"xxEN", "D tail"}, {"xx", ""}, "", true},
      {{"END"}, {"xxEN", "Xy"}, {"xx", "ENXy"}, "", false},
      {{"END"}, {"xxEN", "XyE"}, {"xx", "ENXy"}, "E", false},
      {{"later", "b"}, {"alaterb"}, {"a"}, "", true},   // the earlier occurrence wins
      {{"b", "later"}, {"xlatb"}, {"xlat"}, "", true},
      {{"abc", "xyz"}, {"qqxy"}, {"qq"}, "xy", false},  // two characters held for the second stop
      {{"!"}, {"hey"}, {"hey"}, "", false},             // one-character stops hold nothing back
      {{"\xE4\xB8\xAD\xE6\x96\x87"}, {"a\xE4\xB8\xAD"}, {"a"}, "\xE4\xB8\xAD", false},
      // Characters are grapheme clusters compared by canonical equivalence: a composed stop is
      // found in decomposed text, a bare letter is not found inside a letter with its accent, a
      // held tail is counted in characters, and a flag (two code points) is one character.
      {{"\xC3\xA9!"}, {"caf", "e\xCC\x81! rest"}, {"caf", ""}, "", true},
      {{"e"}, {"cafe\xCC\x81 ok"}, {"cafe\xCC\x81 ok"}, "", false},
      {{"e\xCC\x81x"}, {"caf\xC3\xA9"}, {"caf"}, "\xC3\xA9", false},
      {{"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"}, {"x\xF0\x9F\x87\xA9"}, {"x\xF0\x9F\x87\xA9"}, "", false},
      {{"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"}, {"x\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA y"}, {"x"}, "", true},
      {{"ab"}, {"x\xFF", "a"}, {"x\xFF", ""}, "a", false},  // a byte that is not UTF-8 passes through
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    StreamingStopMatcher m(cases[i].stops);
    for (size_t k = 0; k < cases[i].pushes.size(); ++k)
      EXPECT_EQ(m.push(cases[i].pushes[k]), cases[i].released[k]) << i << "/" << k;
    EXPECT_EQ(m.isStopped(), cases[i].stopped) << i;
    EXPECT_EQ(m.finish(), cases[i].finished) << i;
    EXPECT_EQ(m.push("qq"), cases[i].stopped ? "" : "qq") << i;  // a stopped matcher ignores pushes
  }
  StreamingStopMatcher m({"END"});
  m.push("abEN");
  EXPECT_EQ(m.finish(), "EN");
}

}  // namespace
}  // namespace skerrow

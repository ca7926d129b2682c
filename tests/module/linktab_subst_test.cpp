// Path substitution: variable expansion, the pattern language, rule
// application, the 2047-character bound, and NT paths turned into UNIX ones
// by the rules built at start-up.
#include <cstdlib>
#include <string>

#include "tests/linktab_support.h"

namespace {

using linktabtest::LinktabMachine;
using linktabtest::StderrCapture;
using linktabtest::take;

// Longest result the substitution functions give; the expected strings below are cut from it, so a
// value that follows two plain characters keeps LIMIT - 2 = 2045 of its own.
constexpr size_t LIMIT = 2047;

// Runs f with the debug flag on and returns what it logged.
template <typename F>
std::string logged(F f) {
  // The flag is left off afterwards whatever it was before, so calls made outside this helper run
  // with logging off.
  linktab_set_debug(true);
  StderrCapture capture;
  f();
  std::string text = capture.text();
  linktab_set_debug(false);
  return text;
}

// The variables live in the process environment, so each test sets them afresh and removes them
// again; otherwise they would leak into later tests.
class Subst : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LT_A", "alpha", 1);
    setenv("LT_B", "beta", 1);
    // Defined but empty: it has to expand to nothing, unlike an undefined name, which fails the
    // whole expansion.
    setenv("LT_EMPTY", "", 1);
    // Longer than the 2047-character bound, so this value alone overflows a result.
    setenv("LT_LONG", std::string(3000, 'v').c_str(), 1);
    // Removed in case the caller's environment has it; the failure cases need a name that is
    // undefined.
    unsetenv("LT_UNSET");
  }
  void TearDown() override {
    for (const char* name : {"LT_A", "LT_B", "LT_EMPTY", "LT_LONG"}) unsetenv(name);
    linktab_set_debug(false);
  }
};

// A '$' starts a reference only before '{' or a name character, otherwise it is copied as it
// stands. In "${LT_A}${LT_B}" the second '$' directly follows a reference and stays text, while in
// "$LT_A/$LT_B" the slash takes that place and both expand. A braced name must run straight to its
// '}': the blank in "${ LT_A}" ends it at once, and the message shows everything after the brace.
TEST_F(Subst, ExpandVarsReferencesAndFailures) {
  const struct {
    const char* text;
    const char* result;  // "<null>" for a failure
    const char* log;
  } cases[] = {
      {"", "", ""},
      {"${LT_A}/x", "alpha/x", ""},
      {"$LT_A/x", "alpha/x", ""},
      {"$LT_A", "alpha", ""},
      {"pre${LT_A}", "prealpha", ""},
      {"$-x", "$-x", ""},
      {"a$", "a$", ""},
      {"$$", "$$", ""},
      {"$LT_A$LT_UNSET", "alpha$LT_UNSET", ""},  // the character after a reference is not examined
      {"$LT_A/$LT_B", "alpha/beta", ""},
      {"${LT_A}${LT_B}", "alpha${LT_B}", ""},
      {"${LT_EMPTY}x", "x", ""},
      {"${LT_A}}", "alpha}", ""},
      {"$LT_A.b", "alpha.b", ""},
      {"${ LT_A}", "<null>", "unterminated $var name \" LT_A}\""},
      {"x${LT_A", "<null>", "unterminated $var name \"LT_A\""},
      {"${", "<null>", "unterminated $var name \"\""},
      {"${}", "<null>", "undefined $var \"\""},
      {"a/$LT_UNSET/b", "<null>", "undefined $var \"LT_UNSET\""},
  };
  for (const auto& c : cases) {
    std::string result;
    // One call gives both the log and the result; the empty log expected of the good cases also
    // proves that success is silent.
    EXPECT_EQ(logged([&] { result = take(expand_vars(c.text)); }), c.log) << c.text;
    EXPECT_EQ(result, c.result) << c.text;
  }
}

TEST(SubstChars, NameCharactersAreDigitsLettersAndUnderscore) {
  std::string names;
  for (int c = 0; c < 256; ++c) {
    if (is_var_char(c) == 1) names += static_cast<char>(c);
    // The result must be exactly 0 or 1: another nonzero value would be missed by the == 1 test
    // above.
    EXPECT_TRUE(is_var_char(c) == 0 || is_var_char(c) == 1);
  }
  // The names were collected in character code order, which puts '_' between 'Z' and 'a'.
  EXPECT_EQ(names, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz");
}

// The pattern is tried at the start of the text only and may leave a rest: "abcdef" against "abc"
// matches with length 3. Here '^' is an ordinary character, since anchoring is the work of
// apply_rule. Range ends compare as unsigned values, so 0xff lies within 0x80 to 0xff and 0x7f
// does not.
TEST_F(Subst, MatchPatternElements) {
  const struct {
    const char* text;
    const char* pattern;
    int match;
    int length;
    int syntaxMessages;
  } cases[] = {
      {"abcdef", "abc", 1, 3, 0},
      {"ab", "abc", 0, 2, 0},
      {"Abc", "abc", 0, 0, 0},
      {"abc", "abc$", 1, 3, 0},
      {"abcd", "abc$", 0, 3, 0},
      {"a$b", "a$", 1, 2, 0},  // '$' before the end of the text is a plain character
      {"ab", "ab$x", 1, 2, 0},  // nothing after an end '$' is looked at
      {"xyz", "?y?", 1, 3, 0},
      {"m/", "[a-z]/", 1, 2, 0},
      {"M", "[a-z]", 0, 0, 0},
      {"\xff", "[\x80-\xff]", 1, 1, 0},
      {"\x7f", "[\x80-\xff]", 0, 0, 0},
      {"^a", "^a", 1, 2, 0},
      {"a", "^a", 0, 0, 0},
      {"abc", "", 1, 0, 0},
      {"", "", 1, 0, 0},
      {"", "$", 1, 0, 0},
      {"", "a", 0, 0, 0},
      {"abc", "[a-", 0, 0, 1},
      {"abc", "[abc]", 0, 0, 1},
      {"abc", "a[b", 0, 1, 1},
  };
  for (const auto& c : cases) {
    // Neither -1 is an expected value, so an output left unwritten by a match shows up.
    int length = -1;
    int match = -1;
    const std::string log = logged([&] { match = match_pattern(c.text, c.pattern, &length); });
    EXPECT_EQ(match, c.match) << c.text << " ~ " << c.pattern;
    // The length is checked for matches only; in the rows that fail, the length column is not
    // compared with anything.
    if (match == 1) {
      EXPECT_EQ(length, c.length) << c.text << " ~ " << c.pattern;
    }
    std::string expected;
    for (int i = 0; i < c.syntaxMessages; ++i) expected += "incorrect [x-y] match syntax";
    EXPECT_EQ(log, expected) << c.text << " ~ " << c.pattern;
  }
}

// After a match the scan goes on behind the matched text and never rereads the replacement: "aaa"
// with "aa" to "b" gives "b" and then the single 'a' left over, and "aa" with "a" to "aa" stops at
// four characters. An empty match consumes nothing, so one character is copied to move on.
TEST_F(Subst, ApplyRuleAnchoredOnceUnanchoredEveryOccurrence) {
  const struct {
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* result;
  } cases[] = {
      {"/a/b/a/b", "^/a/", "X/", "X/b/a/b"},
      {"/b/a/", "^/a/", "X/", "/b/a/"},
      {"abc", "^", "-", "-abc"},
      {"aXaXa", "a", "bb", "bbXbbXbb"},
      {"aaa", "aa", "b", "ba"},
      {"aa", "a", "aa", "aaaa"},
      {"a.txt b.txt", "txt$", "doc", "a.txt b.doc"},
      {"a.txt", "^a.txt$", "b", "b"},
      {"a.txtx", "^a.txt$", "b", "a.txtx"},
      {"r1 r2 rx", "r[0-9]", "R", "R R rx"},
      {"abc", "", "-", "-a-b-c"},  // an empty pattern still ends
      {"", "a", "b", ""},
      {"C:/takes/x", "C:/takes/", "", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(take(apply_rule(c.text, c.pattern, c.replacement)), c.result)
        << c.text << " / " << c.pattern << " -> " << c.replacement;
  }
}

// "a[b" has three starting positions and the pattern fails at each, hence three messages; the text
// itself comes back unchanged.
TEST_F(Subst, MalformedRangeIsReportedAtEveryPositionTried) {
  std::string result;
  EXPECT_EQ(logged([&] { result = take(apply_rule("a[b", "[b", "x")); }),
            "incorrect [x-y] match syntax"
            "incorrect [x-y] match syntax"
            "incorrect [x-y] match syntax");
  EXPECT_EQ(result, "a[b");
}

TEST_F(Subst, ResultsStopAt2047Characters) {
  const std::string longValue(3000, 'v');
  const std::string longText(3000, 't');
  // The calls run while this table is built, before the loop compares anything.
  const struct {
    const char* name;
    std::string result;
    std::string expected;
  } cases[] = {
      {"plain text", take(expand_vars(longText.c_str())), longText.substr(0, LIMIT)},
      {"long value", take(expand_vars("ab${LT_LONG}cd")), std::string("ab").append(longValue, 0, LIMIT - 2)},
      {"value after a full buffer", take(expand_vars((longText.substr(0, 2046) + "$LT_A").c_str())),
       longText.substr(0, 2046) + "a"},
      {"reference past the bound is not looked up",
       take(expand_vars((longText + "$LT_UNSET").c_str())), longText.substr(0, LIMIT)},
      {"unanchored replacement", take(apply_rule("xax", "a", longValue.c_str())),
       std::string("x").append(longValue, 0, LIMIT - 1)},
      {"anchored replacement", take(apply_rule(longText.substr(0, 2000).c_str(), "^t", longValue.substr(0, 100).c_str())),
       longValue.substr(0, 100) + longText.substr(0, LIMIT - 100)},
      {"unchanged long text", take(apply_rule(longText.c_str(), "^z", "y")), longText.substr(0, LIMIT)},
      {"empty pattern on a long text", take(apply_rule(longText.substr(0, 1500).c_str(), "", "-")),
       [&] {
         // Unbounded, the result would be 3000 characters of '-' and 't' in turn; the bound cuts
         // it after index 2046, which is even and so holds a '-'.
         std::string s;
         while (s.size() < LIMIT) s += s.size() % 2 == 0 ? '-' : 't';
         return s;
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result.size(), c.expected.size()) << c.name;
    EXPECT_EQ(c.result, c.expected) << c.name;
  }
}

// Each rule works on the result of the one before: "C:/alpha/a" becomes "/c/alpha/a", and the
// second rule then changes both places where "/a" occurs.
TEST_F(Subst, StringSubstLogsEachRuleAndStopsOnABadReference) {
  SubstRule* rules = nullptr;
  add_rule(&rules, linktab_copy("^C:/"), linktab_copy("/c/"));
  add_rule(&rules, linktab_copy("/a"), linktab_copy("/A"));
  std::string result;
  EXPECT_EQ(logged([&] { result = take(string_subst(rules, "C:\\$LT_A\\a")); }),
            "string_subst( C:\\$LT_A\\a )\n"
            "   Rule:[^C:/]->[/c/]\n"
            "      [/c/alpha/a]\n"
            "   Rule:[/a]->[/A]\n"
            "      [/c/Alpha/A]\n");
  EXPECT_EQ(result, "/c/Alpha/A");

  // No rule line follows the message: variables are expanded before the first rule, and a failure
  // there ends the call.
  EXPECT_EQ(logged([&] { result = take(string_subst(rules, "C:\\$LT_UNSET")); }),
            "string_subst( C:\\$LT_UNSET )\nundefined $var \"LT_UNSET\"");
  EXPECT_EQ(result, "<null>");

  // Without rules the slashes are still turned and the variables still expanded.
  EXPECT_EQ(take(string_subst(nullptr, "a\\b\\$LT_B")), "a/b/beta");
  EXPECT_EQ(take(string_subst(rules, nullptr)), "<null>");
  free_rules(&rules);
}

class SubstMachine : public LinktabMachine {
 protected:
  void SetUp() override {
    // The base class goes first, because drives_ and root_ are used right after it.
    LinktabMachine::SetUp();
    drives_ += ";D=" + root_.path();
    setenv("OV_DRIVES", drives_.c_str(), 1);
    writeTable("C:\\takes /usr/takes\n\\\\server\\share!anim /net/anim\n");
    // Comes last: the rules are built here from the drives and the table set above.
    OV_linktabInitialize();
  }
};

// "\\server\share\anim\x" first becomes "X:/anim/x" by the share rule, then "/net/anim/x" by the
// table entry. "X:\other\file" meets no entry, so the closing rule turns its letter back into the
// share name. D: has no entry and keeps its letter, and "c:" differs from "C:" in case.
TEST_F(SubstMachine, NtPathsBecomeUnixPaths) {
  const struct {
    const char* path;
    const char* result;
  } cases[] = {
      {"C:\\takes\\run.0001\\scene1", "/usr/takes/run.0001/scene1"},
      {"X:\\anim\\walk.0002\\walk", "/net/anim/walk.0002/walk"},
      {"X:\\other\\file", "//server/share/other/file"},
      {"\\\\server\\share\\anim\\x", "/net/anim/x"},
      {"D:\\local\\file", "D:/local/file"},
      {"C:/takes/a", "/usr/takes/a"},
      {"c:\\takes\\a", "c:/takes/a"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(take(OV_linktabNT2UNIX(c.path)), c.result) << c.path;
  EXPECT_EQ(OV_linktabNT2UNIX(nullptr), nullptr);
}

// The variable is set after start-up, so its value is read at each translation; once it is gone
// the same path fails as a whole and is not returned half translated.
TEST_F(SubstMachine, TakePathWithVariableIsTranslatedOnlyWhenItExpands) {
  setenv("LT_RUN", "run.0003", 1);
  EXPECT_EQ(take(OV_linktabNT2UNIX("C:\\takes\\${LT_RUN}\\s")), "/usr/takes/run.0003/s");
  unsetenv("LT_RUN");
  EXPECT_EQ(take(OV_linktabNT2UNIX("C:\\takes\\${LT_RUN}\\s")), "<null>");
}

}  // namespace

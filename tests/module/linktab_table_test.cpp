// The drive table, the link-table reader with its messages, and the rule
// lists built at start-up, on a machine with C: fixed and X: on a share.
#include <cstring>
#include <string>

#include "tests/linktab_support.h"

namespace {

using linktabtest::entriesOf;
using linktabtest::LinktabMachine;
using linktabtest::Pairs;
using linktabtest::rulesOf;
using linktabtest::StderrCapture;

// Lists the drives in use in letter order, whatever their order in OV_DRIVES, as "C=C:/;". An
// empty field means the letter has no drive, and index 0 is 'A'.
std::string tableText() {
  std::string out;
  for (int i = 0; i < 26; ++i) {
    if (linktab_state().DriveTable[i][0] != '\0') out += std::string(1, static_cast<char>('A' + i)) + "=" + linktab_state().DriveTable[i] + ";";
  }
  return out;
}

// A folder that exists makes a fixed drive whose root is its own letter, "D:/", not the folder's
// path; a share keeps its name and gains a closing slash. R: names a folder that is not there and
// stays out of the table.
TEST_F(LinktabMachine, DriveTableHoldsFixedRootsAndShareNames) {
  const std::string drives = drives_ + ";Y=//other/vol;R=/nonexistent/folder/zz;D=" + root_.path();
  setenv("OV_DRIVES", drives.c_str(), 1);
  build_drive_table();
  EXPECT_EQ(tableText(), "C=C:/;D=D:/;X=//server/share/;Y=//other/vol/;");
}

TEST_F(LinktabMachine, ShareNameTooLongForItsFieldLeavesTheDriveEmpty) {
  const std::string fits = "//s/" + std::string(506, 'a');     // 510 + '/' = 511
  const std::string tooLong = "//s/" + std::string(507, 'a');  // would need 512
  // The first 510 characters of tooLong equal fits, so with its own slash this is the very string
  // that F: ends up with; no second slash may be added.
  const std::string slashed = tooLong.substr(0, 510) + "/";     // 511 with its '/'
  const std::string backslashed = "\\\\s\\" + std::string(506, 'a') + "\\";  // the same in NT form
  const std::string drives = "F=" + fits + ";G=" + tooLong + ";H=" + slashed + ";I=" + backslashed;
  setenv("OV_DRIVES", drives.c_str(), 1);
  build_drive_table();
  EXPECT_EQ(std::string(linktab_state().DriveTable['F' - 'A']), fits + "/");
  // A name that does not fit is dropped whole, not cut to a shorter one.
  EXPECT_EQ(std::string(linktab_state().DriveTable['G' - 'A']), "");
  EXPECT_EQ(std::string(linktab_state().DriveTable['H' - 'A']), slashed);
  EXPECT_EQ(std::string(linktab_state().DriveTable['I' - 'A']), "//s/" + std::string(506, 'a') + "/");
}

// The text gets forward slashes and a closing slash and must then equal a root in full. "C:"
// becomes "C:/" and is found, while "C:\takes" becomes "C:/takes/", which is no root. "X:\" fails
// because the table holds the share name for X:, not its letter.
TEST_F(LinktabMachine, FindDriveLetterComparesNormalisedRootsWithCase) {
  build_drive_table();
  const struct {
    const char* text;
    char letter;
  } cases[] = {
      {"C:\\", 'C'},           {"C:/", 'C'},
      {"C:", 'C'},             {"c:\\", 0},
      {"\\\\server\\share", 'X'}, {"//server/share/", 'X'},
      {"\\\\Server\\share", 0}, {"X:\\", 0},
      {"C:\\takes", 0},        {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(find_drive_letter(c.text), c.letter) << c.text;
  EXPECT_EQ(find_drive_letter(nullptr), 0);
  // Longer than a drive field can hold, so it is answered with 0 like any unknown root.
  EXPECT_EQ(find_drive_letter(std::string(600, 'C').c_str()), 0);
}

TEST(LinktabText, SlashHelpersStayInsideTheirField) {
  char text[8] = "a\\b\\";
  to_forward_slashes(text);
  EXPECT_STREQ(text, "a/b/");
  // Null is accepted and ignored.
  to_forward_slashes(nullptr);

  // Only '/' counts as a closing slash, so a text ending in a backslash still gets one. Six
  // characters, the slash and the terminator fill the 8 bytes; seven characters leave no room and
  // stay as they are.
  const struct {
    const char* before;
    const char* after;
  } cases[] = {{"", ""}, {"a", "a/"}, {"a/", "a/"}, {"a\\", "a\\/"}, {"abcdef", "abcdef/"}, {"abcdefg", "abcdefg"}};
  for (const auto& c : cases) {
    // Eight bytes for the field and one for the guard; the longest case takes all eight with its
    // terminator and does not reach the ninth.
    char field[9] = {};
    std::strcpy(field, c.before);
    field[8] = 'Z';  // a guard just past an 8-byte field
    add_trailing_slash(field, 8);
    EXPECT_STREQ(field, c.after) << c.before;
    EXPECT_EQ(field[8], 'Z');
  }
}

// One link-table file, the entries it gives and what the reader logs.
struct LineCase {
  const char* name;
  std::string file;
  Pairs entries;
  // Compared in full, including which messages end without a line break.
  std::string log;
};

class LinktabLines : public LinktabMachine {
 protected:
  // Reads the case's file under the debug flag and compares entries and log.
  void check(const LineCase& c) {
    SCOPED_TRACE(c.name);
    writeTable(c.file);
    // Each case starts from an empty list, so its entries cannot mix with those of the case
    // before.
    LinkEntry* list = nullptr;
    EXPECT_EQ(readLogged(&list), c.log);
    EXPECT_EQ(entriesOf(list), c.entries);
    free_entries(&list);
    // Freeing also clears the caller's pointer, so no dangling list is left behind.
    EXPECT_EQ(list, nullptr);
  }
};

// The part before '!' is looked up as a drive and replaced by its letter: "\\server\share!anim"
// gives "X:/", then "anim", then a slash. If no drive is found, the message is logged but the
// entry is kept without a drive. Without '!' a word that equals a drive root becomes that drive,
// and other words only have their slashes put right. The first word must be followed by a blank:
// "single" alone lacks its NT string, while "single" and a blank lacks its UNIX string.
TEST_F(LinktabLines, EveryLineRuleGivesItsEntryOrMessage) {
  const std::string pad = std::string(2046 - 4, ' ');
  const LineCase cases[] = {
      {"fixed drive path", "C:\\takes /usr/takes\n", {{"C:/takes/", "/usr/takes/"}},
       "entry: C:/takes/            -- /usr/takes/\n"},
      {"fixed drive root", "C:\\ /pc/c\n", {{"C:/", "/pc/c/"}}, "entry: C:/                  -- /pc/c/\n"},
      {"share with '!'", "\\\\server\\share!anim /net/anim\n", {{"X:/anim/", "/net/anim/"}},
       "entry: X:/anim/             -- /net/anim/\n"},
      {"share root", "\\\\server\\share /net/share\n", {{"X:/", "/net/share/"}},
       "entry: X:/                  -- /net/share/\n"},
      {"share root in slash form", "//server/share/ /net\n", {{"X:/", "/net/"}},
       "entry: X:/                  -- /net/\n"},
      {"empty drive part", "!anim /net/anim\n", {{"anim/", "/net/anim/"}},
       "LINKTAB 1: no drive for \"\"\nentry: anim/                -- /net/anim/\n"},
      {"drive letter before '!'", "C:!sub /x\n", {{"C:/sub/", "/x/"}}, "entry: C:/sub/              -- /x/\n"},
      {"network letter before '!' names no drive", "X:!sub /x\n", {{"sub/", "/x/"}},
       "LINKTAB 1: no drive for \"X:\"\nentry: sub/                 -- /x/\n"},
      {"unknown drive before '!'", "Q:!dir /x\n", {{"dir/", "/x/"}},
       "LINKTAB 1: no drive for \"Q:\"\nentry: dir/                 -- /x/\n"},
      {"later '!' is ordinary", "C:!a!b /x\n", {{"C:/a!b/", "/x/"}}, "entry: C:/a!b/              -- /x/\n"},
      {"case matters", "c:\\x /y\n", {{"c:/x/", "/y/"}}, "entry: c:/x/                -- /y/\n"},
      {"UNIX string ending in backslash", "C:\\x /usr/x\\\n", {{"C:/x/", "/usr/x//"}},
       "entry: C:/x/                -- /usr/x//\n"},
      {"extra words ignored", "C:\\a /b more words\n", {{"C:/a/", "/b/"}}, "entry: C:/a/                -- /b/\n"},
      {"inner '#' is ordinary", "  C:\\a#b\t/c#d\r\n", {{"C:/a#b/", "/c#d/"}},
       "entry: C:/a#b/              -- /c#d/\n"},
      {"empty line", "\n", {}, "LINKTAB 1: missing NT string\n"},
      {"CR LF only", "\r\n", {}, "LINKTAB 1: missing NT string\n"},
      {"blank line", "  \t \r\n", {}, ""},
      {"comment", "   # C:\\ /c\n", {}, ""},
      {"single word", "single\n", {}, "LINKTAB 1: missing NT string\n"},
      {"single word and blanks", "single \t\n", {}, "LINKTAB 1: missing UNIX string"},
      {"drive part only", "C:!\n", {}, "LINKTAB 1: missing NT string\n"},
      {"blank after '!'", "C:! /x\n", {}, "LINKTAB 1: missing NT string after '!'\n"},
      {"line numbers count every read", "# c\n\nC:\\a /b\nword\n", {{"C:/a/", "/b/"}},
       "LINKTAB 2: missing NT string\nentry: C:/a/                -- /b/\nLINKTAB 4: missing NT string\n"},
      {"no line end at the end", "C:\\a /b", {{"C:/a/", "/b/"}}, "entry: C:/a/                -- /b/\n"},
      // 2046 characters a read: the UNIX string falls into a second read.
      {"long line read in pieces", "C:\\a" + pad + "/u\n", {},
       "LINKTAB 1: missing UNIX string" "LINKTAB 2: missing NT string\n"},
  };
  for (const auto& c : cases) check(c);
}

// A field holds 511 characters, the closing slash included. For the UNIX string that slash is
// added before backslashes are turned, so a final backslash does not save one: 511 characters
// would need 512 and are refused. The NT string is turned first, so its final backslash serves as
// the slash. In the drive form the letter, colon and slash count too: 3 + 507 + 1 = 511 fits, 3 +
// 508 + 1 does not. A drive part that names no drive is left out of the entry, so its 900
// characters do no harm.
TEST_F(LinktabLines, WordsTooLongForAFieldAreRefused) {
  const std::string fits(510, 'u');  // 510 + '/' = 511 characters
  const LineCase cases[] = {
      {"UNIX string that just fits", "C:\\a /" + fits.substr(1) + "\n", {{"C:/a/", "/" + fits.substr(1) + "/"}},
       "entry: C:/a/                -- /" + fits.substr(1) + "/\n"},
      {"UNIX string one too long", "C:\\a /" + fits + "\n", {}, "LINKTAB 1: UNIX string too long\n"},
      // 511 characters that end in their '/' fill the field exactly.
      {"UNIX string of a full field", "C:\\a /" + fits.substr(1) + "/\n", {{"C:/a/", "/" + fits.substr(1) + "/"}},
       "entry: C:/a/                -- /" + fits.substr(1) + "/\n"},
      {"UNIX string of a full field ending in '\\'", "C:\\a /" + fits.substr(1) + "\\\n", {},
       "LINKTAB 1: UNIX string too long\n"},
      {"NT string of a full field", fits + "\\ /u\n", {{fits + "/", "/u/"}},
       "entry: " + fits + "/ -- /u/\n"},
      {"drive form of a full field", "C:!" + fits.substr(3) + "/ /u\n", {{"C:/" + fits.substr(3) + "/", "/u/"}},
       "entry: C:/" + fits.substr(3) + "/ -- /u/\n"},
      {"NT string one too long", "n" + fits + " /u\n", {}, "LINKTAB 1: NT string too long\n"},
      {"drive form one too long", "C:!" + fits.substr(2) + " /u\n", {}, "LINKTAB 1: NT string too long\n"},
      {"long drive part", std::string(900, 'd') + "!a /u\n", {{"a/", "/u/"}},
       "LINKTAB 1: no drive for \"" + std::string(900, 'd') + "\"\nentry: a/                   -- /u/\n"},
  };
  for (const auto& c : cases) check(c);
}

// An unset location and a folder that is not there are both silent and give no entries; only a
// path too long to build is reported. "C:\" reaches the same file as the POSIX form, as drive C:
// stands for the root folder.
TEST_F(LinktabMachine, LinkTableLocationInEveryForm) {
  testsupport::writeFile(root_.file("LinkTab.ini"), "C:\\a /b\n");
  const std::string entryLog = "entry: C:/a/                -- /b/\n";
  const struct {
    const char* name;
    std::string location;  // empty: unset
    size_t entries;
    std::string log;
  } cases[] = {
      {"POSIX folder", root_.path(), 1, entryLog},
      {"NT form on the fixed drive", "C:\\", 1, entryLog},
      {"unset", "", 0, ""},
      {"no such folder", root_.path() + "/none", 0, ""},
      {"too long for a path", "/" + std::string(600, 'l'), 0, "LINKTAB: path of the link table too long\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty text stands for an unset variable here, not for one that is set to nothing.
    if (c.location.empty()) {
      unsetenv("OV_LOCATION");
    } else {
      setenv("OV_LOCATION", c.location.c_str(), 1);
    }
    LinkEntry* list = nullptr;
    EXPECT_EQ(readLogged(&list), c.log);
    EXPECT_EQ(entriesOf(list).size(), c.entries);
    // Freed in each round, since every case counts the entries of its own read.
    free_entries(&list);
  }
}

// The order of the rules matters. Share names become drive letters first, because the entries are
// written with letters: "//server/share/anim/" must turn into "X:/anim/" before its entry can
// match. Only then does the closing rule change the X: paths that met no entry back into the share
// name; placed earlier, it would hide them from the entries. C: is fixed and gets no drive rule.
TEST_F(LinktabMachine, StartUpLogsTheWholeTableByteForByte) {
  writeTable("C:\\takes /usr/takes\n\\\\server\\share!anim /net/anim\n");
  EXPECT_EQ(initializeLogged(),
            "\n\nOV_linktabInitialize:\n"
            "NT drive table:\n"
            "C:\tC:/\n"
            "X:\t//server/share/\n"
            "entry: C:/takes/            -- /usr/takes/\n"
            "entry: X:/anim/             -- /net/anim/\n"
            "\n NT==>UNIX Rules\n"
            "add_mount_rules UNIX2NT [^//server/share/] [X:/]\n"
            "rule:  ^//server/share/     -> X:/\n"
            "rule:  C:/takes/            -> /usr/takes/\n"
            "rule:  X:/anim/             -> /net/anim/\n"
            "add_mount_rules NT2UNIX [^X:/] [//server/share/]\n"
            "rule:  ^X:/                 -> //server/share/\n"
            "\n UNIX==>NT Rules\n"
            "add_mount_rules UNIX2NT [^//server/share/] [X:/]\n"
            "rule:  ^//server/share/     -> X:/\n"
            "rule:  /usr/takes/          -> C:/takes/\n"
            "rule:  /net/anim/           -> X:/anim/\n"
            "\n\n");
  // The lists are checked as well as the log, so a line printed for a rule that was never stored
  // would be noticed.
  EXPECT_EQ(entriesOf(linktab_state().link_entries), (Pairs{{"C:/takes/", "/usr/takes/"}, {"X:/anim/", "/net/anim/"}}));
  EXPECT_EQ(rulesOf(linktab_state().nt2unix_rules), (Pairs{{"^//server/share/", "X:/"},
                                           {"C:/takes/", "/usr/takes/"},
                                           {"X:/anim/", "/net/anim/"},
                                           {"^X:/", "//server/share/"}}));
  // Each entry appears with its sides swapped, and no rule leads from X: back to the share, so
  // results in this direction keep the drive letter.
  EXPECT_EQ(rulesOf(linktab_state().unix2nt_rules), (Pairs{{"^//server/share/", "X:/"},
                                           {"/usr/takes/", "C:/takes/"},
                                           {"/net/anim/", "X:/anim/"}}));
}

// With a single fixed drive there is no share to make rules for, and with no table there are no
// entries, so all three lists stay null.
TEST_F(LinktabMachine, WithoutTableOrSharesOnlyHeadingsAndDrivesAreLogged) {
  // Replaces the fixture's drives instead of adding to them, which takes X: away.
  const std::string drives = "C=" + root_.path();
  setenv("OV_DRIVES", drives.c_str(), 1);
  unsetenv("OV_LOCATION");
  EXPECT_EQ(initializeLogged(),
            "\n\nOV_linktabInitialize:\nNT drive table:\nC:\tC:/\n"
            "\n NT==>UNIX Rules\n\n UNIX==>NT Rules\n\n\n");
  EXPECT_EQ(linktab_state().nt2unix_rules, nullptr);
  EXPECT_EQ(linktab_state().unix2nt_rules, nullptr);
  EXPECT_EQ(linktab_state().link_entries, nullptr);
}

// What counts is whether the variable exists, not its value: set to the empty text it turns
// logging on, and unset it turns logging off at the next start-up.
TEST_F(LinktabMachine, DebugFlagFollowsTheVariableEvenWhenEmpty) {
  writeTable("C:\\a /b\n");
  EXPECT_NE(initializeLogged(), "");  // set to the empty text
  EXPECT_TRUE(linktab_state().linktab_debug);

  unsetenv("OV_LINKTAB_DEBUG");
  StderrCapture capture;
  OV_linktabInitialize();
  // Called directly to show that the log function itself keeps quiet while the flag is off.
  linktab_log("anything %d\n", 1);
  EXPECT_EQ(capture.text(), "");
  EXPECT_FALSE(linktab_state().linktab_debug);
  // Two rules for the share, one in each direction, and one for the table entry.
  EXPECT_EQ(rulesOf(linktab_state().nt2unix_rules).size(), 3u);  // built all the same
}

// The first start-up gives two share rules and two entry rules. The second reads the rewritten
// table and must end with three, none of them left from "/b" or "/d".
TEST_F(LinktabMachine, ASecondStartUpRebuildsInsteadOfAdding) {
  writeTable("C:\\a /b\nC:\\c /d\n");
  OV_linktabInitialize();
  const Pairs first = rulesOf(linktab_state().nt2unix_rules);
  writeTable("C:\\e /f\n");
  OV_linktabInitialize();
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(rulesOf(linktab_state().nt2unix_rules), (Pairs{{"^//server/share/", "X:/"}, {"C:/e/", "/f/"}, {"^X:/", "//server/share/"}}));
  EXPECT_EQ(entriesOf(linktab_state().link_entries), (Pairs{{"C:/e/", "/f/"}}));
  // Empties all three lists and leaves their pointers null.
  linktab_reset();
  EXPECT_EQ(linktab_state().nt2unix_rules, nullptr);
  EXPECT_EQ(linktab_state().unix2nt_rules, nullptr);
  EXPECT_EQ(linktab_state().link_entries, nullptr);
}

// The machine has a share and an entry at this point, so rules could be built; the list stays
// empty because of the direction alone.
TEST_F(LinktabMachine, RuleBuildersIgnoreUnknownDirections) {
  writeTable("C:\\a /b\n");
  OV_linktabInitialize();
  SubstRule* list = nullptr;
  for (int direction : {0, 3, -1}) {
    add_mount_rules(&list, direction);
    add_entry_rules(&list, linktab_state().link_entries, direction);
  }
  EXPECT_EQ(list, nullptr);
  // The result tells whether a rule was added, 0 for no and 1 for yes, and a refused rule leaves
  // the list as it was.
  EXPECT_EQ(add_rule(&list, nullptr, linktab_copy("r")), 0);  // a failed copy drops the rule
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(add_rule(&list, linktab_copy("p"), linktab_copy("r")), 1);
  EXPECT_EQ(rulesOf(list), (Pairs{{"p", "r"}}));
  free_rules(&list);
  EXPECT_EQ(list, nullptr);
}

}  // namespace

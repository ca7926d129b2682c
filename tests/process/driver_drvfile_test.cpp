// The description-file reader on real files: the name rule, the header
// search with its comment and quote rules, and the error reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "ZEV/core/optable.h"
#include "driver/drvfile.h"
#include "tests/driver_nobody.h"
#include "tests/driver_reports.h"
#include "tests/support/process.h"

namespace {

using drivertest::reports;
using drivertest::Reports;

// Fixture that gives each test its own folder, removed with dir_. The reader is handed a program's
// path and works out the description file's name from it, so program() writes only the .drv file
// and returns a path at which no program exists. openText() serves the functions that work on an
// open file.
class DrvFileTest : public drivertest::ReportingTest {
 protected:
  // Writes <program>.drv beside a program path in the temp dir.
  std::string program(const std::string& name, const std::string& drvName, const std::string& content) {
    // The two names are given separately so that a test states the expected pairing itself instead
    // of relying on drvFileName.
    testsupport::writeFile(dir_.file(drvName), content);
    return dir_.file(name);
  }

  std::FILE* openText(const std::string& content) {
    // Each call overwrites the same file, so a test closes one text before it opens the next. The
    // caller owns the returned file.
    testsupport::writeFile(dir_.file("text"), content);
    return std::fopen(dir_.file("text").c_str(), "rb");
  }

  testsupport::TempDir dir_;
};

TEST(DrvFileName, DropsAFinalExeOfTheLastComponentOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"tracker.exe", "tracker.drv"},
      {"tracker", "tracker.drv"},
      {"tracker.bin", "tracker.bin.drv"},
      {"TRACKER.EXE", "TRACKER.drv"},
      {"Tracker.eXe", "Tracker.drv"},
      {"/opt/dir.exe/tracker", "/opt/dir.exe/tracker.drv"},
      {"/opt/v1.2/tracker", "/opt/v1.2/tracker.drv"},
      {"C:\\ov\\bin.exe\\TRACKER.EXE", "C:\\ov\\bin.exe\\TRACKER.drv"},
      {"C:\\ov.exe\\tracker", "C:\\ov.exe\\tracker.drv"},
      {"tracker.exe.exe", "tracker.exe.drv"},
      {"tracker.exe2", "tracker.exe2.drv"},
  };
  for (const auto& [path, want] : cases) {
    char out[256];
    ASSERT_TRUE(drvFileName(path, out, sizeof out)) << path;
    EXPECT_STREQ(out, want) << path;
  }
  // Eight bytes hold "tracker" with its terminator but not the longer result, so the size check
  // must count the ending that is added.
  char tiny[8];
  EXPECT_FALSE(drvFileName("tracker", tiny, sizeof tiny)) << "tracker.drv needs 12 bytes";
}

TEST_F(DrvFileTest, HeaderSearchAndNumber) {
  // A word is cut at DRV_MAX_WORD characters and the rest is read as the next word. With no blank
  // between them, the keyword is still found after this run.
  const std::string longWord(DRV_MAX_WORD, 'x');
  struct Case {
    const char* what;
    std::string content;
    Reports want;
  };
  // Report 17 means that the keyword was not met, 18 that no number followed it. The number may
  // stand on a later line behind other text. A quote that opens a text is closed only by a later
  // word: in "one" CHANNEL_DRIVER 1 " CHANNEL_DRIVER 2 the text runs up to the lone quote, and the
  // second header is the one found.
  const Case cases[] = {
      {"keyword and number", "CHANNEL_DRIVER 1.0\n", {}},
      {"anything may follow", "CHANNEL_DRIVER 1.0 \"unclosed\n# whatever", {}},
      {"words before the keyword", "name tracker\nCHANNEL_DRIVER 2\n", {}},
      {"number on a later line after text", "CHANNEL_DRIVER\nversion: v.2\n", {}},
      {"keyword alone", "CHANNEL_DRIVER", {{18, 5}}},
      {"keyword and blanks", "CHANNEL_DRIVER \n\n\t", {{18, 5}}},
      {"keyword and text without a number", "CHANNEL_DRIVER none here", {{18, 5}}},
      {"commented header", "#CHANNEL_DRIVER 1.0\n", {{17, 5}}},
      {"comment word ends its line", "# x CHANNEL_DRIVER 1\nCHANNEL_DRIVER 1\n", {}},
      {"comment on the last line without newline", "# the end", {{17, 5}}},
      {"keyword in a quoted text", "\"a CHANNEL_DRIVER 1\"\n", {{17, 5}}},
      {"quoted text before the keyword", "\"Six DOF\" CHANNEL_DRIVER 1\n", {}},
      {"closing quote in the opening word does not count",
       "\"one\" CHANNEL_DRIVER 1 \" CHANNEL_DRIVER 2", {}},
      {"closing quote in the opening word, nothing after", "\"one\" CHANNEL_DRIVER 1\n", {{17, 5}}},
      {"case matters", "channel_driver 1.0\n", {{17, 5}}},
      {"keyword must be whole", "CHANNEL_DRIVERS 1.0\n", {{17, 5}}},
      {"empty file", "", {{17, 5}}},
      {"long run split into words", longWord + "CHANNEL_DRIVER 1\n", {}},
  };
  for (const Case& c : cases) {
    // The list grows over calls, so without this a case would also see the reports of those before
    // it.
    reports.clear();
    const std::string path = program("tracker", "tracker.drv", c.content);
    std::FILE* file = drvOpen(path.c_str());
    EXPECT_EQ(file != nullptr, c.want.empty()) << c.what;
    EXPECT_EQ(reports, c.want) << c.what;
    // This comes after the reports are compared, so that anything drvLoad reports for the same
    // file cannot spoil the check of drvOpen.
    EXPECT_EQ(drvLoad(path.c_str()), c.want.empty() ? 1 : 0) << c.what;
    if (file != nullptr) std::fclose(file);
  }
}

TEST_F(DrvFileTest, UpperCaseProgramNameReadsItsOwnFile) {
  program("TRACKER.EXE", "TRACKER.drv", "CHANNEL_DRIVER 1.0\n");
  EXPECT_EQ(drvLoad(dir_.file("TRACKER.EXE").c_str()), 1);
  EXPECT_TRUE(reports.empty());
}

TEST_F(DrvFileTest, MissingFileIsError15) {
  // Nothing was written to the folder, so the name is derived but the file is not there.
  EXPECT_EQ(drvOpen(dir_.file("tracker").c_str()), nullptr);
  EXPECT_EQ(reports, (Reports{{15, 7}}));
}

TEST_F(DrvFileTest, UnreadableFileIsError15) {
  const std::string path = program("tracker", "tracker.drv", "CHANNEL_DRIVER 1.0\n");
  ASSERT_TRUE(drivertest::makeLockedFile(dir_.path(), dir_.file("tracker.drv")));
  // Run as another user because root could read the locked file. The reports are turned into text
  // inside the lambda, as its string is what the check sees. The result equals that of a missing
  // file: a caller cannot tell the two apart by code.
  const std::string seen = drivertest::asNobody([&path] {
    const bool opened = drvOpen(path.c_str()) != nullptr;
    std::string text = opened ? "opened" : "refused";
    for (const auto& [code, flags] : reports) text += " (" + std::to_string(code) + ", " + std::to_string(flags) + ")";
    return text;
  });
  EXPECT_EQ(seen, "refused (15, 7)");
}

TEST_F(DrvFileTest, OpenFileIsLeftAfterTheNumber) {
  const std::string path = program("tracker", "tracker.drv", "CHANNEL_DRIVER 1.5 body-word\n");
  std::FILE* file = drvOpen(path.c_str());
  ASSERT_NE(file, nullptr);
  const char* const body[] = {"body-word"};
  // The reader goes on from where drvOpen stopped. The second call gives -1 because the first used
  // up the only word, not because it was never there.
  EXPECT_EQ(drvNextKeyword(file, 1, body), 0);
  EXPECT_EQ(drvNextKeyword(file, 1, body), -1);
  std::fclose(file);
}

TEST_F(DrvFileTest, NextKeywordFindsTheFirstMetAndTheLastIndexOfEqualOnes) {
  const char* const keywords[] = {"B", "A", "B"};
  std::FILE* file = openText("x # A\n \"q A\" A B");
  ASSERT_NE(file, nullptr);
  // x matches nothing, the A after # is a comment and the A in quotes is skipped, so the first
  // match is the plain A, index 1. Order in the text decides, not order in the list. B then stands
  // at 0 and 2, and the later index is returned.
  EXPECT_EQ(drvNextKeyword(file, 3, keywords), 1);
  EXPECT_EQ(drvNextKeyword(file, 3, keywords), 2);
  EXPECT_EQ(drvNextKeyword(file, 3, keywords), -1);
  std::fclose(file);
}

TEST_F(DrvFileTest, ReadNumberSkipsToTheNumberAndSkipLineEndsTheLine) {
  struct Case {
    const char* text;
    int result;
    float value;
  };
  // A sign directly before the digits belongs to the number, and so does an exponent: x+4e1 gives
  // 40. The wanted values are exact as floats, so they can be compared with ==.
  const Case cases[] = {{"version 2.5", 1, 2.5f},  {"= -3", 1, -3.0f},   {"x+4e1", 1, 40.0f},
                        {"\n\n.5", 1, 0.5f},       {"no digits", 0, 0.0f}, {"", 0, 0.0f}};
  for (const Case& c : cases) {
    std::FILE* file = openText(c.text);
    ASSERT_NE(file, nullptr);
    float value = 0.0f;
    EXPECT_EQ(drvReadNumber(file, &value), c.result) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    std::fclose(file);
  }

  std::FILE* file = openText("first line A\nB");
  ASSERT_NE(file, nullptr);
  drvSkipLine(file);
  const char* const keywords[] = {"A", "B"};
  // Index 1 is B. Had the rest of the first line still been there, its A would have given 0.
  EXPECT_EQ(drvNextKeyword(file, 2, keywords), 1);
  drvSkipLine(file);  // at the end: nothing happens
  EXPECT_EQ(std::fgetc(file), EOF);
  std::fclose(file);
}

}  // namespace

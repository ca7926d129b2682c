// The take recorder: byte-exact take files for a small scripted take, take
// paths, counters, failures to open and to write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "ZEV/zev.h"
#include "tests/hostlink_host.h"
#include "tests/support/users.h"
#include "tools/takeread/takefile.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using testsupport::readFile;
using testsupport::makeFullDevice;
using testsupport::TempDir;

namespace {

// Drives the take recorder from start to stop and compares the files it leaves, byte for byte
// where it can, along with the state of the take context in between. The fixture attaches the kit
// to a host, creates a context, enables recording and puts the context in takeState, so that the
// driver calls of a test reach it. A test then makes the numbered directory, fills in the request,
// starts the take, sets samples and stops. The last sample of each DOF and the final time range
// reach the file at the stop, so the file is read only after it.
constexpr int kDofs = 2;

// A take context set up as "-record <dir>/walk.0000/walk" would, as the
// kit's take, with the kit attached to a real host; the test plays the
// host and the driver, whose calls are the kit's own operations.
class TakeTest : public hostlinktest::HostLinkTest {
 protected:
  // The base set-up and attachTo come first, since the tests' ZEV_driver calls need an attached
  // kit. USER is fixed so that the "# User" line of the header can be compared exactly. Recording
  // is only enabled here, not started: each test starts its own takes.
  void SetUp() override {
    HostLinkTest::SetUp();
    setenv("USER", "tester", 1);
    attachTo();
    take_ = takeCreate("/opt/drivers/tracker");
    ASSERT_NE(take_, nullptr);
    takeState.takeContext = take_;
    takeDirectory_ = dir_.file("walk.0000");
    ASSERT_EQ(takeSetRecord(take_, 1, "walk", "walk", takeDirectory_.c_str()), 1);
  }
  // A test that ended early may leave its take running, so an open file is closed first. The
  // queues go next, while the context that holds them still exists, then the context itself, and
  // the host link last. take_ is null if SetUp failed before creating it.
  void TearDown() override {
    if (take_ != nullptr) {
      if (take_->file != nullptr) takeClose(take_);
      fastqSetFree(&take_->takeQueues);
      std::free(take_);
    }
    HostLinkTest::TearDown();
  }

  // Makes the numbered take directory and starts the take.
  void start(int number, int32_t fileType, const char* name = "Walk take") {
    // takeStart does not make the directory, so it has to be there first. A directory that exists
    // already is left as it is.
    std::filesystem::create_directory(dir_.file("walk." + fourDigits(number)));
    request(number, fileType, name);
    // A fatal assertion in a helper leaves only the helper: the test that called start goes on
    // after a failure here.
    ASSERT_EQ(takeStart(take_, kDofs), 1);
  }
  void request(int number, int32_t fileType, const char* name) {
    // A name longer than the field is cut and still ends in a null.
    std::snprintf(take_->request.takeName, sizeof take_->request.takeName, "%s", name);
    take_->request.takeNumber = number;
    take_->request.takeFileType = fileType;
  }
  // A driver's sample: its value, then its time (the kit's time base
  // starts at 0, so the take holds the time as given).
  static void setDof(int dof, float value, float time) {
    ASSERT_EQ(ZEV_driverSetDofValue(dof, value), 1);
    ASSERT_EQ(ZEV_driverSetDofTime(dof, time), 1);
  }
  static void endCycle() { ASSERT_EQ(ZEV_driverSendData(), 1); }

  // Two cycles: DOF 0 twice, DOF 1 once.
  void scriptedTake() {
    // DOF 0 gets the counts 0 and 1, DOF 1 only the count 0. The values and times are exact in
    // binary, so text, bytes and read-back samples can all be compared for equality. The time
    // range of the take is 0.25 to 0.5.
    setDof(0, 1.5f, 0.25f);
    setDof(1, -2.0f, 0.25f);
    endCycle();
    setDof(0, 3.25f, 0.5f);
    endCycle();
  }

  // The width pads but never cuts: 7 gives "0007" and 12345 stays "12345", as in the take paths.
  static std::string fourDigits(int number) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d", number);
    return text;
  }
  // The header names the file with these forward slashes, while the recorder's messages name it
  // with backslashes; tests of messages convert the path first.
  std::string takeFile(int number) const { return dir_.file("walk." + fourDigits(number) + "/walk"); }

  TempDir dir_;
  std::string takeDirectory_;
  // Owned by the fixture and released with std::free, not delete.
  TakeContext* take_ = nullptr;
};

// The header from FILE_TYPE on (after the Creation, User and "#" lines).
std::string headerBody(const std::string& type, const std::string& file, const std::string& minLine,
                       const std::string& maxLine, int dofs = 2) {
  // The scene is fixed, so a take compared with this must be started as "Walk take". The two time
  // lines come in whole because their padding is part of what is checked.
  return "\tFILE_TYPE   : " + type + "\n" +
         "\tTAKE_FILE   : " + file + "\n"
         "\tSCENE_NAME  : Walk take\n"
         "\tDRIVER_NAME : tracker\n"
         "\tNUM_DOFS    : " + std::to_string(dofs) + "\n" +
         minLine + maxLine +
         "\tSTART_TC    : none\n"
         "\tEND_TC      : none\n"
         "\tDOF_GROUPED : FALSE\n"
         "\tDOF_COUNTED : FALSE\n"
         "\n"
         "START-OF-DATA\n";
}

// The value is padded with spaces to 25 characters, the same width the starting 1000000.0000 takes
// with its padding. The final time can so replace the first one without moving the bytes after it.
const std::string kMinLine = "\tMIN_TIME    : 0.2500                   \n";
const std::string kMaxLine = "\tMAX_TIME    : 0.5000                   \n";
// The columns are time, DOF, count and value. The order is that of writing, not of time: a sample
// waits until the next one of its DOF or the stop. DOF 0's first goes out when 3.25 arrives, then
// the stop writes the last of DOF 0 and of DOF 1.
const std::string kTextSamples =
    "    0.250000    0          0          1.5\n"
    "    0.500000    0          1         3.25\n"
    "    0.250000    1          0           -2\n";
const std::string kColumnHeading = "#       time  DOF      count        value\n\n";
// The leading newline gives a blank line after text samples; in a binary take it follows the last
// record's final byte directly.
const std::string kEnd = "\nEND-OF-DATA\n";

// Splits off the first three lines, checks the Creation line by its shape
// and returns the rest.
std::string afterCreationLine(const std::string& content) {
  // The Creation line holds the time of the run, so it can only be checked by its shape. The
  // checks are EXPECT and not ASSERT because a fatal assertion cannot stand in a function that
  // returns a value.
  const std::string start = "Channel_Driver_Take_File V1.10\n#\n";
  EXPECT_EQ(content.substr(0, start.size()), start);
  const size_t lineEnd = content.find('\n', start.size());
  EXPECT_NE(lineEnd, std::string::npos);
  const std::string creation = content.substr(start.size(), lineEnd + 1 - start.size());
  // A day below 10 is padded with a space, not a zero, and the seconds may reach 60 for a leap
  // second.
  static const std::regex shape(
      "# Creation: (Sun|Mon|Tue|Wed|Thu|Fri|Sat) "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] "
      "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\n");
  EXPECT_TRUE(std::regex_match(creation, shape)) << creation;
  return content.substr(lineEnd + 1);
}

// A text file type, the name its FILE_TYPE line must give, and whether the column heading stands
// before the samples.
struct TypeCase {
  int32_t type;
  const char* name;
  bool heading;
};

// The takes run one after another on the same context, so the second and third also show that the
// counts start again at 0. The number goes up each time to give every type its own file.
TEST_F(TakeTest, TextTakesOfEveryTextTypeAreWrittenExactly) {
  const TypeCase cases[] = {{OV_TAKE_FILE_ASCII, "OV_TAKE_FILE_ASCII", true},
                            {OV_TAKE_FILE_COMPRESS1, "OV_TAKE_FILE_COMPRESS1", false},
                            {OV_TAKE_FILE_COMPRESS2, "OV_TAKE_FILE_COMPRESS2", false}};
  int number = 7;
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.name);
    start(number, c.type);
    scriptedTake();
    ASSERT_EQ(takeStop(take_), 1);
    const std::string expected = "# User    : tester\n#\n#\n" +
                                 headerBody(c.name, takeFile(number), kMinLine, kMaxLine) +
                                 (c.heading ? kColumnHeading : "") + kTextSamples + kEnd;
    EXPECT_EQ(afterCreationLine(readFile(takeFile(number))), expected);
    ++number;
  }
}

// The same three samples in the same order as in a text take, between the same text header and end
// mark, but without a column heading.
TEST_F(TakeTest, BinaryTakeHasSixteenByteBigEndianRecords) {
  start(7, OV_TAKE_FILE_BINARY);
  scriptedTake();
  ASSERT_EQ(takeStop(take_), 1);
  const unsigned char records[] = {
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3F, 0xC0, 0x00, 0x00, 0x3E, 0x80, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x40, 0x50, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x3E, 0x80, 0x00, 0x00,
  };
  // The records contain zero bytes, so the string is built with an explicit length; without it the
  // text would end at the first zero.
  const std::string expected = "# User    : tester\n#\n#\n" +
                               headerBody("OV_TAKE_FILE_BINARY", takeFile(7), kMinLine, kMaxLine) +
                               std::string(reinterpret_cast<const char*>(records), sizeof records) + kEnd;
  EXPECT_EQ(afterCreationLine(readFile(takeFile(7))), expected);
}

// The recorder and the tools' reader share one definition of the format:
// a take of every type the definition counts reads back with its header and
// its samples as recorded.
TEST_F(TakeTest, EveryTypeTheFormatDefinesReadsBackInTheToolsReader) {
  // The loop runs over the definition's own count, so a type added there is tested without a
  // change here. Numbers from 20 on keep each type in its own directory.
  for (int32_t type = 0; type < TAKE_FILE_TYPES; ++type) {
    SCOPED_TRACE(TAKE_FILE_TYPE_NAMES[type]);
    start(20 + type, type);
    scriptedTake();
    ASSERT_EQ(takeStop(take_), 1);
    std::string problem;
    const auto file = takeread::readTakeFile(readFile(takeFile(20 + type)), problem);
    ASSERT_TRUE(file.has_value()) << problem;
    EXPECT_EQ(file->fileType, TAKE_FILE_TYPE_NAMES[type]);
    EXPECT_EQ(file->binary, type == OV_TAKE_FILE_BINARY);
    EXPECT_EQ(file->numDofs, kDofs);
    EXPECT_EQ(file->scene, "Walk take");
    // Four decimals hold 0.25 and 0.5 exactly, so the range read from the header text can be
    // compared without a tolerance.
    EXPECT_EQ(file->minTime, 0.25);
    EXPECT_EQ(file->maxTime, 0.5);
    // Fatal, since the loop below indexes three samples.
    ASSERT_EQ(file->samples.size(), 3u);
    const takeread::Sample expected[] = {{0, 0, 1.5f, 0.25f}, {0, 1, 3.25f, 0.5f}, {1, 0, -2.0f, 0.25f}};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(file->samples[i].dof, expected[i].dof) << i;
      EXPECT_EQ(file->samples[i].key, expected[i].key) << i;
      EXPECT_EQ(file->samples[i].value, expected[i].value) << i;
      EXPECT_EQ(file->samples[i].time, expected[i].time) << i;
    }
  }
}

// Without USER the whole "# User" line is missing, not just the name. The range starts with the
// minimum above the maximum, so that a first sample would set both; a cycle without samples leaves
// it so, and these numbers stay in the file.
TEST_F(TakeTest, ATakeWithoutSamplesKeepsTheStartingTimeRange) {
  unsetenv("USER");
  start(3, OV_TAKE_FILE_ASCII);
  endCycle();
  ASSERT_EQ(takeStop(take_), 1);
  const std::string expected =
      "#\n#\n" +
      headerBody("OV_TAKE_FILE_ASCII", takeFile(3), "\tMIN_TIME    : 1000000.0000             \n",
                 "\tMAX_TIME    : -1000000.0000            \n") +
      kColumnHeading + kEnd;
  EXPECT_EQ(afterCreationLine(readFile(takeFile(3))), expected);
}

TEST_F(TakeTest, StartAndStopOnlyActInTheirState) {
  EXPECT_EQ(takeStop(take_), 0) << "no take runs";
  start(1, OV_TAKE_FILE_ASCII, "first");
  EXPECT_TRUE(takeIsRecording(take_));
  // Changing the request during a take must not touch the running one: the refused start keeps the
  // scene "first" and creates no second file.
  request(2, OV_TAKE_FILE_BINARY, "second");
  EXPECT_EQ(takeStart(take_, kDofs), 0) << "a take runs already";
  EXPECT_EQ(std::string(take_->sceneName), "first");
  EXPECT_EQ(takeStop(take_), 1);
  EXPECT_FALSE(takeIsRecording(take_));
  EXPECT_EQ(take_->takeQueues.heads, nullptr);
  EXPECT_FALSE(std::filesystem::exists(takeFile(2)));

  // A context fresh from takeCreate is not enabled until takeSetRecord enables it. It has no
  // queues yet, so freeing the context alone is enough.
  TakeContext* disabled = takeCreate("tracker");
  ASSERT_NE(disabled, nullptr);
  EXPECT_EQ(takeStart(disabled, kDofs), 0) << "recording was not enabled";
  EXPECT_FALSE(takeIsRecording(disabled));
  std::free(disabled);
}

// The request is filled in without start(), so walk.0008 does not exist and the file cannot be
// opened. The start still returns 1 and the take counts as running; the loss shows again in the
// stop's return of 0.
TEST_F(TakeTest, AMissingTakeDirectoryLosesTheTakeWithMessages) {
  request(8, OV_TAKE_FILE_ASCII, "lost");
  std::string path = takeFile(8);
  pathToBackslashes(path.data());
  CaptureStderr();
  ASSERT_EQ(takeStart(take_, kDofs), 1);
  EXPECT_EQ(GetCapturedStderr(),
            "Could not write to take file " + path + ": No such file or directory\nTake file write failed\n");
  EXPECT_TRUE(takeIsRecording(take_)) << "the take counts as running";

  CaptureStderr();
  // Each DOF gets 180 samples. 179 of them are written when the next one arrives and the last at
  // the stop, so 2 * 179 + 2 = 360 writes meet the null file: one message, then 359 repeats.
  for (int i = 0; i < 360; ++i) setDof(i % kDofs, static_cast<float>(i), static_cast<float>(i) / 60.0f);
  EXPECT_EQ(takeStop(take_), 0);
  const std::string err = GetCapturedStderr();
  // Once, and the repeats counted at the stop: the samples written through
  // the cycles and the last value of each DOF the stop writes.
  static const std::regex nullLines(
      "chn_take\\.cpp\\(([0-9]+)\\): NULL take file pointer\n"
      "chn_take\\.cpp\\(\\1\\): NULL take file pointer: ([0-9]+) more times\n");
  std::smatch m;
  // The back-reference \1 demands the same source line in both messages, so the repeats counted
  // are those of the first message.
  ASSERT_TRUE(std::regex_match(err, m, nullLines)) << err;
  EXPECT_EQ(m[2].str(), "359") << "358 through the cycles, one for each DOF at the stop, less the first";
  EXPECT_FALSE(takeIsRecording(take_));
  EXPECT_EQ(take_->enabled, 1) << "back to enabled";
}

// The directory is made by hand because the full device must take the file's place before the take
// opens it. The capture begins after the samples, so the expected text is what the stop alone
// prints.
TEST_F(TakeTest, AFullDiskIsReportedAtTheStop) {
  std::filesystem::create_directory(dir_.file("walk.0009"));
  if (!makeFullDevice(takeFile(9))) GTEST_SKIP() << "a full device cannot be made here (needs root)";
  request(9, OV_TAKE_FILE_ASCII, "full");
  ASSERT_EQ(takeStart(take_, kDofs), 1);
  for (int i = 0; i < 200; ++i) setDof(i % kDofs, static_cast<float>(i), static_cast<float>(i) / 60.0f);
  std::string path = takeFile(9);
  pathToBackslashes(path.data());
  CaptureStderr();
  EXPECT_EQ(takeStop(take_), 0);
  EXPECT_EQ(GetCapturedStderr(), "Error writing take file '" + path + "': No space left on device: the take is incomplete\n");
  EXPECT_FALSE(takeIsRecording(take_));
}

// Heading, one sample with count 0 and end mark must follow each other directly, so neither
// samples nor counts of take 1 can have passed into take 2.
TEST_F(TakeTest, ManyTakesInOneRunEachGetTheirOwnFile) {
  for (int number : {1, 2}) {
    start(number, OV_TAKE_FILE_ASCII);
    setDof(0, static_cast<float>(number), 0.25f);
    ASSERT_EQ(takeStop(take_), 1);
  }
  for (int number : {1, 2}) {
    const std::string content = readFile(takeFile(number));
    const std::string line = "    0.250000    0          0            " + std::to_string(number) + "\n";
    EXPECT_NE(content.find(kColumnHeading + line + kEnd), std::string::npos) << content;
  }
}

struct PathCase {
  const char* directory;
  int number;
  const char* path;
};

// The number replaces what follows the last dot of the directory, or is appended if there is none:
// "D:\my.takes" becomes "D:\my.0003". For "." nothing stands before the dot, which leaves ".0003".
// Slashes turn into backslashes.
TEST_F(TakeTest, TakePathsFromTheRecordArgumentAndTheTakeNumber) {
  const PathCase cases[] = {
      {".", 3, ".0003\\walk"},
      {"D:\\takes", 3, "D:\\takes.0003\\walk"},
      {"D:\\my.takes", 3, "D:\\my.0003\\walk"},
      {"D:/takes/walk.0000", 7, "D:\\takes\\walk.0007\\walk"},
      {"D:/takes/walk.0000", 12345, "D:\\takes\\walk.12345\\walk"},
      {"D:/takes/walk.0000", 0, "D:\\takes\\walk.0000\\walk"},
  };
  for (const PathCase& c : cases) {
    // Set before takeSetRecord, which builds the path from the number it finds in the request.
    take_->request.takeNumber = c.number;
    takeSetRecord(take_, 1, "walk", "walk", c.directory);
    EXPECT_STREQ(take_->takePath, c.path) << c.directory << " " << c.number;
  }
}

TEST_F(TakeTest, RecordSetUpAndTakeStartNameTheScene) {
  EXPECT_STREQ(take_->sceneName, "walk");
  EXPECT_EQ(take_->enabled, 1);
  EXPECT_EQ(take_->recording, 0);
  start(4, OV_TAKE_FILE_ASCII, "Host name");
  EXPECT_STREQ(take_->sceneName, "Host name");
  takeStop(take_);
  EXPECT_EQ(takeSetRecord(nullptr, 1, "a", "a", "."), 0);
  // Switching recording off needs no names or directory, so nulls are accepted here and the call
  // succeeds.
  EXPECT_EQ(takeSetRecord(take_, 0, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(take_->enabled, 0);
}

// The driver name is what follows the last forward slash. Backslashes do not separate, so a
// Windows path stays whole with its ".exe", and a path that ends in a slash gives an empty name.
TEST_F(TakeTest, CreationDefaultsAndTheDriverName) {
  struct NameCase {
    const char* program;
    const char* driverName;
  } cases[] = {{"/opt/drivers/tracker", "tracker"},
               {"tracker", "tracker"},
               {"C:\\drivers\\tracker.exe", "C:\\drivers\\tracker.exe"},
               {"/opt/drivers/", ""}};
  for (const NameCase& c : cases) {
    TakeContext* take = takeCreate(c.program);
    ASSERT_NE(take, nullptr);
    EXPECT_STREQ(take->driverName, c.driverName);
    EXPECT_STREQ(take->startTimecode, "none");
    EXPECT_STREQ(take->endTimecode, "none");
    EXPECT_EQ(take->minTime, 1000000.0f);
    EXPECT_EQ(take->maxTime, -1000000.0f);
    EXPECT_EQ(take->enabled, 0);
    EXPECT_EQ(take->recording, 0);
    EXPECT_EQ(take->takeQueues.heads, nullptr);
    std::free(take);
  }
}

TEST_F(TakeTest, LongTextsAreCutOrRefused) {
  const std::string longName(400, 'n');
  TakeContext* take = takeCreate(("/opt/" + longName).c_str());
  ASSERT_NE(take, nullptr);
  // 400 letters are cut to 255. A name may be shortened, a path may not, since a shortened path
  // would name another file.
  EXPECT_EQ(std::string(take->driverName), longName.substr(0, 255));
  // A take path that does not fit is refused, never cut into another name.
  CaptureStderr();
  takeSetRecord(take, 1, longName.c_str(), "scene", "D:\\takes");
  const std::string err = GetCapturedStderr();
  EXPECT_STREQ(take->takePath, "");
  EXPECT_EQ(err.rfind("Take path too long (over 255 characters): D:\\takes.0000/", 0), 0u) << err;
  std::free(take);
}

// A counter of 0 or more is stored, -1 advances by one, and either way the new value is returned:
// 41, then 42. Advancing all takes DOF 0 to 43 and DOF 1 from INT32_MAX to 0. A DOF out of range
// or a null context gives -1.
TEST_F(TakeTest, CountersAdvanceSetAndWrap) {
  start(5, OV_TAKE_FILE_ASCII);
  EXPECT_EQ(takeSetCounter(take_, 0, 41), 41);
  EXPECT_EQ(takeSetCounter(take_, 0, -1), 42);
  EXPECT_EQ(takeSetCounter(take_, 1, INT32_MAX), INT32_MAX);
  EXPECT_EQ(takeSetCounters(take_, -1), 1);
  EXPECT_EQ(take_->takeQueues.heads[0].counter, 43);
  EXPECT_EQ(take_->takeQueues.heads[1].counter, 0) << "past the largest int32 the counter starts at 0";
  EXPECT_EQ(takeSetCounter(take_, kDofs, 1), -1);
  EXPECT_EQ(takeSetCounter(take_, -1, 1), -1);
  EXPECT_EQ(takeSetCounter(nullptr, 0, 1), -1);
  EXPECT_EQ(takeSetCounters(nullptr, -1), 0);
  takeStop(take_);
  EXPECT_EQ(takeSetCounters(take_, -1), 0) << "no queues once the take stopped";
}

// Type 42 is not refused: the file is a plain ASCII take with its heading, and the header names
// the type written, not the one asked for.
TEST_F(TakeTest, AnUnknownFileTypeIsRecordedAsAText) {
  start(6, 42);
  setDof(0, 1.0f, 0.5f);
  ASSERT_EQ(takeStop(take_), 1);
  const std::string content = readFile(takeFile(6));
  EXPECT_NE(content.find("\tFILE_TYPE   : OV_TAKE_FILE_ASCII\n"), std::string::npos);
  EXPECT_NE(content.find(kColumnHeading + "    0.500000    0          0            1\n" + kEnd),
            std::string::npos)
      << content;
}

// No take was started, so take_ has no file. Each call must return 0 rather than use the null
// pointer. The pattern accepts any source line, so edits to the module do not break it.
TEST_F(TakeTest, TheNullFileMessageNamesThisModule) {
  CaptureStderr();
  EXPECT_EQ(takeWriteSample(nullptr, 0, 0, 1, 1), 0);
  EXPECT_EQ(takeWriteHeader(take_), 0);
  EXPECT_EQ(takePatchTimes(take_), 0);
  EXPECT_EQ(takeClose(take_), 0);
  const std::string err = GetCapturedStderr();
  static const std::regex lines("(chn_take\\.cpp\\([0-9]+\\): NULL take file pointer\n){3}");
  EXPECT_TRUE(std::regex_match(err, lines)) << err;
}

// Written with four plain decimals, these times would be over 30 characters long and run into the
// next lines. They appear in exponent form, padded to the usual 25 characters, and START_TC
// follows intact.
TEST_F(TakeTest, ATimeTooWideForThePlaceholderKeepsTheLineLength) {
  start(4, OV_TAKE_FILE_ASCII);
  setDof(0, 1.0f, -2.0e30f);
  setDof(1, 1.0f, 1.0e30f);
  ASSERT_EQ(takeStop(take_), 1);
  const std::string content = readFile(takeFile(4));
  EXPECT_NE(content.find("\tMIN_TIME    : -2.0000e+30              \n\tMAX_TIME    : 1.0000e+30               \n"
                         "\tSTART_TC    : none\n"),
            std::string::npos)
      << content;
}

TEST(TakeReadLine, SkipsCommentsAndBlankLinesAndCountsEveryLine) {
  TempDir dir;
  const std::string path = dir.file("lines");
  testsupport::writeFile(path, "# comment\n\n   \t\nword here\n#x\nlast\n");
  std::FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  char buffer[256];
  int32_t lines = 0;
  ASSERT_EQ(takeReadLine(file, buffer, sizeof buffer, &lines), 1);
  EXPECT_STREQ(buffer, "word here\n");
  EXPECT_EQ(lines, 4);
  ASSERT_EQ(takeReadLine(file, buffer, sizeof buffer, nullptr), 1);
  EXPECT_STREQ(buffer, "last\n");
  EXPECT_EQ(takeReadLine(file, buffer, sizeof buffer, &lines), 0);
  std::fclose(file);
}

TEST(PathToBackslashes, TurnsEverySlashAndIgnoresNull) {
  char text[] = "/a/b\\c/";
  pathToBackslashes(text);
  EXPECT_STREQ(text, "\\a\\b\\c\\");
  pathToBackslashes(nullptr);
}

// With no DOFs the file is written complete, header and end mark, and closed within takeStart. The
// context still says recording, but with no file left the stop has nothing to finish and returns
// 0.
TEST_F(TakeTest, AStartWithoutQueuesFinishesItsFileAtOnce) {
  std::filesystem::create_directory(dir_.file("walk.0002"));
  request(2, OV_TAKE_FILE_ASCII, "Walk take");
  ASSERT_EQ(takeStart(take_, 0), 1);
  EXPECT_EQ(take_->enabled, 0) << "recording is off for the rest of the run";
  EXPECT_EQ(take_->recording, 1);
  EXPECT_EQ(take_->file, nullptr);
  EXPECT_EQ(takeStop(take_), 0);
  const std::string expected =
      "# User    : tester\n#\n#\n" +
      headerBody("OV_TAKE_FILE_ASCII", takeFile(2), "\tMIN_TIME    : 1000000.0000             \n",
                 "\tMAX_TIME    : -1000000.0000            \n", 0) +
      kColumnHeading + kEnd;
  const std::string content = afterCreationLine(readFile(takeFile(2)));
  EXPECT_EQ(content, expected);
}

}  // namespace

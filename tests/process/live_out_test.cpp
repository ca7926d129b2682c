// channel-host's live pose out to other programs, each checked by a real
// receiver on loopback: oscdump (liblo-tools) reads the raw OSC format, an
// exact receiver in Python (python3-liblo) reads the float bits of both
// formats, and the head-tracking datagrams are decoded here, under the
// tracker's host and under a listener's; all against the CSV rows of the
// same run. Also the options' errors, receivers that cannot be used, and a
// receiver that is not there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ZEV/core/byteorder.h"
#include "ZEV/zev.h"
#include "tests/driver_sim.h"
#include "tests/net_peers.h"
#include "tests/support/process.h"
#include "tests/udp_support.h"
#include "tools/pose/pipeline.h"

namespace {

// ---- a kit driver this program becomes when channel-host starts it

// Each cycle DOF i is cycle + i / 8, except that with LIVETEST_NAN every
// third cycle's DOF 4 is not a number.
struct TestDriverHook {
  // Runs while the global testDriverHook is constructed, before main, so that a copy of this
  // program started as a driver serves its cycles and leaves through _exit without running a test.
  // Without LIVETEST_DRIVER it returns at once and the tests run as usual.
  TestDriverHook() {
    if (std::getenv("LIVETEST_DRIVER") == nullptr) return;
    std::vector<std::string> args = testsupport::ownArguments();
    std::vector<char*> argv;
    // The loop takes each string by reference, so the pointers lead into args itself. args must
    // stay alive and unchanged for as long as argv is in use.
    for (std::string& a : args) argv.push_back(a.data());
    // The closing null pointer matches the form of main's argv; the count passed to ZEV_driverInit
    // is args.size() and leaves it out.
    argv.push_back(nullptr);
    if (ZEV_driverInit(static_cast<int>(args.size()), argv.data(), 0) == 0) _exit(1);
    const bool nan = std::getenv("LIVETEST_NAN") != nullptr;
    ZEV_driverReady();
    int cycle = 0;
    while (ZEV_driverGetOp() != DRIVER_OP_EXIT) {
      // Counted up before use, so the first cycle sends 1, 1.125, 1.25 and so on up to 1.625.
      // Eighths are exact in a float at these sizes. With LIVETEST_NAN, DOF 4 is 2.5 in cycle 2
      // and not a number in cycle 3.
      ++cycle;
      for (int i = 0; i < 6; ++i) {
        const bool notANumber = nan && i == 4 && cycle % 3 == 0;
        ZEV_driverSetDofValue(i, notANumber ? std::numeric_limits<float>::quiet_NaN()
                                            : static_cast<float>(cycle) + static_cast<float>(i) / 8.0f);
      }
      ZEV_driverSendData();
    }
    ZEV_driverExit();
    // _exit does not flush stdio buffers, so they are written out here first.
    std::fflush(nullptr);
    _exit(0);
  }
} testDriverHook;

// ---- helpers

std::string host() { return testsupport::binPath("channel-host"); }
std::string tracker() { return testsupport::binPath("tracker"); }
std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Environment for a channel-host run whose driver is selfPath(). The variables are set for the
// host and have to reach the driver it starts, where testDriverHook reads them.
testsupport::RunOptions testDriverEnv(bool withNan) {
  testsupport::RunOptions options;
  options.setEnv["LIVETEST_DRIVER"] = "1";
  options.setEnv["OV_COM1"] = "/dev/null";
  if (withNan) options.setEnv["LIVETEST_NAN"] = "1";
  return options;
}

// A UDP port on 127.0.0.1 that was free a moment ago.
uint16_t freePort() {
  udptest::UdpReceiver probe;
  return probe.port();
}

// Whether a UDP socket is bound to the port (any address), from /proc.
bool udpPortBound(uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  char wanted[8];
  // The port as /proc prints it, between the colon and the blank that ends the local address: 9000
  // becomes ":2328 ". That is six characters and a null, which fits the eight bytes.
  std::snprintf(wanted, sizeof wanted, ":%04X ", port);
  while (std::getline(in, line)) {
    // A row looks like "12: 0100007F:2328 ...", so the second colon stands before the local port.
    // The heading row has no colon: npos + 1 wraps to 0, the outer search finds nothing either,
    // and the row is passed over.
    const size_t local = line.find(':', line.find(':') + 1);  // after the row number: ADDR:PORT
    if (local != std::string::npos && line.compare(local, 6, wanted) == 0) return true;
  }
  return false;
}

// Polls up to 200 times, 20 ms apart, so about four seconds. A receiver started in the background
// needs this wait, because a datagram sent before its socket is bound is lost.
bool waitBound(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    if (udpPortBound(port)) return true;
    usleep(20000);
  }
  return false;
}

// The CSV rows' values, cycle by cycle, as the CSV gives them (text).
std::vector<std::vector<std::string>> csvValues(const std::string& out) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(out);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream row(line);
    std::string field;
    while (std::getline(row, field, ',')) fields.push_back(field);
    std::vector<std::string> values;
    // Two leading fields are skipped, then the first field of each group of three is taken. With
    // 20 fields i runs over 2, 5, 8, 11, 14 and 17 and gives six values; a group that is cut short
    // at the end of a row is left out. With several drivers their values follow one another in the
    // row.
    for (size_t i = 2; i + 2 < fields.size(); i += 3) values.push_back(fields[i]);
    rows.push_back(values);
  }
  return rows;
}

// Reads "nan" as a NaN and gives 0 for text that holds no number. The bit comparisons below rely
// on the CSV text having enough digits to lead back to the same float.
float asFloat(const std::string& text) { return std::strtof(text.c_str(), nullptr); }

// As oscdump prints a float: "%f" of its value.
std::string sixDecimals(float value) {
  // The largest float takes 39 digits before the point, so with sign, point, six decimals and the
  // closing null it still fits in 64 bytes.
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
  return text;
}

// Text of the exact bit pattern, in the same form as the Python receiver prints: 1.0f gives
// 3f800000. Comparing these tells apart neighbouring floats, and also 0 and -0.
std::string floatBits(float value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", std::bit_cast<uint32_t>(value));
  return text;
}

// Splits at runs of white space and yields no empty words, so callers can address the parts of a
// printed message by a fixed index.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The line of the summary that begins with `name`.
std::string summaryLine(const std::string& text, const std::string& name) {
  for (const std::string& line : lines(text)) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    // The first match wins, and an empty result lets the caller's comparison fail with the
    // expected text shown.
    if (line.rfind("  " + name, 0) == 0) return line;
  }
  return "";
}

// The head-tracking receiver's numbers of a CSV row's pose, through a
// pipeline of nothing but a scale.
std::array<double, 6> headtrackOfRow(const std::vector<std::string>& row, double scale) {
  // Uses the first six values of the row, which belong to the first driver, so the row must hold
  // at least six. Each call builds a fresh pipeline, so nothing carries over from an earlier row.
  // The convention itself is tested against plain factors in the LiveOutHeadtrack test.
  pose::PipelineSettings settings;
  settings.scale = scale;
  pose::Pipeline pipeline(settings);
  pose::Values values{};
  for (size_t i = 0; i < values.size(); ++i) values[i] = asFloat(row[i]);
  return pose::headtrackNumbers(pipeline.step(values, 0.0));
}

// The payload is six little-endian doubles at byte offsets 0, 8, 16, 24, 32 and 40. The datagram
// must hold at least 48 bytes, as the length is not looked at here.
std::array<double, 6> datagramNumbers(const std::string& datagram) {
  std::array<double, 6> numbers{};
  const auto* bytes = reinterpret_cast<const unsigned char*>(datagram.data());
  for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = getDoubleLe(bytes + 8 * i);
  return numbers;
}

bool oscdumpPresent() { return std::system("command -v oscdump >/dev/null 2>&1") == 0; }
// Asks the interpreter by its full path because the test starts that same one; another python3 on
// the PATH could have other modules.
bool pythonLibloPresent() { return std::system("/usr/bin/python3 -c 'import liblo' >/dev/null 2>&1") == 0; }

// ---- options and start-up

TEST(LiveOutUsage, BadValuesGiveOneLineWithTheFormAndExitTwo) {
  // The tails shared by many messages are kept once here; the table below puts the part that
  // differs in front of them.
  const std::string oscForm =
      "; use --osc HOST:PORT[,FORMAT][,OPTION...], HOST a name or IPv4 address, PORT from 1 to 65535 and FORMAT raw "
      "or vmc";
  const std::string udpForm =
      "; use --udp HOST:PORT[,OPTION...], HOST a name or IPv4 address and PORT from 1 to 65535";
  const std::string oscWords = " is not one of headtrack, vmc, scale=F, axes=X,Y,Z, smooth=MINCUTOFF/BETA";
  // Each entry holds the arguments after the program name and the message between "channel-host: "
  // and "; see --help". Ports 0 and 65536 lie just outside the range. In "axes=x,y,scale=2" the
  // comma parts both axes and options, and the message has to name axes=x,y alone. 1e39 is a valid
  // number but above the float range, so it gets "too large" rather than "bad value".
  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"--osc", "9000", "drv"}, "bad value for --osc: \"9000\"" + oscForm},
      {{"--osc", ":9000", "drv"}, "bad value for --osc: \":9000\"" + oscForm},
      {{"--osc", "localhost:0", "drv"}, "bad value for --osc: \"localhost:0\"" + oscForm},
      {{"--osc", "localhost:65536", "drv"}, "bad value for --osc: \"localhost:65536\"" + oscForm},
      {{"--osc", "localhost:9000,json", "drv"}, "bad value for --osc: \"localhost:9000,json\": \"json\"" + oscWords},
      {{"--osc", "localhost:9000,", "drv"}, "bad value for --osc: \"localhost:9000,\": \"\"" + oscWords},
      {{"--osc", "localhost:9000,headtrack,vmc", "drv"},
       "bad value for --osc: \"localhost:9000,headtrack,vmc\": vmc is a format: give it first, after HOST:PORT"},
      {{"--osc", "localhost:9000,vmc,smooth=1", "drv"},
       "bad value for --osc: \"localhost:9000,vmc,smooth=1\": smooth=1: give the least cut-off in Hz (above 0) and "
       "the speed coefficient (0 or more) as smooth=MINCUTOFF/BETA, for example smooth=1.0/0.007"},
      {{"--osc", "localhost:9000,axes=x,y,scale=2", "drv"},
       "bad value for --osc: \"localhost:9000,axes=x,y,scale=2\": axes=x,y: give the positions as three of x, y, z "
       "each with an optional '-' (axes=x,-z,y), then optionally the angles as three of rz, ry, rx "
       "(axes=x,-z,y,-rz,ry,rx)"},
      {{"--osc", "localhost:9000,scale=0", "drv"},
       "bad value for --osc: \"localhost:9000,scale=0\": scale=0: give a number above 0 and at most 3.40282e+38"},
      {{"--osc", "localhost:9000,speed=2", "drv"},
       "bad value for --osc: \"localhost:9000,speed=2\": \"speed\" is not one of scale, axes, smooth"},
      {{"--osc", "stu dio:9000", "drv"}, "bad value for --osc: \"stu dio:9000\"" + oscForm},
      {{"--osc"}, "option --osc needs a value" + oscForm},
      {{"--udp", "localhost", "drv"}, "bad value for --udp: \"localhost\"" + udpForm},
      {{"--udp", "localhost:42x", "drv"}, "bad value for --udp: \"localhost:42x\"" + udpForm},
      {{"--udp", "localhost:4242,raw", "drv"},
       "bad value for --udp: \"localhost:4242,raw\": \"raw\" is not one of headtrack, scale=F, axes=X,Y,Z, "
       "smooth=MINCUTOFF/BETA"},
      {{"--udp", "localhost:4242,vmc", "drv"},
       "bad value for --udp: \"localhost:4242,vmc\": \"vmc\" is not one of headtrack, scale=F, axes=X,Y,Z, "
       "smooth=MINCUTOFF/BETA"},
      {{"--udp"}, "option --udp needs a value" + udpForm},
      {{"--scale", "0", "drv"}, "bad value for --scale: \"0\"; use --scale F, F a number above 0 and at most 3.40282e+38"},
      {{"--scale", "-2", "drv"}, "bad value for --scale: \"-2\"; use --scale F, F a number above 0 and at most 3.40282e+38"},
      {{"--scale", "nan", "drv"}, "bad value for --scale: \"nan\"; use --scale F, F a number above 0 and at most 3.40282e+38"},
      {{"--scale", "1e39", "drv"},
       "value for --scale too large: \"1e39\"; use --scale F, F a number above 0 and at most 3.40282e+38"},
      {{"--dofs", "3", "--udp", "localhost:4242", "drv"}, "--udp needs a pose of six DOFs; --dofs 3 gives a driver only 3"},
      {{"--dofs", "5", "--osc", "localhost:9000,vmc", "drv"},
       "--osc with vmc needs a pose of six DOFs; --dofs 5 gives a driver only 5"},
  };
  for (const auto& [args, message] : bad) {
    SCOPED_TRACE(message);
    std::vector<std::string> argv{host()};
    argv.insert(argv.end(), args.begin(), args.end());
    const testsupport::RunResult r = testsupport::runProgram(argv);
    EXPECT_EQ(r.exitCode, 2);
    // The whole of stderr is compared, so a second line or a missing newline fails as well.
    EXPECT_EQ(r.err, "channel-host: " + message + "; see --help\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(LiveOutSetup, AReceiverThatCannotBeUsedEndsTheRunBeforeAnyDriverStarts) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--osc", "nosuch.invalid:9000"},
       "cannot send to nosuch.invalid:9000 (--osc): the name nosuch.invalid is not known"},
      {{"--osc", "127.0.0.1:9000", "--udp", "255.255.255.255:4242"},
       "cannot send to 255.255.255.255:4242 (--udp): Permission denied"},
  };
  testsupport::TempDir dir;
  const std::string mark = dir.file("started");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A "driver" that would leave a mark if it were started.
    std::vector<std::string> argv{host(), "--quiet", "--script", "run 1; exit"};
    // The outputs go in before "--", since what follows it is the driver's command line.
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"--", "/usr/bin/touch", mark});
    const testsupport::RunResult r = testsupport::runProgram(argv);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err, "channel-host: " + c.message + "\n");
    EXPECT_EQ(r.out, "");
    // The mark would exist if touch had been started in place of a driver; this is the check that
    // the error came first.
    EXPECT_FALSE(std::filesystem::exists(mark));
  }
}

// ---- oscdump: the raw format against the CSV rows

TEST(LiveOutOsc, OscdumpGetsEveryCyclesValuesAndPoseAsTheCsvRowsWithRisingTimeTags) {
  if (!oscdumpPresent()) GTEST_SKIP() << "oscdump (liblo-tools) is not installed";
  const uint16_t port = freePort();
  // Into a file: a pipe that is not read while the run lasts would hold
  // oscdump up, and the datagrams it does not read would be lost.
  testsupport::TempDir dir;
  const std::string dumpFile = dir.file("oscdump.txt");
  // exec replaces the shell with oscdump, so the SIGTERM sent further down reaches oscdump itself
  // and not a shell in front of it.
  testsupport::Background dump({"/bin/sh", "-c", "exec oscdump -L " + std::to_string(port) + " > " + dumpFile});
  ASSERT_TRUE(waitBound(port));
  // Two drivers of 400 DOFs: each cycle's values come in several bundles.
  udptest::UdpReceiver raw;
  ASSERT_TRUE(raw.ok());
  // The two outputs differ only in that one leaves the format out and the other names raw. What
  // the second receiver counts can therefore be held against the summary line of the first.
  const testsupport::RunResult r = testsupport::runProgram(
      {host(), "--sim", "--csv", "--dofs", "400", "--drivers", "2", "--osc", "127.0.0.1:" + std::to_string(port),
       "--osc", raw.address() + ",raw", "--script", "run 30; exit", tracker()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  usleep(300000);  // the last datagrams reach oscdump
  dump.signal(SIGTERM);
  dump.wait(5000);
  const std::string dumped = testsupport::readFile(dumpFile);
  const std::vector<std::vector<std::string>> rows = csvValues(r.out);
  ASSERT_EQ(rows.size(), 30u);

  // Every datagram a bundle within one ethernet frame.
  int bundles = 0;
  while (std::optional<std::string> d = raw.receive(200)) {
    ++bundles;
    // 1472 is an ethernet payload of 1500 bytes less 20 for the IPv4 header and 8 for the UDP
    // header.
    EXPECT_LE(d->size(), 1472u);
    // The length is given because the eight-byte OSC bundle marker ends in a null, which a plain
    // string literal comparison would drop.
    EXPECT_EQ(d->compare(0, 8, std::string("#bundle\0", 8)), 0);
  }
  // One bundle per driver and cycle would make 60. The 400 floats of one driver are 1600 bytes,
  // more than one datagram may hold, so the count has to be higher.
  EXPECT_GT(bundles, 2 * 30);

  // oscdump's lines: TAG PATH TYPES VALUES..., by time tag.
  std::vector<std::string> tags;
  // Indexed by driver, then keyed by time tag, so that the parts of one cycle's values that came
  // in separate bundles meet under one key.
  std::map<std::string, std::vector<std::string>> values[2];
  std::map<std::string, std::vector<std::string>> poses[2];
  for (const std::string& line : lines(dumped)) {
    const std::vector<std::string> w = words(line);
    ASSERT_GE(w.size(), 3u) << line;
    // A tag is added only when it differs from the one before, so bundles sharing a cycle's tag
    // count once. A tag that came back after another would be added twice and break the size check
    // against the rows.
    if (tags.empty() || tags.back() != w[0]) tags.push_back(w[0]);
    // Anything that is not driver 1 is first taken for driver 0; the next assertion then fails for
    // a path that belongs to neither. The slash after the number keeps a path such as /driver/10/
    // from passing as driver 1.
    const int driver = w[1].rfind("/driver/1/", 0) == 0 ? 1 : 0;
    ASSERT_EQ(w[1].rfind("/driver/" + std::to_string(driver) + "/", 0), 0u) << line;
    // One type letter f for each value that follows the three leading words.
    EXPECT_EQ(w[2], std::string(w.size() - 3, 'f')) << line;
    auto& into = w[1].ends_with("/values") ? values[driver][w[0]] : poses[driver][w[0]];
    // Values are appended in the order they arrived, so the comparison with the row below also
    // fails if a part is missing, repeated or out of place.
    into.insert(into.end(), w.begin() + 3, w.end());
  }
  ASSERT_EQ(tags.size(), rows.size());
  for (size_t i = 1; i < tags.size(); ++i) EXPECT_LT(tags[i - 1], tags[i]) << "time tags rise";
  for (size_t c = 0; c < rows.size(); ++c) {
    SCOPED_TRACE("cycle " + std::to_string(c + 1));
    for (int d = 0; d < 2; ++d) {
      std::vector<std::string> expected;
      // Driver 1's values start at index 400 of the row, behind the 400 of driver 0.
      for (size_t i = 0; i < 400; ++i) expected.push_back(sixDecimals(asFloat(rows[c][400 * d + i])));
      EXPECT_EQ(values[d][tags[c]], expected);
      // The pose is the first six of the driver's values. This run sets no scale, so they are
      // expected unchanged.
      expected.resize(6);
      EXPECT_EQ(poses[d][tags[c]], expected);
    }
  }
  // The time tag is the wall clock: seconds since 1900, within a minute of now.
  const long long tagSeconds = std::stoll(tags.back().substr(0, 8), nullptr, 16);
  // 2208988800 is the number of seconds from 1900 to 1970: 70 years with 17 leap days are 25567
  // days of 86400 seconds. Taking it off turns the tag into Unix time.
  EXPECT_LT(std::llabs(tagSeconds - 2208988800LL - static_cast<long long>(time(nullptr))), 60);
  EXPECT_EQ(summaryLine(r.err, "osc 127.0.0.1:" + std::to_string(port) + " raw"),
            "  osc 127.0.0.1:" + std::to_string(port) + " raw: sent " + std::to_string(bundles) + ", dropped 0");
}

// ---- an exact receiver: float bits of both formats

// Listens on the ports given, prints "ready", then each message as
// PORT PATH TYPES ARGS, a float as its 32 bits in hex.
constexpr const char* kExactReceiver = R"(
import liblo, struct, sys, time
def bits(v):
    return '%08x' % struct.unpack('>I', struct.pack('>f', v))[0]
servers = []
for port in sys.argv[1].split(','):
    server = liblo.Server(int(port))
    def show(path, args, types, src, data, port=port):
        shown = [a if t == 's' else bits(a) for a, t in zip(args, types)]
        print(' '.join([port, path, types] + shown), flush=True)
    server.add_method(None, None, show)
    servers.append(server)
print('ready', flush=True)
end = time.time() + 60
while time.time() < end:
    for server in servers:
        server.recv(5)
)";

struct Quaternion {
  double w, x, y, z;
};

using Matrix = std::array<std::array<double, 3>, 3>;

// Zeroed first because the loops add into it. As matrices act on column vectors here, product(a,
// b) turns by b first and then by a.
Matrix product(const Matrix& a, const Matrix& b) {
  Matrix m{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) m[i][j] += a[i][k] * b[k][j];
  return m;
}

// The convention: Rz(about z)·Ry(about y)·Rx(about x), degrees.
Matrix conventionMatrix(double aboutZ, double aboutY, double aboutX) {
  // The turn about x acts first, then y, then z. Callers pass DOFs 3, 4 and 5 in that order, as
  // the angles about z, y and x.
  const double rad = M_PI / 180.0;
  const double cz = std::cos(aboutZ * rad), sz = std::sin(aboutZ * rad);
  const double cy = std::cos(aboutY * rad), sy = std::sin(aboutY * rad);
  const double cx = std::cos(aboutX * rad), sx = std::sin(aboutX * rad);
  const Matrix rz{{{cz, -sz, 0}, {sz, cz, 0}, {0, 0, 1}}};
  const Matrix ry{{{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}}};
  const Matrix rx{{{1, 0, 0}, {0, cx, -sx}, {0, sx, cx}}};
  return product(product(rz, ry), rx);
}

// Holds only for a quaternion of length 1, which the test checks before it compares. q and -q give
// the same matrix, so comparing matrices avoids depending on which of the two signs was sent.
Matrix matrixOf(const Quaternion& q) {
  return {{{1 - 2 * (q.y * q.y + q.z * q.z), 2 * (q.x * q.y - q.z * q.w), 2 * (q.x * q.z + q.y * q.w)},
           {2 * (q.x * q.y + q.z * q.w), 1 - 2 * (q.x * q.x + q.z * q.z), 2 * (q.y * q.z - q.x * q.w)},
           {2 * (q.x * q.z - q.y * q.w), 2 * (q.y * q.z + q.x * q.w), 1 - 2 * (q.x * q.x + q.y * q.y)}}};
}

// The inverse of floatBits. bit_cast needs both types to be the same size, hence the narrowing of
// stoul's result to 32 bits.
float fromBits(const std::string& hex) { return std::bit_cast<float>(static_cast<uint32_t>(std::stoul(hex, nullptr, 16))); }

TEST(LiveOutOsc, AnExactReceiverGetsTheFloatBitsOfRawAndTheConventionsTurnInVmc) {
  if (!pythonLibloPresent()) GTEST_SKIP() << "python3-liblo is not installed for /usr/bin/python3";
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("receive.py"), kExactReceiver);
  const uint16_t rawPort = freePort();
  // The first port is no longer held, so a second call may return it again. The loop below repeats
  // until they differ, because the messages are told apart by port.
  uint16_t vmcPort = freePort();
  while (vmcPort == rawPort) vmcPort = freePort();
  testsupport::Background receiver(
      {"/usr/bin/python3", dir.file("receive.py"), std::to_string(rawPort) + "," + std::to_string(vmcPort)});
  // The script prints this only after its servers exist on both ports, so the host is not started
  // before something can receive.
  ASSERT_EQ(receiver.readLine(10000), std::optional<std::string>("ready"));
  const std::string rawAt = "127.0.0.1:" + std::to_string(rawPort);
  const std::string vmcAt = "localhost:" + std::to_string(vmcPort);
  const testsupport::RunResult r = testsupport::runProgram(
      {host(), "--sim", "--csv", "--scale", "0.01", "--osc", rawAt, "--osc", vmcAt + ",vmc", "--script", "run 40; exit",
       tracker()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::vector<std::string>> rows = csvValues(r.out);
  ASSERT_EQ(rows.size(), 40u);
  std::vector<std::vector<std::string>> rawValues, rawPoses, trackers;
  std::vector<float> times;
  // 40 cycles: raw has two messages each, vmc two.
  for (int n = 0; n < 4 * 40; ++n) {
    // Nothing is assumed about how messages on the two ports interleave: each line is sorted by
    // port and path, and only the order within one kind of message is taken as the order of the
    // cycles.
    const std::optional<std::string> line = receiver.readLine(5000);
    ASSERT_TRUE(line.has_value()) << "message " << n;
    const std::vector<std::string> w = words(*line);
    ASSERT_GE(w.size(), 4u) << *line;
    const std::vector<std::string> args(w.begin() + 3, w.end());
    if (w[0] == std::to_string(rawPort)) {
      ASSERT_EQ(w[2], "ffffff") << *line;
      (w[1] == "/driver/0/values" ? rawValues : rawPoses).push_back(args);
      // The line above files any path other than /values under the poses, so the path is checked
      // here to keep a stray one from passing.
      EXPECT_TRUE(w[1] == "/driver/0/values" || w[1] == "/driver/0/pose") << *line;
    } else if (w[1] == "/VMC/Ext/T") {
      ASSERT_EQ(w[2], "f");
      times.push_back(fromBits(args[0]));
    } else {
      ASSERT_EQ(w[1], "/VMC/Ext/Tra/Pos");
      ASSERT_EQ(w[2], "sfffffff");
      EXPECT_EQ(args[0], "driver0");
      trackers.emplace_back(args.begin() + 1, args.end());
    }
  }
  receiver.signal(SIGTERM);
  ASSERT_EQ(rawValues.size(), 40u);
  ASSERT_EQ(rawPoses.size(), 40u);
  ASSERT_EQ(trackers.size(), 40u);
  ASSERT_EQ(times.size(), 40u);
  // The time in the vmc output counts from the first cycle, and the loop below requires it to rise
  // with each later one.
  EXPECT_EQ(times[0], 0.0f);
  for (size_t c = 0; c < rows.size(); ++c) {
    SCOPED_TRACE("cycle " + std::to_string(c + 1));
    std::vector<std::string> expected;
    // The values message carries the device's numbers untouched even though the run sets --scale
    // 0.01; only the pose is scaled.
    for (const std::string& v : rows[c]) expected.push_back(floatBits(asFloat(v)));
    EXPECT_EQ(rawValues[c], expected);
    // The pose's positions times the scale; its angles as they came.
    for (size_t i = 0; i < 3; ++i) expected[i] = floatBits(static_cast<float>(asFloat(rows[c][i]) * 0.01));
    // The expected positions were multiplied in double and rounded to float once. Multiplying by a
    // float 0.01 instead could differ in the last bit, which a comparison of bits would notice.
    EXPECT_EQ(rawPoses[c], expected);
    if (c > 0) {
      EXPECT_GT(times[c], times[c - 1]);
    }
    // vmc: y up, left-handed: its (x, y, z) is the convention's (x, z, y),
    // and a turn R is S·R·S, S swapping y and z.
    double v[6];
    for (int i = 0; i < 6; ++i) v[i] = asFloat(rows[c][static_cast<size_t>(i)]);
    std::array<float, 7> got{};
    for (size_t i = 0; i < 7; ++i) got[i] = fromBits(trackers[c][i]);
    EXPECT_EQ(got[0], static_cast<float>(v[0] * 0.01));
    EXPECT_EQ(got[1], static_cast<float>(v[2] * 0.01));
    EXPECT_EQ(got[2], static_cast<float>(v[1] * 0.01));
    // The message gives the quaternion as x, y, z, w after the three positions, while the struct
    // starts with w.
    const Quaternion q{got[6], got[3], got[4], got[5]};
    EXPECT_NEAR(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z, 1.0, 1e-6);
    const Matrix r0 = conventionMatrix(v[3], v[4], v[5]);
    // Swapping y and z is its own inverse, so the same matrix stands on both sides. A turn by a
    // about z, for example, comes out as a turn by -a about y, because the swap also changes the
    // handedness.
    const Matrix s{{{1, 0, 0}, {0, 0, 1}, {0, 1, 0}}};
    const Matrix want = product(product(s, r0), s);
    const Matrix have = matrixOf(q);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(have[i][j], want[i][j], 1e-6) << i << "," << j;
  }
}

// ---- the head-tracking datagram

TEST(LiveOutUdp, EachCyclesDatagramIsTheFirstDriversPoseAndOneNotFiniteIsCountedNotSent) {
  // This program is itself the driver here, with LIVETEST_NAN set, so cycles 3, 6, 9 and 12 hold a
  // NaN: of 12 cycles 8 are sendable and 4 are not.
  udptest::UdpReceiver receiver;
  udptest::UdpReceiver vmc;  // a tracker at a pose that is not a number is not sent either
  ASSERT_TRUE(receiver.ok() && vmc.ok());
  const testsupport::RunResult r =
      testsupport::runProgram({host(), "--fast", "--csv", "--drivers", "2", "--scale", "2.5", "--udp", receiver.address(),
                               "--osc", vmc.address() + ",vmc", "--script", "run 12; exit", selfPath()},
                              testDriverEnv(true));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::vector<std::string>> rows = csvValues(r.out);
  ASSERT_EQ(rows.size(), 12u);
  size_t sent = 0;
  for (size_t c = 0; c < rows.size(); ++c) {
    SCOPED_TRACE("cycle " + std::to_string(c + 1));
    // Nothing is read from the receiver for such a cycle. The next datagram must then match the
    // next row, so one sent by mistake would shift the pairs and fail.
    if ((c + 1) % 3 == 0) {
      EXPECT_EQ(rows[c][4], "nan");
      continue;  // not sent
    }
    const std::optional<std::string> d = receiver.receive(2000);
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d->size(), 48u);
    ++sent;
    const std::array<double, 6> expected = headtrackOfRow(rows[c], 2.5);
    const std::array<double, 6> got = datagramNumbers(*d);
    // The tolerance is relative to the value, so where 0 is expected the number has to be exactly
    // 0.
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(got[i], expected[i], 1e-9 * std::abs(expected[i])) << "value " << i;
  }
  // After the eight expected datagrams nothing more may be waiting.
  EXPECT_FALSE(receiver.receive(200).has_value());
  EXPECT_EQ(sent, 8u);
  EXPECT_EQ(summaryLine(r.err, "udp " + receiver.address()),
            "  udp " + receiver.address() + ": sent 8, dropped 4 (4 not finite)");
  EXPECT_EQ(summaryLine(r.err, "osc " + vmc.address() + " vmc"),
            "  osc " + vmc.address() + " vmc: sent 8, dropped 4 (4 not finite)");
  int bundles = 0;
  while (vmc.receive(200)) ++bundles;
  EXPECT_EQ(bundles, 8);
  EXPECT_NE(r.err.find("channel-host: udp " + receiver.address() +
                       ": a pose with a value that is not finite is not sent; counting on\n"),
            std::string::npos);
}

TEST(LiveOutUdp, AReceiverThatIsNotThereIsCountedAndNeverWaitedFor) {
  // Both outputs are aimed at this one closed port, so the raw OSC output and the head-tracking
  // output meet the same refusals.
  const uint16_t port = freePort();  // nothing listens there now
  const std::string at = "127.0.0.1:" + std::to_string(port);
  const testsupport::RunResult r = testsupport::runProgram(
      {host(), "--fast", "--quiet", "--udp", at, "--osc", at, "--script", "run 200; exit", selfPath()},
      testDriverEnv(false));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("  cycles            : 200\n"), std::string::npos) << r.out;
  for (const std::string& name : {"udp " + at, "osc " + at + " raw"}) {
    SCOPED_TRACE(name);
    // Each refusal comes back on the send after the one refused.
    const std::string line = summaryLine(r.out, name);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex("  " + name + " *: sent (\\d+), dropped (\\d+) \\((\\d+) refused by the receiver\\)")))
        << line;
    // Each cycle makes one datagram per output, and each is counted as either sent or dropped. How
    // the 200 divide depends on when the refusals come back, so only the sum is fixed, along with
    // there being at least one drop.
    EXPECT_EQ(std::stoi(m[1]) + std::stoi(m[2]), 200);
    EXPECT_GT(std::stoi(m[2]), 0);
    EXPECT_EQ(m[2], m[3]);
    EXPECT_NE(r.err.find("channel-host: " + name + ": the receiver refused a datagram: nothing listens there; counting on\n"),
              std::string::npos)
        << r.err;
  }
}

TEST(LiveOutUdp, UnderAListenersHostTheDatagramsAreTheCyclesItShows) {
  // The data runs from the simulated device to a broadcasting tracker, over a port to a second
  // tracker that listens under channel-host, and from there to the receiver. Each stage has to be
  // up before the next one starts.
  drivertest::SimDevice sim = drivertest::startSim({});
  ASSERT_FALSE(sim.path.empty());
  const uint16_t port = peertest::freePort();
  testsupport::RunOptions withDevice;
  withDevice.setEnv["OV_COM1"] = sim.path;
  // With sh -c the first word after the script becomes $0 and the next $1, which passes the path
  // and the port without quoting them into the text. Stderr is joined to stdout so that readLine
  // sees the ready message on either.
  testsupport::Background broadcaster(
      {"/bin/sh", "-c", "exec \"$0\" -OV_RUN -mode BROADCAST \"$1\" 2>&1", tracker(), std::to_string(port)}, withDevice);
  const std::string ready = "Broadcasting on PORT : " + std::to_string(port);
  bool broadcasting = false;
  // Looks through at most 20 lines for the ready message and stops early if no line comes.
  for (int n = 0; n < 20 && !broadcasting; ++n) {
    const std::optional<std::string> line = broadcaster.readLine(20000);
    if (!line) break;
    broadcasting = line->rfind(ready, 0) == 0;
  }
  ASSERT_TRUE(broadcasting);
  udptest::UdpReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  testsupport::RunOptions noDevice;
  // The listener gets no device of its own, so the moving values in its rows must have come from
  // the broadcaster.
  noDevice.setEnv["OV_COM1"] = "/dev/null";
  const testsupport::RunResult r = testsupport::runProgram(
      {host(), "--csv", "--udp", receiver.address(), "--script", "run 40; exit", tracker(), "-mode", "LISTEN",
       "127.0.0.1", std::to_string(port)},
      noDevice);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::vector<std::string>> rows = csvValues(r.out);
  ASSERT_EQ(rows.size(), 40u);
  EXPECT_NE(rows.front(), rows.back()) << "the broadcaster's values moved";
  for (size_t c = 0; c < rows.size(); ++c) {
    SCOPED_TRACE("cycle " + std::to_string(c + 1));
    const std::optional<std::string> d = receiver.receive(2000);
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d->size(), 48u);
    const std::array<double, 6> expected = headtrackOfRow(rows[c], 1.0);
    const std::array<double, 6> got = datagramNumbers(*d);
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(got[i], expected[i], 1e-9 * std::abs(expected[i])) << "value " << i;
  }
  broadcaster.signal(SIGINT);
  broadcaster.wait(20000);
}

}  // namespace

namespace {

// ---- the pose pipeline: the head-tracking receiver's convention, the centre

// The simulator replays one row of words: one word at `word`, the rest 0.
// The driver makes DOFs 0-2 of words 1-3 and DOFs 3, 4, 5 of words 5, 4, 6.
TEST(LiveOutHeadtrack, EachDofAloneMovesTheReceiversOwnNumberTheWayItsDocumentationSays) {
  // Each case moves a single input word and says which of the six numbers may change and with what
  // sign. The expected numbers are written out as factors, so this test does not use the pose
  // pipeline to check itself.
  struct Case {
    const char* what;
    int word;         // 1 to 6
    int16_t value;
    size_t dof;       // the DOF it moves
    size_t number;    // the receiver's number it must move
    double factor;    // the number per DOF value
  };
  // --scale 0.01: the device's units to metres; the receiver takes centimetres.
  const Case cases[] = {
      {"a step right moves TX up", 1, 10000, 0, 0, 1.0},
      {"a step forward moves TZ up (forward +)", 2, 10000, 1, 2, 1.0},
      {"a lift moves TY up", 3, 10000, 2, 1, 1.0},
      {"turning left is yaw to the left (right +)", 5, 10000, 3, 3, -1.0},
      {"tilting right is roll to the right", 4, 10000, 4, 5, 1.0},
      {"nodding up is pitch up", 6, 10000, 5, 4, 1.0},
      {"turning right past 180 wraps", 5, -30000, 3, 3, -1.0},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string row;
    // Builds one line of six words, for example "0 0 0 0 10000 0" for word 5 with 10000.
    for (int w = 1; w <= 6; ++w) row += (w == c.word ? std::to_string(c.value) : "0") + (w < 6 ? " " : "\n");
    const std::string words = dir.file("words");
    testsupport::writeFile(words, row);
    udptest::UdpReceiver receiver;
    ASSERT_TRUE(receiver.ok());
    const testsupport::RunResult r =
        testsupport::runProgram({host(), "--sim=--replay " + words, "--csv", "--scale", "0.01", "--udp",
                                 receiver.address() + ",headtrack", "--script", "run 3; exit", tracker()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::vector<std::string>> rows = csvValues(r.out);
    ASSERT_EQ(rows.size(), 3u);
    std::optional<std::string> last;
    // One datagram is read for each row and the last is kept, which pairs it with rows.back()
    // below.
    for (size_t n = 0; n < rows.size(); ++n) last = receiver.receive(2000);
    ASSERT_TRUE(last.has_value());
    ASSERT_EQ(last->size(), 48u);
    const std::array<double, 6> got = datagramNumbers(*last);
    double moved = asFloat(rows.back()[c.dof]);
    // If the word moved nothing, zeros on both sides would agree and the case would prove nothing.
    ASSERT_NE(moved, 0.0);
    if (c.dof >= 3) {
      // Takes off the nearest whole number of turns: 200 becomes -160 and -190 becomes 170.
      moved -= 360.0 * std::round(moved / 360.0);  // the receiver's angles lie within +-180
    } else {
      moved *= 0.01 * 100;  // to metres, then centimetres
    }
    for (size_t i = 0; i < 6; ++i) {
      // The five other numbers must stay at 0, so a mixed-up or doubled axis fails here too.
      const double expected = i == c.number ? c.factor * moved : 0.0;
      EXPECT_NEAR(got[i], expected, 1e-4) << "number " << i;
    }
    EXPECT_LE(std::abs(got[3]), 180.0);
  }
}

// oscdump's lines of one path: the floats of each, as printed.
std::vector<std::vector<double>> dumpedFloats(const std::string& dumped, const std::string& path) {
  std::vector<std::vector<double>> messages;
  for (const std::string& line : lines(dumped)) {
    const std::vector<std::string> w = words(line);
    if (w.size() < 3 || w[1] != path) continue;
    std::vector<double> floats;
    // The arguments start at the fourth word. When the first type is s, that argument is the
    // tracker's name and is skipped, which leaves the seven floats of a vmc message.
    for (size_t i = 3 + (w[2].front() == 's' ? 1 : 0); i < w.size(); ++i) floats.push_back(std::strtod(w[i].c_str(), nullptr));
    messages.push_back(floats);
  }
  return messages;
}

// After "recentre" the next packet of every output is the identity while
// the CSV rows keep the device's values; "recentre off" sends them as they
// are again; the summary says when.
TEST(LiveOutRecentre, AfterRecentreEveryOutputsNextPoseIsTheIdentityAndTheRowsStayRaw) {
  if (!oscdumpPresent()) GTEST_SKIP() << "oscdump (liblo-tools) is not installed";
  testsupport::TempDir dir;
  const uint16_t rawPort = freePort();
  const uint16_t vmcPort = freePort();
  testsupport::Background rawDump(
      {"/bin/sh", "-c", "exec oscdump -L " + std::to_string(rawPort) + " > " + dir.file("raw.txt")});
  testsupport::Background vmcDump(
      {"/bin/sh", "-c", "exec oscdump -L " + std::to_string(vmcPort) + " > " + dir.file("vmc.txt")});
  ASSERT_TRUE(waitBound(rawPort) && waitBound(vmcPort));
  udptest::UdpReceiver udp;
  ASSERT_TRUE(udp.ok());
  const testsupport::RunResult r = testsupport::runProgram(
      {host(), "--sim", "--csv", "--scale", "0.001", "--udp", udp.address(), "--osc",
       "127.0.0.1:" + std::to_string(rawPort) + ",axes=y,-x,z", "--osc", "127.0.0.1:" + std::to_string(vmcPort) + ",vmc",
       "--script", "run 10; recentre; run 10; recentre off; run 5; exit", tracker()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  usleep(300000);  // the last datagrams reach oscdump
  rawDump.signal(SIGTERM);
  vmcDump.signal(SIGTERM);
  rawDump.wait(5000);
  vmcDump.wait(5000);
  const std::vector<std::vector<std::string>> rows = csvValues(r.out);
  ASSERT_EQ(rows.size(), 25u);
  std::vector<std::array<double, 6>> datagrams;
  while (std::optional<std::string> d = udp.receive(500)) datagrams.push_back(datagramNumbers(*d));
  const std::vector<std::vector<double>> raw = dumpedFloats(testsupport::readFile(dir.file("raw.txt")), "/driver/0/pose");
  const std::vector<std::vector<double>> vmc =
      dumpedFloats(testsupport::readFile(dir.file("vmc.txt")), "/VMC/Ext/Tra/Pos");
  // With one pose per cycle in every output, index c means cycle c + 1 in the rows and in all
  // three lists. A single lost or extra message would shift the comparisons below, so the counts
  // are settled first.
  ASSERT_EQ(datagrams.size(), 25u);
  ASSERT_EQ(raw.size(), 25u);
  ASSERT_EQ(vmc.size(), 25u);
  // Cycle 11 is the first after the step: the identity everywhere.
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(datagrams[10][i], 0.0, 1e-9) << "udp number " << i;
    EXPECT_NEAR(raw[10][i], 0.0, 1e-6) << "raw pose number " << i;
  }
  // Position 0 and the quaternion x, y, z, w of no turn, with its 1 in the last place.
  const std::vector<double> vmcIdentity{0, 0, 0, 0, 0, 0, 1};
  for (size_t i = 0; i < 7; ++i) EXPECT_NEAR(vmc[10][i], vmcIdentity[i], 1e-6) << "vmc number " << i;
  // The rows keep the device's values, which move from cycle to cycle.
  EXPECT_NE(rows[10], rows[9]);
  // The device is away from zero in this cycle, so the zeros above come from recentring and not
  // from a device at rest.
  EXPECT_NE(asFloat(rows[10][0]), 0.0f);
  // Before and after: the device's pose (the raw output's axes map x to -y).
  for (size_t c : {size_t{9}, size_t{20}, size_t{24}}) {
    // Cycle 10 is the last before recentre, cycle 21 the first after recentre off, and cycle 25
    // the last of the run.
    SCOPED_TRACE("cycle " + std::to_string(c + 1));
    const std::array<double, 6> expected = headtrackOfRow(rows[c], 0.001);
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(datagrams[c][i], expected[i], 1e-9 + 1e-9 * std::abs(expected[i]));
    // With axes=y,-x,z the output's first number is the device's y, its second the negated x, and
    // its third z.
    EXPECT_NEAR(raw[c][0], 0.001 * asFloat(rows[c][1]), 1e-6);
    EXPECT_NEAR(raw[c][1], -0.001 * asFloat(rows[c][0]), 1e-6);
    EXPECT_NEAR(raw[c][2], 0.001 * asFloat(rows[c][2]), 1e-6);
  }
  // In between, relative to cycle 11's pose: not the identity once it moved.
  EXPECT_GT(std::abs(datagrams[15][0]) + std::abs(datagrams[15][1]) + std::abs(datagrams[15][2]), 1e-6);
  // The script's two steps count as two changes. The second takes effect at cycle 21, after the
  // two runs of 10.
  const std::string summary = summaryLine(r.err, "recentre");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(summary, m,
                               std::regex("  recentre          : 2 changes, the last cleared at cycle 21 \\(\\d+\\.\\d{3} s\\) by the script")))
      << summary;
}

}  // namespace

namespace {

// ---- the key r in the terminal table

bool tmuxPresent() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

// A tmux server of the test's own, on a socket in a temporary folder.
class Tmux {
 public:
  explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
  // Ends the server together with the channel-host in its session, also when an assertion leaves
  // the test early.
  ~Tmux() { run({"kill-server"}); }
  // Not copyable, because each copy's destructor would kill the same server.
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;
  testsupport::RunResult run(std::vector<std::string> args) const {
    // Naming the socket in each call keeps the commands on this server and away from one that the
    // user may be running.
    args.insert(args.begin(), {"/usr/bin/tmux", "-S", socket_});
    return testsupport::runProgram(args);
  }
  std::string screen() const { return run({"capture-pane", "-p", "-t", "pose"}).out; }
  // The screen once it holds `text` (within 20 s), empty if it never does.
  std::string waitFor(const std::string& text) const {
    for (int i = 0; i < 400; ++i) {
      const std::string s = screen();
      if (s.find(text) != std::string::npos) return s;
      usleep(50000);
    }
    return "";
  }

 private:
  std::string socket_;
};

TEST(LiveOutRecentre, TheKeyRInTheTerminalTableRecentresFromTheNextCycle) {
  if (!tmuxPresent()) GTEST_SKIP() << "tmux is not installed (make deps installs it)";
  testsupport::TempDir dir;
  udptest::UdpReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  Tmux tmux(dir.file("tmux"));
  // tmux receives this as one shell command line, so the paths are in single quotes to stay whole.
  // exec leaves channel-host itself as the pane's process.
  const std::string command = "exec '" + host() + "' --sim --rate 30 --udp " + receiver.address() +
                              " --script 'run 20s; exit' '" + tracker() + "'";
  // A detached session has no terminal to take its size from, so it is given one.
  ASSERT_EQ(tmux.run({"new-session", "-d", "-s", "pose", "-x", "160", "-y", "50", command}).exitCode, 0);
  // The summary stays on the screen after the run.
  tmux.run({"set-option", "-t", "pose", "remain-on-exit", "on"});
  // The key is sent only once the table shows that it is accepted; an r typed before that might
  // not be seen.
  ASSERT_NE(tmux.waitFor("r recentres the live outputs, Ctrl+C ends the run"), "") << tmux.screen();
  ASSERT_EQ(tmux.run({"send-keys", "-t", "pose", "r"}).exitCode, 0);
  const std::string shown = tmux.waitFor("recentre set at cycle");
  std::smatch m;
  // The cycle number is read from the screen, as the moment at which the key arrives differs from
  // run to run.
  ASSERT_TRUE(std::regex_search(shown, m, std::regex("recentre set at cycle ([1-9][0-9]*) \\([0-9.]+ s\\) by the key r")))
      << shown;
  const size_t cycle = std::stoul(m[1]);
  // Ends the run now instead of waiting out the 20 seconds of the script; the summary is still
  // expected on the screen.
  tmux.run({"send-keys", "-t", "pose", "C-c"});
  std::vector<std::array<double, 6>> datagrams;
  while (std::optional<std::string> d = receiver.receive(1000)) datagrams.push_back(datagramNumbers(*d));
  ASSERT_GT(datagrams.size(), cycle);
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(datagrams[cycle - 1][i], 0.0, 1e-9) << "number " << i;
  // Datagram n of the list, counted from 1, belongs to cycle n. Index cycle - 1 is thus the
  // recentred one and this is its predecessor, which must still show the device away from zero.
  const std::array<double, 6>& before = datagrams[cycle - 2];
  EXPECT_GT(std::abs(before[0]) + std::abs(before[1]) + std::abs(before[2]), 1e-6) << "the device's pose before";
  const std::string summary = tmux.waitFor("channel-host summary");
  EXPECT_NE(summary.find("  recentre          : 1 change, the last set at cycle " + m[1].str()), std::string::npos)
      << summary;
}

}  // namespace

namespace {

// ---- live into Blender: the add-on's receive-and-apply step

// Blender (headless) with the add-on listening; channel-host sends to it.
// After each applied packet the object's world matrix is the pose of that
// cycle's CSV row: translation times Rz·Ry·Rx, in metres, from the OSC raw
// format and, back from centimetres and the receiver's angles, from the
// head-tracking datagram.
TEST(LiveOutBlender, TheAddOnDrivesAnObjectToEachCyclesPose) {
  if (access("/usr/bin/blender", X_OK) != 0) GTEST_SKIP() << "Blender is not installed (make deps installs it when it can)";
  const std::string addOn = std::string(ZEV_SOURCE_DIR) + "/tools/take-tool/blender_live.py";
  const std::string check = std::string(ZEV_SOURCE_DIR) + "/tests/process/importers/blender_live_check.py";
  constexpr size_t kCycles = 20;
  // Passed on with std::to_string, which writes six decimals: 0.01 becomes 0.010000. A scale with
  // more decimals would reach the host rounded and no longer match the expected pose.
  constexpr double kScale = 0.01;
  for (const char* source : {"OSC", "HEADTRACK"}) {
    SCOPED_TRACE(source);
    const uint16_t port = freePort();
    testsupport::RunOptions blenderRun;
    blenderRun.timeoutMs = 60000;
    // Factory settings keep the user's own preferences and add-ons out. The exit code option turns
    // an exception in the script into exit code 1, which is checked at the end; the words after
    // the second "--" are for the script.
    testsupport::Background blender({"/usr/bin/blender", "-b", "--factory-startup", "--python-exit-code", "1",
                                     "--python", check, "--", addOn, std::to_string(port), source,
                                     std::to_string(kCycles)},
                                    blenderRun);
    bool ready = false;
    // Blender prints lines of its own while it starts, so up to 200 lines are passed over until
    // one is exactly "ready".
    for (int n = 0; n < 200 && !ready; ++n) {
      const std::optional<std::string> line = blender.readLine(30000);
      if (!line) break;
      ready = *line == "ready";
    }
    ASSERT_TRUE(ready);
    const std::string at = "127.0.0.1:" + std::to_string(port);
    const std::string output = std::string(source) == "OSC" ? "--osc" : "--udp";
    const testsupport::RunResult r =
        testsupport::runProgram({host(), "--sim", "--csv", "--scale", std::to_string(kScale), output, at, "--script",
                                 "run " + std::to_string(kCycles) + "; exit", tracker()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::vector<std::string>> rows = csvValues(r.out);
    ASSERT_EQ(rows.size(), kCycles);
    std::vector<std::vector<double>> matrices;
    // The count is tested before the read, so no further line is waited for once all 20 matrices
    // are in. A timeout or the end of the output also ends the loop, and the size check below then
    // fails.
    for (std::optional<std::string> line; matrices.size() < kCycles && (line = blender.readLine(30000));) {
      if (line->rfind("M ", 0) != 0) continue;
      std::vector<double> m;
      std::istringstream in(line->substr(2));
      for (double v; in >> v;) m.push_back(v);
      matrices.push_back(m);
    }
    const testsupport::RunResult end = blender.wait(30000);
    EXPECT_EQ(end.exitCode, 0) << end.out << end.err;
    ASSERT_EQ(matrices.size(), kCycles);
    for (size_t c = 0; c < kCycles; ++c) {
      SCOPED_TRACE("cycle " + std::to_string(c + 1));
      ASSERT_EQ(matrices[c].size(), 16u);
      // Both sources are held to the same pose in metres, so for HEADTRACK the add-on has to have
      // undone the centimetres and the receiver's axes and signs.
      const pose::Pose expected = pose::poseOf(
          {asFloat(rows[c][0]), asFloat(rows[c][1]), asFloat(rows[c][2]), asFloat(rows[c][3]), asFloat(rows[c][4]),
           asFloat(rows[c][5])},
          kScale);
      for (size_t i = 0; i < 3; ++i) {
        // The 16 numbers are a 4 by 4 matrix row by row: the translation is at 3, 7 and 11, and
        // the rotation in the first three places of each of those rows.
        EXPECT_NEAR(matrices[c][4 * i + 3], expected.position[i], 1e-6) << "position " << i;
        for (size_t j = 0; j < 3; ++j) EXPECT_NEAR(matrices[c][4 * i + j], expected.rotation[i][j], 2e-6) << i << j;
      }
      EXPECT_EQ(matrices[c][15], 1.0);
    }
  }
}

}  // namespace

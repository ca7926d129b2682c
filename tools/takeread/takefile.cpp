// The reader/validator: walks a file once, in order, and stops at the first
// thing that does not follow the take-file or buffered-data format.
#include "tools/takeread/takefile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string_view>
#include <utility>

#include "ZEV/hostlink/bufferformat.h"
#include "ZEV/take/takeformat.h"

namespace takeread {
namespace {

constexpr std::string_view kMagic = TAKE_FILE_MAGIC;
constexpr std::string_view kVersion = TAKE_FORMAT_VERSION;
// The leading newline is part of the marker. In a text take it is the empty line that closes the
// samples, in a binary take it stands between the last record and the words, so one string ends
// both kinds.
const std::string kEndMarker = std::string("\n") + TAKE_END_OF_DATA + "\n";
constexpr auto kPlaceholderWidth = static_cast<std::size_t>(TAKE_TIME_FIELD);  // characters after the colon

// The first problem found; carries its finished "line N: ..." text.
struct Problem {
  // Thrown by Reader and caught by this exact type in readTakeFile and salvageTake. It has no
  // standard base class, so a handler for std::exception would let it pass.
  std::string text;
};

// Serves the messages and also the strict parsing: a parsed line is formatted again and must equal
// the bytes read. vsnprintf takes its decimal point from the C locale while from_chars expects
// '.', so those comparisons need a locale whose point is '.'. The attribute lets the compiler
// check arguments against the format string.
__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  // The first vsnprintf uses up `args`, so a second pass needs its own copy.
  std::va_list again;
  va_copy(again, args);
  // One pass into a local buffer serves nearly every line; longer texts get a second.
  std::array<char, 256> local{};
  const int length = std::vsnprintf(local.data(), local.size(), fmt, args);
  va_end(args);
  std::string text;  // stays empty if formatting fails
  // The returned length leaves out the terminator: 255 characters still fit into the 256 bytes,
  // 256 go to the second pass.
  if (length >= 0 && static_cast<std::size_t>(length) < local.size()) {
    text.assign(local.data(), static_cast<std::size_t>(length));
  } else if (length >= 0) {
    text.resize(static_cast<std::size_t>(length));
    // The extra byte is the string's own terminator position, where vsnprintf writes its zero.
    std::vsnprintf(text.data(), text.size() + 1, fmt, again);
  }
  va_end(again);
  return text;
}

// A line as it can be shown in a message: control bytes escaped, long lines cut.
std::string showLine(std::string_view line) {
  // Counts bytes of the line, not of the output, where one byte may become the four characters of
  // "\x1b". A line of 48 bytes is shown whole; from 49 on, "..." follows the closing quote.
  constexpr std::size_t kShown = 48;
  std::string text = "\"";
  for (std::size_t i = 0; i < line.size() && i < kShown; ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == '\t') {
      text += "\\t";
    } else if (c == '\r') {
      text += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      // Bytes from 0x7f up are escaped too, so UTF-8 text appears as hex and the message stays
      // plain ASCII.
      text += format("\\x%02x", c);
    } else {
      text += static_cast<char>(c);
    }
  }
  text += line.size() > kShown ? "\"..." : "\"";
  return text;
}

// True when the whole text is one number: leading blanks, a '+' or trailing characters fail. "nan"
// and "inf" are accepted, so later code has to cope with them. After a false result `value` may
// already hold the part that did parse, as with "1.5x".
bool parseDouble(std::string_view text, double& value) {
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

// Whole text again, and a number outside the range of int fails. Leading zeros as in "007" pass,
// which is why callers also compare the text with its formatted form.
bool parseInt(std::string_view text, int& value) {
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

// Splits on runs of blanks.
std::vector<std::string_view> words(std::string_view line) {
  // The parts are views into the line and so into the file's bytes; they stay valid as long as
  // those do. A tab does not split, it stays inside a word and makes its parse fail.
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    // Blanks at the end of the line leave `start` at the line's size, which must not yield an
    // empty word.
    if (i > start) parts.push_back(line.substr(start, i - start));
  }
  return parts;
}

// The keyword of a header label: "\tFILE_TYPE   :" names FILE_TYPE.
std::string keywordOf(std::string_view label) {
  const std::size_t first = label.find_first_not_of('\t');
  const std::size_t last = label.find_last_not_of(" :");
  // For "\tFILE_TYPE   :" `first` is 1 and `last` is 9, the final E, so nine characters are kept.
  return std::string(label.substr(first, last + 1 - first));
}

// Walks the bytes line by line; every failure names the line it concerns.
class Reader {
 public:
  // Keeps a reference, not a copy: the bytes must outlive the reader and the views it hands out.
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}

  // Takes the line explicitly for problems that show up later or beyond the current line, such as
  // a header time that disagrees with the samples.
  [[noreturn]] void failLine(int line, const std::string& what) const {
    throw Problem{format("line %d: ", line) + what};
  }
  [[noreturn]] void fail(const std::string& what) const { failLine(line_, what); }
  // For binary records, where line numbers mean nothing; the offset counts from 0 at the start of
  // the file.
  [[noreturn]] void failByte(std::size_t offset, const std::string& what) const {
    throw Problem{format("byte %zu: ", offset) + what};
  }

  bool atEnd() const { return pos_ >= bytes_.size(); }
  std::size_t offset() const { return pos_; }
  int lineNumber() const { return line_; }
  const std::string& bytes() const { return bytes_; }

  // The next line without its line end; `expected` names what should be there.
  std::string_view next(const std::string& expected) {
    // Counted before the checks, so that a failure at the end of the file names the line that
    // should have followed.
    ++line_;
    if (atEnd()) fail("file ends where " + expected + " was expected");
    const std::size_t end = bytes_.find('\n', pos_);
    // A last line without its newline counts as cut short, even if its text looks complete.
    if (end == std::string::npos) fail("file ends in the middle of a line (truncated)");
    const std::string_view line(bytes_.data() + pos_, end - pos_);
    pos_ = end + 1;
    return line;
  }

  void expectExact(std::string_view text, const std::string& label) {
    const std::string_view line = next(label);
    if (line != text) fail("expected " + label + ", found " + showLine(line));
  }

  // The line of a header label, beginning with `prefix`; returns the rest.
  std::string_view expectLabel(std::string_view label, std::string_view prefix) {
    const std::string what = "the " + keywordOf(label) + " line";
    const std::string_view line = next(what);
    if (!line.starts_with(prefix)) fail("expected " + what + ", found " + showLine(line));
    return line.substr(prefix.size());
  }

  // A "label value" line; returns the value.
  std::string_view expectField(std::string_view label) {
    return expectLabel(label, std::string(label) + " ");
  }

  // `limit` itself is allowed. Comparing with to_string refuses other spellings such as "007" or
  // "-0", while "-3" passes that test and is then reported as out of range.
  int expectCount(std::string_view text, const std::string& what, int limit) {
    int value = 0;
    if (!parseInt(text, value) || std::to_string(value) != text) {
      fail(what + " is not a whole number: " + showLine(text));
    }
    if (value < 0 || value > limit) fail(format("%s %d is out of range", what.c_str(), value));
    return value;
  }

 private:
  const std::string& bytes_;
  std::size_t pos_ = 0;
  int line_ = 0;
};

// MIN_TIME/MAX_TIME: written blank and patched with " %.4f" in place, so the
// part after the colon keeps its 26 characters.
// A take cut short still has them blank; `blankAllowed` reads that as 0.
struct TimeField {
  double value = 0.0;
  std::size_t at = 0;  // offset of the 26 characters after the colon
};

// The field must be one blank, a number with exactly four decimals, then blanks to the full width.
// " 12.3456" and 18 more blanks pass; "12.5" is refused because it formats back as "12.5000".
TimeField patchedTime(Reader& reader, std::string_view label, bool blankAllowed) {
  const std::string keyword = keywordOf(label);
  const std::string_view rest = reader.expectLabel(label, label);
  TimeField field;
  // The view points into the reader's bytes, so the pointer difference is the field's offset in
  // the file, where patchTime can write later.
  field.at = static_cast<std::size_t>(rest.data() - reader.bytes().data());
  if (rest.size() != kPlaceholderWidth) {
    reader.fail(format("%s line has %zu characters after the colon instead of %zu",
                       keyword.c_str(), rest.size(), kPlaceholderWidth));
  }
  if (rest.find_first_not_of(' ') == std::string_view::npos) {
    if (blankAllowed) return field;
    reader.fail(keyword + " is still blank: the take was never closed");
  }
  // Searched from 1 because position 0 is the leading blank. In " 12.3456 ..." the next blank is
  // at 8, giving the 7 characters of the number; without one the number runs to the end of the
  // field.
  const std::size_t blank = rest.find(' ', 1);
  const std::string_view number = rest.substr(1, blank == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : blank - 1);
  const std::string_view tail = rest.substr(1 + number.size());
  double value = 0.0;
  if (rest[0] != ' ' || !parseDouble(number, value) || format("%.4f", value) != number ||
      tail.find_first_not_of(' ') != std::string_view::npos) {
    reader.fail("malformed " + keyword + " value " + showLine(rest));
  }
  field.value = value;
  return field;
}

// The header holds four decimals, the sample a float, so a tolerance is needed that grows with the
// time: at 5000 s it is 0.0001 + 0.005 = 0.0051. The plain comparison comes first because two
// equal infinities have a NaN difference. A NaN header time agrees with nothing.
bool timesAgree(double header, double samples) {
  return header == samples || std::fabs(header - samples) <= 1e-4 + 1e-6 * std::fabs(samples);
}

// Where the two times stand: the line numbers for messages once the samples are known, the offsets
// for patching a salvaged take.
struct HeaderLines {
  int minTimeLine = 0;
  int maxTimeLine = 0;
  std::size_t minTimeAt = 0;
  std::size_t maxTimeAt = 0;
};

// Reads the lines in their fixed order up to the first byte of the samples, and throws a Problem
// at the first mismatch. `file` is filled as it goes, so after a throw it is partly set.
HeaderLines readTakeHeader(Reader& reader, TakeFile& file, bool blankTimesAllowed) {
  HeaderLines lines;
  const std::string_view first = reader.next("the title line");
  const std::string title = std::string(kMagic) + " V";
  if (!first.starts_with(title)) reader.fail("expected the title line, found " + showLine(first));
  // Everything after " V" is the version, so trailing characters on the title line count as a
  // different version.
  file.version = first.substr(title.size());
  if (file.version != kVersion) {
    reader.fail("unsupported take-file version " + showLine(file.version) + " (this tool reads V" +
                std::string(kVersion) + ")");
  }
  reader.expectExact("#", "\"#\"");
  const std::string_view creation = reader.next("the Creation line");
  if (!creation.starts_with("# Creation: ")) {
    reader.fail("expected the Creation line, found " + showLine(creation));
  }
  file.creation = creation.substr(std::strlen("# Creation: "));
  std::string_view line = reader.next("\"#\"");
  // The User line is optional. When it is there, the next line is fetched in its place, so the
  // check for "#" below serves both cases.
  if (line.starts_with("# User    : ")) {
    file.user = std::string(line.substr(std::strlen("# User    : ")));
    line = reader.next("\"#\"");
  }
  if (line != "#") reader.fail("expected \"#\", found " + showLine(line));
  reader.expectExact("#", "\"#\"");

  const std::string_view type = reader.expectField(TAKE_LABEL_FILE_TYPE);
  int typeCode = -1;
  // The position in the name table is the type code, which decides below whether records or text
  // follow and whether there is a column heading.
  for (int i = 0; i < TAKE_FILE_TYPES; ++i) {
    if (type == TAKE_FILE_TYPE_NAMES[i]) typeCode = i;
  }
  if (typeCode < 0) reader.fail("unknown FILE_TYPE " + showLine(type));
  file.binary = takeTypeHasRecords(typeCode);
  file.fileType = type;
  file.takeFile = reader.expectField(TAKE_LABEL_TAKE_FILE);
  file.scene = reader.expectField(TAKE_LABEL_SCENE_NAME);
  file.driver = reader.expectField(TAKE_LABEL_DRIVER_NAME);
  file.numDofs = reader.expectCount(reader.expectField(TAKE_LABEL_NUM_DOFS), "NUM_DOFS", TAKE_MAX_DOFS);
  const TimeField minTime = patchedTime(reader, TAKE_LABEL_MIN_TIME, blankTimesAllowed);
  // Taken at once, since the next read moves the reader's line number on.
  lines.minTimeLine = reader.lineNumber();
  const TimeField maxTime = patchedTime(reader, TAKE_LABEL_MAX_TIME, blankTimesAllowed);
  lines.maxTimeLine = reader.lineNumber();
  file.minTime = minTime.value;
  file.maxTime = maxTime.value;
  lines.minTimeAt = minTime.at;
  lines.maxTimeAt = maxTime.at;
  file.startTc = reader.expectField(TAKE_LABEL_START_TC);
  file.endTc = reader.expectField(TAKE_LABEL_END_TC);
  // Both flags have the same form, so each label is paired with the field its value goes to.
  for (auto [label, flag] : {std::pair{TAKE_LABEL_DOF_GROUPED, &file.dofGrouped},
                             std::pair{TAKE_LABEL_DOF_COUNTED, &file.dofCounted}}) {
    const std::string_view value = reader.expectField(label);
    if (value != "TRUE" && value != "FALSE") {
      reader.fail(keywordOf(label) + " must be TRUE or FALSE, found " + showLine(value));
    }
    *flag = value == "TRUE";
  }
  reader.expectExact("", "an empty line");
  reader.expectExact(TAKE_START_OF_DATA, TAKE_START_OF_DATA);
  if (takeTypeHasHeading(typeCode)) {
    reader.expectExact(TAKE_ASCII_HEADING, "the column heading");
    reader.expectExact("", "an empty line");
  }
  // A take gives the number of DOFs but no list, so they are 0 to numDofs - 1. Ascending order is
  // what dofColumn's binary search relies on.
  for (int dof = 0; dof < file.numDofs; ++dof) file.dofs.push_back(dof);
  file.markers.assign(file.dofs.size(), 0);
  return lines;
}

// Checks what every sample, text or binary, must hold.
void checkSample(const TakeFile& file, int dof, int count, const std::string& which,
                 const std::function<void(const std::string&)>& fail) {
  // With six DOFs the indices 0 to 5 pass. Failing goes through the callback because a text sample
  // is reported by its line and a record by its byte offset.
  if (dof < 0 || dof >= file.numDofs) {
    fail(format("%s has DOF index %d, outside 0 to %d", which.c_str(), dof, file.numDofs - 1));
  }
  if (count < 0) fail(format("%s has a negative count %d", which.c_str(), count));
}

// One sample line; false at the empty line that ends the samples.
bool readTextSample(Reader& reader, TakeFile& file) {
  const std::string_view line = reader.next("a sample line or END-OF-DATA");
  if (line.empty()) return false;
  const auto parts = words(line);
  double time = 0.0;
  int dof = 0;
  int count = 0;
  double value = 0.0;
  // words() ignores how many blanks separate the numbers, so the line is formatted again with
  // fixed widths and compared. This refuses wrong spacing, extra digits or another notation, even
  // where the numbers themselves parse.
  if (parts.size() != 4 || !parseDouble(parts[0], time) || !parseInt(parts[1], dof) ||
      !parseInt(parts[2], count) || !parseDouble(parts[3], value) ||
      format("%12.6f %4d %10d %12g", time, dof, count, value) != line) {
    reader.fail("malformed sample line " + showLine(line));
  }
  checkSample(file, dof, count, "sample", [&](const std::string& what) { reader.fail(what); });
  // Reached when all checks have passed, so a bad line leaves no sample behind. The count becomes
  // the sample's key.
  file.samples.push_back({dof, count, static_cast<float>(value), static_cast<float>(time)});
  return true;
}

// The end after the empty line: END-OF-DATA and nothing more.
void readTextEnd(Reader& reader) {
  reader.expectExact(TAKE_END_OF_DATA, "END-OF-DATA after the empty line");
  if (!reader.atEnd()) {
    // The surplus has not been read, so it belongs to the line after the current one.
    reader.failLine(reader.lineNumber() + 1, "unexpected data after END-OF-DATA");
  }
}

// `wholeEnd` follows the end of the last whole sample, so that a reader of a
// damaged take knows what it can keep.
void readTextSamples(Reader& reader, TakeFile& file, std::size_t& wholeEnd) {
  do {
    // Set before each line is read. If that line is bad, this stays at its start; at a normal end
    // it is the start of the empty line, which is where kEndMarker begins.
    wholeEnd = reader.offset();
  } while (readTextSample(reader, file));
  readTextEnd(reader);
}

// The binary record at pos (the samples begin at start).
void readBinaryRecord(const Reader& reader, TakeFile& file, std::size_t start, std::size_t pos) {
  const auto* record = reinterpret_cast<const unsigned char*>(reader.bytes().data() + pos);
  // Numbered from 1: at `start` itself this is record 1.
  const std::string which = format("record %zu", (pos - start) / TAKE_RECORD_SIZE + 1);
  // Throws, so a record that fails a check is not added to the samples.
  const auto fail = [&](const std::string& what) { reader.failByte(pos, what); };
  if (record[TAKE_RECORD_DOF + 2] != 0 || record[TAKE_RECORD_DOF + 3] != 0) fail(which + " has nonzero bytes 2-3");
  const TakeRecord sample = takeDecodeRecord(record);
  checkSample(file, sample.dof, sample.count, which, fail);
  file.samples.push_back({sample.dof, sample.count, sample.value, sample.time});
}

// Where the records end: before the end marker when the file has one.
std::size_t binaryRecordsEnd(const std::string& bytes, std::size_t start) {
  // The size test keeps the marker within the data. Without it the newline that ends the
  // START-OF-DATA line could be taken for the marker's first character when no separate newline
  // follows.
  const bool marked = bytes.size() - start >= kEndMarker.size() && bytes.ends_with(kEndMarker);
  return marked ? bytes.size() - kEndMarker.size() : bytes.size();
}

// `pos` is the caller's variable and moves on after a record has been accepted, so after a throw
// it is the end of the last good record. The reader's own position stays at the start of the
// samples.
void readBinarySamples(const Reader& reader, TakeFile& file, std::size_t& pos) {
  const std::string& bytes = reader.bytes();
  const std::size_t start = reader.offset();
  const std::size_t end = binaryRecordsEnd(bytes, start);
  const bool marked = end != bytes.size();
  pos = start;
  // `pos` advances when a full record fits before `end`, so it never passes `end` and the unsigned
  // difference cannot wrap.
  for (; end - pos >= TAKE_RECORD_SIZE; pos += TAKE_RECORD_SIZE) readBinaryRecord(reader, file, start, pos);
  const std::size_t left = bytes.size() - pos;
  if (marked) {
    // The one way to succeed: the marker is present and the records fill the space before it
    // exactly.
    if (pos == end) return;
    reader.failByte(pos, format("truncated record: %zu of %zu bytes before END-OF-DATA",
                                end - pos, TAKE_RECORD_SIZE));
  }
  // Has to come before the next test, because an empty rest is a prefix of the marker too.
  if (left == 0) reader.failByte(pos, "file ends without END-OF-DATA");
  if (kEndMarker.starts_with(std::string_view(bytes).substr(pos))) {
    reader.failByte(pos, "file ends inside END-OF-DATA (truncated)");
  }
  reader.failByte(pos, format("truncated record: %zu of %zu bytes, and no END-OF-DATA", left,
                              TAKE_RECORD_SIZE));
}

// Folded like the recorder does, so samples with a NaN time are passed over.
void foldTimes(const std::vector<Sample>& samples, float& lo, float& hi) {
  // With no samples both keep these starting values, and the header is then compared with them.
  lo = TAKE_MIN_TIME_START;
  hi = TAKE_MAX_TIME_START;
  for (const Sample& sample : samples) {
    // Two separate tests, not an else, because one sample can be both the earliest and the latest.
    // Comparisons with NaN are false.
    if (sample.time < lo) lo = sample.time;
    if (sample.time > hi) hi = sample.time;
  }
}

// Runs after the samples are read, as the header times can be judged against them by then; hence
// the line numbers saved in `lines`.
void checkPatchedTimes(const Reader& reader, const TakeFile& file, const HeaderLines& lines) {
  float lo = 0.0f;
  float hi = 0.0f;
  foldTimes(file.samples, lo, hi);
  if (!timesAgree(file.minTime, lo)) {
    reader.failLine(lines.minTimeLine,
                    format("MIN_TIME %.4f does not match the earliest sample time %s",
                           file.minTime, file.samples.empty() ? "(no samples)"
                                                               : numberText(lo).c_str()));
  }
  if (!timesAgree(file.maxTime, hi)) {
    reader.failLine(lines.maxTimeLine,
                    format("MAX_TIME %.4f does not match the latest sample time %s", file.maxTime,
                           file.samples.empty() ? "(no samples)" : numberText(hi).c_str()));
  }
}

// Either way `wholeEnd` tells how far the samples are whole, also when the call ends in a throw.
void readSamples(Reader& reader, TakeFile& file, std::size_t& wholeEnd) {
  if (file.binary) {
    readBinarySamples(reader, file, wholeEnd);
  } else {
    readTextSamples(reader, file, wholeEnd);
  }
}

TakeFile readTake(Reader& reader) {
  TakeFile file;
  file.kind = FileKind::Take;
  const HeaderLines lines = readTakeHeader(reader, file, false);
  // Needed for the call; a plain read makes no use of it, unlike salvageTake.
  std::size_t wholeEnd = 0;
  readSamples(reader, file, wholeEnd);
  checkPatchedTimes(reader, file, lines);
  return file;
}

// The times a closed take's header carries, " %.4f" over the 26 blanks.
bool patchTime(std::string& bytes, std::size_t at, float time) {
  // Overwrites as many characters as it writes, so the length of the bytes and the other field's
  // offset do not change. A very large float can need 39 digits before the point; that does not
  // fit, and the bytes are left untouched.
  const std::string text = format(" %.4f", static_cast<double>(time));
  if (text.size() > kPlaceholderWidth) return false;
  bytes.replace(at, text.size(), text);
  return true;
}

// "%d\n" DOF count, then per DOF "DOF %d %d\n" and that many "%g %g\n" lines.
TakeFile readBuffered(Reader& reader) {
  TakeFile file;
  file.kind = FileKind::Buffered;
  const int listed = reader.expectCount(reader.next("the DOF count"), "the DOF count", INT32_MAX);
  for (int i = 0; i < listed; ++i) {
    const std::string_view line = reader.next(format("the DOF line of DOF entry %d", i + 1));
    const auto parts = words(line);
    int dof = 0;
    int count = 0;
    // As with sample lines, the formatted form must match exactly, so doubled blanks or leading
    // zeros are refused.
    if (parts.size() != 3 || parts[0] != BUFFER_DOF_WORD || !parseInt(parts[1], dof) ||
        !parseInt(parts[2], count) || format("%s %d %d", BUFFER_DOF_WORD, dof, count) != line) {
      reader.fail("expected \"DOF <index> <count>\", found " + showLine(line));
    }
    if (dof < 0) reader.fail(format("negative DOF index %d", dof));
    if (count < 0) reader.fail(format("DOF %d has a negative count %d", dof, count));
    // Equal indices fail as well, so each DOF has one entry and `dofs` stays sorted for dofColumn.
    if (!file.dofs.empty() && dof <= file.dofs.back()) {
      reader.fail(format("DOF %d listed after DOF %d: indices must ascend", dof, file.dofs.back()));
    }
    file.dofs.push_back(dof);
    file.markers.push_back(0);
    // Marker lines are included in the count, so a DOF may yield fewer samples than it announces.
    for (int j = 0; j < count; ++j) {
      const std::string_view sample =
          reader.next(format("sample %d of %d of DOF %d", j + 1, count, dof));
      const auto values = words(sample);
      double value = 0.0;
      double time = 0.0;
      if (values.size() != 2 || !parseDouble(values[0], value) ||
          !parseDouble(values[1], time) || format("%g %g", value, time) != sample) {
        reader.fail("expected \"<value> <time>\", found " + showLine(sample));
      }
      // The marker as "%g" wrote it reads back as the same float.
      if (static_cast<float>(value) == BUFFER_MARKER && static_cast<float>(time) == BUFFER_MARKER) {
        ++file.markers.back();
      } else {
        // The number of markers seen so far for this DOF is the sample's period: for value,
        // marker, value, the two samples get keys 0 and 1.
        file.samples.push_back(
            {dof, file.markers.back(), static_cast<float>(value), static_cast<float>(time)});
      }
    }
  }
  if (!reader.atEnd()) {
    reader.failLine(reader.lineNumber() + 1, "unexpected data after the last DOF entry");
  }
  return file;
}

// Digits alone: an empty line, a sign, a blank or a carriage return makes it something else.
bool isBufferedCount(std::string_view line) {
  return !line.empty() && line.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

// Judges by the first line, or by all bytes when there is no newline. The version is not looked
// at, so a take of another version still counts as a take and gets its own message from the header
// check.
std::optional<FileKind> fileKindOf(const std::string& bytes) {
  const std::string_view firstLine = std::string_view(bytes).substr(0, bytes.find('\n'));
  if (firstLine.starts_with(kMagic)) return FileKind::Take;
  if (isBufferedCount(firstLine)) return FileKind::Buffered;
  return std::nullopt;
}

// Turns a thrown Problem into `problem` and an empty result. On success `problem` is left as it
// was.
std::optional<TakeFile> readTakeFile(const std::string& bytes, std::string& problem) {
  if (bytes.empty()) {
    problem = "line 1: the file is empty";
    return std::nullopt;
  }
  try {
    Reader reader(bytes);
    const auto kind = fileKindOf(bytes);
    if (kind == FileKind::Take) return readTake(reader);
    if (kind == FileKind::Buffered) return readBuffered(reader);
    reader.failLine(1, "neither a take file (it would begin \"" + std::string(kMagic) +
                           " V1.10\") nor a buffered-data file (a DOF count)");
  } catch (const Problem& found) {
    problem = found.text;
  }
  return std::nullopt;
}

// Damage in the header is fatal, because the samples cannot be interpreted without it. Damage
// after it is recorded, and the samples before it are kept. If a text take breaks off in its third
// sample line, `closed` holds the header, two samples and the end marker.
std::optional<Salvage> salvageTake(const std::string& bytes, std::string& problem) {
  if (fileKindOf(bytes) != FileKind::Take) {
    problem = "line 1: not a take file (it would begin \"" + std::string(kMagic) + " V" + std::string(kVersion) + "\")";
    return std::nullopt;
  }
  Salvage salvage;
  Reader reader(bytes);
  HeaderLines lines;
  try {
    lines = readTakeHeader(reader, salvage.file, true);
  } catch (const Problem& found) {
    problem = "the header is not whole, nothing can be kept: " + found.text;
    return std::nullopt;
  }
  salvage.file.kind = FileKind::Take;
  std::size_t wholeEnd = reader.offset();
  try {
    readSamples(reader, salvage.file, wholeEnd);
  } catch (const Problem& found) {
    // Not a failure here: the samples read so far stay in salvage.file, and `wholeEnd` marks the
    // same point in the bytes.
    salvage.damage = found.text;
  }
  // What a closed take has at its end and in its header.
  salvage.closed = bytes.substr(0, wholeEnd) + std::string(kEndMarker);
  float lo = 0.0f;
  float hi = 0.0f;
  foldTimes(salvage.file.samples, lo, hi);
  // The header lies before `wholeEnd`, so offsets found in the original bytes hold in `closed`
  // too.
  if (!patchTime(salvage.closed, lines.minTimeAt, lo) ||
      !patchTime(salvage.closed, lines.maxTimeAt, hi)) {
    problem = "the sample times are too large for the header's MIN_TIME and MAX_TIME";
    return std::nullopt;
  }
  // Keeps the struct in step with the patched header, which may have been blank and read as 0.
  salvage.file.minTime = lo;
  salvage.file.maxTime = hi;
  return salvage;
}

std::optional<std::string> loadFile(const std::string& path, std::string& problem) {
  std::error_code code;
  // Checked first, since on some systems a directory opens as a stream and fails at the first
  // read. With `code` the call does not throw; a missing path gives false and is reported by the
  // open below.
  if (std::filesystem::is_directory(path, code)) {
    problem = "cannot read: it is a directory";
    return std::nullopt;
  }
  // Binary mode keeps line ends untranslated, so byte offsets and record contents match the file.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problem = std::string("cannot open: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    problem = "cannot read the file";
    return std::nullopt;
  }
  return bytes;
}

std::string numberText(float value) {
  std::array<char, 64> text{};
  const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
  return std::string(text.data(), result.ptr);
}

// Needs `dofs` in ascending order. For {0, 2, 5}, DOF 2 gives column 1. A DOF not in the list
// gives the place where it would be inserted, which can equal dofs.size(), so callers should pass
// listed DOFs.
std::size_t dofColumn(const TakeFile& file, int dof) {
  return static_cast<std::size_t>(std::lower_bound(file.dofs.begin(), file.dofs.end(), dof) -
                                  file.dofs.begin());
}

// What Sample::key means depends on the kind: the count column of a take, or the number of markers
// before the sample in buffered data.
const char* keyName(const TakeFile& file) {
  return file.kind == FileKind::Take ? "count" : "period";
}

}  // namespace takeread

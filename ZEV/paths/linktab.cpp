// Drive table and link-table rules: built once at start-up from the drive
// map and $OV_LOCATION\LinkTab.ini, read-only afterwards.
//
// Every field holds at most LINKTAB_FIELD - 1 characters. A word that would
// not fit (with its trailing '/') is refused, never cut: a cut path would
// silently name another place. A refused share name leaves its drive empty;
// a refused link-table word skips its line with a message.
#include "ZEV/paths/linktab.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

// The path translation's state, built at start-up and read-only afterwards.
LinkTabState linktab;

}  // namespace

const LinkTabState& linktab_state() { return linktab; }

void linktab_set_debug(bool on) { linktab.linktab_debug = on; }

namespace {

constexpr int LINE_BUFFER = 2048;
constexpr int LINE_LIMIT = 2047;  // fgets limit: at most 2046 characters a read
constexpr size_t UNC_BUFFER = 2048;
// The longest text a field holds, and the longest that still takes a
// trailing '/' inside it.
constexpr size_t MAX_TEXT = LINKTAB_FIELD - 1;
constexpr size_t MAX_ROOT = LINKTAB_FIELD - 2;

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

const char* skipBlanks(const char* p) {
  while (isBlank(*p)) ++p;
  return p;
}

// The end of a word: the first space or tab, or the end of the text.
const char* wordEnd(const char* p) {
  while (*p != '\0' && !isBlank(*p)) ++p;
  return p;
}

// Copies [begin, end) into a field of LINKTAB_FIELD bytes; false when it
// does not fit.
bool copyWord(const char* begin, const char* end, char* field) {
  const size_t length = static_cast<size_t>(end - begin);
  if (length > MAX_TEXT) return false;
  std::memcpy(field, begin, length);
  field[length] = '\0';
  return true;
}

// Cuts the line at the first CR or LF after its first other character; a
// line of nothing but CR and LF stays as it is.
void cutLineEnd(char* line) {
  char* p = line;
  while (isLineEnd(*p)) ++p;
  if (*p == '\0') return;
  while (*p != '\0' && !isLineEnd(*p)) ++p;
  *p = '\0';
}

// True once a text ends in '/': add_trailing_slash found room for it.
bool endsInSlash(const char* text) {
  const size_t length = std::strlen(text);
  return length > 0 && text[length - 1] == '/';
}

char driveLetter(int index) { return static_cast<char>('A' + index); }

// True for an entry that is the letter's own root ("C:/"): a fixed drive.
bool isOwnRoot(int index) {
  const char* entry = linktab.DriveTable[index];
  return entry[0] == driveLetter(index) && entry[1] == ':' && entry[2] == '/' && entry[3] == '\0';
}

// A drive root fits its field with its trailing '/'; a final backslash
// becomes that '/'.
bool rootFits(const char* root) {
  const size_t length = std::strlen(root);
  if (length <= MAX_ROOT) return true;
  return length == MAX_TEXT && (root[length - 1] == '/' || root[length - 1] == '\\');
}

// Appends a rule from copies of the two texts.
void addRuleCopy(SubstRule** list, const char* pattern, const char* replacement) {
  add_rule(list, linktab_copy(pattern), linktab_copy(replacement));
}

// The NT word of a line (steps up to its checks): its bounds, and the drive
// letter of a drive form "ROOT!string". False when the line is to be skipped.
struct NtWord {
  const char* begin;
  const char* end;
  char letter;
};

bool findNtWord(const char* first, int number, NtWord* word) {
  const char* stop = first;
  while (*stop != '\0' && !isBlank(*stop) && *stop != '!') ++stop;
  word->begin = first;
  word->letter = 0;
  if (*stop == '!') {
    char drivePart[LINE_BUFFER];  // a line is never longer than its buffer
    const size_t length = static_cast<size_t>(stop - first);
    std::memcpy(drivePart, first, length);
    drivePart[length] = '\0';
    word->letter = find_drive_letter(drivePart);
    if (word->letter == 0) linktab_log("LINKTAB %d: no drive for \"%s\"\n", number, drivePart);
    word->begin = stop + 1;
  }
  word->end = wordEnd(word->begin);
  if (*word->end == '\0') {
    linktab_log("LINKTAB %d: missing NT string\n", number);
    return false;
  }
  if (word->end == word->begin) {
    linktab_log("LINKTAB %d: missing NT string after '!'\n", number);
    return false;
  }
  return true;
}

// The normalised NT text of the word, in drive-letter form where its drive
// is known; false when it does not fit a field.
bool buildNtText(const NtWord& word, char* ntText) {
  char ntString[LINKTAB_FIELD];
  if (!copyWord(word.begin, word.end, ntString)) return false;
  char letter = word.letter;
  if (letter == 0) {
    letter = find_drive_letter(ntString);
    if (letter != 0) ntString[0] = '\0';
  }
  if (letter != 0) {
    const int written = std::snprintf(ntText, LINKTAB_FIELD, "%c:/%s", letter, ntString);
    if (written < 0 || static_cast<size_t>(written) > MAX_TEXT) return false;
  } else {
    std::memcpy(ntText, ntString, std::strlen(ntString) + 1);
  }
  to_forward_slashes(ntText);
  add_trailing_slash(ntText, LINKTAB_FIELD);
  return endsInSlash(ntText);
}

// The UNIX word with its trailing '/', added before the backslashes turn
// (so /usr/x\ becomes /usr/x//); false when it does not fit a field.
bool buildUnixText(const char* begin, char* unixText) {
  if (!copyWord(begin, wordEnd(begin), unixText)) return false;
  add_trailing_slash(unixText, LINKTAB_FIELD);
  if (!endsInSlash(unixText)) return false;
  to_forward_slashes(unixText);
  return true;
}

// One line of the link table (already read, with its number).
void handleLine(LinkEntry** list, char* line, int number) {
  cutLineEnd(line);
  const char* first = skipBlanks(line);
  if (*first == '\0' || *first == '#') return;

  NtWord word{};
  if (!findNtWord(first, number, &word)) return;
  char ntText[LINKTAB_FIELD];
  if (!buildNtText(word, ntText)) {
    linktab_log("LINKTAB %d: NT string too long\n", number);
    return;
  }

  const char* unixBegin = skipBlanks(word.end);
  if (*unixBegin == '\0') {
    linktab_log("LINKTAB %d: missing UNIX string", number);
    return;
  }
  char unixText[LINKTAB_FIELD];
  if (!buildUnixText(unixBegin, unixText)) {
    linktab_log("LINKTAB %d: UNIX string too long\n", number);
    return;
  }
  add_entry(list, ntText, unixText);
}

}  // namespace

char* linktab_copy(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

void linktab_log(const char* format, ...) {
  if (!linktab.linktab_debug) return;
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  std::fflush(stderr);
}

void to_forward_slashes(char* text) {
  if (text == nullptr) return;
  for (char* p = text; *p != '\0'; ++p) {
    if (*p == '\\') *p = '/';
  }
}

void add_trailing_slash(char* text, int fieldSize) {
  if (text == nullptr) return;
  const size_t length = std::strlen(text);
  if (length == 0 || text[length - 1] == '/') return;
  if (length + 2 > static_cast<size_t>(fieldSize)) return;  // no room: left as it is
  text[length] = '/';
  text[length + 1] = '\0';
}

void get_drive_name(char letter, char* out) {
  const char root[] = {letter, ':', '\\', '\0'};
  out[0] = '\0';
  switch (platDriveType(letter)) {
    case PLAT_DRIVE_FIXED:
      std::memcpy(out, root, sizeof root);
      break;
    case PLAT_DRIVE_REMOTE: {
      char connection[UNC_BUFFER];
      if (platDriveUniversalName(letter, connection, sizeof connection) && rootFits(connection)) {
        std::memcpy(out, connection, std::strlen(connection) + 1);
      }
      break;
    }
    default:
      break;
  }
  to_forward_slashes(out);
}

void build_drive_table() {
  for (int i = 0; i < 26; ++i) {
    get_drive_name(driveLetter(i), linktab.DriveTable[i]);
    to_forward_slashes(linktab.DriveTable[i]);
    add_trailing_slash(linktab.DriveTable[i], LINKTAB_FIELD);
  }
  linktab_log("NT drive table:\n");
  for (int i = 0; i < 26; ++i) {
    if (linktab.DriveTable[i][0] != '\0') linktab_log("%c:\t%s\n", driveLetter(i), linktab.DriveTable[i]);
  }
}

char find_drive_letter(const char* text) {
  if (text == nullptr || text[0] == '\0' || std::strlen(text) >= LINKTAB_FIELD) return 0;
  char root[LINKTAB_FIELD];
  std::memcpy(root, text, std::strlen(text) + 1);
  to_forward_slashes(root);
  add_trailing_slash(root, LINKTAB_FIELD);
  for (int i = 0; i < 26; ++i) {
    if (linktab.DriveTable[i][0] != '\0' && std::strcmp(linktab.DriveTable[i], root) == 0) return driveLetter(i);
  }
  return 0;
}

void read_linktab(LinkEntry** list) {
  const char* location = std::getenv("OV_LOCATION");
  if (location == nullptr) return;
  char path[LINKTAB_FIELD];
  const int written = std::snprintf(path, sizeof path, "%s\\LinkTab.ini", location);
  if (written < 0 || static_cast<size_t>(written) >= sizeof path) {
    linktab_log("LINKTAB: path of the link table too long\n");
    return;
  }
  std::FILE* file = platFopen(path, "r");
  if (file == nullptr) return;
  char line[LINE_BUFFER];
  int number = 0;
  while (std::fgets(line, LINE_LIMIT, file) != nullptr) {
    ++number;
    handleLine(list, line, number);
  }
  std::fclose(file);
}

int add_entry(LinkEntry** list, const char* ntText, const char* unixText) {
  if (std::strlen(ntText) >= LINKTAB_FIELD || std::strlen(unixText) >= LINKTAB_FIELD) return 0;
  auto* entry = static_cast<LinkEntry*>(std::malloc(sizeof(LinkEntry)));
  if (entry == nullptr) return 0;
  std::memcpy(entry->ntString, ntText, std::strlen(ntText) + 1);
  std::memcpy(entry->unixString, unixText, std::strlen(unixText) + 1);
  entry->next = nullptr;
  LinkEntry** tail = list;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = entry;
  linktab_log("entry: %-20s -- %s\n", entry->ntString, entry->unixString);
  return 1;
}

void free_entries(LinkEntry** list) {
  while (*list != nullptr) {
    LinkEntry* next = (*list)->next;
    std::free(*list);
    *list = next;
  }
}

int add_rule(SubstRule** list, char* pattern, char* replacement) {
  auto* rule = static_cast<SubstRule*>(
      pattern != nullptr && replacement != nullptr ? std::malloc(sizeof(SubstRule)) : nullptr);
  if (rule == nullptr) {
    std::free(pattern);
    std::free(replacement);
    return 0;
  }
  rule->pattern = pattern;
  rule->replacement = replacement;
  rule->next = nullptr;
  SubstRule** tail = list;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = rule;
  linktab_log("rule:  %-20s -> %s\n", pattern, replacement);
  return 1;
}

void free_rules(SubstRule** list) {
  while (*list != nullptr) {
    SubstRule* next = (*list)->next;
    std::free((*list)->pattern);
    std::free((*list)->replacement);
    std::free(*list);
    *list = next;
  }
}

void add_mount_rules(SubstRule** list, int direction) {
  if (direction != 1 && direction != 2) return;
  for (int i = 0; i < 26; ++i) {
    if (linktab.DriveTable[i][0] == '\0' || isOwnRoot(i)) continue;
    const char letterRoot[] = {driveLetter(i), ':', '/', '\0'};
    const char* anchored = direction == 1 ? linktab.DriveTable[i] : letterRoot;
    char pattern[LINKTAB_FIELD + 2];
    pattern[0] = '^';
    std::memcpy(pattern + 1, anchored, std::strlen(anchored) + 1);
    to_forward_slashes(pattern);
    add_trailing_slash(pattern, static_cast<int>(sizeof pattern));
    if (direction == 1) {
      linktab_log("add_mount_rules UNIX2NT [%s] [%s]\n", pattern, letterRoot);
      addRuleCopy(list, pattern, letterRoot);
    } else {
      linktab_log("add_mount_rules NT2UNIX [%s] [%s]\n", pattern, linktab.DriveTable[i]);
      addRuleCopy(list, pattern, linktab.DriveTable[i]);
    }
  }
}

void add_entry_rules(SubstRule** list, const LinkEntry* entries, int direction) {
  if (direction != 1 && direction != 2) return;
  for (const LinkEntry* entry = entries; entry != nullptr; entry = entry->next) {
    if (direction == 1) {
      addRuleCopy(list, entry->unixString, entry->ntString);
    } else {
      addRuleCopy(list, entry->ntString, entry->unixString);
    }
  }
}

void linktab_reset() {
  free_rules(&linktab.nt2unix_rules);
  free_rules(&linktab.unix2nt_rules);
  free_entries(&linktab.link_entries);
  linktab = LinkTabState{};
}

void OV_linktabInitialize() {
  linktab_reset();
  linktab.linktab_debug = std::getenv("OV_LINKTAB_DEBUG") != nullptr;
  linktab_log("\n\nOV_linktabInitialize:\n");
  build_drive_table();
  read_linktab(&linktab.link_entries);
  linktab_log("\n NT==>UNIX Rules\n");
  add_mount_rules(&linktab.nt2unix_rules, 1);
  add_entry_rules(&linktab.nt2unix_rules, linktab.link_entries, 2);
  add_mount_rules(&linktab.nt2unix_rules, 2);
  linktab_log("\n UNIX==>NT Rules\n");
  add_mount_rules(&linktab.unix2nt_rules, 1);
  add_entry_rules(&linktab.unix2nt_rules, linktab.link_entries, 1);
  linktab_log("\n\n");
}

// Path translation between NT and UNIX names: the drive table and the
// link-table rules (linktab.cpp); applying them is pathsubst.h.
#pragma once

constexpr int LINKTAB_FIELD = 512;

struct LinkEntry {
  char unixString[LINKTAB_FIELD];
  char ntString[LINKTAB_FIELD];
  LinkEntry* next;
};

struct SubstRule {
  char* pattern;     // owned
  char* replacement; // owned
  SubstRule* next;
};

// The drive table, the link table's entries, the rules of both directions
// and the debug switch: one record, made by OV_linktabInitialize.
struct LinkTabState {
  char DriveTable[26][LINKTAB_FIELD] = {};
  LinkEntry* link_entries = nullptr;
  SubstRule* nt2unix_rules = nullptr;
  SubstRule* unix2nt_rules = nullptr;
  // Set from OV_LINKTAB_DEBUG by OV_linktabInitialize; gates every diagnostic.
  bool linktab_debug = false;
};
const LinkTabState& linktab_state();

void OV_linktabInitialize();

// Internals, reachable for tests.
// Turns the diagnostics on or off (for tests; start-up sets them from the environment).
void linktab_set_debug(bool on);
// A malloc'ed copy of a text (null for null or when memory runs out).
char* linktab_copy(const char* text);
void linktab_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Frees the lists and returns the whole record to its load-time state.
void linktab_reset();
void build_drive_table();
// Writes the root of one drive ('A' to 'Z') into a LINKTAB_FIELD-byte field.
void get_drive_name(char letter, char* out);
void read_linktab(LinkEntry** list);
// Appends an entry; 0 when it could not be allocated or a string does not fit.
int add_entry(LinkEntry** list, const char* ntText, const char* unixText);
void free_entries(LinkEntry** list);
void free_rules(SubstRule** list);
// Direction 1: UNC root to drive letter; 2: drive letter to UNC root.
void add_mount_rules(SubstRule** list, int direction);
// Direction 1: UNIX string to NT string; 2: NT string to UNIX string.
void add_entry_rules(SubstRule** list, const LinkEntry* entries, int direction);
void to_forward_slashes(char* text);
void add_trailing_slash(char* text, int fieldSize);
char find_drive_letter(const char* text);
// Takes ownership of both strings (malloc'ed); frees them when it fails.
int add_rule(SubstRule** list, char* pattern, char* replacement);

// Path translation between NT and UNIX names: the drive table and the
// link-table rules (linktab.cpp), and path substitution (pathsubst.cpp).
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

extern char DriveTable[26][LINKTAB_FIELD];
extern LinkEntry* link_entries;
extern SubstRule* nt2unix_rules;
extern SubstRule* unix2nt_rules;

void OV_linktabInitialize();
// The UNIX form of an NT path as a new heap string (free it), or null.
char* OV_linktabNT2UNIX(const char* path);

// Internals, reachable for tests.
void linktab_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void linktab_reset();
void build_drive_table();
void to_forward_slashes(char* text);
void add_trailing_slash(char* text, int fieldSize);
char find_drive_letter(const char* text);
int add_rule(SubstRule** list, char* pattern, char* replacement);
char* string_subst(const SubstRule* rules, const char* path);
char* expand_vars(const char* text);
int is_var_char(int c);
char* apply_rule(const char* text, const char* pattern, const char* replacement);
int match_pattern(const char* text, const char* pattern, int* length);

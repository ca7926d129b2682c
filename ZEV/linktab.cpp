// Drive table and link-table rules (minimal bodies for now).
#include "ZEV/linktab.h"

// Holds the drive table, the link entries and both rule lists, zeroed or null at load; the
// functions here leave that shared state as it is.
char DriveTable[26][LINKTAB_FIELD];
LinkEntry* link_entries = nullptr;
SubstRule* nt2unix_rules = nullptr;
SubstRule* unix2nt_rules = nullptr;
bool linktab_debug = false;

void OV_linktabInitialize() {}
void linktab_log(const char*, ...) {}
void linktab_reset() {}
void build_drive_table() {}
// The terminator gives the caller an empty string whatever the letter, so out must have room for
// one char.
void get_drive_name(char, char* out) { out[0] = '\0'; }
void read_linktab(LinkEntry**) {}
int add_entry(LinkEntry**, const char*, const char*) { return 0; }
void free_entries(LinkEntry**) {}
void free_rules(SubstRule**) {}
void add_mount_rules(SubstRule**, int) {}
void add_entry_rules(SubstRule**, const LinkEntry*, int) {}
void to_forward_slashes(char*) {}
void add_trailing_slash(char*, int) {}
char find_drive_letter(const char*) { return 0; }
int add_rule(SubstRule**, char*, char*) { return 0; }

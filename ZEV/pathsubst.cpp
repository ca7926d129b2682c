// Path substitution (minimal bodies for now).
#include "ZEV/linktab.h"

// Each function returns null or 0 for every input, so the take header falls back to the path
// unchanged.
char* OV_linktabNT2UNIX(const char*) { return nullptr; }
char* string_subst(const SubstRule*, const char*) { return nullptr; }
char* expand_vars(const char*) { return nullptr; }
int is_var_char(int) { return 0; }
char* apply_rule(const char*, const char*, const char*) { return nullptr; }
int match_pattern(const char*, const char*, int* length) { *length = 0; return 0; }

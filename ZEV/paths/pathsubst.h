// Path substitution (pathsubst.cpp): variables expanded, '\' turned into
// '/', then a rule list of the link table (linktab.h) applied in order.
#pragma once

#include "ZEV/paths/linktab.h"

// The UNIX form of an NT path as a new heap string (free it), or null.
char* OV_linktabNT2UNIX(const char* path);

// Internals, reachable for tests; every result is a new heap string or null.
char* string_subst(const SubstRule* rules, const char* path);
char* expand_vars(const char* text);
int is_var_char(int c);
char* apply_rule(const char* text, const char* pattern, const char* replacement);
int match_pattern(const char* text, const char* pattern, int* length);

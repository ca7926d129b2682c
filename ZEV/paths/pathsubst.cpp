// Path substitution: expands $NAME and ${NAME}, turns '\' into '/', then
// applies a rule list in order. Every intermediate text lives in a bounded
// working buffer of SUBST_BUFFER bytes; whatever would cross it (plain
// characters, a variable's value, a replacement) is cut at the bound.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZEV/paths/pathsubst.h"

namespace {

constexpr size_t SUBST_BUFFER = 2048;
constexpr size_t SUBST_LIMIT = SUBST_BUFFER - 1;  // characters a text may hold

// A bounded text under construction.
struct Builder {
  char text[SUBST_BUFFER];
  size_t length = 0;

  bool full() const { return length >= SUBST_LIMIT; }
  void put(char c) {
    if (!full()) text[length++] = c;
  }
  // Appends as much of the given text as fits.
  void append(const char* more) {
    const size_t room = SUBST_LIMIT - length;
    const size_t count = std::min(std::strlen(more), room);
    std::memcpy(text + length, more, count);
    length += count;
  }
  char* result() {
    text[length] = '\0';
    return linktab_copy(text);
  }
};

// The "[x-y]" element at p: five pattern characters.
bool isRangeElement(const char* p) {
  return p[1] != '\0' && p[2] == '-' && p[3] != '\0' && p[4] == ']';
}

}  // namespace

int is_var_char(int c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

char* expand_vars(const char* text) {
  Builder out;
  const char* p = text;
  while (*p != '\0' && !out.full()) {
    const bool braced = p[0] == '$' && p[1] == '{';
    if (p[0] != '$' || !(braced || is_var_char(static_cast<unsigned char>(p[1])))) {
      out.put(*p++);
      continue;
    }
    const char* nameBegin = p + (braced ? 2 : 1);
    const char* nameEnd = nameBegin;
    while (is_var_char(static_cast<unsigned char>(*nameEnd))) ++nameEnd;
    if (braced && *nameEnd != '}') {
      linktab_log("unterminated $var name \"%s\"", nameBegin);
      return nullptr;
    }
    const std::string name(nameBegin, nameEnd);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
      linktab_log("undefined $var \"%s\"", name.c_str());
      return nullptr;
    }
    out.append(value);
    p = braced ? nameEnd + 1 : nameEnd;
    // The character right after a reference is taken as it is.
    if (*p != '\0') out.put(*p++);
  }
  return out.result();
}

int match_pattern(const char* text, const char* pattern, int* length) {
  *length = 0;
  const char* t = text;
  const char* p = pattern;
  while (*t != '\0' && *p != '\0') {
    if (*p == '?') {
      ++p;
    } else if (*p == '[') {
      if (!isRangeElement(p)) {
        linktab_log("incorrect [x-y] match syntax");
        return 0;
      }
      const auto c = static_cast<unsigned char>(*t);
      if (c < static_cast<unsigned char>(p[1]) || c > static_cast<unsigned char>(p[3])) return 0;
      p += 5;
    } else if (*p == *t) {
      ++p;
    } else {
      return 0;
    }
    ++t;
    ++*length;
  }
  return *p == '\0' || (*p == '$' && *t == '\0') ? 1 : 0;
}

char* apply_rule(const char* text, const char* pattern, const char* replacement) {
  Builder out;
  int matched = 0;
  if (pattern[0] == '^') {
    if (match_pattern(text, pattern + 1, &matched) != 0) {
      out.append(replacement);
      out.append(text + matched);
    } else {
      out.append(text);
    }
    return out.result();
  }
  const char* p = text;
  while (*p != '\0' && !out.full()) {
    if (match_pattern(p, pattern, &matched) != 0) {
      out.append(replacement);
      // An empty match still moves on, so an empty pattern cannot loop.
      if (matched == 0) {
        out.put(*p++);
      } else {
        p += matched;
      }
    } else {
      out.put(*p++);
    }
  }
  return out.result();
}

char* string_subst(const SubstRule* rules, const char* path) {
  if (path == nullptr) return nullptr;
  linktab_log("string_subst( %s )\n", path);
  char* current = expand_vars(path);
  if (current == nullptr) return nullptr;
  to_forward_slashes(current);
  for (const SubstRule* rule = rules; rule != nullptr; rule = rule->next) {
    char* next = apply_rule(current, rule->pattern, rule->replacement);
    linktab_log("   Rule:[%s]->[%s]\n", rule->pattern, rule->replacement);
    std::free(current);
    if (next == nullptr) return nullptr;  // out of memory
    linktab_log("      [%s]\n", next);
    current = next;
  }
  return current;
}

char* OV_linktabNT2UNIX(const char* path) {
  if (path == nullptr) return nullptr;
  return string_subst(linktab_state().nt2unix_rules, path);
}

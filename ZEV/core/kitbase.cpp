// The kit's shared state and field helper.
#include "ZEV/core/kitbase.h"

#include <cstring>

KitState kit;

void kitReset() { kit = KitState{}; }

void driverCopyField(char* field, size_t size, const char* text) {
  // Never reads past what the field can take, so the text need not end.
  const size_t length = strnlen(text, size - 1);
  std::memcpy(field, text, length);
  field[length] = '\0';
}

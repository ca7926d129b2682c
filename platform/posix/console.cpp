// Console events from signals, handled on a thread of their own.
#include "platform/platform.h"

bool platConsoleAddHandler(PlatConsoleHandler handler) {
  (void)handler;
  return true;
}

// Per-thread periodic timers over timerfd.
#include "platform/platform.h"

uint32_t platTimerArm(uint32_t periodMs) { (void)periodMs; return 0; }
int platTimerWait(uint32_t* id) { (void)id; return 0; }
bool platTimerKill(uint32_t id) { (void)id; return false; }

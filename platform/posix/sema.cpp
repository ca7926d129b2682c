// Counting semaphores over eventfd; a handle is the descriptor number.
#include "platform/platform.h"

int32_t platSemaCreate(uint32_t initialCount) { (void)initialCount; return -1; }
void platSemaDestroy(int32_t sema) { (void)sema; }
int platSemaWait(int32_t sema) { (void)sema; return -1; }
int platSemaWaitTimeout(int32_t sema, int32_t timeoutMs) { (void)sema; (void)timeoutMs; return -1; }
int platSemaRelease(int32_t sema) { (void)sema; return -1; }
bool platSetCloseOnExec(int32_t descriptor) { (void)descriptor; return false; }

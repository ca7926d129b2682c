// Named shared memory over POSIX shared-memory objects.
#include "platform/platform.h"

void* platShmOpen(const char* name, size_t size, bool* created, int32_t* handle) {
  (void)name; (void)size; (void)created; (void)handle;
  return nullptr;
}
bool platShmCloseHandle(int32_t handle) { (void)handle; return false; }
bool platShmUnlink(const char* name) { (void)name; return false; }
bool platShmUnmap(void* view, size_t size) { (void)view; (void)size; return false; }

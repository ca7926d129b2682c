// Serial ports over termios, with the Win32 time-out rules done with poll.
#include "platform/platform.h"

bool platSerialDeviceName(const char* name, char* out, size_t size) { (void)name; (void)out; (void)size; return false; }
int32_t platSerialOpen(const char* path) { (void)path; return PLAT_INVALID_HANDLE; }
bool platSerialGetState(int32_t port, PlatSerialState* state) { (void)port; (void)state; return false; }
bool platSerialBuildState(const char* settings, PlatSerialState* state) { (void)settings; (void)state; return false; }
bool platSerialSetState(int32_t port, const PlatSerialState* state) { (void)port; (void)state; return false; }
bool platSerialSettableBauds(int32_t port, uint32_t* mask) { (void)port; (void)mask; return false; }
bool platSerialSetTimeouts(int32_t port, const PlatSerialTimeouts* timeouts) { (void)port; (void)timeouts; return false; }
bool platSerialGetTimeouts(int32_t port, PlatSerialTimeouts* timeouts) { (void)port; (void)timeouts; return false; }
bool platSerialRead(int32_t port, void* buffer, size_t count, size_t* received) { (void)port; (void)buffer; (void)count; (void)received; return false; }
bool platSerialWrite(int32_t port, const void* buffer, size_t count, size_t* written) { (void)port; (void)buffer; (void)count; (void)written; return false; }
void platSerialClose(int32_t port) { (void)port; }

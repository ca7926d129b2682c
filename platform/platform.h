// The platform layer: the only code that knows the operating system.
// Its interface carries no OS types, so another half could stand beside
// platform/posix/ one day. Where the original system call would fail, these
// fail the same way (false, -1, null) with errno set, so perror() lines
// print a meaningful reason.
//
// One header per concern; this one gathers them all. Code that needs one
// concern includes its header.
#pragma once

#include "platform/clock.h"    // clocks, sleeps, the free-run timer
#include "platform/console.h"  // console events, the bell, the terminal
#include "platform/files.h"    // NT-form paths, drives, temporary files
#include "platform/ipc.h"      // shared memory and semaphores
#include "platform/pty.h"      // pseudo-terminals for simulated serial devices
#include "platform/serial.h"   // serial ports (and platform/serial_settings.h)
#include "platform/socket.h"   // TCP sockets and name look-ups
#include "platform/spawn.h"    // this process, watching others, children, detached programs
#include "platform/udp.h"      // UDP datagrams to one receiver that never wait

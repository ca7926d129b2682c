// The console: its events (signals stand for them), the bell, whether
// output goes to a terminal.
#pragma once

#include <cstdint>

// ---- console events (console.cpp)
// Signals stand for console events: SIGINT 0, SIGQUIT 1, SIGHUP 2, SIGTERM 6.
// The first call blocks them in every thread and starts one thread that
// waits for them and calls the handlers, the last added first, until one
// returns true; when none does, the signal's default action ends the process.
// Call it before any other thread starts. A signal ignored when the
// process started stays ignored (as under nohup). Programs started later
// inherit the blocked mask: whoever starts them gives them the default
// mask and dispositions back.
// At most 16 handlers (false with ENOSPC past that); adding one that is
// there already changes nothing. A signal during the process's end finds
// the handlers still in place.
using PlatConsoleHandler = bool (*)(int event);
bool platConsoleAddHandler(PlatConsoleHandler handler);

// ---- the terminal (console.cpp)
// Rings the terminal bell on stderr when it is a terminal, and takes its time.
void platBeep(uint32_t frequency, uint32_t ms);
bool platStdoutIsTerminal();
// The number of lines of the terminal on stdout; 0 when it is none or does not say.
int platStdoutTerminalRows();

// ---- keys from the terminal on stdin (console.cpp)
// Starts taking single keys from stdin when it is a terminal: no echo, no
// waiting for a line, Ctrl+C still a console event; false (errno ENOTTY)
// when stdin is no terminal. platKeysStop, and the process's exit, give the
// terminal its settings back.
bool platKeysStart();
// The next key pressed, or -1 when none is waiting; never waits.
int platKeyRead();
void platKeysStop();

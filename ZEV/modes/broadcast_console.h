// The standalone broadcaster's console close-down (broadcast_console.cpp):
// the BROADCAST row's set-up installs it, and the broadcaster closes down
// when the console asks.
#pragma once

// Ctrl+C and a closed console close the broadcaster down (the process ends
// with code 0); Ctrl+Break goes on to the kit's own handler; any other
// event is named and goes on.
bool driverBroadcastConsoleEvent(int event);

// BROADCAST's set-up: the console close-down, then the broadcaster's own.
int driverBroadcastStandaloneSetup(int displayFlag);

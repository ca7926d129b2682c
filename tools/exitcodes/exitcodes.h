// Every code a tool of the tree ends with, each named once, in the form the
// kit names its own (ZEV/exitcodes.h): one enum per program, the names
// prefixed with its own. Scripts and tests read these numbers, so they never
// change.
#pragma once

// channel-host.
enum HostExitCode : int {
  HOST_EXIT_OK = 0,
  HOST_EXIT_DRIVER = 1,      // a driver failed start-up, died or stopped answering
  HOST_EXIT_USAGE = 2,
  HOST_EXIT_SETUP = 3,       // the host could not set up (arena, semaphores, starting a program)
  HOST_EXIT_OUTPUT = 4,      // what the host shows could not be written (not a closed pipe)
  HOST_EXIT_RECORDING = 5,   // a take or flush asked for was not written, or does not read back
  HOST_EXIT_NO_VALUES = 6,   // a driver's device never delivered a value, or had stopped at the end
};

// take-tool.
enum TakeToolExitCode : int {
  TAKE_EXIT_OK = 0,
  TAKE_EXIT_FAILED = 1,        // a file could not be read, is not whole, or could not be written
  TAKE_EXIT_USAGE = 2,
  TAKE_EXIT_OWN_INPUT = 3,     // the output would overwrite an input
  TAKE_EXIT_NO_ANIMATION = 4,  // nothing to animate in the take
};

// tracker-sim.
enum SimExitCode : int {
  SIM_EXIT_OK = 0,
  SIM_EXIT_FAILED = 1,  // the device could not be made, or the take to replay not read
  SIM_EXIT_USAGE = 2,
};

// local-rsh: the remote shell's own codes; otherwise the command's.
enum RshExitCode : int {
  RSH_EXIT_OK = 0,
  RSH_EXIT_USAGE = 2,
  RSH_EXIT_CANNOT_RUN = 126,
  RSH_EXIT_NOT_FOUND = 127,
  RSH_EXIT_SIGNAL_BASE = 128,  // plus the signal that ended the command
  RSH_EXIT_REFUSED = 255,      // the remote shell's own failure, as ssh reports it
};

// The soak run's checker.
enum SoakExitCode : int {
  SOAK_EXIT_OK = 0,
  SOAK_EXIT_FAILED = 1,  // a check failed, or its inputs could not be read
  SOAK_EXIT_USAGE = 2,
};

// Every code a process of the kit or the tracker driver ends with, each named
// once. Hosts and scripts read these numbers, so they never change. The
// tools name theirs the same way, in tools/exitcodes/exitcodes.h.
#pragma once

enum ProcessExitCode : int {
  EXIT_CODE_OK = 0,               // normal end; -h; -OV_MENU; Ctrl+Break; end of a server or listener loop;
                                  // console close-down of a broadcaster
  EXIT_CODE_FAILED = 1,           // driver start-up failed; broadcaster set-up or accept-poll failure
  EXIT_CODE_LOOK_UP = 2,          // a machine name could not be looked up
  EXIT_CODE_NO_REMOTE = 6,        // the remote half did not connect and greet within the wait
  EXIT_CODE_NO_LISTEN_SOCKET = 7, // no socket for a listening socket
  EXIT_CODE_NO_DATA_SOCKET = 8,   // no socket for a connection
  EXIT_CODE_BIND = 9,             // bind failed
  EXIT_CODE_LISTEN = 11,          // listen or wait failed
  EXIT_CODE_ACCEPT = 12,          // accept failed
  EXIT_CODE_NO_ACK = 13,          // no valid ACK from the remote half
  EXIT_CODE_CLIENT = 14,          // client connection or cus-data failure
  EXIT_CODE_LOST = 15,            // the server lost its connection
  EXIT_CODE_WRONG_ARGS = 17,      // mode arguments do not convert
  EXIT_CODE_NOT_ENABLED = 19,     // broadcasting not enabled
  EXIT_CODE_NOT_IN_SERVICE = 20,  // run mode not in service (STANDALONE, DEBUG)
};

// The error reports a driver hands the host through ov_commSetError: the
// flags of a report and every code the kit and the tracker driver send.
// The host reads these numbers, so they never change.
#pragma once

// Flags: a wrong argument or bad content (bits 1 and 4), and a failed
// allocation or system call (bits 1, 2 and 4).
constexpr int ERROR_FLAGS_CONTENT = 5;
constexpr int ERROR_FLAGS_SYSTEM = 7;

enum DriverErrorCode : int {
  ERROR_NO_MEMORY = 0,          // an allocation failed (attach, take recorder)
  ERROR_SET_DOF = 1,            // ZEV_driverSetDofValue/SetDofTime: DOF index out of range
  ERROR_SEMA_WAIT = 4,          // the semaphore wait failed
  ERROR_SEMA_RELEASE = 5,       // the semaphore release failed
  ERROR_COMM_NO_PARAMS = 10,    // port settings asked for without a record to fill
  ERROR_COMM_READ = 11,         // reading the port failed
  ERROR_COMM_WRITE = 12,        // writing to the port failed or wrote fewer bytes
  ERROR_DRV_NOT_READABLE = 15,  // the description file is not readable
  ERROR_DRV_OPEN = 16,          // the description file could not be opened
  ERROR_DRV_NO_HEADER = 17,     // the "CHANNEL_DRIVER" keyword was not found
  ERROR_DRV_NO_NUMBER = 18,     // the number after the keyword could not be read
  ERROR_GET_TYPE = 20,          // ZEV_driverGetDofType: DOF index out of range
  ERROR_GET_ACTIVE = 21,        // ZEV_driverGetDofActive: DOF index out of range
  ERROR_GET_VALUE = 22,         // ZEV_driverGetDofValue/GetDofTime: DOF index out of range
};

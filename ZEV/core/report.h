// The error report the kit's own modules hand the host: it goes through slot
// 15 of the installed operation set, so its effect follows the run mode, as
// a driver's ov_commSetError does.
#pragma once

#include "ZEV/errors.h"

// The flags and code of ERROR_FLAGS_ and ERROR_ (errors.h); the slot's result.
int driverReportError(int code, int flags);

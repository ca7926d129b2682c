// Compiles as the driver's sources do, and reaches into the kit: this must
// not compile.
#include "ZEV/core/kitbase.h"

int layerDriverReachesKit() { return kit.runMode; }

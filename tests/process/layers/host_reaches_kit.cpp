// Compiles as the host side's sources do, and reaches into the kit's host
// link: this must not compile.
#include "ZEV/hostlink/hostlink.h"

int layerHostReachesKit() { return hostLink.dofCount; }

// Compiles as the host side's sources do: the arena layout is there.
#include "ZEV/hostlink/arena.h"
#include "tools/hostcore/host_arena.h"

int layerHostFace() { return ARENA_DOFS + DOF_INPUT; }

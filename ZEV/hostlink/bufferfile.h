// The buffered-data file written from the buffer queues on the host's
// flush (bufferfile.cpp). Every function is bounded by the set's count; a
// null set or an index outside it does nothing.
#pragma once

#include "ZEV/hostlink/bufferformat.h"

struct FastqSet;

void bufferMarkAll(FastqSet* queues);
int bufferIsDofBuffered(FastqSet* queues, int dof);
int bufferWriteFile(FastqSet* queues);

// The buffered-data file written from the buffer queues on the host's
// flush (bufferfile.cpp). Every function is bounded by the set's count; a
// null set or an index outside it does nothing.
#pragma once

struct FastqSet;

// The marker that opens every buffering period.
constexpr float BUFFER_MARKER = -123.456f;

void bufferMarkAll(FastqSet* queues);
int bufferIsDofBuffered(FastqSet* queues, int dof);
int bufferWriteFile(FastqSet* queues);

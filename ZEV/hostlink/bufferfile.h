// The buffered-data file written from the buffer queues on the host's
// flush (bufferfile.cpp). Every function is bounded by the host link's
// dofCount; a null array or an index outside it does nothing.
#pragma once

struct FastqHead;

// The marker that opens every buffering period.
constexpr float BUFFER_MARKER = -123.456f;

void bufferMarkAll(FastqHead* queues);
int bufferIsDofBuffered(FastqHead* queues, int dof);
int bufferWriteFile(FastqHead* queues);

#pragma once
#include <nalto/TraceSink.h>

namespace nalto {

// Process-wide diagnostic trace. Every module reports through TraceOut with
// printf-style formatting; the text goes to the installed sink. PrintOut is
// for texts the system prints: they go to standard output and to the trace
// sink.
void TraceOut(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PrintOut(const char* format, ...) __attribute__((format(printf, 1, 2)));
// System diagnostic output: the trace sink, tagged as such.
void DebugOut(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace nalto

#pragma once
#include <nalto/TraceSink.h>

namespace nalto {

// Process-wide diagnostic trace. Every module reports through TraceOut with
// printf-style formatting; the text goes to the installed sink. PrintOut is
// for texts the system prints: they go to standard output and to the trace
// sink.
//
// The sink is one per process: these live in libnaltousb, which libnalto
// links, so they are visible across that one library boundary.
NALTO_API void TraceOut(const char* format, ...) __attribute__((format(printf, 1, 2)));
NALTO_API void PrintOut(const char* format, ...) __attribute__((format(printf, 1, 2)));
// System diagnostic output: the trace sink, tagged as such.
NALTO_API void DebugOut(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace nalto

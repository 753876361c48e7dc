#pragma once
#include "NaltoExport.h"

// Process-wide diagnostic trace. Every module reports through TraceOut with
// printf-style formatting; the text goes to the installed sink. The default
// sink writes nothing; NALTO_TRACE=1 in the environment sends the trace to
// standard error. PrintOut is for texts the system prints: they go to
// standard output and to the trace sink.
extern "C" {
typedef void (*TraceSinkFn)(void* context, const char* text);
}

NALTO_API void TraceOut(const char* format, ...) __attribute__((format(printf, 1, 2)));
NALTO_API void PrintOut(const char* format, ...) __attribute__((format(printf, 1, 2)));
// System diagnostic output: the trace sink, tagged as such.
NALTO_API void DebugOut(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Installs a sink (null restores the default). Returns the previous one.
NALTO_API TraceSinkFn SetTraceSink(TraceSinkFn fn, void* context);

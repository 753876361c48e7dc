#pragma once
#include <nalto/NaltoExport.h>

// The library reports its diagnostic trace to one process-wide sink. The
// default sink writes nothing; NALTO_TRACE=1 in the environment sends the
// trace to standard error. An application may install its own.
extern "C" {
typedef void (*TraceSinkFn)(void* context, const char* text);
}

// Installs a sink (null restores the default). Returns the previous one.
NALTO_API TraceSinkFn SetTraceSink(TraceSinkFn fn, void* context);

// Hands one finished text to the installed sink, as the library's own
// trace does (libraries on top of this one share the sink this way).
NALTO_API void TraceSinkWrite(const char* text);

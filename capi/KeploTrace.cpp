/*
 * Formats a message into a fixed buffer and passes it to the trace sink; text beyond 1023
 * characters is cut.
 */
#include "KeploTrace.h"

#include <cstdarg>
#include <cstdio>

#include <nalto/TraceSink.h>

namespace nalto {

void KeploTrace(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  TraceSinkWrite(text);
}

}  // namespace nalto

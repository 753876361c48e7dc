#pragma once
#include <nalto/GuardedBuffer.h>

#include "TraceOut.h"

namespace nalto {

// Traces the owner's message for each damaged guard of its buffer.
template <class E>
void CheckGuards(const GuardedBuffer<E>& buffer, const char* startMessage, const char* endMessage) {
  if (!buffer.StartIntact()) TraceOut("%s", startMessage);
  if (!buffer.EndIntact()) TraceOut("%s", endMessage);
}

}  // namespace nalto

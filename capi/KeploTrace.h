#pragma once

namespace nalto {

// The flat interface's diagnostic trace: printf-style, into the process's
// trace sink (the same sink as the instrument library's).
void KeploTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace nalto

#pragma once
#include <cstdint>

// The flat interface's event handle: an auto-reset event on an eventfd, so
// that a foreign caller can also wait for it with poll or select.
struct KeploEvent {
  int fd = -1;
};

namespace nalto {

class KeploEventHandle {
 public:
  // Null when no descriptor can be had.
  static KeploEvent* Create();
  static void Destroy(KeploEvent* event);
  static void Set(KeploEvent* event);
  // Clears a pending signal without waiting.
  static void Reset(KeploEvent* event);
  // Waits up to timeoutMs (negative: without limit) for the event or, when
  // `alsoFd` is not -1, for that descriptor to become readable. 1: the event
  // was set (and is reset now), 2: alsoFd became readable, 0: timeout.
  static int Wait(KeploEvent* event, int timeoutMs, int alsoFd = -1);
};

}  // namespace nalto

#pragma once

// Ctrl-C (SIGINT) and SIGTERM as a stop request: the handlers only set a
// flag, which the tool's waits look at several times a second; the tool
// then stops the collection, releases the instrument and exits with
// 128 + 2 (the shell's code for an interrupted program).
class StopSignal {
 public:
  static constexpr int kExitCode = 130;
  static void Install();
  static bool Requested();
};

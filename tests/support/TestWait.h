#pragma once
#include <chrono>
#include <thread>

namespace nalto {

// Polls `done` until it holds or `ms` milliseconds pass; true when it held.
// The deadlines the tests give are far beyond a healthy run and only bound
// a failing one.
template <class Pred>
bool WaitUntil(Pred done, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace nalto

/*
 * Keeps one process-wide set of USB backends behind a mutex and hands it out as shared pointers,
 * so a set a caller still holds outlives a later Install. Defaults builds its set once, on first
 * use.
 */
#include "UsbPlatform.h"

#include <mutex>

#include "IoctlControlDeviceAccess.h"
#include "LibUsbDeviceAccess.h"

namespace nalto {

namespace {
std::mutex g_lock;
std::shared_ptr<const UsbBackends> g_current;
}  // namespace

std::shared_ptr<const UsbBackends> UsbPlatform::Defaults() {
  static std::shared_ptr<const UsbBackends> defaults = [] {
    auto b = std::make_shared<UsbBackends>();
    b->generic = std::make_shared<LibUsbDeviceAccess>(b->settings);
    b->control = std::make_shared<IoctlControlDeviceAccess>();
    return std::shared_ptr<const UsbBackends>(b);
  }();
  return defaults;
}

std::shared_ptr<const UsbBackends> UsbPlatform::Current() {
  std::lock_guard<std::mutex> g(g_lock);
  // Null means nothing is installed yet or Install was given null, so a null that Install returned
  // can be passed back to it.
  if (!g_current) g_current = Defaults();
  return g_current;
}

std::shared_ptr<const UsbBackends> UsbPlatform::Install(std::shared_ptr<const UsbBackends> backends) {
  std::lock_guard<std::mutex> g(g_lock);
  auto previous = g_current;
  g_current = std::move(backends);
  return previous;
}

}  // namespace nalto

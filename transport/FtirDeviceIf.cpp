/*
 * Supplies the defaults a transport inherits: the recursive exchange lock, statistics that read
 * zero, and an auto-reconnect flag that is merely stored, leaving it to the derived transport to
 * act on it.
 */
#include "FtirDeviceIf.h"

namespace nalto {

FtirDeviceIf::FtirDeviceIf() = default;

FtirDeviceIf::~FtirDeviceIf() = default;

void FtirDeviceIf::ForceDisconnect(bool) {}

void FtirDeviceIf::EnableAutoReconnect() { m_bAutoReconnect = true; }

void FtirDeviceIf::DisableAutoReconnect() { m_bAutoReconnect = false; }

void FtirDeviceIf::AbortTransfers() {}

void FtirDeviceIf::Lock() { m_ExchangeLock.Lock(); }

void FtirDeviceIf::Unlock() { m_ExchangeLock.Unlock(); }

void FtirDeviceIf::GetCommStats(std::uint32_t* a, std::uint32_t* b, std::uint32_t* c) {
  if (a) *a = 0;
  if (b) *b = 0;
  if (c) *c = 0;
}

}  // namespace nalto

#pragma once
#include <atomic>
#include <cstdint>

#include <nalto/DMutex.h>

namespace nalto {

// Connection states a transport reports.
enum : std::int32_t {
  CONN_NONE = 0,  // not connected (no link)
  CONN_GOOD = 1,
  CONN_LOST = 2,
};

// Abstract whole-message transport between the firmware collector and an
// instrument. The collector writes one message and reads one message back;
// the transport keeps the physical link alive and reports its state.
// Callers take Lock before and Unlock after every write-then-read exchange.
// Every operation on a transport that is not open fails with -1 without
// touching the link.
class FtirDeviceIf {
 public:
  FtirDeviceIf();
  virtual ~FtirDeviceIf();
  FtirDeviceIf(const FtirDeviceIf&) = delete;
  FtirDeviceIf& operator=(const FtirDeviceIf&) = delete;

  // The meaning of the pointer is the transport's (a device path, a host
  // text, a port number...).
  virtual void SetDeviceParam(const void* param) = 0;
  virtual std::int32_t Open() = 0;
  virtual std::int32_t Close() = 0;
  virtual bool IsOpen() = 0;
  // CONN_NONE, CONN_GOOD or CONN_LOST.
  virtual std::int32_t GetConnState() = 0;
  // Base: does nothing.
  virtual void ForceDisconnect(bool flag);
  virtual void EnableAutoReconnect();
  virtual void DisableAutoReconnect();
  // Reads one message of at most `size` bytes; 0 / -1.
  virtual std::int32_t Read(std::uint8_t* buffer, std::uint32_t size, std::uint32_t* received) = 0;
  // Reads the whole next message; fails (-1) when it is larger than
  // `capacity`, leaving it unread.
  virtual std::int32_t ReadAll(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* received) = 0;
  // Writes one message made of two pieces; 0 / negative.
  virtual std::int32_t Write(const std::uint8_t* head, std::uint32_t headLength, const std::uint8_t* data,
                             std::uint32_t dataLength) = 0;
  // Writes one message; 0 / negative.
  virtual std::int32_t Write(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t* written) = 0;
  virtual std::uint32_t GetMaxMessageSize() = 0;
  // The exchange lock (recursive).
  virtual void Lock();
  virtual void Unlock();
  // The exchange lock as a standard lockable, so that std::lock_guard holds
  // it for an exchange and every path out of it releases it.
  void lock() { Lock(); }
  void unlock() { Unlock(); }
  // Base: all three 0.
  virtual void GetCommStats(std::uint32_t* a, std::uint32_t* b, std::uint32_t* c);
  // The channel (1, 201, 2, 3).
  virtual std::int32_t GetCommType() = 0;
  // For shutting down: ends every transfer in flight at once (they fail), so
  // that a thread waiting in one can be stopped. Base: does nothing.
  virtual void AbortTransfers();

  bool GetAutoReconnect() const { return m_bAutoReconnect.load(); }

 protected:
  std::uint32_t m_nDeviceParam = 0;
  std::atomic<std::int32_t> m_nConnState{CONN_NONE};
  std::atomic<bool> m_bAutoReconnect{true};
  DMutex m_ExchangeLock;
};

}  // namespace nalto

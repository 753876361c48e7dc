#pragma once
#include <atomic>
#include <cstddef>
#include <string>

#include "WakeFd.h"

namespace nalto {

// A serial line (a Bluetooth RFCOMM port, a USB serial adapter, the slave
// side of a pseudo-terminal) opened exclusively in raw mode: 8 data bits, no
// parity, one stop bit, no XON/XOFF, RTS/CTS flow control where the device
// has it. Reads and writes wait in poll() with a wake descriptor, so another
// thread can end a wait with Wake(); the wait ends early too when the line
// hangs up. Open and Close belong to one owner thread; Read, Write and the
// queries may run on other threads while the port is open.
class SerialPort {
 public:
  SerialPort();
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  static bool BaudSupported(int baud);
  // Opens path read/write, exclusive, raw, at `baud` (9600 to 115200).
  // false on failure, with the system error in *code.
  bool Open(const std::string& path, int baud, int* code);
  void Close();
  bool IsOpen() const { return m_fd.load() >= 0; }

  // Waits at most timeoutMs for data, then reads what is there (up to size).
  // Bytes read; 0 on time-out; -1 on error or hang-up; -2 when woken.
  long Read(void* data, std::size_t size, int timeoutMs);
  // Writes all bytes within timeoutMs: bytes written, -1 on error, time-out
  // or hang-up, -2 when woken.
  long Write(const void* data, std::size_t size, int timeoutMs);
  // Waits at most timeoutMs until data can be read (or the line hangs up):
  // 1 ready, 0 time-out, -1 error, -2 woken.
  int WaitReadable(int timeoutMs);
  // Bytes waiting in the input queue; -1 on error.
  int Queued() const;
  void PurgeInput();
  void PurgeOutput();
  // Modem line bits (TIOCM_*); false where the device has no modem lines
  // (pseudo-terminals).
  bool LineStatus(int* bits) const;
  // Carrier detect; false where the device has no modem lines.
  bool CarrierDetect(bool* on) const;
  void Wake() { m_wake.Signal(); }
  void ClearWake() { m_wake.Clear(); }

 private:
  std::atomic<int> m_fd{-1};
  WakeFd m_wake;
};

// The master side of a pseudo-terminal pair; the slave's path is what a
// serial transport opens.
class PtyMaster {
 public:
  PtyMaster() = default;
  ~PtyMaster();
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;

  // Creates the pair; false on failure.
  bool Open();
  void Close();
  bool IsOpen() const { return m_fd.load() >= 0; }
  const std::string& SlavePath() const { return m_slavePath; }
  // As SerialPort::Read; -3 while no slave side is open.
  long Read(void* data, std::size_t size, const WakeFd* wake, int timeoutMs);
  // Writes all bytes: bytes written, -1 on error, -2 when woken.
  long Write(const void* data, std::size_t size, const WakeFd* wake, int timeoutMs);
  // Drops what the master has not yet read.
  void PurgeInput();

 private:
  std::atomic<int> m_fd{-1};
  std::string m_slavePath;
};

}  // namespace nalto

#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetFrame.h"
#include "SerialPort.h"
#include "SerialTimings.h"
#include "TimedMutex.h"

namespace nalto {

// The serial link to one instrument (in practice the serial port of a
// Bluetooth link): the port and its four threads, carrying the frames and
// heartbeats of the network link. Threads stop cooperatively: the port's
// wake descriptor ends a read or write wait, condition variables end the
// sleeps.
class BtCom {
 public:
  enum { CONN_NONE = 0, CONN_GOOD = 1, CONN_LOST = 2 };
  enum { PORT_CLOSED = 1, PORT_CLOSING = 2, PORT_OPEN = 3 };

  explicit BtCom(const SerialTimings& timings = SerialTimings{});
  ~BtCom();
  BtCom(const BtCom&) = delete;
  BtCom& operator=(const BtCom&) = delete;

  bool OpenPort(const std::string& name, int baud);
  void ClosePort();
  std::int32_t SendMsg(const std::uint8_t* first, std::uint32_t firstLength, const std::uint8_t* second,
                       std::uint32_t secondLength);
  std::int32_t GetMsg(std::uint8_t* first, std::uint32_t* firstLength, std::uint8_t* second,
                      std::uint32_t* secondLength);
  std::int32_t ForceDisconnect(bool delayReconnect);
  std::int32_t GetConnState() const { return m_nConnState.load(); }
  std::int32_t GetPortState() const { return m_nPortState.load(); }
  bool Lock();
  void Unlock();
  std::uint32_t HeartbeatCount() const { return m_nHeartbeatCount.load(); }
  const std::string& PortName() const { return m_szPortName; }

 private:
  bool OpenPortInternal();
  std::int32_t SendFrame(std::uint8_t type, std::uint32_t extra, const std::uint8_t* first,
                         std::uint32_t firstLength, const std::uint8_t* second, std::uint32_t secondLength);
  std::int32_t ReceiveFrame(std::uint8_t* first, std::uint32_t firstCap, std::uint32_t* firstGot,
                            std::uint8_t* second, std::uint32_t secondCap, std::uint32_t* secondGot);
  int ReadExact(std::uint8_t* data, std::size_t size);
  int ReadPiece(std::uint8_t* data, std::uint32_t length);
  int ReadOneFrame();
  void HeartbeatExchange();
  void StartDataThreads();
  void StopDataThreads();
  void StartHeartbeatThread();
  void StopHeartbeatThread();
  void DealWithLossOfConnection();
  void MarkTransfer();
  int ReadTimeoutMs(std::size_t bytes) const;
  int WriteTimeoutMs(std::size_t bytes) const;

  void SendThread();
  void ReadThread();
  void HeartbeatThread();
  void StatusThread();
  bool DataSleep(std::chrono::milliseconds d);
  bool HeartbeatSleep(std::chrono::milliseconds d);
  bool StatusSleep(std::chrono::milliseconds d);

  const SerialTimings m_Timings;
  std::string m_szPortName;
  int m_nBaud = 9600;
  SerialPort m_Port;

  mutable std::mutex m_Lock;
  std::condition_variable m_Cond;
  bool m_bDataRun = false;
  bool m_bDataStop = false;
  bool m_bHeartbeatStop = false;
  bool m_bStatusStop = false;
  std::vector<std::uint8_t> m_SendBuffer;
  std::size_t m_nSendCount = 0;
  bool m_bSendPending = false;
  bool m_bSendDone = false;
  int m_nSendResult = 0;
  struct ReceiveRequest {
    bool pending = false;
    bool done = false;
    std::uint8_t* first = nullptr;
    std::uint32_t firstCap = 0;
    std::uint8_t* second = nullptr;
    std::uint32_t secondCap = 0;
    std::uint32_t firstGot = 0;
    std::uint32_t secondGot = 0;
    int result = -1;
  } m_Rcv;
  TimedMutex m_RcvMutex;  // the receive request, one at a time

  std::thread m_SendThread, m_ReadThread, m_HeartbeatThread, m_StatusThread;
  std::mutex m_LossLock;
  TimedMutex m_ExchangeLock;

  std::atomic<std::int32_t> m_nConnState{CONN_NONE};
  std::atomic<std::int32_t> m_nPortState{PORT_CLOSED};
  std::atomic<bool> m_bReconnectDelay{false};
  std::atomic<bool> m_bSkipNextCheck{false};
  std::atomic<bool> m_bHeartbeatActive{false};
  std::atomic<std::uint32_t> m_nHeartbeatCount{0};
  std::atomic<std::uint32_t> m_nTotalSent{0};
  std::atomic<std::uint32_t> m_nTotalReceived{0};
  std::atomic<std::uint32_t> m_nLastTransferTick{0};
};

// The device path of a serial port number: /dev/rfcommN, the Bluetooth
// serial ports. A text that is already a path (starts with '/') is used as
// it stands.
std::string SerialPortPath(int portNumber);

}  // namespace nalto

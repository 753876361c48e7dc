#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetFrame.h"
#include "NetTimings.h"
#include "TcpSocket.h"
#include "TimedMutex.h"
#include "WakeFd.h"

namespace nalto {

// The network link to one instrument: the socket and its four threads.
// Callers hand each frame to the send thread and each receive to the read
// thread and wait for them; the heartbeat thread keeps a quiet link
// checked; the status thread notices a lost link and reconnects it.
// Every thread stops cooperatively: socket shutdown wakes a blocked send
// or receive, condition variables wake the sleeps.
class NetCom {
 public:
  enum { CONN_NONE = 0, CONN_GOOD = 1, CONN_LOST = 2 };
  enum { LOSS_STATE_CLOSED = 1, LOSS_STATE_CLOSING = 2 };
  enum { XFER_IDLE = 1, XFER_RECEIVING = 10, XFER_SENDING = 20 };

  explicit NetCom(const NetTimings& timings = NetTimings{});
  ~NetCom();
  NetCom(const NetCom&) = delete;
  NetCom& operator=(const NetCom&) = delete;

  std::int32_t Connect(const char* host, std::int32_t port);
  std::int32_t Disconnect();
  std::int32_t ForceDisconnect(bool delayReconnect);
  std::int32_t GetConnState() const { return m_nConnState.load(); }
  std::int32_t GetLossState() const { return m_nLossState.load(); }

  // One protocol frame with one or two pieces: 0, or -1.
  std::int32_t SendMsg(const std::uint8_t* first, std::uint32_t firstLength, const std::uint8_t* second,
                       std::uint32_t secondLength);
  // One frame into one or two buffers; lengths in: capacities, out: received.
  std::int32_t GetMsg(std::uint8_t* first, std::uint32_t* firstLength, std::uint8_t* second,
                      std::uint32_t* secondLength);

  bool Lock();
  void Unlock();
  void GetXferStatus(std::int32_t* state, std::uint32_t* count, std::uint32_t* size) const;
  std::uint32_t HeartbeatCount() const { return m_nHeartbeatCount.load(); }

 private:
  int OpenConnection();
  std::int32_t SendFrame(std::uint8_t type, std::uint32_t extra, const std::uint8_t* first,
                         std::uint32_t firstLength, const std::uint8_t* second, std::uint32_t secondLength);
  std::int32_t ReceiveFrame(std::uint8_t* first, std::uint32_t firstCap, std::uint32_t* firstGot,
                            std::uint8_t* second, std::uint32_t secondCap, std::uint32_t* secondGot);
  int SendBytes(const std::uint8_t* data, std::size_t size, bool header);
  long ReceiveBytes(std::uint8_t* data, std::size_t size);
  bool DrainBytes(std::uint32_t size);
  int ReadOneFrame();
  void HeartbeatExchange();
  void StartDataThreads();
  void StopDataThreads();
  void StopStatusThread();
  void DealWithLossOfConnection();
  void MarkTransfer();

  void SendThread();
  void ReadThread();
  void HeartbeatThread();
  void StatusThread();
  // Sleeps of the threads: false when told to stop.
  bool DataSleep(std::chrono::milliseconds d);
  bool StatusSleep(std::chrono::milliseconds d);

  const NetTimings m_Timings;
  std::string m_szHost;
  std::int32_t m_nPort = -1;
  TcpSocket m_Socket;
  WakeFd m_StatusWake;

  // Send and receive requests, thread stop flags, guarded by m_Lock.
  mutable std::mutex m_Lock;
  std::condition_variable m_Cond;
  bool m_bDataRun = false;   // send and read threads take requests
  bool m_bDataStop = false;  // send, read and heartbeat threads end
  bool m_bStatusStop = false;
  bool m_bHeartbeatNow = false;  // the status thread asks for a heartbeat at once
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
  std::mutex m_RcvMutex;  // one receive request at a time

  std::thread m_SendThread, m_ReadThread, m_HeartbeatThread, m_StatusThread;
  std::mutex m_LossLock;  // loss handling and thread start/stop
  TimedMutex m_ExchangeLock;

  std::atomic<std::int32_t> m_nConnState{CONN_NONE};
  std::atomic<std::int32_t> m_nLossState{LOSS_STATE_CLOSED};
  std::atomic<bool> m_bLossEvent{false};
  std::atomic<bool> m_bSkipNextCheck{true};
  std::atomic<bool> m_bFirstHeartbeatDone{false};
  std::atomic<bool> m_bHeartbeatHoldsLock{false};
  std::atomic<bool> m_bReconnectDelay{false};
  std::atomic<bool> m_bSending{false};
  std::atomic<bool> m_bReceiving{false};
  std::atomic<std::uint32_t> m_nHeartbeatCount{0};
  std::atomic<std::uint32_t> m_nTotalReceived{0};
  std::atomic<std::uint32_t> m_nTotalSent{0};
  std::atomic<std::uint32_t> m_nLastSendSize{0};
  std::atomic<std::uint32_t> m_nReceiveCapacity{0};
  std::atomic<std::uint32_t> m_nLastTransferTick{0};
};

}  // namespace nalto

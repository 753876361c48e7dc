/*
 * Runs a framed message link over one TCP socket and restores it after a loss. Callers place a
 * request under m_Lock and wait on m_Cond while the send or read thread does the socket work. A
 * heartbeat thread makes traffic when the link is quiet, and the status thread judges the link,
 * tears it down and reconnects. The data threads live as long as one connection, the status thread
 * from Connect to Disconnect. m_LossLock covers every start and stop of the data threads, and
 * m_ExchangeLock keeps a heartbeat from falling between a caller's message and its reply.
 */
#include "NetCom.h"

#include <algorithm>
#include <cstring>

#include "Tick.h"
#include "TraceOut.h"

namespace nalto {

namespace {

// Upper limit of one socket send and of one payload read; also the size of the stack buffer in
// DrainBytes.
constexpr std::size_t kPiece = 1024;

int Ms(std::chrono::milliseconds d) { return static_cast<int>(d.count()); }

}  // namespace

NetCom::NetCom(const NetTimings& timings) : m_Timings(timings) {}

// Destroying a std::thread that is still joinable terminates the process, so the threads are
// joined here first.
NetCom::~NetCom() { Disconnect(); }

// The tick of the last bytes moved in either direction. HeartbeatThread uses it to skip needless
// heartbeats and StatusThread to detect a silent peer.
void NetCom::MarkTransfer() { m_nLastTransferTick.store(GetTickMs()); }

int NetCom::OpenConnection() {
  int code = 0;
  TcpSocket::ConnectResult r =
      m_Socket.Connect(m_szHost, m_nPort, &m_StatusWake, Ms(m_Timings.connectTimeout), &code);
  switch (r) {
    case TcpSocket::kConnected:
      TraceOut("NetCom: Connected\n");
      MarkTransfer();  // the quiet time starts afresh with every connection
      return 0;
    case TcpSocket::kResolveFailed:
      TraceOut("getaddrinfo failed: %d\n", code);
      return -1;
    case TcpSocket::kSocketFailed:
      TraceOut("Error at socket(): %ld\n", static_cast<long>(code));
      return -1;
    default:
      TraceOut("Error: connect() failed\n");
      TraceOut("  Code: %d (0x%08X)\n", code, static_cast<unsigned>(code));
      return -1;
  }
}

std::int32_t NetCom::Connect(const char* host, std::int32_t port) {
  if (!host) return -1;
  Disconnect();
  m_szHost = host;
  m_nPort = port;
  m_StatusWake.Clear();
  if (OpenConnection() != 0) return -1;
  {
    std::lock_guard<std::mutex> g(m_LossLock);
    m_nLossState.store(LOSS_STATE_CLOSED);
    StartDataThreads();
    m_nConnState.store(CONN_GOOD);
  }
  {
    std::lock_guard<std::mutex> g(m_Lock);
    // The Disconnect above left this flag set; the new status thread would end in its first sleep.
    m_bStatusStop = false;
  }
  m_StatusThread = std::thread(&NetCom::StatusThread, this);
  // Runs on the caller's thread, so Connect returns after the first exchange has ended. Its
  // failure is only traced and doesn't change the result; judging the link is the status thread's
  // work.
  HeartbeatExchange();
  return 0;
}

std::int32_t NetCom::Disconnect() {
  const bool running = m_StatusThread.joinable() || m_SendThread.joinable();
  if (running) TraceOut("NetCom::Disconnect()\n");
  // The status thread goes first, as it could otherwise reconnect and start new data threads
  // behind this call. It is joined without m_LossLock, which it may need itself before it can end.
  StopStatusThread();
  {
    std::lock_guard<std::mutex> g(m_LossLock);
    StopDataThreads();
    m_Socket.Close();
    m_nConnState.store(CONN_NONE);
    m_nLossState.store(LOSS_STATE_CLOSED);
  }
  return 0;
}

std::int32_t NetCom::ForceDisconnect(bool delayReconnect) {
  // A link that is not up has nothing to drop; its state stays as it is,
  // so the status thread goes on reconnecting.
  if (m_nConnState.load() != CONN_GOOD) return 0;
  // StatusThread consumes this flag, so the delay applies to one reconnection only.
  m_bReconnectDelay.store(delayReconnect);
  DealWithLossOfConnection();
  m_bSkipNextCheck.store(true);
  return 0;
}

// Must not run on a data thread, since it joins all three of them. They report a failure through
// m_bLossEvent instead, and the status thread comes here.
void NetCom::DealWithLossOfConnection() {
  std::lock_guard<std::mutex> g(m_LossLock);
  TraceOut("NetCom::DealWithLossOfConnection()\n");
  // Tested under the lock: if two threads notice the same loss, the second finds the state changed
  // and leaves.
  if (m_nConnState.load() != CONN_GOOD) return;
  m_nLossState.store(LOSS_STATE_CLOSING);
  TraceOut("  m_nConnState == CONN_GOOD\n");
  // CONN_LOST, unlike CONN_NONE, makes the status thread reconnect. It is set before the threads
  // stop, so that SendMsg refuses new messages at once.
  m_nConnState.store(CONN_LOST);
  StopDataThreads();
  TraceOut("  Calling closesocket()\n");
  m_Socket.Close();
  // Shutting the socket down can itself make a blocked transfer fail and raise this event; it
  // belongs to the closed connection.
  m_bLossEvent.store(false);
  m_nLossState.store(LOSS_STATE_CLOSED);
  TraceOut("  Setting m_nLossState = LOSS_STATE_CLOSED\n");
}

// Needs a connected socket and m_LossLock held by the caller. The flags are reset before the
// threads start, because the stop flag of the previous connection would end them at once.
void NetCom::StartDataThreads() {
  {
    std::lock_guard<std::mutex> g(m_Lock);
    m_bDataRun = true;
    m_bDataStop = false;
    m_bSendPending = m_bSendDone = false;
    m_Rcv.pending = m_Rcv.done = false;
  }
  m_bLossEvent.store(false);
  m_bFirstHeartbeatDone.store(false);
  m_SendThread = std::thread(&NetCom::SendThread, this);
  m_ReadThread = std::thread(&NetCom::ReadThread, this);
  m_HeartbeatThread = std::thread(&NetCom::HeartbeatThread, this);
}

void NetCom::StopDataThreads() {
  if (!m_SendThread.joinable() && !m_ReadThread.joinable() && !m_HeartbeatThread.joinable()) return;
  {
    std::lock_guard<std::mutex> g(m_Lock);
    // m_bDataRun turns new requests away, m_bDataStop ends the threads and their sleeps. Both
    // change under m_Lock, so a thread about to wait can't miss the notification.
    m_bDataRun = false;
    m_bDataStop = true;
  }
  m_Cond.notify_all();
  m_Socket.Shutdown();  // wakes a blocked send or receive
  // The heartbeat thread may itself be waiting for a frame. The send and read threads are still
  // there to fail that request, which lets it finish.
  if (m_HeartbeatThread.joinable()) m_HeartbeatThread.join();
  m_bFirstHeartbeatDone.store(false);
  TraceOut("  Calling StopSendThread()\n");
  if (m_SendThread.joinable()) m_SendThread.join();
  TraceOut("  Calling StopReadThread()\n");
  if (m_ReadThread.joinable()) m_ReadThread.join();
  std::lock_guard<std::mutex> g(m_Lock);
  // A request the threads did not take fails.
  if (m_bSendPending) {
    m_bSendPending = false;
    m_bSendDone = true;
    m_nSendResult = -1;
  }
  if (m_Rcv.pending) {
    m_Rcv.pending = false;
    m_Rcv.done = true;
    m_Rcv.result = -1;
  }
  m_Cond.notify_all();
}

void NetCom::StopStatusThread() {
  {
    std::lock_guard<std::mutex> g(m_Lock);
    m_bStatusStop = true;
  }
  m_Cond.notify_all();
  // The condition variable ends a sleep; this signal is for a connection attempt, which doesn't
  // wait on m_Cond.
  m_StatusWake.Signal();
  if (m_StatusThread.joinable()) m_StatusThread.join();
  m_StatusWake.Clear();
}

// True after the full time, false as soon as a stop is requested. The predicate matters because
// m_Cond is shared and is also notified for requests and results.
bool NetCom::DataSleep(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(m_Lock);
  return !m_Cond.wait_for(lk, d, [&] { return m_bDataStop; });
}

bool NetCom::StatusSleep(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(m_Lock);
  return !m_Cond.wait_for(lk, d, [&] { return m_bStatusStop; });
}

std::int32_t NetCom::SendMsg(const std::uint8_t* first, std::uint32_t firstLength, const std::uint8_t* second,
                             std::uint32_t secondLength) {
  if (m_nConnState.load() != CONN_GOOD) return -1;
  // A null piece is accepted only with length 0; two empty pieces send a bare header.
  if ((firstLength && !first) || (secondLength && !second)) return -1;
  return SendFrame(NetFrameHeader::kTypeMessage, 0, first, firstLength, second, secondLength);
}

// The lengths hold the buffer capacities on entry and the received sizes on return, both 0 on
// failure. Without a second buffer its capacity counts as 0, so a frame that has a second piece
// fails.
std::int32_t NetCom::GetMsg(std::uint8_t* first, std::uint32_t* firstLength, std::uint8_t* second,
                            std::uint32_t* secondLength) {
  if (!first || !firstLength || (second && !secondLength)) {
    if (firstLength) *firstLength = 0;
    return -1;
  }
  std::uint32_t got1 = 0, got2 = 0;
  std::int32_t r = ReceiveFrame(first, *firstLength, &got1, second, second ? *secondLength : 0, &got2);
  *firstLength = r == 0 ? got1 : 0;
  if (secondLength) *secondLength = r == 0 ? got2 : 0;
  return r;
}

std::int32_t NetCom::SendFrame(std::uint8_t type, std::uint32_t extra, const std::uint8_t* first,
                               std::uint32_t firstLength, const std::uint8_t* second,
                               std::uint32_t secondLength) {
  std::unique_lock<std::mutex> lk(m_Lock);
  // There is one slot and no queue: a sender that finds a frame pending gets -1 and doesn't wait.
  if (!m_bDataRun || m_bSendPending) return -1;
  const std::size_t total = NetFrameHeader::kSize + std::size_t(firstLength) + secondLength;
  // The buffer only grows, so m_nSendCount and not its size tells the frame's length. With the
  // 16-byte header, pieces of 4 and 100 bytes make 120.
  if (m_SendBuffer.size() < total) m_SendBuffer.resize(total);
  NetFrameHeader h;
  h.type = type;
  h.firstLength = firstLength;
  h.secondLength = secondLength;
  h.extra = extra;
  h.Encode(m_SendBuffer.data());
  if (firstLength) std::memcpy(m_SendBuffer.data() + NetFrameHeader::kSize, first, firstLength);
  if (secondLength)
    std::memcpy(m_SendBuffer.data() + NetFrameHeader::kSize + firstLength, second, secondLength);
  m_nSendCount = total;
  m_bSendPending = true;
  m_bSendDone = false;
  m_Cond.notify_all();
  // No time limit here: the wait ends with the send thread's result or when StopDataThreads fails
  // the request.
  m_Cond.wait(lk, [&] { return m_bSendDone; });
  m_bSendDone = false;
  return m_nSendResult;
}

std::int32_t NetCom::ReceiveFrame(std::uint8_t* first, std::uint32_t firstCap, std::uint32_t* firstGot,
                                  std::uint8_t* second, std::uint32_t secondCap, std::uint32_t* secondGot) {
  // m_Rcv holds a single request, so a second receiver waits here until the first has its result.
  // Taken before m_Lock, which the wait below releases.
  std::lock_guard<std::mutex> rcv(m_RcvMutex);
  std::unique_lock<std::mutex> lk(m_Lock);
  if (!m_bDataRun) return -1;
  m_Rcv.pending = true;
  m_Rcv.done = false;
  m_Rcv.first = first;
  m_Rcv.firstCap = firstCap;
  m_Rcv.second = second;
  m_Rcv.secondCap = secondCap;
  m_Rcv.firstGot = m_Rcv.secondGot = 0;
  m_Rcv.result = -1;
  m_nReceiveCapacity.store(firstCap + secondCap);
  m_bReceiving.store(true);
  m_Cond.notify_all();
  m_Cond.wait(lk, [&] { return m_Rcv.done; });
  m_Rcv.done = false;
  m_bReceiving.store(false);
  *firstGot = m_Rcv.firstGot;
  *secondGot = m_Rcv.secondGot;
  return m_Rcv.result == 0 ? 0 : -1;
}

void NetCom::SendThread() {
  std::unique_lock<std::mutex> lk(m_Lock);
  for (;;) {
    m_Cond.wait(lk, [&] { return m_bSendPending || m_bDataStop; });
    // The stop is tested before the request, so a frame not yet begun fails instead of going to a
    // socket being shut down.
    if (m_bDataStop) {
      if (m_bSendPending) {  // a sender still waiting fails
        m_bSendPending = false;
        m_bSendDone = true;
        m_nSendResult = -1;
        m_Cond.notify_all();
      }
      break;
    }
    const std::size_t count = m_nSendCount;
    // Sending without m_Lock lets StopDataThreads set its flags during a blocked send. The buffer
    // stays untouched meanwhile, because SendFrame refuses while m_bSendPending is set.
    lk.unlock();
    // The header and the pieces leave as one buffer; the first 16 bytes are
    // the header for the error text.
    int r = SendBytes(m_SendBuffer.data(), NetFrameHeader::kSize, true);
    if (r == 0 && count > NetFrameHeader::kSize)
      r = SendBytes(m_SendBuffer.data() + NetFrameHeader::kSize, count - NetFrameHeader::kSize, false);
    // Only reported here; the teardown joins this thread and so has to run on another one.
    if (r != 0) m_bLossEvent.store(true);
    lk.lock();
    m_nSendCount = 0;
    m_nSendResult = r;
    m_bSendPending = false;
    m_bSendDone = true;
    m_Cond.notify_all();
  }
}

int NetCom::SendBytes(const std::uint8_t* data, std::size_t size, bool header) {
  m_bSending.store(true);
  m_nLastSendSize.store(static_cast<std::uint32_t>(size));
  std::size_t done = 0;
  // 2500 bytes go out as 1024, 1024 and 452 when the socket takes each piece whole. A result of 0
  // counts as a failure, so the loop can't spin without progress.
  while (done < size) {
    int code = 0;
    long n = m_Socket.Send(data + done, std::min(kPiece, size - done), &code);
    if (n <= 0) {
      TraceOut(header ? "Error: send(Header) failed: %d\n" : "Error: send(Data) failed: %d\n", code);
      return -1;
    }
    // A partial send leaves the rest for the next call.
    done += static_cast<std::size_t>(n);
    m_nTotalSent.fetch_add(static_cast<std::uint32_t>(n));
    MarkTransfer();
  }
  return 0;
}

// Returns the full size, fewer bytes if the peer closed the connection, or -1 on an error. Callers
// therefore compare with the size they asked for: 6 of 16 header bytes means a broken stream.
long NetCom::ReceiveBytes(std::uint8_t* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    int code = 0;
    long n = m_Socket.Recv(data + got, size - got, &code);
    if (n == 0) {
      TraceOut("  Connection closed gracefully\n");
      return static_cast<long>(got);
    }
    if (n < 0) {
      const char* name = SocketErrorName(code);
      if (name)
        TraceOut("  Error: recv() failed: %s\n", name);
      else
        TraceOut("  Error: recv() failed: %d\n", code);
      return -1;
    }
    got += static_cast<std::size_t>(n);
    m_nTotalReceived.fetch_add(static_cast<std::uint32_t>(n));
    MarkTransfer();
  }
  return static_cast<long>(got);
}

bool NetCom::DrainBytes(std::uint32_t size) {
  std::uint8_t sink[kPiece];
  while (size > 0) {
    std::uint32_t n = std::min<std::uint32_t>(size, kPiece);
    if (ReceiveBytes(sink, n) != static_cast<long>(n)) return false;
    size -= n;
  }
  return true;
}

// Fills the request in m_Rcv from the next frame. A failure with m_bLossEvent raised means the
// stream is unusable; one without it means the frame didn't fit and was dropped, and the
// connection goes on.
int NetCom::ReadOneFrame() {
  std::uint8_t raw[NetFrameHeader::kSize];
  if (ReceiveBytes(raw, sizeof raw) != static_cast<long>(sizeof raw)) {
    m_bLossEvent.store(true);
    return -1;
  }
  const NetFrameHeader h = NetFrameHeader::Decode(raw);
  if (h.firstLength > kNetMaxPiece || h.secondLength > kNetMaxPiece) {
    // Not a header of this protocol: the stream is out of step and only a
    // new connection brings it back.
    TraceOut("Error: NetCom frame header announces %u + %u bytes\n", h.firstLength, h.secondLength);
    m_bLossEvent.store(true);
    return -1;
  }
  struct Piece {
    std::uint32_t length;
    std::uint8_t* buffer;
    std::uint32_t capacity;
    std::uint32_t* got;
  } pieces[2] = {{h.firstLength, m_Rcv.first, m_Rcv.firstCap, &m_Rcv.firstGot},
                 {h.secondLength, m_Rcv.second, m_Rcv.secondCap, &m_Rcv.secondGot}};
  int result = 0;
  for (Piece& p : pieces) {
    // An absent piece needs no buffer and leaves its received size at 0.
    if (p.length == 0) continue;
    bool fits = true;
    if (!p.buffer) {
      TraceOut("Error: NetCom::m_pHdr is Null\n");
      fits = false;
    } else if (p.capacity < p.length) {
      TraceOut("Error: NetCom HdrLen overrun\n");
      fits = false;
    }
    // Once one piece has failed, the rest is dropped too, even if it fits. With 20 bytes for a
    // 16-byte first buffer and 8 for the second, 28 bytes are drained.
    if (!fits || result != 0) {
      // The frame is taken off the stream whole, so the next one starts at
      // its header.
      result = -1;
      if (!DrainBytes(p.length)) {
        m_bLossEvent.store(true);
        return -1;
      }
      continue;
    }
    std::uint32_t done = 0;
    while (done < p.length) {
      const std::uint32_t n = std::min<std::uint32_t>(p.length - done, kPiece);
      if (ReceiveBytes(p.buffer + done, n) != static_cast<long>(n)) {
        TraceOut("Warning: NetCom got bad result from ReceiveInternal()\n");
        m_bLossEvent.store(true);
        return -1;
      }
      done += n;
    }
    *p.got = p.length;
  }
  return result;
}

// Reads only on request, so bytes the peer sends in between stay in the socket, and a closed
// connection goes unnoticed here until the next receive.
void NetCom::ReadThread() {
  std::unique_lock<std::mutex> lk(m_Lock);
  for (;;) {
    m_Cond.wait(lk, [&] { return m_Rcv.pending || m_bDataStop; });
    if (m_bDataStop) {
      if (m_Rcv.pending) {  // a receiver still waiting fails
        m_Rcv.pending = false;
        m_Rcv.done = true;
        m_Rcv.result = -1;
        m_Cond.notify_all();
      }
      break;
    }
    lk.unlock();
    // The request's fields belong to this thread until done is set.
    const int r = ReadOneFrame();
    lk.lock();
    m_Rcv.result = r;
    m_Rcv.pending = false;
    m_Rcv.done = true;
    m_Cond.notify_all();
  }
}

bool NetCom::Lock() {
  m_ExchangeLock.lock();
  return true;
}

void NetCom::Unlock() { m_ExchangeLock.unlock(); }

void NetCom::HeartbeatExchange() {
  if (m_nConnState.load() == CONN_LOST) return;
  // Waits for a running exchange to end, but not past a stop.
  for (;;) {
    // The lock's owner may be the thread that is stopping the link and joining this one. Waiting
    // in short steps and looking at the stop flag avoids a deadlock between the two.
    if (m_ExchangeLock.try_lock_for(std::chrono::milliseconds(20))) break;
    std::lock_guard<std::mutex> g(m_Lock);
    if (m_bDataStop) return;
  }
  m_bHeartbeatHoldsLock.store(true);
  const std::uint32_t counter = m_nHeartbeatCount.load();
  std::uint8_t payload[NetHeartbeat::kSize];
  NetHeartbeat::Encode(counter, payload);
  if (SendFrame(NetFrameHeader::kTypeHeartbeat, NetFrameHeader::kHeartbeatExtra, payload, sizeof payload,
                nullptr, 0) != 0) {
    TraceOut("Error: Heartbeat SendMsg() call failed\n");
  } else {
    std::uint8_t reply[NetHeartbeat::kSize];
    std::uint32_t got = 0, got2 = 0;
    if (ReceiveFrame(reply, sizeof reply, &got, nullptr, 0, &got2) != 0) {
      TraceOut("Error: Heartbeat GetMsg() call failed\n");
    } else if (!NetHeartbeat::Matches(reply, got, counter)) {
      TraceOut("Error: Heartbeat failed magic/count comparison\n");
    } else {
      // Advances only on a matching reply; after a failure the next exchange sends the same
      // counter unless HeartbeatThread has raised it in between.
      m_nHeartbeatCount.store(counter + 1);
      TraceOut("  Heartbeat Ok (%d)\n", static_cast<int>(counter));
    }
  }
  m_bHeartbeatHoldsLock.store(false);
  m_ExchangeLock.unlock();
}

void NetCom::HeartbeatThread() {
  DebugOut("HeartbeatThread: Starting\n");
  m_bSkipNextCheck.store(true);
  for (;;) {
    // The thread is started just before the state becomes CONN_GOOD, so the first pass may still
    // see the old state; it then sleeps heartbeatIdle and looks again.
    if (m_nConnState.load() == CONN_GOOD) {
      bool now = false;
      {
        std::unique_lock<std::mutex> lk(m_Lock);
        // Ends early on a stop or when StatusThread asks for a check of a new connection.
        m_Cond.wait_for(lk, m_Timings.heartbeatPeriod, [&] { return m_bDataStop || m_bHeartbeatNow; });
        if (m_bDataStop) break;
        now = m_bHeartbeatNow;
        m_bHeartbeatNow = false;
      }
      // The pass counts as begun before its exchange: a peer that never
      // answers that exchange must still fall under the quiet-time rule.
      m_bFirstHeartbeatDone.store(true);
      // Unsigned subtraction stays right when the 32-bit tick wraps: from FFFFFFF0 to 10 (hex) is
      // 32 ms.
      const std::uint32_t age = GetTickMs() - m_nLastTransferTick.load();
      // Recent traffic already shows a live link, so the exchange is left out and only the counter
      // moves on.
      if (!now && age < static_cast<std::uint32_t>(m_Timings.heartbeatTraffic.count()))
        m_nHeartbeatCount.fetch_add(1);
      else
        HeartbeatExchange();
    } else if (!DataSleep(m_Timings.heartbeatIdle)) {
      break;
    }
  }
}

void NetCom::StatusThread() {
  DebugOut("StatusThread: Starting\n");
  if (!StatusSleep(m_Timings.statusStart)) return;
  for (;;) {
    const std::int32_t state = m_nConnState.load();
    if (state == CONN_GOOD) {
      // One judgement per pass, in this order: no heartbeat pass yet, one check skipped after a
      // start, a reported socket error, then the quiet time. A loss event raised during a skipped
      // check stays set for the next pass.
      if (!m_bFirstHeartbeatDone.load()) {
        // Nothing to judge before the first heartbeat pass.
      } else if (m_bSkipNextCheck.exchange(false)) {
      } else if (m_bLossEvent.exchange(false)) {
        TraceOut("  StatusThread(): Detected WSA error (loss of connection)\n");
        DealWithLossOfConnection();
      } else {
        const std::uint32_t now = GetTickMs();
        const std::uint32_t last = m_nLastTransferTick.load();
        // Heartbeats keep the tick moving on an idle link. While one waits for its reply, no
        // further heartbeat is sent, so with a dead peer the tick stands still until this limit is
        // reached.
        if (now - last >= static_cast<std::uint32_t>(m_Timings.quietLoss.count())) {
          TraceOut("* StatusThread(): Detected loss of connection (%d = %d - %d)\n",
                   static_cast<int>(now - last), static_cast<int>(now), static_cast<int>(last));
          TraceOut("  TotalRecd = %d; TotalSent = %d\n", static_cast<int>(m_nTotalReceived.load()),
                   static_cast<int>(m_nTotalSent.load()));
          DealWithLossOfConnection();
        }
      }
    } else if (state == CONN_LOST && m_nLossState.load() == LOSS_STATE_CLOSED) {
      if (m_bReconnectDelay.exchange(false)) {
        if (!StatusSleep(m_Timings.reconnectDelay)) return;
      }
      TraceOut("StatusThread(): Looking for reconnection\n");
      // Held through the connection attempt, so ForceDisconnect can't tear down a half-built link.
      // If the attempt fails, the state stays CONN_LOST and the next pass tries again.
      std::unique_lock<std::mutex> g(m_LossLock);
      if (m_nConnState.load() == CONN_LOST) {
        if (OpenConnection() == 0) {
          // The threads start before CONN_GOOD is set, so a caller let in by that state finds them
          // ready for requests.
          StartDataThreads();
          m_nConnState.store(CONN_GOOD);
          // The heartbeat thread checks the new link at once; this thread
          // must stay free to notice a peer that does not answer.
          std::lock_guard<std::mutex> lk(m_Lock);
          m_bHeartbeatNow = true;
          m_Cond.notify_all();
        }
      }
    }
    if (!StatusSleep(m_Timings.statusPass)) return;
  }
}

// The count is the running total of all bytes in that direction, not the progress of one transfer;
// receiving takes precedence over sending. The values are read one by one without a lock, so they
// may stem from slightly different moments.
void NetCom::GetXferStatus(std::int32_t* state, std::uint32_t* count, std::uint32_t* size) const {
  std::int32_t s = XFER_IDLE;
  std::uint32_t c = 0, z = 0;
  if (m_bReceiving.load()) {
    s = XFER_RECEIVING;
    c = m_nTotalReceived.load();
    z = m_nReceiveCapacity.load();
  } else if (m_bSending.load()) {
    s = XFER_SENDING;
    c = m_nTotalSent.load();
    z = m_nLastSendSize.load();
  }
  if (state) *state = s;
  if (count) *count = c;
  if (size) *size = z;
}

}  // namespace nalto

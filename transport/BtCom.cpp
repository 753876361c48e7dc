/*
 * Carries framed messages over a serial port, watches the link and reopens it after a loss.
 * SendFrame and ReceiveFrame only post a request under m_Lock and wait on m_Cond, while a send
 * thread and a read thread do the port transfers and report back. A heartbeat thread proves the
 * link on a quiet line by exchanging a counter, and a status thread judges that counter together
 * with the time of the last transfer. On a loss the status thread stops the other threads, closes
 * the port and later opens it again. m_LossLock keeps teardown and reopening apart, and the
 * exchange lock keeps a heartbeat out of a caller's request and reply.
 */
#include "BtCom.h"

#include <algorithm>
#include <cstring>

#include "Tick.h"
#include "TraceOut.h"

namespace nalto {

namespace {

// Largest block given to one port write or one ReadExact of frame data. A frame of 2500 bytes goes
// out as 1024, 1024 and 452, each with its own time-out.
constexpr std::size_t kPiece = 1024;
// The same value the port calls give when a wait is broken off. It stays apart from -1 inside the
// threads, so a stop skips the purge and pause of a failed send; callers of SendFrame and
// ReceiveFrame see -1 for both.
constexpr int kAbandoned = -2;

}  // namespace

std::string SerialPortPath(int portNumber) { return "/dev/rfcomm" + std::to_string(portNumber); }

BtCom::BtCom(const SerialTimings& timings) : m_Timings(timings) {}

BtCom::~BtCom() { ClosePort(); }

void BtCom::MarkTransfer() { m_nLastTransferTick.store(GetTickMs()); }

// The per-byte share is divided by 1000 before it joins the base in milliseconds. With a base of
// 100 and 200 per byte, 1024 bytes give 100 + 204800 / 1000 = 304 ms, the fraction dropped.
int BtCom::ReadTimeoutMs(std::size_t bytes) const {
  return static_cast<int>(m_Timings.readBase.count() + (m_Timings.readPerByte.count() * long(bytes)) / 1000);
}

int BtCom::WriteTimeoutMs(std::size_t bytes) const {
  return static_cast<int>(m_Timings.writeBase.count() +
                          (m_Timings.writePerByte.count() * long(bytes)) / 1000);
}

// Returns true with all four threads running, or false with none started. During a lost link the
// status thread is still joinable, so a new open is refused until ClosePort has run.
bool BtCom::OpenPort(const std::string& name, int baud) {
  if (m_nPortState.load() == PORT_OPEN) {
    DebugOut("OpenPort() called while already open\n");
    return false;
  }
  if (baud < 9600 || baud > 115200) {
    DebugOut("OpenPort() called with invalid parameters\n");
    return false;
  }
  // Assigning to a std::thread that is still joinable ends the program, so every earlier thread
  // must have been joined before new ones are stored.
  if (m_SendThread.joinable() || m_ReadThread.joinable() || m_StatusThread.joinable()) {
    DebugOut("ASSERT! m_hRcvMutex or m_hSendEvent != NULL\n");
    return false;
  }
  m_szPortName = name;
  m_nBaud = baud;
  if (!OpenPortInternal()) {
    DebugOut(">>> NaltoBt Opening Port '%s'\n", name.c_str());
    DebugOut("OpenPort: CreateFile() failed\n");
    DebugOut("OpenPort failed\n");
    return false;
  }
  // The quiet time counts from here; an old tick would make the fresh link look silent for too
  // long.
  MarkTransfer();
  m_bSkipNextCheck.store(true);
  StartDataThreads();
  {
    std::lock_guard<std::mutex> g(m_Lock);
    m_bStatusStop = false;
  }
  m_nConnState.store(CONN_GOOD);
  m_StatusThread = std::thread(&BtCom::StatusThread, this);
  StartHeartbeatThread();
  DebugOut("OpenPort succeeded\n");
  return true;
}

// Shared by the first open and the reconnection. It sets the port state only; the caller starts
// the threads and sets the connection state. The settling pause is taken after a failed open too.
bool BtCom::OpenPortInternal() {
  int code = 0;
  const bool ok = m_Port.Open(m_szPortName, m_nBaud, &code);
  SleepMs(static_cast<std::uint32_t>(m_Timings.openSettle.count()));
  if (!ok) return false;
  DebugOut("OpenPort: CreateFile() succeeded\n");
  m_nPortState.store(PORT_OPEN);
  return true;
}

void BtCom::ClosePort() {
  DebugOut("ClosePort() called\n");
  SleepMs(static_cast<std::uint32_t>(m_Timings.openSettle.count()));
  // The second condition covers a lost link: the port is already closed then, but the status
  // thread still runs and would open it again.
  if (m_nPortState.load() == PORT_OPEN || m_StatusThread.joinable()) {
    DebugOut("Closing port...\n");
    m_nPortState.store(PORT_CLOSING);
    {
      std::lock_guard<std::mutex> g(m_Lock);
      m_bStatusStop = true;
    }
    m_Cond.notify_all();
    if (m_StatusThread.joinable()) {
      DebugOut("ClosePort() manually terminated StatusThread\n");
      // Joined before m_LossLock is taken, because this thread takes the same lock to handle a
      // loss or reopen. Joining it with the lock held could wait for ever.
      m_StatusThread.join();
    }
    std::lock_guard<std::mutex> g(m_LossLock);
    if (m_HeartbeatThread.joinable()) DebugOut("ClosePort() manually terminated HeartbeatThread\n");
    // The heartbeat goes first: it may be waiting inside an exchange that only the send or read
    // thread can complete, so those must still be alive while it is joined.
    StopHeartbeatThread();
    StopDataThreads();
    m_Port.Close();
    {
      std::lock_guard<std::mutex> lk(m_Lock);
      m_SendBuffer.clear();
      m_SendBuffer.shrink_to_fit();
    }
    m_bReconnectDelay.store(false);
    m_bSkipNextCheck.store(false);
    m_nTotalSent.store(0);
    m_nTotalReceived.store(0);
    m_nPortState.store(PORT_CLOSED);
    DebugOut("Port closed\n");
  }
  m_nPortState.store(PORT_CLOSED);
  m_nConnState.store(CONN_NONE);
}

// Needs both data threads joined. The flags are reset before the threads start, since a stop flag
// left from the last connection would end them at once.
void BtCom::StartDataThreads() {
  DebugOut("StartDataThreads()\n");
  {
    std::lock_guard<std::mutex> g(m_Lock);
    m_bDataRun = true;
    m_bDataStop = false;
    m_bSendPending = m_bSendDone = false;
    m_Rcv.pending = m_Rcv.done = false;
  }
  // Takes back the wake-up given by the last stop, which would otherwise break off the first wait
  // on the port.
  m_Port.ClearWake();
  m_SendThread = std::thread(&BtCom::SendThread, this);
  m_ReadThread = std::thread(&BtCom::ReadThread, this);
}

void BtCom::StopDataThreads() {
  if (!m_SendThread.joinable() && !m_ReadThread.joinable()) return;
  DebugOut("StopDataThreads()\n");
  {
    std::lock_guard<std::mutex> g(m_Lock);
    m_bDataRun = false;
    m_bDataStop = true;
  }
  m_Cond.notify_all();
  m_Port.Wake();  // ends a read or write wait on the port
  if (m_SendThread.joinable()) m_SendThread.join();
  DebugOut("StopDataThreads(): Closing SendEvent\n");
  DebugOut("StopDataThreads(): Closing ReadThread\n");
  if (m_ReadThread.joinable()) m_ReadThread.join();
  // Both threads are gone, so nobody else can complete a request. One still pending is ended as
  // abandoned here, as its caller waits without a time limit.
  std::lock_guard<std::mutex> g(m_Lock);
  if (m_bSendPending) {
    m_bSendPending = false;
    m_bSendDone = true;
    m_nSendResult = kAbandoned;
  }
  if (m_Rcv.pending) {
    m_Rcv.pending = false;
    m_Rcv.done = true;
    m_Rcv.result = kAbandoned;
  }
  m_Cond.notify_all();
}

void BtCom::StartHeartbeatThread() {
  if (m_HeartbeatThread.joinable()) {
    DebugOut("StartHeartbeatThread(): HeartbeatThread already running!\n");
    return;
  }
  {
    std::lock_guard<std::mutex> g(m_Lock);
    m_bHeartbeatStop = false;
  }
  m_HeartbeatThread = std::thread(&BtCom::HeartbeatThread, this);
}

// Clearing m_bDataRun refuses every new send and receive, not just heartbeats, until
// StartDataThreads sets it again. Callers therefore follow this with StopDataThreads.
void BtCom::StopHeartbeatThread() {
  if (!m_HeartbeatThread.joinable()) return;
  {
    std::lock_guard<std::mutex> g(m_Lock);
    m_bHeartbeatStop = true;
    // Fails a heartbeat exchange that is waiting for its reply.
    m_bDataRun = false;
  }
  m_Cond.notify_all();
  m_Port.Wake();
  m_HeartbeatThread.join();
  m_bHeartbeatActive.store(false);
  m_nHeartbeatCount.store(0);
}

// Runs on the status thread or on a caller of ForceDisconnect. Whoever gets the lock second finds
// CONN_LOST and returns. The status thread is not joined here, as it may be the one running this
// and has to do the reopening.
void BtCom::DealWithLossOfConnection() {
  std::lock_guard<std::mutex> g(m_LossLock);
  // Only a connected link can be lost; otherwise port and connection
  // state stay as they are, so the status thread goes on reopening.
  if (m_nConnState.load() != CONN_GOOD) return;
  m_nPortState.store(PORT_CLOSING);
  DebugOut("DealWithLossOfConnection()\n");
  m_nConnState.store(CONN_LOST);
  StopHeartbeatThread();
  StopDataThreads();
  // Closed only after the threads that use the port are joined. PORT_CLOSED comes last because the
  // status thread starts reopening when it sees that state with CONN_LOST.
  m_Port.Close();
  m_nPortState.store(PORT_CLOSED);
}

// Drops the link but not for good: the status thread reopens it. The delay flag is set before the
// loss, since that thread may look at it as soon as the port is closed. Returns 0 also when there
// was no link to drop.
std::int32_t BtCom::ForceDisconnect(bool delayReconnect) {
  if (m_nConnState.load() != CONN_GOOD) return 0;
  m_bReconnectDelay.store(delayReconnect);
  DealWithLossOfConnection();
  m_bSkipNextCheck.store(true);
  return 0;
}

// True when the whole pause passed, false when a stop cut it short. Other notifications on the
// shared m_Cond do not end it, as the flag is checked again. The caller must not hold m_Lock.
bool BtCom::DataSleep(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(m_Lock);
  return !m_Cond.wait_for(lk, d, [&] { return m_bDataStop; });
}

bool BtCom::HeartbeatSleep(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(m_Lock);
  return !m_Cond.wait_for(lk, d, [&] { return m_bHeartbeatStop; });
}

bool BtCom::StatusSleep(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(m_Lock);
  return !m_Cond.wait_for(lk, d, [&] { return m_bStatusStop; });
}

// Sends both parts as one frame and blocks until the send thread is done with it. A null part is
// accepted only with length 0.
std::int32_t BtCom::SendMsg(const std::uint8_t* first, std::uint32_t firstLength, const std::uint8_t* second,
                            std::uint32_t secondLength) {
  if (m_nPortState.load() != PORT_OPEN || !m_Port.IsOpen()) {
    DebugOut("BtCom::SendMsg(): Cannot be safe\n");
    return -1;
  }
  if ((firstLength && !first) || (secondLength && !second)) return -1;
  std::int32_t r = SendFrame(NetFrameHeader::kTypeMessage, 0, first, firstLength, second, secondLength);
  if (r != 0) DebugOut("  SendMsg(): Failed\n");
  return r;
}

// The lengths are capacities on entry and received bytes on return, or 0 on failure. With a null
// second buffer, a frame that carries a second part fails.
std::int32_t BtCom::GetMsg(std::uint8_t* first, std::uint32_t* firstLength, std::uint8_t* second,
                           std::uint32_t* secondLength) {
  if (!first || !firstLength || (second && !secondLength)) {
    if (firstLength) *firstLength = 0;
    return -1;
  }
  std::uint32_t got1 = 0, got2 = 0;
  std::int32_t r = -1;
  if (m_nPortState.load() == PORT_OPEN && m_Port.IsOpen())
    r = ReceiveFrame(first, *firstLength, &got1, second, second ? *secondLength : 0, &got2);
  *firstLength = r == 0 ? got1 : 0;
  if (secondLength) *secondLength = r == 0 ? got2 : 0;
  return r;
}

// Copies header and parts into m_SendBuffer, hands them to the send thread and waits. A result of
// 0 means the port took the bytes, not that the far end answered.
std::int32_t BtCom::SendFrame(std::uint8_t type, std::uint32_t extra, const std::uint8_t* first,
                              std::uint32_t firstLength, const std::uint8_t* second,
                              std::uint32_t secondLength) {
  std::unique_lock<std::mutex> lk(m_Lock);
  if (!m_bDataRun) return -1;
  // A second sender is not queued but fails at once, so callers must take turns.
  if (m_bSendPending) {
    DebugOut("WaitForSingleObject(): Found unexpected signalled state\n");
    return -1;
  }
  const std::size_t total = NetFrameHeader::kSize + std::size_t(firstLength) + secondLength;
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
  // The buffer never shrinks while the port is open and may be longer than this frame, so the
  // length to send is kept separately.
  m_nSendCount = total;
  // The host speaks first: whatever waits on the line now is the late
  // reply of an exchange given up (a read that timed out) and would be
  // taken for the answer to this one.
  const int stale = m_Port.Queued();
  if (stale > 0) {
    DebugOut("BtCom: dropping %d stale bytes\n", stale);
    m_Port.PurgeInput();
  }
  m_bSendPending = true;
  m_bSendDone = false;
  m_Cond.notify_all();
  m_Cond.wait(lk, [&] { return m_bSendDone; });
  m_bSendDone = false;
  if (m_nSendResult == kAbandoned) {
    DebugOut("WriteDataMult(): Send object was abandoned\n");
    return -1;
  }
  return m_nSendResult;
}

// m_RcvMutex gives the single m_Rcv slot to one receiver at a time. The read thread writes
// straight into the caller's buffers, which is sound because the caller stays blocked here until
// the request is done.
std::int32_t BtCom::ReceiveFrame(std::uint8_t* first, std::uint32_t firstCap, std::uint32_t* firstGot,
                                 std::uint8_t* second, std::uint32_t secondCap, std::uint32_t* secondGot) {
  std::unique_lock<TimedMutex> rcv(m_RcvMutex, std::chrono::milliseconds(m_Timings.receiveLockWait));
  if (!rcv.owns_lock()) {
    DebugOut("GetMsg(): Timed out waiting for the receive lock\n");
    return -1;
  }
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
  m_Cond.notify_all();
  // There is no time limit for a reply that never begins. If the caller holds the exchange lock,
  // heartbeats stall too, the counter stands still, and the status thread finally drops the link,
  // which abandons this request.
  m_Cond.wait(lk, [&] { return m_Rcv.done; });
  m_Rcv.done = false;
  if (m_Rcv.result == kAbandoned) {
    DebugOut("GetMsg(): Receive object was abandoned\n");
    return -1;
  }
  *firstGot = m_Rcv.firstGot;
  *secondGot = m_Rcv.secondGot;
  return m_Rcv.result == 0 ? 0 : -1;
}

void BtCom::SendThread() {
  DebugOut("SendThread started\n");
  std::unique_lock<std::mutex> lk(m_Lock);
  for (;;) {
    m_Cond.wait(lk, [&] { return m_bSendPending || m_bDataStop; });
    if (m_bDataStop) {
      if (m_bSendPending) {  // a sender still waiting fails
        m_bSendPending = false;
        m_bSendDone = true;
        m_nSendResult = kAbandoned;
        m_Cond.notify_all();
      }
      break;
    }
    const std::size_t count = m_nSendCount;
    // Writing without the lock lets a stop or a receive request through. The buffer cannot change
    // meanwhile, because SendFrame refuses while m_bSendPending is set.
    lk.unlock();
    int r = 0;
    for (std::size_t done = 0; done < count && r == 0;) {
      const std::size_t n = std::min(kPiece, count - done);
      const long w = m_Port.Write(m_SendBuffer.data() + done, n, WriteTimeoutMs(n));
      if (w != static_cast<long>(n)) {
        r = w == -2 ? kAbandoned : -1;
        break;
      }
      done += n;
      m_nTotalSent.fetch_add(static_cast<std::uint32_t>(n));
      MarkTransfer();
    }
    // The unsent rest is discarded and the line gets a pause before the sender hears of the
    // failure. DataSleep takes m_Lock, so this must come before the lock is taken back.
    if (r == -1) {
      DebugOut("SendThread() failed to send message\n");
      m_Port.PurgeOutput();
      DataSleep(m_Timings.sendRetry);
    }
    lk.lock();
    m_nSendCount = 0;
    m_nSendResult = r;
    m_bSendPending = false;
    m_bSendDone = true;
    m_Cond.notify_all();
  }
  lk.unlock();
  DebugOut("SendThread exited\n");
}

int BtCom::ReadExact(std::uint8_t* data, std::size_t size) {
  // A peer that stops in the middle of a frame fails the read after the
  // line's read time-out instead of holding the thread.
  using Clock = std::chrono::steady_clock;
  // One deadline covers all the bytes: if the first read used 200 of 300 ms, the next gets 100.
  // Bytes that trickle in do not extend it.
  const auto end = Clock::now() + std::chrono::milliseconds(ReadTimeoutMs(size));
  std::size_t got = 0;
  while (got < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return -1;
    const long n = m_Port.Read(data + got, size - got, static_cast<int>(left));
    if (n == -2) return kAbandoned;
    if (n < 0) return -1;
    got += static_cast<std::size_t>(n);
    if (n > 0) {
      m_nTotalReceived.fetch_add(static_cast<std::uint32_t>(n));
      MarkTransfer();
    }
  }
  return 0;
}

// A null target reads the bytes into a scratch buffer and drops them, which keeps the line in
// step. The time-out applies to each block, not to the whole length.
int BtCom::ReadPiece(std::uint8_t* data, std::uint32_t length) {
  std::uint8_t sink[kPiece];
  for (std::uint32_t done = 0; done < length;) {
    const std::uint32_t n = std::min<std::uint32_t>(length - done, kPiece);
    const int r = ReadExact(data ? data + done : sink, n);
    if (r != 0) return r;
    done += n;
  }
  return 0;
}

// Serves one receive request: 0 with the parts stored, -1 on an error or a part that does not fit,
// kAbandoned on a stop.
int BtCom::ReadOneFrame() {
  // Wait until a whole header is queued; the wait ends with a stop.
  for (;;) {
    {
      std::lock_guard<std::mutex> g(m_Lock);
      if (m_bDataStop) return kAbandoned;
    }
    const int queued = m_Port.Queued();
    if (queued < 0) {
      DebugOut("ReadThread(): Error\n");
      return -1;
    }
    if (queued >= static_cast<int>(NetFrameHeader::kSize)) break;
    // An empty line is waited on in the port itself. With part of a header queued that wait would
    // return at once, so the other branch sleeps instead of spinning.
    if (queued == 0) {
      const int w = m_Port.WaitReadable(static_cast<int>(m_Timings.readPoll.count()));
      if (w == -2) return kAbandoned;
      if (w < 0 || (w == 1 && m_Port.Queued() == 0)) {
        // The line hung up (the far end closed it).
        DebugOut("ReadThread(): Error\n");
        return -1;
      }
    } else if (!DataSleep(m_Timings.readPoll)) {
      return kAbandoned;
    }
  }
  std::uint8_t raw[NetFrameHeader::kSize];
  int r = ReadExact(raw, sizeof raw);
  if (r != 0) {
    DebugOut("ReadThread(): Error\n");
    return r;
  }
  const NetFrameHeader h = NetFrameHeader::Decode(raw);
  if (raw[0] != NetFrameHeader::kMarker || h.firstLength > kNetMaxPiece || h.secondLength > kNetMaxPiece) {
    // Not a header of this protocol (the line is out of step): drop what is
    // queued, so that the next exchange starts from a clean line.
    DebugOut("Error: BtCom frame header announces %u + %u bytes\n", h.firstLength, h.secondLength);
    m_Port.PurgeInput();
    return -1;
  }
  // Remembers a part that did not fit while reading goes on. With capacities 16 and 64 and a frame
  // of 20 + 8 bytes, both parts are read and dropped, and -1 is returned with the line at the next
  // header.
  int result = 0;
  const char* texts[2] = {"Error: ReadFile() failed for header\n", "Error: ReadFile() failed for data\n"};
  struct Piece {
    std::uint32_t length;
    std::uint8_t* buffer;
    std::uint32_t capacity;
    std::uint32_t* got;
  } pieces[2] = {{h.firstLength, m_Rcv.first, m_Rcv.firstCap, &m_Rcv.firstGot},
                 {h.secondLength, m_Rcv.second, m_Rcv.secondCap, &m_Rcv.secondGot}};
  for (int i = 0; i < 2; ++i) {
    Piece& p = pieces[i];
    if (p.length == 0) continue;
    const bool fits = p.buffer && p.capacity >= p.length && result == 0;
    // A piece that does not fit is read off the line and dropped, so that
    // the next frame starts at its header.
    r = ReadPiece(fits ? p.buffer : nullptr, p.length);
    if (r != 0 || !fits) {
      DebugOut("%s", texts[i]);
      if (r != 0) return r;
      result = -1;
      continue;
    }
    *p.got = p.length;
  }
  return result;
}

// Reads only when a receive is posted. Bytes nobody asked for stay queued in the port, where the
// next SendFrame finds and drops them.
void BtCom::ReadThread() {
  DebugOut("ReadThread started\n");
  std::unique_lock<std::mutex> lk(m_Lock);
  for (;;) {
    m_Cond.wait(lk, [&] { return m_Rcv.pending || m_bDataStop; });
    if (m_bDataStop) {
      if (m_Rcv.pending) {  // a receiver still waiting fails
        m_Rcv.pending = false;
        m_Rcv.done = true;
        m_Rcv.result = kAbandoned;
        m_Cond.notify_all();
      }
      break;
    }
    lk.unlock();
    const int r = ReadOneFrame();
    lk.lock();
    m_Rcv.result = r;
    m_Rcv.pending = false;
    m_Rcv.done = true;
    m_Cond.notify_all();
  }
}

// To be held from a request until its reply is read; otherwise a heartbeat could slip in between
// and the two replies be mixed up.
bool BtCom::Lock() {
  m_ExchangeLock.Lock();
  return true;
}

void BtCom::Unlock() { m_ExchangeLock.Unlock(); }

void BtCom::HeartbeatExchange() {
  for (;;) {
    // Tried in short slices so that a stop is noticed while a caller holds the lock; a plain wait
    // would hold up the join in StopHeartbeatThread.
    if (m_ExchangeLock.TryLockFor(std::chrono::milliseconds(20))) break;
    std::lock_guard<std::mutex> g(m_Lock);
    if (m_bHeartbeatStop) return;
  }
  const std::uint32_t counter = m_nHeartbeatCount.load();
  std::uint8_t payload[NetHeartbeat::kSize];
  NetHeartbeat::Encode(counter, payload);
  if (SendFrame(NetFrameHeader::kTypeHeartbeat, NetFrameHeader::kHeartbeatExtra, payload, sizeof payload,
                nullptr, 0) != 0) {
    DebugOut("Error: Heartbeat SendMsg() call failed\n");
  } else {
    std::uint8_t reply[NetHeartbeat::kSize];
    std::uint32_t got = 0, got2 = 0;
    if (ReceiveFrame(reply, sizeof reply, &got, nullptr, 0, &got2) != 0) {
      DebugOut("Error: Heartbeat GetMsg() call failed\n");
    } else if (!NetHeartbeat::Matches(reply, got, counter)) {
      DebugOut("Error: Heartbeat failed magic/count comparison\n");
    } else {
      // Only a reply that matches moves the counter. A failed exchange leaves it standing, and the
      // status thread draws the conclusion.
      m_nHeartbeatCount.store(counter + 1);
      DebugOut("  Heartbeat Ok (%d)\n", static_cast<int>(counter));
    }
  }
  m_ExchangeLock.Unlock();
}

void BtCom::HeartbeatThread() {
  while (m_nPortState.load() == PORT_OPEN) {
    if (!HeartbeatSleep(m_Timings.heartbeatPeriod)) break;
    if (m_nPortState.load() != PORT_OPEN) break;
    // Unsigned subtraction stays right when the tick wraps: 0x00000010 - 0xFFFFFFF0 gives 32 ms.
    const std::uint32_t age = GetTickMs() - m_nLastTransferTick.load();
    if (age < static_cast<std::uint32_t>(m_Timings.heartbeatTraffic.count())) {
      // Recent traffic already proves the link, so the counter moves on without an exchange.
      m_nHeartbeatCount.fetch_add(1);
    } else {
      DebugOut("HeartbeatThread(): Checking heartbeat...\n");
      HeartbeatExchange();
    }
    // Set after a failed exchange too, so that a link that never answers is also judged.
    m_bHeartbeatActive.store(true);
  }
  DebugOut("HeartbeatThread: Ending\n");
}

// Lives from OpenPort to ClosePort, across any number of losses and reconnections.
void BtCom::StatusThread() {
  DebugOut("StatusThread started\n");
  DebugOut("StatusThread: Starting\n");
  if (!StatusSleep(m_Timings.statusStart)) return;
  // Pseudo-terminals and some adapters have no modem lines; the heartbeat
  // and quiet-time rules below do not need them.
  bool lineStatus = m_Port.LineStatus(nullptr);
  if (!lineStatus) DebugOut("StatusThread: line status not available\n");
  bool haveFirst = false;
  std::uint32_t lastCount = 0;
  for (;;) {
    const std::int32_t state = m_nConnState.load();
    std::chrono::milliseconds pause = m_Timings.statusPass;
    if (state == CONN_GOOD) {
      bool carrier = false;
      if (lineStatus && m_Port.CarrierDetect(&carrier) && carrier) DebugOut("***** MS_RLSD_ON = 1\n");
      if (m_bHeartbeatActive.load()) {
        // Takes the present count as the base instead of comparing. While haveFirst is false the
        // skip flag is not consumed, so after an open the following pass sets the base once more.
        if (!haveFirst || m_bSkipNextCheck.exchange(false)) {
          DebugOut("FirstHeartbeat: m_nHeartbeatCount\n");
          haveFirst = true;
          lastCount = m_nHeartbeatCount.load();
        } else {
          const std::uint32_t count = m_nHeartbeatCount.load();
          // A loss needs both signs: a counter that has not moved since the last pass and no byte
          // transferred for the quiet time. A slow exchange that still moves bytes keeps the link.
          if (count == lastCount) {
            DebugOut("* StatusThread(): No heartbeat -- checking nLastXferTime\n");
            if (GetTickMs() - m_nLastTransferTick.load() >=
                static_cast<std::uint32_t>(m_Timings.quietLoss.count())) {
              DebugOut("* StatusThread(): Detected loss of connection\n");
              DealWithLossOfConnection();
            }
          }
          lastCount = count;
        }
      }
      pause = m_Timings.linePass;
    } else if (state == CONN_LOST && m_nPortState.load() == PORT_CLOSED) {
      if (m_bReconnectDelay.exchange(false)) {
        if (!StatusSleep(m_Timings.reconnectDelay)) return;
      }
      DebugOut("StatusThread(): Looking for reconnection\n");
      // Keeps teardown out while the port is reopened, and the state is checked again under the
      // lock. A failed attempt leaves CONN_LOST, so the next pass tries again.
      std::lock_guard<std::mutex> g(m_LossLock);
      if (m_nConnState.load() == CONN_LOST && OpenPortInternal()) {
        // The quiet time and the heartbeat watch start afresh.
        MarkTransfer();
        haveFirst = false;
        lineStatus = m_Port.LineStatus(nullptr);
        StartDataThreads();
        m_nConnState.store(CONN_GOOD);
        StartHeartbeatThread();
      }
    }
    if (!StatusSleep(pause)) return;
  }
}

}  // namespace nalto

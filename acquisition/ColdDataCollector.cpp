/*
 * Collects scans from an instrument's firmware: m_Protocol exchanges commands over the transport
 * while a task of the collector's own polls for scans. Callers connect, set values and post
 * messages; TaskEntry takes the messages, moves between its states and calls Collect, which has
 * GetScan fetch a scan, load its objects and post it to the data queue. m_nConnState links the two
 * sides and must be CONN_GOOD before a start message can succeed. Link losses and firmware
 * shutdowns are reported as notices, after which collecting begins again only on a new message.
 */
#include "ColdDataCollector.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include <nalto/DMsg.h>
#include <nalto/DQueue.h>
#include "DataObjectFactory.h"
#include "DataRef.h"
#include <nalto/DataTypes.h>
#include "FtirDeviceIf.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include "DataAllocators.h"
#include <nalto/RawHwData.h>
#include "ReadAccess.h"
#include <nalto/SBeam.h>
#include <nalto/ScanInfo.h>
#include <nalto/Spectrum.h>
#include <nalto/SystemVals.h>
#include "Tick.h"
#include "TraceOut.h"
#include "WriteAccess.h"

namespace nalto {

namespace {

constexpr std::int32_t kDefaultNewDataTimeoutMs = 10000;
// Turns the new-data timeout into a number of empty polls that Collect tolerates: the default of
// 10000 ms gives 200.
constexpr std::int32_t kFillPollDivisor = 50;
constexpr std::uint32_t kSamplingTechKey = 0x1911;
constexpr std::uint32_t kMiniWaveNumMinKey = 0x3934;
constexpr std::uint32_t kMiniWaveNumMaxKey = 0x3944;
constexpr std::uint32_t kStatusShutdownRequested = 0x01;
constexpr std::uint32_t kStatusBatteryCritical = 0x10;
// Spare elements asked for beyond the firmware's count, so an object of 1000 elements is allocated
// with room for 1128.
constexpr std::uint32_t kObjectSlack = 128;

std::int32_t EffectiveTimeout(std::int32_t ms) { return ms <= 0 ? kDefaultNewDataTimeoutMs : ms; }

}  // namespace

ColdDataCollector::ColdDataCollector(FtirDeviceIf* device, const CollectorTimings& timings)
    : DataCollector("ColdDataCollector", 8), m_Timings(timings), m_pDevice(device), m_Protocol(device) {
  m_nFillPollLimit = EffectiveTimeout(GetNewDataTimeout()) / kFillPollDivisor;
  m_nCollectPollMs = m_Timings.collectPollMs;
  m_nFillPollMs = m_Timings.fillPollMs;
  // The task is started last because TaskEntry reads the poll times set above as soon as it runs.
  StartTask(8);
}

ColdDataCollector::~ColdDataCollector() {
  try {
    // A task waiting in a long transfer is let go at once.
    if (m_pDevice) m_pDevice->AbortTransfers();
    // The task uses m_pDevice in its polls, so it has to be gone before the transport is
    // destroyed.
    DeleteTask();
    m_pDevice.reset();
  } catch (...) {
    // An exception leaving a destructor would end the process, so it is swallowed here and only
    // traced.
    TraceOut("ColdDataCollector::Destructor(): Ignoring exception\n");
  }
}

std::int32_t ColdDataCollector::Init() {
  CreateValueLists();
  return 0;
}

// ---------------------------------------------------------------- connection

std::int32_t ColdDataCollector::Handshake(bool reconnect) {
  // Brings the firmware side up on an open transport: connect command, post-connect command,
  // available types, then the two value lists. The results are -2 for a failed exchange, -4 for a
  // refusal (-2 when reconnecting) and -3 for a failed post-connect command. Setting m_nConnState
  // is left to the caller.
  std::uint16_t version = 0, flags = 0;
  std::int32_t r = m_Protocol.SendConnectCmd(&version, &flags);
  if (r == -1) {
    TraceOut("CDC: SendConnectCmd() failed\n");
    return -2;
  }
  if (r != 0) {
    TraceOut("CDC: SendConnectCmd() was rejected\n");
    return reconnect ? -2 : -4;
  }
  // GetScan passes this version to GetNextScan with each request, so it must be stored before
  // collecting starts.
  m_nFwCmdVersion = version;
  if (m_Protocol.SendPostConnectCmd() != 0) return -3;
  std::uint32_t singles = 0, coadds = 0;
  if (m_Protocol.GetDataTypes(&singles, &coadds) == 0) {
    TraceOut("ColdFw can supply Singlets of 0x%08X and Coadds of 0x%08X\n", singles, coadds);
  } else {
    TraceOut("Error: Could not retrieve data types available from HW\n");
    // Not knowing the types does not fail the connection; GetAvailTypes then reports none, because
    // both masks are 0.
    singles = coadds = 0;
  }
  m_nAvailSinglesA = singles;
  m_nAvailCoaddsA = coadds;
  // The results are not checked: a list that cannot be fetched keeps its former contents and the
  // handshake still succeeds.
  FillValList(m_pCurrentSettings.get(), DATATYPE_METAVALS);
  FillValList(m_pSystemVals.get(), DATATYPE_SYSTEMVALS);
  return 0;
}

// Opens the transport only from CONN_NONE; from CONN_GOOD just the handshake is repeated. While
// the link is lost it refuses, and it is the task that sets the state back to CONN_GOOD once the
// transport reports a good link.
std::int32_t ColdDataCollector::Connect() {
  if (!m_pDevice) return -1;
  const std::int32_t state = m_nConnState.load();
  if (state == CONN_LOST) {
    TraceOut("Error: CDC cannot connect because physical connection is still lost\n");
    return -2;
  }
  if (state == CONN_NONE) {
    TraceOut("CDC: Opening device\n");
    // The loss count starts over only with a freshly opened transport, so repeating the handshake
    // on a good connection keeps it.
    m_nLossCount = 0;
    if (m_pDevice->Open() != 0) return -1;
    m_nCommType = m_pDevice->GetCommType();
  } else {
    TraceOut("CDC: Connection is good -- skipping Open\n");
  }
  m_pDevice->EnableAutoReconnect();
  const std::int32_t r = Handshake(false);
  if (r != 0) {
    TraceOut("CDC::Connect(): Closing m_pDevice due to failure (%d)\n", r);
    m_pDevice->Close();
    // A failed handshake also gives up a connection that was good before, so the next Connect
    // opens the transport again.
    m_nConnState = CONN_NONE;
    return r;
  }
  // Set only after the handshake, because this value is what lets StartHwCollecting run and the
  // idle task look for link losses.
  m_nConnState = CONN_GOOD;
  return 0;
}

// Like Connect, but without resetting the loss count, and a failed handshake leaves the transport
// open and the state at CONN_LOST, not closed and at CONN_NONE.
std::int32_t ColdDataCollector::Reconnect() {
  if (!m_pDevice) return -1;
  const std::int32_t state = m_nConnState.load();
  if (state == CONN_LOST) {
    TraceOut("Error: CDC cannot connect because physical connection is still lost\n");
    return -2;
  }
  if (state == CONN_NONE && m_pDevice->Open() != 0) return -1;
  const std::int32_t r = Handshake(true);
  if (r != 0) {
    TraceOut("CDC::Reconnect(): Setting back to CONN_LOST due to failure (%d)\n", r);
    m_nConnState = CONN_LOST;
    return r;
  }
  m_nConnState = CONN_GOOD;
  return 0;
}

std::int32_t ColdDataCollector::Disconnect() {
  if (!m_pDevice) return 0;
  if (m_nConnState.load() == CONN_GOOD) {
    TraceOut("CDC::Disconnect(): Calling SendDisconnectCmd()\n");
    // The firmware is told while the transport is still open; after Close the command could no
    // longer be sent.
    m_Protocol.SendDisconnectCmd();
  }
  TraceOut("CDC::Disconnect(): Closing m_pDevice\n");
  m_pDevice->Close();
  m_nConnState = CONN_NONE;
  return 0;
}

// Besides being public, this is how the task itself drops the link on DC_SHUTDOWN_REQUEST.
// Afterwards the state is CONN_NONE, so the idle task does not take the closed transport for a
// loss.
std::int32_t ColdDataCollector::ForceDisconnect(bool flag) {
  TraceOut("CDC::ForceDisconnect()\n");
  if (!m_pDevice) return 0;
  if (m_nConnState.load() == CONN_GOOD) m_Protocol.SendDisconnectCmd();
  m_pDevice->ForceDisconnect(flag);
  m_nConnState = CONN_NONE;
  return 0;
}

// The firmware's losses and the scans dropped because processing was behind.
std::int32_t ColdDataCollector::GetLossCount() {
  // The sum is made in 64 bits and then capped: 0x7FFFFFFF losses plus one dropped scan stay
  // 0x7FFFFFFF and do not turn negative.
  const std::int64_t total = static_cast<std::int64_t>(m_nLossCount.load()) +
                             static_cast<std::int64_t>(DataCollector::GetLossCount());
  return static_cast<std::int32_t>(std::min<std::int64_t>(total, 0x7FFFFFFF));
}

std::int32_t ColdDataCollector::GetCommType() { return m_nCommType.load(); }

// A value of 0 or less means the default of 10000 ms. The poll limit follows by whole division:
// 5000 ms gives 100 polls, while anything below 50 ms gives 0, which Collect treats as no timeout.
void ColdDataCollector::SetNewDataTimeout(std::int32_t ms) {
  const std::int32_t t = EffectiveTimeout(ms);
  DataCollector::SetNewDataTimeout(t);
  m_nFillPollLimit = t / kFillPollDivisor;
}

// ---------------------------------------------------------------- types, values

std::int32_t ColdDataCollector::GetAvailTypes(std::uint32_t* singles, std::uint32_t* coadds) {
  if (!singles || !coadds) return -1;
  *singles = m_nAvailSinglesA.load();
  *coadds = m_nAvailCoaddsA.load();
  return 0;
}

std::int32_t ColdDataCollector::SetDataTypes(std::uint32_t singles, std::uint32_t coadds) {
  // GetScan loads only types in these wanted masks, so they are kept here as well as sent to the
  // firmware.
  SetWantedTypes(singles, coadds);
  m_Protocol.SetDataTypes(singles, coadds);
  return 0;
}

std::int32_t ColdDataCollector::GetHwVal(std::uint32_t key, void* value, std::int32_t* length,
                                         std::uint32_t) {
  return m_Protocol.GetHwVal(key, value, length);
}

std::int32_t ColdDataCollector::SetHwVal(std::uint32_t key, const void* value, std::int32_t length,
                                         std::uint32_t flags) {
  const std::int32_t r = m_Protocol.SetHwVal(key, value, length, flags);
  // The collector's own settings follow only once the firmware has accepted the value, so the two
  // sides stay in step after a refusal.
  if (r != 0) return r;
  std::int32_t v = 0;
  // A value shorter than four bytes is not read and counts as 0 below; for the timeout key that
  // means the default.
  if (length >= 4) std::memcpy(&v, value, 4);
  switch (key) {
    case MKEY_GEN_NEW_DATA_TIMEOUT:
      SetNewDataTimeout(v);
      break;
    case MKEY_GEN_SCAN_UPDATE_MODE: {
      // Values 1 and 25 select the update poll times and any other value the normal ones. The task
      // picks up the change at its next wait.
      const bool update = v == 1 || v == 25;
      m_nCollectPollMs = update ? m_Timings.updateCollectPollMs : m_Timings.collectPollMs;
      m_nFillPollMs = update ? m_Timings.updateFillPollMs : m_Timings.fillPollMs;
      break;
    }
    case MKEY_HW_SERVO_MODE:
      // A servo mode of 1 switches the fill timeout off, so Collect then waits for a scan without
      // limit.
      m_bFillTimeoutEnabled = v != 1;
      break;
    default:
      break;
  }
  return 0;
}

std::int32_t ColdDataCollector::SetHwValAsync(std::uint32_t key, const void* value, std::int32_t length,
                                              std::uint32_t flags, std::uint32_t* sequence) {
  return m_Protocol.SetHwValAsync(key, value, length, flags, sequence);
}

std::int32_t ColdDataCollector::SetMultipleVals(MetaVals* list, std::int32_t kind, std::uint32_t* sequence) {
  if (!list) return -1;
  // A copy of the image is sent, so that no list lock is held across the
  // exchange.
  std::vector<std::uint8_t> image;
  {
    void* p = nullptr;
    if (list->LockForRead(&p) != 0) return -1;
    // A list without data gives a size of 0, so an empty image is sent and the null pointer is
    // never read.
    const std::uint32_t n = p ? list->GetSize() : 0;
    try {
      image.assign(static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n);
    } catch (const std::bad_alloc&) {
      // This path returns early, so it has to give the read lock back itself.
      list->UnlockAfterRead(DATASTATE_UNCHANGED);
      return -1;
    }
    list->UnlockAfterRead(DATASTATE_UNCHANGED);
  }
  return m_Protocol.SetMultipleVals(image.data(), static_cast<std::uint32_t>(image.size()),
                                    static_cast<std::uint8_t>(kind), sequence);
}

bool ColdDataCollector::GetAsyncCmdStatus(std::uint32_t sequence, std::int32_t* status) {
  return m_Protocol.GetAsyncCmdStatus(sequence, status);
}

std::int32_t ColdDataCollector::ForceInstInfoUpdate(std::uint32_t* sequence) {
  return m_Protocol.ForceInstInfoUpdate(sequence);
}

std::int32_t ColdDataCollector::SendAsyncRequest(const char* name, const void* data, std::int32_t length,
                                                 std::uint32_t* requestId) {
  return m_Protocol.SendAsyncRequest(name, data, length, requestId);
}

std::int32_t ColdDataCollector::GetAsyncResponse(std::uint32_t requestId, std::uint32_t* state,
                                                 std::int32_t* result, void* dest, std::int32_t* length) {
  return m_Protocol.GetAsyncResponse(requestId, state, result, dest, length);
}

std::int32_t ColdDataCollector::StartCollectBkgnd() {
  const std::uint8_t zero = 0;
  return m_Protocol.SendMsgData(MSGID_START_COLLECT_BKGND, &zero, 1);
}

std::int32_t ColdDataCollector::StartCollectSample() {
  const std::uint8_t zero = 0;
  return m_Protocol.SendMsgData(MSGID_START_COLLECT_SAMPLE, &zero, 1);
}

std::int32_t ColdDataCollector::RefreshSystemVals() {
  FillValList(m_pSystemVals.get(), DATATYPE_SYSTEMVALS);
  return 0;
}

std::int32_t ColdDataCollector::GetNvMemVal(std::uint32_t id, void* dest, std::int32_t* length) {
  return m_Protocol.GetNvMemVal(id, dest, length);
}

std::int32_t ColdDataCollector::SetNvMemVal(std::uint32_t id, const void* src, std::int32_t length) {
  return m_Protocol.SetNvMemVal(id, src, length);
}

std::int32_t ColdDataCollector::SendMsg(std::uint32_t command, const void* data, std::int32_t length,
                                        void* reply, std::int32_t* replyLength) {
  return m_Protocol.SendMsg(command, data, length, reply, replyLength);
}

std::int32_t ColdDataCollector::GetBatStatus(FwBatteryWords* words) {
  if (!m_pDevice) return -1;
  // Battery status can be asked for without Connect: a closed transport is opened here, no
  // handshake is made and m_nConnState is left alone.
  if (!m_pDevice->IsOpen() && m_pDevice->Open() != 0) {
    TraceOut("*** Error: Could not open FTIR Device\n");
    return -1;
  }
  return m_Protocol.GetBatStatus(words);
}

// The list is filled from a fetched copy: a failed fetch leaves the list as
// it was.
std::int32_t ColdDataCollector::FillValList(ValList* list, std::uint32_t listType) {
  if (!list) {
    TraceOut("Error: Could not get 0x%08X object\n", listType);
    return -1;
  }
  // The list's capacity is the size of the fetch buffer and is also passed on as the limit for the
  // reply.
  const std::uint32_t capacity = list->GetCapacity();
  std::vector<std::uint8_t> image;
  try {
    image.resize(capacity);
  } catch (const std::bad_alloc&) {
    TraceOut("Error: Could not get buffer to fill\n");
    return -1;
  }
  const std::int32_t n = m_Protocol.FillValList(listType, static_cast<std::uint8_t>(m_nScanCounter.load()),
                                                image.data(), capacity);
  if (n < 0) {
    TraceOut("Error: FillValList() returned failure\n");
    return n;
  }
  WriteAccess access(list, DATASTATE_UNCHANGED);
  if (!access.Held() || !access.Data()) {
    TraceOut("Error: Could not get buffer to fill\n");
    return -1;
  }
  std::memcpy(access.Data(), image.data(), static_cast<std::size_t>(n));
  // Marked valid only after the bytes are in place. The list counts its elements in bytes, so n
  // serves as both size and element count.
  access.Commit(DATASTATE_VALID, static_cast<std::uint32_t>(n));
  list->SetSubType(1);
  TraceOut("  CDC: Loaded complete 0x%08X ok (%d elements, %d B)\n", listType, n, n);
  return n;
}

// ---------------------------------------------------------------- task loop

std::uint32_t ColdDataCollector::TaskEntry() {
  // Each round waits for a message for as long as the state allows and does the state's periodic
  // work only when none came. Requester is the queue of whoever started the collection and gets
  // the notices about its end. The loop has no exit of its own; the destructor ends the task
  // through DeleteTask.
  State state = State::Idle;
  DQueue* requester = nullptr;
  std::int32_t fillCount = 0;
  for (;;) {
    std::int32_t wait = 0;
    switch (state) {
      case State::Idle:
        wait = m_Timings.idlePollMs;
        break;
      case State::Collecting:
        wait = m_nCollectPollMs.load();
        break;
      case State::WaitingForFill:
        wait = m_nFillPollMs.load();
        break;
      case State::ConnectionLost:
        wait = m_Timings.lostPollMs;
        break;
      case State::ShutdownWait:
        TraceOut("CDC_SHUTDOWN_WAIT\n");
        wait = m_Timings.shutdownWaitMs;
        break;
      case State::ShuttingDown:
        TraceOut("CDC_SHUTTING_DOWN\n");
        wait = m_Timings.lostPollMs;
        break;
    }
    DMsg* msg = GetMsg(wait);
    if (msg) {
      if (state == State::Idle)
        HandleIdleMessage(msg, state, requester);
      else
        ProcessMsg(msg, state, requester);
      if (state == State::Collecting) fillCount = 0;
      msg->Release();
      // Going straight back to GetMsg means that waiting messages, such as a stop, are handled
      // before the next scan is fetched.
      continue;
    }
    switch (state) {
      case State::Idle:
        // A link loss counts only while the firmware connection is up: after
        // a deliberate disconnect the closed transport is no loss.
        if (m_nConnState.load() == CONN_GOOD && m_pDevice && m_pDevice->GetConnState() == CONN_LOST &&
            GetDataQueue())
          ConnectionLost(GetDataQueue(), state);
        break;
      case State::Collecting:
      case State::WaitingForFill:
        Collect(state, requester, fillCount);
        break;
      case State::ConnectionLost:
        // The link is taken as good again without a new handshake. The task goes to Idle and does
        // not resume collecting, so the receiver of the notice has to post a start or restart
        // message.
        if (m_pDevice && m_pDevice->GetConnState() == CONN_GOOD) {
          TraceOut("CDC: Reconnecting\n");
          m_nConnState = CONN_GOOD;
          PostNotice(GetDataQueue(), DCN_CONNECTION_REGAINED, -1);
          state = State::Idle;
        }
        break;
      case State::ShutdownWait:
        // Reached after one wait of shutdownWaitMs without a message; a message that arrives in
        // between makes the wait start over.
        state = State::ShuttingDown;
        break;
      case State::ShuttingDown:
        // Only when the transport reports the loss does the task move to ConnectionLost, where it
        // can notice the instrument coming back.
        if (m_pDevice && m_pDevice->GetConnState() == CONN_LOST) {
          TraceOut("    Connection now lost\n");
          state = State::ConnectionLost;
        }
        break;
    }
  }
}

void ColdDataCollector::HandleIdleMessage(DMsg* msg, State& state, DQueue*& requester) {
  switch (msg->m_nId) {
    case DC_GET_SINGLE_SCAN:
      requester = msg->m_pReplyQueue;
      break;
    case DC_START_COLLECTING:
    case DC_RESTART_COLLECTING: {
      const bool restart = msg->m_nId == DC_RESTART_COLLECTING;
      TraceOut(restart ? "CDC: Restarting data collect\n" : "CDC: Starting data collect\n");
      // A restart continues the numbering, so a collection interrupted after scan 41 goes on with
      // 42, and the data rate covers both parts. A plain start begins again at 0.
      if (!restart) {
        m_nScanCounter = 0;
        m_nXferTimeMs = m_nXferBytes = m_nXferStart = 0;
      }
      if (StartHwCollecting() == 0) {
        TraceOut("CDC: DataCollectInit() Succeeded\n");
        // Kept for notices that come later, such as a fill timeout or a lost link, when this
        // message is long released.
        requester = msg->m_pReplyQueue;
        state = State::Collecting;
      } else {
        TraceOut("Error: CDC: Failed to start hardware collecting\n");
        if (restart) {
          // A restart that fails is handled as a lost link: it is counted and reported to the data
          // queue. A failed first start only answers its sender and leaves the task idle.
          ConnectionLost(GetDataQueue(), state);
        } else {
          TraceOut("CDC: DataCollectInit() Failed\n");
          PostNotice(msg->m_pReplyQueue, DCN_STOPPED_COLLECTING, -1);
        }
      }
      break;
    }
    case DC_STOP_COLLECTING:
      break;  // nothing runs: dropped without a reply
    default:
      TraceOut("Unexpected ColdDataCollector Msg (0x%08X)\n", msg->m_nId);
      break;
  }
}

// Handles messages in every state but Idle. A start is therefore not accepted while a collection
// runs: the client has to stop first, which brings the task back to Idle.
void ColdDataCollector::ProcessMsg(DMsg* msg, State& state, DQueue*& requester) {
  switch (msg->m_nId) {
    case DC_STOP_COLLECTING:
      StopCollect(msg->m_pReplyQueue, 0);
      requester = nullptr;
      state = State::Idle;
      break;
    case DC_SHUTDOWN_REQUEST:
      TraceOut("CDC::ProcessMsg(): DC_SHUTDOWN_REQUEST\n");
      // The link is dropped from this side, which stops further polls, because ShutdownWait does
      // not call Collect.
      ForceDisconnect(true);
      state = State::ShutdownWait;
      break;
    default:
      TraceOut("Unexpected ColdDataCollector Msg (0x%08X)\n", msg->m_nId);
      break;
  }
}

std::int32_t ColdDataCollector::StartHwCollecting() {
  if (m_nConnState.load() != CONN_GOOD) {
    TraceOut("Error: StartHwCollecting() failed because not connected\n");
    return -1;
  }
  // FixUp writes these positions into each raw data object, so they are set before the firmware
  // can deliver a scan.
  m_nFirstChannelPos = 1;
  m_nSecondChannelPos = 0;
  TraceOut("+ Sending MSGID_COLLECT_START\n");
  const std::uint8_t zeros[4] = {};
  if (m_Protocol.SendMsgData(MSGID_COLLECT_START, zeros, 4) != 0) {
    TraceOut("Failed to send MSGID_COLLECT_START\n");
    return -1;
  }
  return 0;
}

void ColdDataCollector::StopCollect(DQueue* queue, std::int32_t value) {
  TraceOut("+ Sending MSGID_COLLECT_STOP\n");
  const std::uint8_t zeros[4] = {};
  // A stop command that cannot be sent is only traced; the notice below goes out anyway, so the
  // client is not left waiting. Its value is 0 for a requested stop and -1 for a fill timeout.
  if (m_Protocol.SendMsgData(MSGID_COLLECT_STOP, zeros, 4) != 0)
    TraceOut("Failed to send MSGID_COLLECT_STOP\n");
  TraceDataRate();
  if (queue) PostNotice(queue, DCN_STOPPED_COLLECTING, value);
}

void ColdDataCollector::TraceDataRate() {
  // No time has been measured yet, and the division below would be by zero.
  if (m_nXferTimeMs == 0) {
    TraceOut("  (Avg Data Rate: Undefined)\n");
    return;
  }
  // Multiplying before dividing keeps the precision: 2048000 bytes in 500 ms give 4096000 bytes
  // per second, or 4000 KBps. The cap below keeps the value within the int that is printed.
  const std::uint64_t rate = m_nXferBytes * 1000 / m_nXferTimeMs / 1024;
  TraceOut("  (Avg Data Rate: %d KBps)\n", static_cast<int>(rate > 0x7FFFFFFF ? 0x7FFFFFFF : rate));
}

// The caller chooses who is told: Collect passes the requester, the idle check and a failed
// restart pass the data queue. Without a queue the loss is still counted and the state still
// changes.
void ColdDataCollector::ConnectionLost(DQueue* queue, State& state) {
  ++m_nLossCount;
  m_nConnState = CONN_LOST;
  if (queue) PostNotice(queue, DCN_CONNECTION_LOST, -1);
  state = State::ConnectionLost;
}

// Makes one poll and derives the next state from it: a scan means Collecting, an empty answer
// WaitingForFill, and any other result a lost link.
void ColdDataCollector::Collect(State& state, DQueue*& requester, std::int32_t& fillCount) {
  std::int32_t r;
  if (m_pDevice && m_pDevice->GetConnState() == CONN_GOOD) {
    r = GetScan();
  } else {
    TraceOut("Collect(): Device is not connected\n");
    r = -1;
  }
  if (r == 0) {
    state = State::Collecting;
    return;
  }
  if (r == FW_NO_SCAN_READY) {
    if (state == State::Collecting) {
      state = State::WaitingForFill;
      // The first empty answer only switches to the fill poll time and is not counted; counting
      // begins with the next one.
      fillCount = 0;
      return;
    }
    const std::int32_t limit = m_nFillPollLimit.load();
    if (m_bFillTimeoutEnabled.load() && limit > 0) {
      // With a limit of 200, the 200th empty poll in WaitingForFill ends the collection. A scan in
      // between starts the count over, since the next empty answer sets it to 0.
      if (++fillCount >= limit) {
        TraceOut("CDC: Timed out waiting for HW fill\n");
        StopCollect(requester, -1);
        requester = nullptr;
        state = State::Idle;
      }
    } else {
      // While the timeout is off the count stays at 0, so polls made in that time do not count
      // once it is switched on again.
      fillCount = 0;
    }
    return;
  }
  ConnectionLost(requester, state);
}

// ---------------------------------------------------------------- one scan

std::int32_t ColdDataCollector::GetScan() {
  // Fetches one scan from header to release. Nonzero results are passed up, where Collect treats
  // all but FW_NO_SCAN_READY as a lost link. The result of a failed object load is not among them:
  // the scan then goes out with the objects that were loaded.
  m_nXferStart = GetTickMs();
  // Called before each return, so that empty polls and dropped scans also count towards the time
  // TraceDataRate divides by.
  auto accumulate = [this] {
    const std::uint64_t now = GetTickMs();
    m_nXferTimeMs += static_cast<std::uint32_t>(now - m_nXferStart);
    m_nXferStart = 0;
  };
  FwScanHeader header;
  std::int32_t r = m_Protocol.GetNextScan(m_nFwCmdVersion.load(), &header);
  if (r != 0) {
    if (r != FW_NO_SCAN_READY) TraceOut("Error: mmGETNEXTSCAN failed\n");
    accumulate();
    return r;
  }
  TraceOut("--------------------------------------------------------------------------------\n");
  TraceOut("Scan #%5d has Singlets = 0x%08X, Coadds = 0x%08X\n", static_cast<int>(header.scanNumber),
           header.singles, header.coadds);
  TraceOut("    CollectID = %d,  Coadd %2d of %2d\n", static_cast<int>(header.collectId), header.coaddIndex,
           header.coaddCount);

  // Scans are numbered by the host's own counter; the firmware's header.scanNumber is only traced.
  const std::uint32_t scanNumber = m_nScanCounter.load();
  ScanInfo* scan = m_pfnScanInfoSource ? m_pfnScanInfoSource() : ScanInfoAllocator::Instance().Alloc(0);
  if (!scan) {
    // The scan is dropped, not the link: the firmware is told to let it go.
    PrintOut("Error: Could not allocate ScanInfo object\n");
    ++m_nDroppedScans;
    r = m_Protocol.ReleaseScan();
    if (r != 0) TraceOut("Error: mmRELEASESCAN failed\n");
    // The number is used up even though nothing is posted: if scan 7 is dropped, the next is 8 and
    // the gap shows the loss.
    m_nScanCounter = scanNumber + 1;
    accumulate();
    return r;
  }
  scan->SetScanNum(static_cast<std::int32_t>(scanNumber));

  std::uint32_t wantS = 0, wantC = 0;
  GetWantedTypes(&wantS, &wantC);

  MetaVals* meta = nullptr;
  bool metaFailed = false;
  // MetaVals is loaded first and whether or not it is wanted, because FixUp takes the axis range
  // from it and CheckScanStatus the instrument status.
  if (header.singles & DATATYPE_METAVALS) {
    GenericData* obj = nullptr;
    if (LoadObject(DATATYPE_METAVALS, false, &obj) == 0 && obj) {
      if (obj->GetSize() > 0) {
        meta = static_cast<MetaVals*>(obj);
        scan->SetMetaVals(meta);  // takes the reference
      } else {
        // An empty list is given back and replaced below. Unlike a failed load, it does not keep
        // the scan's other objects from being loaded.
        obj->Release();
        TraceOut("GetScan(): No MetaVals\n");
      }
    } else {
      metaFailed = true;
      TraceOut("GetScan(): No MetaVals\n");
    }
  }
  if (!meta) {
    TraceOut("Warning: CDC: Allocating new MetaVals object\n");
    // A new list stands in so that the scan still carries MetaVals. This allocation may fail too,
    // so the code below has to cope with a null meta.
    meta = MetaValsAllocator::Instance().Alloc(-1);
    if (meta) {
      TraceOut("  Allocated MetaVals object at 0x%08X\n",
               static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(meta)));
      scan->SetMetaVals(meta);
    }
  }

  if (!metaFailed) {
    // The first failed load decides the pass (and is traced); the MetaVals,
    // loaded above, is not loaded again.
    auto pass = [&](std::uint32_t wanted, std::uint32_t present, bool coadd) {
      std::int32_t result = 0;
      // Goes through the mask from the lowest bit; the shift after 0x80000000 gives 0 and ends the
      // loop. With 0x0B wanted and 0x0A present, the candidates are 0x02 and 0x08.
      for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
        if (!(wanted & present & bit) || bit == DATATYPE_METAVALS) continue;
        GenericData* obj = nullptr;
        const std::int32_t lr = LoadObject(bit, coadd, &obj);
        if (lr == 0 && obj) {
          scan->AddSource(obj);
          FixUp(obj, meta, !coadd);
          // The local reference is given up last, after FixUp has finished with the object.
          obj->Release();
        } else if (result == 0) {
          TraceOut("Error: CDC: Loading %s 0x%08X failed (%d)\n", coadd ? "coadd" : "singlet", bit, lr);
          // Later types are still tried after a failure. A load that reports 0 but yields no
          // object counts as -1, so the pass cannot pass for a success.
          result = lr != 0 ? lr : -1;
        }
      }
      return result;
    };
    // Coadds are loaded only when the singlet pass succeeded.
    if (pass(wantS, header.singles, false) == 0) pass(wantC, header.coadds, true);
  }

  // This must come before PostScan or Release, since the scan holds the MetaVals and is given away
  // there.
  if (meta) CheckScanStatus(meta);

  if (GetDataQueue())
    PostScan(scan, meta);
  else
    scan->Release();

  // The firmware may drop the scan only now, after the objects have been read from it.
  r = m_Protocol.ReleaseScan();
  if (r != 0) TraceOut("Error: mmRELEASESCAN failed\n");
  m_nScanCounter = scanNumber + 1;
  accumulate();
  return r;
}

// Looks in the scan's MetaVals for a shutdown by the instrument and for a change of the sampling
// technology. The values are copied out under the read lock, which is released before any message
// is posted.
void ColdDataCollector::CheckScanStatus(MetaVals* meta) {
  std::int32_t status = 0, tech = 0;
  bool haveStatus, haveTech;
  {
    ReadAccess lock(meta);
    haveStatus = meta->GetInt(MKEY_HW_SYSTEM_STATUS_0, &status) == 0;
    haveTech = meta->GetInt(kSamplingTechKey, &tech) == 0;
  }
  // The bits decide, whatever the sign of the word.
  const std::uint32_t bits = static_cast<std::uint32_t>(status);
  if (haveStatus && (bits & (kStatusShutdownRequested | kStatusBatteryCritical))) {
    TraceOut("*** HW is shutting down (0x%08X)***\n", bits);
    if (DQueue* q = GetDataQueue()) {
      // The shutdown is posted to the collector's own queue instead of being done here, because
      // GetScan still has to post this scan and release it over the link. The task takes the
      // message before it polls again.
      DMsg* self = new (std::nothrow) DMsg(DC_SHUTDOWN_REQUEST, 0, GetInputQueue(), GetInputQueue(), 0);
      // A message that could not be posted still belongs to this method and is released.
      if (self && PostMsg(self) != 0) self->Release();
      // The battery bit wins when both are set: a status of 0x11 gives DCN_SHUTDOWN_BAT_CRITICAL.
      PostNotice(q, (bits & kStatusBatteryCritical) ? DCN_SHUTDOWN_BAT_CRITICAL : DCN_SHUTDOWN_REQUEST, 0);
    }
  }
  // A value of -2 is passed over and not remembered. The first other value is only recorded, so
  // the sequence 3, -2, 3, 5 gives a single notice, at 5.
  if (haveTech && tech != -2) {
    if (!m_bSamplingTechKnown) {
      m_bSamplingTechKnown = true;
      m_nSamplingTech = tech;
    } else if (tech != m_nSamplingTech) {
      TraceOut("*** Sampling Technology Changed (%d / %d)***\n", tech, m_nSamplingTech);
      m_nSamplingTech = tech;
      PostNotice(GetDataQueue(), DCN_SPLTECH_CHANGED, 0);
    }
  }
}

// Fills in what a loaded object needs from elsewhere: channel positions for raw data, wavenumber
// range and resolution for beams and spectra. Other types stay as they are.
void ColdDataCollector::FixUp(GenericData* object, MetaVals* meta, bool single) {
  const std::uint32_t type = object->GetType();
  if (type == DATATYPE_RAWHWDATA) {
    static_cast<RawHwData*>(object)->SetChannelPositions(m_nFirstChannelPos, m_nSecondChannelPos);
    return;
  }
  if (type != DATATYPE_SBEAM && type != DATATYPE_MINISBEAM && type != DATATYPE_SPECTRUM) return;
  // These defaults hold when there is no MetaVals. Each value found below replaces just its own
  // default, so a list with only a maximum still leaves the minimum at 0.
  float minW = 0.0f, maxW = 7630.0f;
  std::int32_t res = 4, miniRes = 16;
  if (meta) {
    ReadAccess lock(meta);
    const bool mini = type == DATATYPE_MINISBEAM;
    float v;
    if (meta->GetFloat(mini ? kMiniWaveNumMinKey : MKEY_SBEAM_LASWAVENUM_MIN, &v) == 0) minW = v;
    if (meta->GetFloat(mini ? kMiniWaveNumMaxKey : MKEY_SBEAM_LASWAVENUM_MAX, &v) == 0) maxW = v;
    std::int32_t i;
    if (meta->GetInt(MKEY_GEN_RES, &i) == 0) res = i;
    if (meta->GetInt(MKEY_GEN_MINI_RES, &i) == 0) miniRes = i;
  }
  if (type == DATATYPE_SPECTRUM) {
    // A Spectrum needs its own cast; the remaining two types, normal and mini beam, are both
    // handled as SBeam.
    static_cast<Spectrum*>(object)->SetXRange(minW, maxW);
  } else {
    static_cast<SBeam*>(object)->SetXRange(minW, maxW);
  }
  object->SetResolution(type == DATATYPE_MINISBEAM ? miniRes : res);
  if (single)
    TraceOut("> CDC: Setting Singlet 0x%08X to fMaxWaveNumber = %f\n", type, static_cast<double>(maxW));
}

// Reads one object of the current scan: ask for its size, check it, allocate, read the chunks,
// copy them in and release the object in the firmware. On success the caller owns the reference in
// *out; on failure *out is null.
std::int32_t ColdDataCollector::LoadObject(std::uint32_t type, bool coadd, GenericData** out) {
  *out = nullptr;
  FwObjectInfo info;
  if (m_Protocol.GetDataObjInfo(type, coadd, &info) != 0) return -1;
  if (info.count == 0) TraceOut("Warning: 0 elements in object\n");
  // The firmware's count is checked before anything is made from it: the
  // object must fit the chunk buffer in a whole number of known elements.
  const std::uint64_t bytes = std::uint64_t{info.count} * info.elementSize;
  // The product was made in 64 bits: 0x40000000 elements of 4 bytes would wrap to 0 in 32 bits and
  // slip through this check.
  if ((info.elementSize != 1 && info.elementSize != 4 && info.elementSize != 8) ||
      bytes + FW_CHUNK_HEADER_SIZE > FW_CHUNK_BUFFER_SIZE) {
    TraceOut("Error: Object 0x%08X of %u elements of %u B cannot be read\n", type, info.count,
             info.elementSize);
    return -1;
  }
  const std::uint32_t capacity = info.count + kObjectSlack;
  // Every path out without the object gives it back.
  DataRef<GenericData> obj(AllocDataObject(type, static_cast<std::int32_t>(capacity)));
  // The object's own capacity and element size are checked too, because the copy below relies on
  // both.
  if (!obj || obj->GetCapacity() < capacity || obj->GetElementSize() <= 0) {
    TraceOut("Error: Could not allocate 0x%08X object\n", type);
    return -1;
  }
  obj->SetScanNum(static_cast<std::int32_t>(m_nScanCounter.load()));
  // The chunks are read into the collector's own buffer and copied into
  // the object afterwards: no object lock is held across an exchange.
  const std::uint32_t elementSize = static_cast<std::uint32_t>(obj->GetElementSize());
  try {
    // Sized by the host's element size, which may differ from the firmware's: 100 elements held as
    // 8 bytes need 800 bytes even if they arrive as 4 each. The vector keeps its memory, so later
    // objects can reuse it.
    m_ObjectBuffer.resize(std::size_t{info.count} * elementSize);
  } catch (const std::bad_alloc&) {
    TraceOut("Error: Could not allocate 0x%08X object\n", type);
    return -1;
  }
  const std::int32_t got = m_Protocol.FillObject(
      m_ObjectBuffer.data(), info.count, info.count, info.elementSize, elementSize, FwTypeIsFloat(type),
      FwTypeIsRawHw(type), static_cast<std::uint8_t>(m_nScanCounter.load()));
  // A partly read object is not used; exactly the announced number of elements must have arrived.
  if (got < 0 || static_cast<std::uint32_t>(got) != info.count) {
    TraceOut("Error: FillObject() returned failure (Expected=%d, Recd=%d)\n", static_cast<int>(info.count),
             got);
    return -1;
  }
  std::uint32_t count = info.count;
  // Trailing words of 0xFFFFFFFF are cut from raw data: 5, 9, 0xFFFFFFFF, 0xFFFFFFFF becomes two
  // elements. Such a word before the last real one stays.
  if (type == DATATYPE_RAWHWDATA && elementSize == 4) {
    const auto* words = reinterpret_cast<const std::uint32_t*>(m_ObjectBuffer.data());
    while (count > 0 && words[count - 1] == 0xFFFFFFFFu) --count;
  }
  {
    WriteAccess access(obj.get(), DATASTATE_UNCHANGED);
    if (!access.Held() || !access.Data()) {
      TraceOut("Error: Could not allocate 0x%08X object\n", type);
      return -1;
    }
    // The trimmed count can be 0, in which case there is nothing to copy and the object is
    // committed empty.
    if (count > 0) std::memcpy(access.Data(), m_ObjectBuffer.data(), std::size_t{count} * elementSize);
    TraceOut("  CDC: Loaded complete 0x%08X (subtype 0x%08X) #%d ok (%d elements, %d B)\n", type,
             info.subType, static_cast<int>(m_nScanCounter.load()), static_cast<int>(count),
             static_cast<int>(count * info.elementSize));
    access.Commit(DATASTATE_VALID, count);
  }
  obj->SetSubType(info.subType);
  if (coadd) obj->SetCoadded(true);
  // Counted with the firmware's element size, so the data rate reflects the size sent, not the
  // size held by the host.
  m_nXferBytes += std::uint64_t{count} * info.elementSize;
  // Done before *out is set: if the firmware refuses, obj gives the loaded object back and the
  // caller gets none.
  const std::int32_t r = m_Protocol.ReleaseDataObj();
  if (r != 0) {
    TraceOut("Error: mmRELEASEDATAOBJ failed\n");
    return r;
  }
  *out = obj.release();
  return 0;
}

}  // namespace nalto

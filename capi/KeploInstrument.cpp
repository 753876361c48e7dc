/*
 * Runs one FTIR instrument for the flat interface, from connection through collections and live
 * data to copying results out. The instrument's callbacks only queue calls; a single data thread
 * takes them in order and runs NewData or NewStatus, which fill the object slots under m_dataLock,
 * move m_nState and set the events that the GetLive calls wait for. Each filled slot owns one
 * reference to its object. On the way down the data flow stops first, then the thread is joined,
 * and only then are the slots emptied and m_pFt destroyed.
 */
#include "KeploInstrument.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <nalto/DataTypes.h>
#include <nalto/Igram.h>
#include <nalto/MiniSBeam.h>
#include <nalto/RawEncoder.h>
#include <nalto/RawIgram.h>
#include <nalto/RawLaser.h>
#include <nalto/SBeam.h>
#include <nalto/ScanInfo.h>
#include <nalto/Spectrum.h>

#include "KeploRegistry.h"
#include "KeploSettingsFile.h"
#include "KeploTrace.h"

namespace nalto {

namespace {

// The instrument object's callbacks carry no context: one flat-interface
// instrument exists per process and receives them.
std::atomic<KeploInstrument*> g_current{nullptr};

constexpr std::uint32_t kDataTypesCleared = 0x356;  // raw IR, raw laser, Igram, VelCurve, SBeam, MiniSBeam
constexpr std::uint32_t kCompleteCoadds = SUBTYPE_COMPLETE_COADD | SUBTYPE_COMPLETE_DESC_COADD;
constexpr std::uint32_t kRawTypes = DATATYPE_RAWIGRAM | DATATYPE_RAWLASER | DATATYPE_RAWENCODER;
constexpr std::int32_t kIdleUpdateMode = 25;
constexpr std::int32_t kActiveUpdateMode = 50;

// Taken from the steady clock, so differences between two readings are not disturbed by changes to
// the system time.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Either of the two subtype bits is enough. Null counts as incomplete, but a caller that gets
// false for a real object still has to release it.
bool IsComplete(GenericData* object) { return object && (object->GetSubType() & kCompleteCoadds) != 0; }

// The x range of a single beam or spectrum (both keep an even x axis).
bool XRange(GenericData* object, double* x0, double* x1) {
  // Mini beams are read through the SBeam interface. For any other type x0 and x1 stay untouched,
  // and CopyRange turns the false into -1.
  switch (object->GetType()) {
    case DATATYPE_SBEAM:
    case DATATYPE_MINISBEAM:
      static_cast<SBeam*>(object)->GetXRange(x0, x1);
      return true;
    case DATATYPE_SPECTRUM:
      static_cast<Spectrum*>(object)->GetXRange(x0, x1);
      return true;
    default:
      return false;
  }
}

}  // namespace

// Only an absolute XDG_STATE_HOME is used; an unset, empty or relative one falls back to
// .local/state under HOME, or under /tmp when HOME is unset or empty.
std::filesystem::path KeploPaths::DefaultStatsFile() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::filesystem::path root;
  if (state && *state == '/') {
    root = state;
  } else {
    const char* home = std::getenv("HOME");
    root = std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "state";
  }
  return root / "nalto" / "q8dbg.txt";
}

KeploInstrument::KeploInstrument(KeploPaths paths, KeploTimings timings)
    : m_paths(std::move(paths)), m_timings(timings) {
  m_pMonitorEvent = KeploEventHandle::Create();
  m_pIgramEvent = KeploEventHandle::Create();
  m_pRawEvent = KeploEventHandle::Create();
  m_pClosing = KeploEventHandle::Create();
  m_version.Version = 103;
  // Published after the event handles are created, since a callback may use this object from here
  // on. The instance constructed last is the one that receives callbacks.
  g_current.store(this);
}

KeploInstrument::~KeploInstrument() {
  // Joins the data thread first, because that thread writes statistics and sets the events
  // released below.
  DisconnectFully();
  {
    std::lock_guard<std::mutex> g(m_statsLock);
    if (m_pStats) std::fclose(m_pStats);
    m_pStats = nullptr;
  }
  // Clears the pointer only if it still names this object, so an instance registered later keeps
  // its callbacks. The local copy is needed because a failed exchange overwrites its expected
  // value.
  KeploInstrument* self = this;
  g_current.compare_exchange_strong(self, nullptr);
  KeploEventHandle::Destroy(m_pMonitorEvent);
  KeploEventHandle::Destroy(m_pIgramEvent);
  KeploEventHandle::Destroy(m_pRawEvent);
  KeploEventHandle::Destroy(m_pClosing);
}

void KeploInstrument::Close() {
  // The flag goes up before the event is set, so a waiter woken by the event already finds
  // m_bClosing true.
  m_bClosing = true;
  // The closing descriptor stays readable: every wait, present or future,
  // returns at once.
  KeploEventHandle::Set(m_pClosing);
}

// ---------------------------------------------------------------- helpers

void KeploInstrument::Replace(GenericData*& slot, GenericData* object) {
  if (slot) slot->Release();
  slot = object;
}

void KeploInstrument::Drop(GenericData*& slot) { Replace(slot, nullptr); }

const char* KeploInstrument::StateName(std::int32_t state) {
  // Indexed directly by the state value, so the order here must follow the state numbers.
  static const char* const kNames[] = {"Init", "Collecting", "DataReady", "Aborting", "Error", "DataTrans"};
  if (state < 0 || state > 5) return "?";
  return kNames[state];
}

// Maps 0x10001 to 0x10010 onto the sixteen names: 0x10007 gives index 6, "EarlyShift". Null for
// any other value tells UpdateStatistics to print the number in hex instead.
const char* KeploInstrument::RejectName(std::uint32_t scanState) {
  static const char* const kNames[] = {"Shift",      "TooFewPts",  "TooFewPhasePts",
                                       "PeakVar",    "PeakHeight", "PeakHeightRec",
                                       "EarlyShift", "8",          "9",
                                       "A",          "B",          "C",
                                       "D",          "E",          "F",
                                       "Unstable"};
  if (scanState < 0x10001 || scanState > 0x10010) return nullptr;
  return kNames[scanState - 0x10001];
}

// Counts the points of a range, both ends included, at a spacing of half the resolution. For 4000
// to 400 at resolution 4 the step is 2, so 3600 / 2 + 1 gives 1801. The order of the ends does not
// matter; -1 stands for a resolution below 2, an end that is not finite or a count beyond int32.
std::int32_t KeploInstrument::RangePoints(double start, double end, std::int32_t resolution) {
  if (resolution < 2 || !std::isfinite(start) || !std::isfinite(end)) return -1;
  // An integer division: resolution 3 gives a step of 1, and anything below 2 would give zero,
  // which the check above keeps out.
  const double step = static_cast<double>(resolution / 2);
  const double points = std::round(std::fabs(end - start) / step) + 1.0;
  if (points > 2147483647.0) return -1;
  return static_cast<std::int32_t>(points);
}

// Copies the points between start and end and returns their number, -1 without readable data, or
// -9 when the array is too short. A null array only asks for the count. When start lies after end
// along the axis, the points come out in reverse order. The output values are written only when
// the result is not negative.
std::int32_t KeploInstrument::CopyRange(GenericData* object, double start, double end, double* array,
                                        std::int32_t length, double* outStart, double* outEnd,
                                        std::int32_t* outResolution, const char* tooSmallText) {
  double x0 = 0.0, x1 = 0.0;
  if (!object || !XRange(object, &x0, &x1)) return -1;
  void* data = nullptr;
  // From here on every way out has to unlock the object again.
  if (object->LockForRead(&data) != 0) return -1;
  const std::int64_t n = object->GetSize();
  if (n <= 0) {
    object->UnlockAfterRead(DATASTATE_UNCHANGED);
    return 0;
  }
  // Finds the nearest point and clamps it to the axis. With x from 400 to 4000 over 1801 points, x
  // = 1000.6 gives 300.3 + 0.5 = 300.8, so index 300. A descending axis works as well, because
  // numerator and divisor change sign together.
  auto index = [&](double x) -> std::int64_t {
    if (x1 == x0 || !std::isfinite(x)) return 0;
    const double t = (x - x0) * static_cast<double>(n - 1) / (x1 - x0) + 0.5;
    // Written as a negation so that a NaN also ends at index 0 and is never cast to an integer.
    if (!(t > 0.0)) return 0;
    if (t >= static_cast<double>(n - 1)) return n - 1;
    return static_cast<std::int64_t>(t);
  };
  const std::int64_t i0 = index(start);
  const std::int64_t i1 = index(end);
  // Both end points belong to the range, so equal indexes still give one point.
  const std::int64_t count = (i0 <= i1 ? i1 - i0 : i0 - i1) + 1;
  auto xAt = [&](std::int64_t i) {
    return n < 2 ? x0 : x0 + (x1 - x0) * static_cast<double>(i) / static_cast<double>(n - 1);
  };
  std::int32_t result = static_cast<std::int32_t>(count);
  if (array) {
    // Nothing is copied when the array is too short; there is no partial result.
    if (length < count) {
      if (tooSmallText) KeploTrace("%s", tooSmallText);
      result = -9;
    } else {
      const auto* values = static_cast<const double*>(data);
      const std::int64_t step = i0 <= i1 ? 1 : -1;
      for (std::int64_t k = 0, i = i0; k < count; ++k, i += step) array[k] = values[i];
    }
  }
  object->UnlockAfterRead(DATASTATE_UNCHANGED);
  if (result >= 0) {
    // These are the positions of the points really used, not the requested ones: a start of 1000.6
    // in the example above is reported as 400 + 3600 * 300 / 1800 = 1000.
    if (outStart) *outStart = xAt(i0);
    if (outEnd) *outEnd = xAt(i1);
    if (outResolution) *outResolution = object->GetResolution();
  }
  return result;
}

void KeploInstrument::RatioSpectrum(const double* a, const double* b, double* out, std::int32_t count,
                                    std::int32_t mode) {
  constexpr double kLow = 0.00001, kHigh = 100000.0;
  for (std::int32_t i = 0; i < count; ++i) {
    double r = 0.0;
    if (mode == 2) {
      // A zero divisor is replaced by the low bound before dividing. Since q is held between
      // 0.00001 and 100000, the result always lies between -5 and 5.
      double q = a[i] == 0.0 ? kLow : b[i] / a[i];
      // Written so that a NaN quotient lands on the low bound too.
      if (!(q >= kLow)) q = kLow;
      if (q > kHigh) q = kHigh;
      r = -std::log10(q);
    } else if (mode == 128 || mode == 129) {
      // Negated comparisons again, so a NaN in either input gives the low value as well as inputs
      // that are too small or negative.
      if (!(a[i] >= kLow) || !(b[i] >= kLow)) {
        r = kLow;
      } else {
        r = 100.0 * b[i] / a[i];
        // Two acceptable inputs can still give a tiny ratio: b = 0.00001 over a = 1000 makes
        // 0.000001, which is raised to the low bound.
        if (!(r >= kLow)) r = kLow;
      }
    }
    out[i] = r;
  }
}

// Opens the file with the first line written and keeps it open across reconnects until the
// destructor closes it. The lock keeps lines from different threads apart.
void KeploInstrument::WriteStats(const char* format, ...) {
  if (!m_bRecordStats) return;
  std::lock_guard<std::mutex> g(m_statsLock);
  if (!m_pStats) {
    std::filesystem::path file =
        m_paths.statsFile.empty() ? KeploPaths::DefaultStatsFile() : m_paths.statsFile;
    std::error_code ec;
    // The error code overload does not throw; a directory that could not be made shows up as a
    // failing fopen below.
    std::filesystem::create_directories(file.parent_path(), ec);
    // This mode empties an existing file, so it holds only what this object has written.
    m_pStats = std::fopen(file.c_str(), "w+b");
    if (!m_pStats) {
      KeploTrace("Error: cannot open the statistics file %s: %s\n", file.c_str(), std::strerror(errno));
      // Recording is switched off, so a file that cannot be opened is reported once and not again
      // with every scan. ReadRegistry can switch it back on.
      m_bRecordStats = false;
      return;
    }
  }
  va_list args;
  va_start(args, format);
  std::vfprintf(m_pStats, format, args);
  va_end(args);
  // Flushed line by line, so the file is current even if the process ends without closing it.
  std::fflush(m_pStats);
}

// ---------------------------------------------------------------- data thread

bool KeploInstrument::StartDataThread() {
  {
    // The flag is raised before the thread exists, so QueueCall already accepts calls while it is
    // starting; they wait in the queue. A second start finds the flag set and does nothing.
    std::lock_guard<std::mutex> g(m_callLock);
    if (m_bThreadRunning) return true;
    m_bThreadRunning = true;
  }
  try {
    m_thread = std::thread([this] { DataThreadMain(); });
  } catch (const std::system_error& e) {
    KeploTrace("Can't create thread: %d\n", e.code().value());
    // Without a thread nobody would empty the queue, so QueueCall has to refuse calls again.
    std::lock_guard<std::mutex> g(m_callLock);
    m_bThreadRunning = false;
    return false;
  }
  return true;
}

// False means the call was not taken: the caller still owns the object it carries and must release
// it.
bool KeploInstrument::QueueCall(const Call& call) {
  std::lock_guard<std::mutex> g(m_callLock);
  if (!m_bThreadRunning) return false;
  m_calls.push_back(call);
  m_callCond.notify_one();
  return true;
}

// Handles one call at a time in the order of arrival. m_callLock is held only while taking a call
// from the queue, so callbacks can go on queueing while a handler runs.
void KeploInstrument::DataThreadMain() {
  for (;;) {
    Call call{};
    {
      std::unique_lock<std::mutex> g(m_callLock);
      // The predicate guards against spurious wakeups. The one-second limit serves only the trace
      // line during a disconnect; the loop then waits again.
      if (!m_callCond.wait_for(g, std::chrono::milliseconds(1000), [this] { return !m_calls.empty(); })) {
        if (m_bDisconnecting) KeploTrace("Data Thread still alive\n");
        continue;
      }
      call = m_calls.front();
      m_calls.pop_front();
    }
    // The stop travels through the queue like any other call, so everything queued before it is
    // still handled.
    if (call.kind == Call::kStop) break;
    if (call.kind == Call::kData) {
      NewData(call.generation, reinterpret_cast<GenericData*>(call.value));
    } else {
      NewStatus(call.generation);
    }
  }
  // Calls still queued behind the stop are answered by releasing what they
  // carry.
  std::deque<Call> rest;
  {
    // Clearing the flag and taking the rest happen under one lock. A call therefore either lands
    // in `rest` or is refused by QueueCall; none is left behind in the queue.
    std::lock_guard<std::mutex> g(m_callLock);
    m_bThreadRunning = false;
    rest.swap(m_calls);
  }
  for (const Call& c : rest) {
    if (c.kind == Call::kData && c.value) reinterpret_cast<GenericData*>(c.value)->Release();
  }
}

// Does nothing when no thread was started or it has been joined already. It must not run on the
// data thread itself, which cannot join itself.
void KeploInstrument::StopDataThread() {
  if (!m_thread.joinable()) return;
  KeploTrace("KeploInstrument::killThread terminate thread...\n");
  const std::int64_t t0 = NowMs();
  {
    std::lock_guard<std::mutex> g(m_callLock);
    m_calls.push_back(Call{Call::kStop, 0, 0});
    m_callCond.notify_one();
  }
  // Always joined: the thread uses this object and the instrument.
  m_thread.join();
  KeploTrace("Took %d ms to kill data thread\n", static_cast<int>(NowMs() - t0));
}

// Does no work beyond queueing. When there is no instrument or its thread takes no more calls, the
// reference that came with the object is released here.
void KeploInstrument::OnDataCallback(std::uint32_t generation, std::intptr_t object) {
  KeploInstrument* self = g_current.load();
  if (!self || !self->QueueCall(Call{Call::kData, generation, object})) {
    if (object) reinterpret_cast<GenericData*>(object)->Release();
  }
}

// A status carries no object, so a refused call needs no cleanup.
void KeploInstrument::OnStatusCallback(std::uint32_t code, std::intptr_t) {
  KeploInstrument* self = g_current.load();
  if (self) self->QueueCall(Call{Call::kStatus, code, 0});
}

// ---------------------------------------------------------------- connection

void KeploInstrument::ReadRegistry() {
  KeploRegistry registry(m_paths.registryFile.empty() ? KeploRegistry::DefaultFile() : m_paths.registryFile);
  registry.Load();
  // Pairs a registry name with the field it fills, so that one loop can read them all.
  struct Entry {
    const char* name;
    std::int32_t* field;
  };
  std::int32_t record = 0;
  Entry entries[] = {{"IS_Res", &m_igram.Res},
                     {"IS_PhasePts", &m_igram.PhasePts},
                     {"IS_LPad", &m_igram.LPad},
                     {"IS_RPad", &m_igram.RPad},
                     {"SBeam_Apod", &m_sbeam.Apod},
                     {"SBeam_ZeroFill", &m_sbeam.ZeroFill},
                     {"SBeam_OffsetCorr", &m_sbeam.OffsetCorr},
                     {"SBeam_PhaseType", &m_sbeam.PhaseType},
                     {"SBeam_PhaseApod", &m_sbeam.PhaseApod},
                     {"DbgRecordStats", &record}};
  // The settings are shared with the calls that change them and with ApplyCollectSettings, so they
  // are read in under the same lock.
  std::lock_guard<std::recursive_mutex> g(m_dataLock);
  for (Entry& e : entries) registry.GetDword(e.name, e.field);
  // Only the value 1 switches the statistics on; the local starts at 0, so recording is off by
  // default.
  m_bRecordStats = record == 1;
}

// Tears down any earlier connection and builds a new one. A commType of 0 takes channel and target
// from the settings file; any other value is used as given, with the caller's target bytes.
// Returns 0 when connected, -1 when the instrument object or the data thread cannot be created,
// and -2 when the connection fails or a serial port number is missing.
std::int32_t KeploInstrument::Init(std::int32_t commType, const void* target, std::int32_t targetLength) {
  DisconnectFully();
  m_bClosing = false;
  // A signal left from an earlier Close would make every wait on the new connection return at
  // once.
  KeploEventHandle::Reset(m_pClosing);
  try {
    m_pFt = std::make_unique<mKeplo>();
  } catch (...) {
    m_pFt.reset();
    return -1;
  }
  // The thread has to run before Resync registers the callbacks, since QueueCall refuses calls
  // without it. The registry is read before Resync as well, because Resync sends those settings to
  // the instrument.
  if (!StartDataThread()) return -1;
  ReadRegistry();

  m_target.clear();
  m_bHasTarget = false;
  if (commType == 0) {
    std::filesystem::path file =
        m_paths.settingsFile.empty() ? KeploSettingsFile::DefaultPath() : m_paths.settingsFile;
    KeploFileSettings s = KeploSettingsFile::Read(file);
    switch (s.channel) {
      case 1:
        m_nCommType = CommType_USB;
        break;
      case 2: {
        m_nCommType = CommType_Serial;
        if (!s.portSet) {
          KeploTrace("Error: the settings file chooses a serial port but gives no port number\n");
          return -2;
        }
        // The target is the port number itself, as the four bytes of an int32 in the machine's own
        // byte order.
        const std::int32_t port = s.port;
        m_target.resize(sizeof port);
        std::memcpy(m_target.data(), &port, sizeof port);
        m_bHasTarget = true;
        break;
      }
      case 4:
        m_nCommType = CommType_MsgQueue;
        break;
      case 10: {
        m_nCommType = CommType_Network;
        // The address as UTF-16 text with its terminator.
        for (char c : s.ipAddress) {
          // Going through unsigned char keeps characters above 0x7F from being sign-extended. Each
          // character adds two bytes, so a text of n characters gives a target of 2n + 2 bytes
          // with the terminator.
          const auto u = static_cast<char16_t>(static_cast<unsigned char>(c));
          m_target.insert(m_target.end(), reinterpret_cast<const std::uint8_t*>(&u),
                          reinterpret_cast<const std::uint8_t*>(&u) + 2);
        }
        m_target.push_back(0);
        m_target.push_back(0);
        m_bHasTarget = true;
        break;
      }
      case 30:
        m_nCommType = CommType_SPI;
        break;
      case 201:
        m_nCommType = CommType_WinUSB;
        break;
      case 90:
        m_nCommType = CommType_Emulator;
        break;
      // A channel number not listed above is treated as USB.
      default:
        m_nCommType = CommType_USB;
        break;
    }
  } else {
    m_nCommType = commType;
    // Without bytes m_bHasTarget stays false, and Connect is given a null target of length 0.
    if (target && targetLength > 0) {
      const auto* p = static_cast<const std::uint8_t*>(target);
      m_target.assign(p, p + targetLength);
      m_bHasTarget = true;
    }
  }

  // The exact code goes to the trace only; the caller sees -2 for every failure.
  const std::int32_t rc = Resync();
  if (rc != 0) {
    KeploTrace("Connect threw %d\n", rc);
    KeploTrace("Error: Could not connect to an FTIR device.\n");
    return -2;
  }
  ApplyConnectDefaults();
  return 0;
}

// Connects or reconnects and then repeats the whole setup: settings, reject mode, notifications,
// data flow and a new collect. Init and the regained-connection path share it, so both end in the
// same state. Nothing is marked as connected until the data flow has started.
std::int32_t KeploInstrument::Resync() {
  KeploTrace("KeploInstrument::Resync()\n");
  if (!m_pFt) return -1;
  // Any value but 0 means there was a connection before: 1 is connected, 2 is lost or shutting
  // down. Both use Reconnect.
  if (m_nConnState != 0) {
    KeploTrace("FI::CLL(): Calling m_pFt->Reconnect()\n");
    if (m_pFt->Reconnect() < 0) return -1;
  } else {
    KeploTrace("FI::CLL(): Calling m_pFt->Connect()\n");
    const std::int32_t rc =
        m_pFt->Connect(static_cast<CommType>(m_nCommType), m_bHasTarget ? m_target.data() : nullptr,
                       static_cast<std::int32_t>(m_target.size()));
    if (rc < 0) return rc;
  }
  FillVersionRecord(nullptr);
  SetServoForCollections();
  ApplyCollectSettings();
  m_pFt->SetRejectMode(static_cast<std::uint32_t>(m_nRejectMode.load()), LaserReference(), 0);
  SetUpdateMode(kIdleUpdateMode);
  // The callbacks are in place before the continuous data starts, so its first scans are not
  // missed.
  IdleNotifications();
  m_pFt->RegisterStatusNotifications(&KeploInstrument::OnStatusCallback);
  if (m_pFt->StartContinuousData() < 0) return -1;
  // NewData releases whatever arrives while this is 0, so on a first connection objects are kept
  // only from here on.
  m_nConnState = 1;
  m_nStatus = KEPLO_STATUS_READY;
  m_nStatusDetail = 0;
  m_nErrorCode = 0;
  // A fresh id lets HandleScan tell new scans from older ones. Setting kInit afterwards ends a
  // collection that was running when the link broke.
  m_nCollectId = static_cast<std::int32_t>(m_pFt->StartNewCollect(DmCollect_Default));
  m_nState = kInit;
  return 0;
}

// Prefers the newer of two readings unless it differs from the older by more than 20 percent of
// its own size. With 1000 and then 1200 the difference of 200 is within 240, so 1200 is used; with
// 1000 and then 1300 it is 300 against 260, so 1000 stays.
std::int32_t KeploInstrument::LaserReference() const {
  std::lock_guard<std::recursive_mutex> g(m_dataLock);
  const std::int32_t older = m_nLaserRef[0], newer = m_nLaserRef[1];
  const double diff = std::fabs(static_cast<double>(newer) - static_cast<double>(older));
  if (diff > 0.2 * std::fabs(static_cast<double>(newer))) return older;
  return newer;
}

void KeploInstrument::ApplyCollectSettings() {
  if (!m_pFt) return;
  // Copied under the lock and sent without it, so the data thread is not held up by the call into
  // the instrument.
  IgramSettings igram;
  SBeamSettings sbeam;
  {
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    igram = m_igram;
    sbeam = m_sbeam;
  }
  m_pFt->SetCollectSettings(&igram, &sbeam, m_nCoadds);
}

void KeploInstrument::SetUpdateMode(std::int32_t mode) {
  // A mode already in force is not sent again. DisconnectFully sets m_nUpdateMode to -1 so that
  // the first call on a new connection gets through.
  if (!m_pFt || m_nUpdateMode == mode) return;
  m_nUpdateMode = mode;
  m_pFt->SetScanUpdateMode(mode);
}

// Passing no types leaves only the scan notifications registered.
void KeploInstrument::IdleNotifications() { CollectNotifications(0, 0); }

void KeploInstrument::CollectNotifications(std::uint32_t types, std::uint32_t subTypes) {
  if (!m_pFt) return;
  // Clearing first makes the new types replace the earlier ones instead of adding to them. Scan
  // information is registered every time, because results and live data are taken out of the scans
  // by HandleScan.
  m_pFt->ClearDataNotifications(kDataTypesCleared);
  m_pFt->RegisterDataNotifications(DATATYPE_SCANINFO, SUBTYPE_SINGLET, &KeploInstrument::OnDataCallback);
  if (types) m_pFt->RegisterDataNotifications(types, subTypes, &KeploInstrument::OnDataCallback);
  m_pFt->ApplyNotificationChanges();
}

// Stops the data flow, waits for its acknowledgement, disconnects and joins the data thread, in
// that order. The acknowledgement arrives through the data thread, so the thread must still be
// running during the wait. With no connection only the thread and the events are dealt with.
void KeploInstrument::KillThread() {
  KeploTrace("KeploInstrument::killThread\n");
  if (m_pFt && m_nConnState != 0) {
    KeploTrace("KeploInstrument::killThread disconnecting...\n");
    // Both flags are set before the stop is requested, because its acknowledgement may come at
    // once.
    m_bDisconnecting = true;
    m_bWaitStop = true;
    m_pFt->StopContinuousData();
    // The data thread clears the flag when the stop is acknowledged; looked
    // at every 10 ms for up to the acknowledgement time.
    for (int i = 0; i < m_timings.stopAckMs / 10 && m_bWaitStop; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (m_bWaitStop) {
      // A missing acknowledgement is recorded but does not hold up the disconnect.
      KeploTrace("Timed out waiting for stopContinuousData() ack\n");
      m_nErrorCode = -200;
    }
    m_pFt->Disconnect();
  }
  // m_pFt still exists here on purpose: calls handled before the stop may need it.
  StopDataThread();
  m_bDisconnecting = false;
  // Signals of the old connection are cleared, or the first wait on the next one would wake
  // without any data.
  KeploEventHandle::Reset(m_pMonitorEvent);
  KeploEventHandle::Reset(m_pIgramEvent);
  KeploEventHandle::Reset(m_pRawEvent);
  // The application's own event handles stay open: they are the caller's.
  m_pIgramNotify = nullptr;
  KeploTrace("KeploInstrument::killThread done.\n");
}

void KeploInstrument::DisconnectFully() {
  // With the data thread joined, nothing can refill the slots emptied below or call into m_pFt
  // when it is destroyed.
  KillThread();
  KeploTrace("ftir::DisconnectFully()\n");
  {
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    for (GenericData** slot :
         {&m_pSBeam, &m_pBackground, &m_pMiniBackground, &m_pSampleSBeam, &m_pClean, &m_pSpectrum,
          &m_pCoaddIgram, &m_pMonitorSBeamRef, &m_pLiveMiniSBeam, &m_pLiveSpectrum, &m_pLiveMiniSpectrum,
          &m_pMonitorSpectrumRef, &m_pLiveIgram, &m_pIGramRef, &m_pRawIr, &m_pRawLaser, &m_pRawEncoder}) {
      Drop(*slot);
    }
  }
  m_pFt.reset();
  m_nConnState = 0;
  m_nStatus = KEPLO_STATUS_NOT_CONNECTED;
  m_nStatusDetail = 0;
  // Matches no real mode, so the next SetUpdateMode is sent to the instrument.
  m_nUpdateMode = -1;
  m_nState = kInit;
  ClearLiveModes();
  KeploTrace("ftir::disconnect(): Exiting\n");
}

// ---------------------------------------------------------------- collections

bool KeploInstrument::IsBusy() const {
  // Read once, so that both comparisons look at the same value even if the data thread changes the
  // state in between.
  const std::int32_t s = m_nState;
  return s == kCollecting || s == kAborting;
}

void KeploInstrument::ClearLiveModes() {
  // With these flags down HandleScan stores no live data, and the next GetLive call has to start
  // its own mode again.
  m_bLiveSBeam = false;
  m_bLiveSpectrum = false;
  m_bLiveRaw = false;
  m_bLiveIgram = false;
  m_nLiveRes = 0;
}

void KeploInstrument::ResetStatistics() {
  // Ring and sum must be cleared together, because UpdateStatistics only adjusts the sum by
  // differences.
  std::lock_guard<std::recursive_mutex> g(m_dataLock);
  m_nScanNum = 0;
  m_nPrevRejects = 0;
  std::fill(std::begin(m_ring), std::end(m_ring), 0);
  m_nRingPos = 0;
  m_nRingSum = 0;
  m_nLastScanState = 0;
  m_nLastScanStateCount = 0;
}

// The part common to all collections; callers have checked that m_pFt exists and no collection is
// running, and have registered their notifications. `traceText` is used as a format and must take
// exactly one int, the collect id.
void KeploInstrument::BeginCollection(std::int32_t coadds, std::int32_t resolution, bool singleBeam,
                                      const char* traceText) {
  ClearLiveModes();
  KeploTrace("@@ counting flag reset!\n");
  m_bCounting = false;
  m_nCoadds = coadds;
  std::int32_t tech = 0;
  {
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    m_igram.Res = resolution;
    tech = m_version.SplTechCode;
  }
  // Reject mode 1 applies only outside single beam collections and only for technique codes 3 and
  // 4; a single beam collection always uses 0.
  m_nRejectMode = (!singleBeam && (tech == 3 || tech == 4)) ? 1 : 0;
  ApplyCollectSettings();
  m_pFt->SetRejectMode(static_cast<std::uint32_t>(m_nRejectMode.load()), LaserReference(), 0);
  SetUpdateMode(kActiveUpdateMode);
  // HandleScan starts counting only with a scan that carries this id.
  m_nCollectId = static_cast<std::int32_t>(m_pFt->StartNewCollect(DmCollect_Default));
  SetActiveCollect(true);
  KeploTrace(traceText, static_cast<int>(m_nCollectId.load()));
  ResetStatistics();
  {
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    m_syncd = KeploSyncdValsRec{};
  }
  // Set last: once the data thread sees kCollecting it relies on the id, the number of coadds and
  // the cleared counting flag.
  m_nState = kCollecting;
}

// Returns 1 when the collection was started and 0 when another one is running or there is no
// instrument.
std::int32_t KeploInstrument::StartSingleBeam(std::int32_t coadds, std::int32_t resolution, bool background,
                                              bool clean) {
  if (IsBusy() || !m_pFt) return 0;
  m_bWantBackground = background;
  // A background request wins over a clean one, so HandleScan files the beam under one of them
  // only.
  m_bWantClean = clean && !background;
  m_bWantSpectrum = false;
  m_bWantIgram = false;
  // A background in bandwidth mode also asks for mini beams, because live spectra in that mode are
  // computed against m_pMiniBackground.
  const std::uint32_t types =
      (background && m_bBandwidthMode) ? (DATATYPE_SBEAM | DATATYPE_MINISBEAM) : DATATYPE_SBEAM;
  CollectNotifications(types, kCompleteCoadds);
  {
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    // Dropped at once, so GetResult returns -1 until the new beam has arrived instead of handing
    // out the old one.
    Drop(m_pSBeam);
  }
  BeginCollection(coadds, resolution, true, "  StartSingleBeam(): m_nCollectId=%d\n");
  return 1;
}

// The background is not checked here. HandleScan needs m_pBackground when the last scan arrives,
// and without it the collection ends in kError.
std::int32_t KeploInstrument::StartSpectrum(std::int32_t coadds, std::int32_t resolution, std::int32_t) {
  if (IsBusy() || !m_pFt) return 0;
  m_bWantBackground = false;
  m_bWantClean = false;
  m_bWantSpectrum = true;
  m_bWantIgram = false;
  CollectNotifications(DATATYPE_SBEAM, kCompleteCoadds);
  {
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    Drop(m_pSBeam);
    Drop(m_pSpectrum);
    Drop(m_pSampleSBeam);
  }
  BeginCollection(coadds, resolution, false, "  StartSpectrum(): m_nCollectId=%d\n");
  return 1;
}

std::int32_t KeploInstrument::StartCoaddedIgram(std::int32_t coadds, std::int32_t resolution,
                                                std::int32_t phasePoints, KeploEvent* notify) {
  // Arguments are checked before the busy state, so wrong values give -1 even while a collection
  // is running.
  const bool resOk = resolution == 2 || resolution == 4 || resolution == 8 || resolution == 16;
  const bool phaseOk = phasePoints == 128 || phasePoints == 256 || phasePoints == 512 || phasePoints == 1024;
  if (!resOk || !phaseOk || coadds < 1) return -1;
  if (IsBusy() || !m_pFt) return 0;
  m_bWantBackground = false;
  m_bWantClean = false;
  m_bWantSpectrum = false;
  m_bWantIgram = true;
  {
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    // Must be stored before BeginCollection, which sends the settings to the instrument.
    m_igram.PhasePts = phasePoints;
  }
  // HandleScan takes this pointer out when it signals, so one start sets the event at most once.
  // The event remains the caller's.
  m_pIgramNotify = notify;
  CollectNotifications(DATATYPE_IGRAM, kCompleteCoadds);
  {
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    Drop(m_pCoaddIgram);
  }
  BeginCollection(coadds, resolution, false, "  StartSpectrum(): m_nCollectId=%d\n");
  return 0;
}

std::int32_t KeploInstrument::KillCollection() {
  // From here on HandleScan no longer stores a completed coadd, and IsBusy allows a new
  // collection.
  m_nState = kInit;
  SetActiveCollect(false);
  m_bWantSpectrum = false;
  return 0;
}

std::int32_t KeploInstrument::SetComputeParams(std::int32_t phasePoints, std::int32_t phaseType,
                                               std::int32_t phaseApod, std::int32_t apod,
                                               std::int32_t zeroFill, std::int32_t offsetCorr) {
  // Only stored here. The values reach the instrument with the next ApplyCollectSettings, that is
  // with the next collection, live start or resync.
  std::lock_guard<std::recursive_mutex> g(m_dataLock);
  m_igram.PhasePts = phasePoints;
  m_sbeam.PhaseType = phaseType;
  m_sbeam.PhaseApod = phaseApod;
  m_sbeam.Apod = apod;
  m_sbeam.ZeroFill = zeroFill;
  m_sbeam.OffsetCorr = offsetCorr;
  return 1;
}

// Selects the part of the axis that GetResult copies; GetLiveSingleBeam falls back to it when its
// caller gives no start or end. Start may lie after end, which reverses the copied points.
void KeploInstrument::SetRange(double start, double end) {
  std::lock_guard<std::recursive_mutex> g(m_dataLock);
  m_fStart = start;
  m_fEnd = end;
}

// Every number other than 1 selects the second window.
void KeploInstrument::SetButtonWindow(int button, KeploWindow* window) {
  (button == 1 ? m_pButton1Window : m_pButton2Window) = window;
}

// ---------------------------------------------------------------- results

std::int32_t KeploInstrument::GetResult(Result which, double* array, std::int32_t length, double* start,
                                        double* end, std::int32_t* resolution) {
  if (which == Result::SingleBeam || which == Result::Background || which == Result::Clean ||
      which == Result::Spectrum) {
    // Reading a result ends the collection's notification window.
    IdleNotifications();
    SetUpdateMode(kIdleUpdateMode);
  }
  // Held over the copy as well, so the data thread cannot replace and release the object
  // meanwhile. The calls into the instrument above were made before taking it.
  std::lock_guard<std::recursive_mutex> g(m_dataLock);
  GenericData* object = nullptr;
  const char* tooSmall = "*** Error: GetSBeamObjData(): Array passed in is too small\n";
  switch (which) {
    case Result::SingleBeam:
      object = m_pSBeam;
      break;
    case Result::Background:
      object = m_pBackground;
      break;
    case Result::Clean:
      object = m_pClean;
      break;
    case Result::Spectrum:
      object = m_pSpectrum;
      tooSmall = "*** Error: GetSpectrum(): Array passed in is too small\n";
      break;
  }
  // No such result yet, for example because its collection is still running.
  if (!object) return -1;
  return CopyRange(object, m_fStart, m_fEnd, array, length, start, end, resolution, tooSmall);
}

std::int32_t KeploInstrument::GetCoaddedIgram(double* array, std::int32_t length) {
  IdleNotifications();
  std::lock_guard<std::recursive_mutex> g(m_dataLock);
  if (!m_pCoaddIgram) return -1;
  void* data = nullptr;
  if (m_pCoaddIgram->LockForRead(&data) != 0) return -1;
  const auto n = static_cast<std::int32_t>(m_pCoaddIgram->GetSize());
  std::int32_t result = n;
  if (!array) {
    // Without an array the answer is a buffer size with 100 to spare, not the exact count: 1000
    // points give 1100. Only a call that copies returns the count itself.
    result = n + 100;
  } else if (length < n) {
    KeploTrace("*** Error: GetCoaddedIgram(): Array passed in is too small\n");
    result = -9;
  } else {
    std::memcpy(array, data, static_cast<std::size_t>(n) * sizeof(double));
  }
  m_pCoaddIgram->UnlockAfterRead(DATASTATE_UNCHANGED);
  return result;
}

std::int32_t KeploInstrument::SetBackgroundData(const double* data, std::int32_t count, double start,
                                                double end, std::int32_t resolution) {
  if (!m_pFt) return -1;
  SBeam* beam = nullptr;
  if (m_pFt->SetBackground(&beam, data, count, start, end, resolution) != 0 || !beam) return 0;
  std::lock_guard<std::recursive_mutex> g(m_dataLock);
  // One beam goes into two slots, each of which releases it separately, so a second reference is
  // needed.
  beam->AddRef();
  Replace(m_pBackground, beam);
  Replace(m_pMonitorSBeamRef, beam);
  return 0;
}

bool KeploInstrument::HasBackground(std::int32_t* resolution) {
  std::lock_guard<std::recursive_mutex> g(m_dataLock);
  if (!m_pBackground) return false;
  if (resolution) *resolution = m_pBackground->GetResolution();
  return true;
}

// ---------------------------------------------------------------- notifications

void KeploInstrument::NewData(std::uint32_t, GenericData* object) {
  // Owns the object passed in: each path below stores it, hands it to HandleScan or releases it.
  if (!object) {
    KeploTrace("Error: newData(): pData == 0\n");
    return;
  }
  if (m_nConnState == 0) {
    KeploTrace("KeploInstrument: Received newData when not connected\n");
    object->Release();
    return;
  }
  const std::uint32_t type = object->GetType();
  if (type == DATATYPE_IGRAM && object->GetSubType() == SUBTYPE_SINGLET) {
    // Clearing the event first, then storing and then setting it ties the signal to the new object
    // and not to an earlier one.
    KeploEventHandle::Reset(m_pIgramEvent);
    {
      std::lock_guard<std::recursive_mutex> g(m_dataLock);
      Replace(m_pLiveIgram, object);
    }
    KeploEventHandle::Set(m_pIgramEvent);
    return;
  }
  if (type == DATATYPE_SCANINFO) {
    HandleScan(static_cast<ScanInfo*>(object));
    return;
  }
  // Everything else arrives again inside its scan.
  object->Release();
}

// Takes one scan with the objects it contains, updates the statistics and then serves either the
// running collection or the live modes. It owns the scan and releases it on every way out. Objects
// obtained from FindObject are treated the same way: each is put in a slot or released.
void KeploInstrument::HandleScan(ScanInfo* scan) {
  std::int32_t scanNum = 0, rejects = 0, coaddCount = 0;
  scan->GetCoaddInfo(&scanNum, &rejects, &coaddCount);
  const std::int32_t collectId = scan->GetCollectId();
  // Read once, so the whole scan is handled either as part of a collection or as live data.
  const bool collecting = m_nState == kCollecting;

  if (collecting && !m_bCounting && collectId == m_nCollectId) {
    WriteStats("CollectIDs match: %03d\r\n", collectId);
  }
  // Updated before the status goes out, so an application that asks for the progress when notified
  // gets the figures of this scan.
  UpdateStatistics(scan, scanNum, rejects);
  if (collecting) PostStatus(scanNum);

  if (m_bLiveIgram) {
    GenericData* igram = scan->FindObject(DATATYPE_IGRAM, 0);
    if (igram) {
      KeploEventHandle::Reset(m_pIgramEvent);
      {
        std::lock_guard<std::recursive_mutex> g(m_dataLock);
        Replace(m_pLiveIgram, igram);
      }
      KeploEventHandle::Set(m_pIgramEvent);
    }
  }
  if (m_bLiveRaw) {
    GenericData* ir = scan->FindObject(DATATYPE_RAWIGRAM, 0);
    GenericData* laser = scan->FindObject(DATATYPE_RAWLASER, 0);
    GenericData* encoder = scan->FindObject(DATATYPE_RAWENCODER, 0);
    {
      // All three slots are replaced under one lock, even by null, so a reader never mixes raw
      // data of different scans.
      std::lock_guard<std::recursive_mutex> g(m_dataLock);
      Replace(m_pRawIr, ir);
      Replace(m_pRawLaser, laser);
      Replace(m_pRawEncoder, encoder);
    }
    // Only raw IR data wakes the waiter; laser and encoder data may be missing.
    if (ir) KeploEventHandle::Set(m_pRawEvent);
  }

  if (collecting) {
    // Counting begins with the first scan of the current collect. After that the id is not
    // compared again.
    if (!m_bCounting) {
      if (collectId != m_nCollectId) {
        // A scan of an earlier collect: ignored.
        scan->Release();
        return;
      }
      KeploTrace("@@ counting flag set! (m_nCollectId=%d)\n", static_cast<int>(m_nCollectId.load()));
      m_bCounting = true;
    }
    // Results are looked for only in the last scan: with 16 coadds, scans 1 to 15 just move the
    // statistics.
    if (scanNum == m_nCoadds) {
      bool done = false;
      if (m_bWantIgram) {
        GenericData* igram = scan->FindObject(0, DATATYPE_IGRAM);
        if (IsComplete(igram)) {
          KeploTrace("*** Received a Completed Coadd Igram\n");
          {
            std::lock_guard<std::recursive_mutex> g(m_dataLock);
            Replace(m_pCoaddIgram, igram);
          }
          SetActiveCollect(false);
          // The exchange takes the pointer and clears it in one step, so the event cannot be set
          // twice for one collection.
          if (KeploEvent* e = m_pIgramNotify.exchange(nullptr)) KeploEventHandle::Set(e);
          done = true;
        } else if (igram) {
          igram->Release();
        }
      } else {
        GenericData* beam = scan->FindObject(0, DATATYPE_SBEAM);
        if (IsComplete(beam)) {
          KeploTrace("*** Received a Completed Coadd SBeam\n");
          GenericData* mini = scan->FindObject(0, DATATYPE_MINISBEAM);
          if (mini && !IsComplete(mini)) {
            mini->Release();
            mini = nullptr;
          }
          // Held to the end of this branch, so readers see the new beam, background and spectrum
          // appear together. The live slots are emptied too, since what they hold was made before
          // this result.
          std::lock_guard<std::recursive_mutex> g(m_dataLock);
          Drop(m_pMonitorSBeamRef);
          Drop(m_pLiveMiniSBeam);
          Drop(m_pLiveSpectrum);
          Drop(m_pLiveMiniSpectrum);
          Drop(m_pMonitorSpectrumRef);
          KeploEventHandle::Reset(m_pMonitorEvent);
          Replace(m_pSBeam, beam);
          done = true;
          if (m_bWantBackground) {
            // The beam is already owned by m_pSBeam; every further slot needs a reference of its
            // own.
            beam->AddRef();
            Replace(m_pBackground, beam);
            if (mini) {
              Replace(m_pMiniBackground, mini);
              mini = nullptr;
            }
          } else if (m_bWantClean) {
            beam->AddRef();
            Replace(m_pClean, beam);
          } else if (m_bWantSpectrum) {
            // Translates the caller's spectrum mode for ComputeSpectrum: 128 becomes 2, 129
            // becomes 3 and everything else 1. The live branch below uses the same mapping.
            const std::int32_t mode = m_nSpectrumMode == 128 ? 2 : m_nSpectrumMode == 129 ? 3 : 1;
            Spectrum* spectrum = m_pBackground ? m_pFt->ComputeSpectrum(static_cast<SBeam*>(m_pBackground),
                                                                        static_cast<SBeam*>(beam), mode)
                                               : nullptr;
            if (spectrum) {
              Replace(m_pSpectrum, spectrum);
            } else {
              // No background, or the computation failed. Clearing `done` keeps the line after
              // this block from replacing the error with kDataReady.
              m_nState = kError;
              done = false;
            }
            beam->AddRef();
            Replace(m_pSampleSBeam, beam);
            SetUpdateMode(kIdleUpdateMode);
            SetActiveCollect(false);
            IdleNotifications();
          }
          if (mini) mini->Release();
        } else if (beam) {
          beam->Release();
        }
      }
      // Set after the slots are filled, so whoever sees kDataReady in the progress can fetch the
      // result.
      if (done) m_nState = kDataReady;
    }
  } else {
    const std::int32_t liveRes = m_nLiveRes;
    // Scans with a lower id were started before the present live mode and may still use its old
    // settings.
    if (m_bLiveSBeam && collectId >= m_nCollectId) {
      GenericData* beam = m_bBandwidthMode ? scan->FindObject(DATATYPE_MINISBEAM, 0)
                                           : scan->FindObject(DATATYPE_SBEAM, DATATYPE_SBEAM);
      // A beam measured at another resolution than the one asked for is released instead of being
      // shown.
      if (beam && beam->GetResolution() == liveRes) {
        {
          std::lock_guard<std::recursive_mutex> g(m_dataLock);
          // The same flag selects the slot in GetLiveSingleBeam, so both sides have to choose
          // alike.
          Replace(m_bBandwidthMode ? m_pLiveMiniSBeam : m_pMonitorSBeamRef, beam);
        }
        KeploEventHandle::Set(m_pMonitorEvent);
      } else if (beam) {
        beam->Release();
      }
    }
    if (m_bLiveSpectrum && collectId >= m_nCollectId) {
      bool made = false;
      const std::int32_t mode = m_nSpectrumMode == 128 ? 2 : m_nSpectrumMode == 129 ? 3 : 1;
      GenericData* beam = scan->FindObject(DATATYPE_SBEAM, DATATYPE_SBEAM);
      GenericData* mini = scan->FindObject(DATATYPE_MINISBEAM, 0);
      {
        std::lock_guard<std::recursive_mutex> g(m_dataLock);
        // Full and mini beams are each compared with the background of their own kind. Either of
        // the two spectra is enough to wake the waiter.
        if (beam && m_pBackground) {
          if (Spectrum* s = m_pFt->ComputeSpectrum(static_cast<SBeam*>(m_pBackground),
                                                   static_cast<SBeam*>(beam), mode)) {
            Replace(m_pLiveSpectrum, s);
            made = true;
          }
        }
        if (mini && m_pMiniBackground) {
          if (Spectrum* s = m_pFt->ComputeSpectrum(static_cast<SBeam*>(m_pMiniBackground),
                                                   static_cast<SBeam*>(mini), mode)) {
            Replace(m_pLiveMiniSpectrum, s);
            made = true;
          }
        }
      }
      // The beams were only needed for the computation; unlike in a collection, no slot keeps
      // them.
      if (beam) beam->Release();
      if (mini) mini->Release();
      if (made) KeploEventHandle::Set(m_pMonitorEvent);
    }
  }
  scan->Release();
}

void KeploInstrument::UpdateStatistics(ScanInfo* scan, std::int32_t scanNum, std::int32_t rejects) {
  // A scan counts as rejected when the reject count has grown. The second condition catches a
  // count that starts again: after 3 rejects, a new collect reporting scan 0 with 1 reject is no
  // growth but still a rejection.
  const bool rejected = rejects > m_nPrevRejects || (scanNum == 0 && rejects == 1);
  {
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    m_nPrevRejects = rejects;
    // Keeps the number of rejects among the last ten scans without adding up the ring: with a sum
    // of 3, an accepted scan that overwrites a 1 gives 3 + 0 - 1 = 2.
    m_nRingSum += (rejected ? 1 : 0) - m_ring[m_nRingPos];
    m_ring[m_nRingPos] = rejected ? 1 : 0;
    m_nRingPos = (m_nRingPos + 1) % 10;
    m_nScanNum = scanNum;
  }
  const std::uint32_t state = m_pFt->GetScanState(scan);
  KeploTrace("<< coadd %d of %d (%d rejected, [%d] of last %d) (rej=%d, reason=0x%08X)\n", scanNum,
             static_cast<int>(m_nCoadds.load()), rejects, static_cast<int>(m_nRingSum.load()), 10,
             rejected ? 1 : 0, state);
  // Counts how many scans in a row had the same state; a change starts again at 1.
  if (state == m_nLastScanState) {
    ++m_nLastScanStateCount;
  } else {
    m_nLastScanState = state;
    m_nLastScanStateCount = 1;
  }

  // Button presses are looked at once for each scan, so they reach the application only while
  // scans arrive.
  const std::uint32_t buttons = ReadAndClearButtons();
  static const std::uint32_t button1 = RegisterWindowMessageA("WM_Q8VOR_BUTTON1");
  static const std::uint32_t button2 = RegisterWindowMessageA("WM_Q8VOR_BUTTON2");
  if ((buttons & 0x2) != 0) {
    // Copied into a local once, so the pointer that was tested is also the one used, even if
    // another thread changes the window.
    if (KeploWindow* w = m_pButton1Window)
      reinterpret_cast<NotificationWindow*>(w)->PostMessage(button1, 0, 0);
  }
  if ((buttons & 0x200) != 0) {
    if (KeploWindow* w = m_pButton2Window)
      reinterpret_cast<NotificationWindow*>(w)->PostMessage(button2, 0, 0);
  }

  if (m_bRecordStats) {
    const char* name = StateName(m_nState);
    const int coadds = m_nCoadds;
    // States 0 and 16 are good scans and all others rejects. Scan 5 of 16 with state 0x10001 for
    // the third time in a row is written as "005 / 016: Reject: Shift (3) (Collecting)".
    if (state == 0) {
      WriteStats("%03d / %03d: Good Scan %s (%s)\r\n", scanNum, coadds, "", name);
    } else if (state == 16) {
      WriteStats("%03d / %03d: Good Scan %s (%s)\r\n", scanNum, coadds, "(Ref)", name);
    } else if (const char* reason = RejectName(state)) {
      WriteStats("%03d / %03d: Reject: %s (%d) (%s)\r\n", scanNum, coadds, reason,
                 static_cast<int>(m_nLastScanStateCount.load()), name);
    } else {
      WriteStats("%03d / %03d: Reject: 0x%08X (%d) (%s)\r\n", scanNum, coadds, state,
                 static_cast<int>(m_nLastScanStateCount.load()), name);
    }
  }
}

void KeploInstrument::PostStatus(std::int32_t scanNum) {
  static const std::uint32_t statusMsg = RegisterWindowMessageA("WM_FTIR_STATUS");
  if (KeploWindow* w = m_pStatusWindow) {
    // Packs the scan number into the upper and the number of coadds into the lower 16 bits: scan 3
    // of 16 becomes 0x00030010.
    const auto lParam = static_cast<std::intptr_t>((static_cast<std::uint32_t>(scanNum) << 16) |
                                                   (static_cast<std::uint32_t>(m_nCoadds) & 0xFFFF));
    reinterpret_cast<NotificationWindow*>(w)->PostMessage(
        statusMsg, static_cast<std::uintptr_t>(m_nStatus & 0xFFFF), lParam);
  }
  if (KeploEvent* e = m_pStatusEvent) KeploEventHandle::Set(e);
}

// Ends the waits of the GetLive calls after the connection has gone. The slots are emptied before
// the events are set, so a woken caller finds no object and returns -4 instead of delivering old
// data.
void KeploInstrument::WakeWaiters() {
  {
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    Drop(m_pMonitorSBeamRef);
    Drop(m_pLiveMiniSBeam);
    Drop(m_pLiveSpectrum);
    Drop(m_pLiveMiniSpectrum);
    Drop(m_pMonitorSpectrumRef);
    Drop(m_pLiveIgram);
    Drop(m_pIGramRef);
    Drop(m_pRawIr);
    Drop(m_pRawLaser);
    Drop(m_pRawEncoder);
  }
  KeploEventHandle::Set(m_pMonitorEvent);
  KeploEventHandle::Set(m_pIgramEvent);
  KeploEventHandle::Set(m_pRawEvent);
  // Leaves the waiters time to take their signals; Close cuts the pause short. Wait consumes the
  // closing signal, so it is set again for the others who watch it.
  KeploEventHandle::Wait(m_pClosing, m_timings.wakeHoldMs);
  if (m_bClosing) KeploEventHandle::Set(m_pClosing);
  // Signals nobody took are cleared, or a later wait would return without new data.
  KeploEventHandle::Reset(m_pMonitorEvent);
  KeploEventHandle::Reset(m_pIgramEvent);
  KeploEventHandle::Reset(m_pRawEvent);
}

// Runs on the data thread, so the pauses and resync attempts below also hold up all calls queued
// behind them.
void KeploInstrument::NewStatus(std::uint32_t code) {
  switch (code) {
    case DMN_STOPPED_COLLECTING:
      // Lets the loop in KillThread go on.
      if (m_bWaitStop) {
        KeploTrace("KeploInstrument: Received MSG_STOPPEDCOLLECTING\n");
        m_bWaitStop = false;
      } else {
        KeploTrace("got MSG_STOPPEDCOLLECTING when not disconnecting\n");
      }
      break;
    case DMN_SHUTDOWN_REQUEST:
    case DMN_SHUTDOWN_BAT_CRITICAL:
      m_nStatus = KEPLO_STATUS_SHUTTING_DOWN;
      if (code == DMN_SHUTDOWN_REQUEST) {
        m_nStatusDetail = KEPLO_DETAIL_USER_BUTTON;
        KeploTrace("Keplo: Device is shutting down for user button\n");
      } else {
        m_nStatusDetail = KEPLO_DETAIL_BATTERY_CRITICAL;
        KeploTrace("Keplo: Device is shutting down for critical battery\n");
      }
      PostStatus(m_nScanNum);
      // Makes a later Resync use Reconnect. The status is posted before the waiters are woken and
      // once more afterwards.
      m_nConnState = 2;
      WakeWaiters();
      PostStatus(m_nScanNum);
      break;
    case DMN_CONNECTION_LOST:
      KeploTrace("Keplo: Device lost connection\n");
      m_nStatus = KEPLO_STATUS_CONNECTION_LOST;
      m_nStatusDetail = 0;
      m_nConnState = 2;
      WakeWaiters();
      PostStatus(m_nScanNum);
      break;
    case DMN_CONNECTION_REGAINED:
      KeploTrace("Keplo: Device regained connection\n");
      // Settle time, cut short when the instrument is going away.
      if (KeploEventHandle::Wait(m_pClosing, m_timings.regainSettleMs) == 1)
        KeploEventHandle::Set(m_pClosing);
      // When closing, no resync is tried: KillThread is going to join this thread.
      if (m_bClosing) break;
      // The state stays "lost" until a resync has succeeded. A link that is
      // back may still refuse the first handshake (the instrument settling,
      // a transport reopening), so the resync is tried again a few times.
      for (int attempt = 0; attempt < m_timings.resyncAttempts && !m_bClosing; ++attempt) {
        if (Resync() == 0) {
          KeploTrace("Keplo: Resync() was successful -- now connected again\n");
          m_nStatus = KEPLO_STATUS_READY;
          break;
        }
        KeploTrace("Error: Resync() after a regained connection failed (attempt %d)\n", attempt + 1);
        if (KeploEventHandle::Wait(m_pClosing, m_timings.resyncRetryMs) == 1)
          KeploEventHandle::Set(m_pClosing);
      }
      // Posted after success and failure alike; if every attempt failed, the application sees the
      // status that was in force before.
      PostStatus(m_nScanNum);
      break;
    case DMN_SPLTECH_CHANGED: {
      KeploTrace("*** dataThread: Got MSG_SPLTECH_CHANGED ***\n");
      // PostStatus sends whatever m_nStatus holds, so the new value is put in only for this one
      // message and the lasting status is restored after it.
      const std::int32_t saved = m_nStatus;
      m_nStatus = KEPLO_STATUS_SPLTECH_CHANGED;
      PostStatus(m_nScanNum);
      m_nStatus = saved;
      break;
    }
    default:
      KeploTrace("newStatus callback(%d %d)\n", static_cast<int>(code), 0);
      m_nErrorCode = -100;
      break;
  }
}

// ---------------------------------------------------------------- status

void KeploInstrument::AcknowledgeShutdownStatus() {
  // Changes just these two status values to the lost connection; any other status is left as it
  // is.
  const std::int32_t s = m_nStatus;
  if (s == 4096 || s == 8192) {
    m_nStatus = KEPLO_STATUS_CONNECTION_LOST;
    m_nStatusDetail = 0;
  }
}

void KeploInstrument::GetProgress(KeploProgressRec* rec) {
  const std::int32_t state = m_nState;
  rec->Size = sizeof(KeploProgressRec);
  // Until the first scan of the new collect arrives, zeros are reported. The counters may already
  // hold figures of late scans from an earlier collect, because UpdateStatistics runs before the
  // id is compared.
  if (state == kCollecting && !m_bCounting) {
    rec->State = kCollecting;
    rec->CurrentScan = 0;
    rec->TotalScans = m_nCoadds;
    rec->RejectedOfLast10 = 0;
    rec->LastScanState = 0;
    rec->LastScanStateCount = 0;
    return;
  }
  rec->State = state;
  rec->CurrentScan = m_nScanNum;
  rec->TotalScans = m_nCoadds;
  rec->RejectedOfLast10 = m_nRingSum;
  rec->LastScanState = static_cast<std::int32_t>(m_nLastScanState.load());
  rec->LastScanStateCount = m_nLastScanStateCount;
  if (state == kError) m_bCounting = false;
}

void KeploInstrument::GetSyncdVals(KeploSyncdValsRec* rec) {
  std::lock_guard<std::recursive_mutex> g(m_dataLock);
  KeploTrace("***** KeploInstrument::GetSyncdVals(): Returning fAdjLaserFreq = %f\n",
             static_cast<double>(m_syncd.AdjLaserFreq));
  // The caller states the version of its record, and the last field is written only from 102 on;
  // with lower versions it is left alone.
  const std::int32_t version = rec->Version;
  rec->Valid = m_syncd.Valid;
  rec->Value1 = m_syncd.Value1;
  rec->AdjLaserFreq = m_syncd.AdjLaserFreq;
  rec->Value3 = m_syncd.Value3;
  rec->Value4 = m_syncd.Value4;
  if (version >= 102) rec->HwFeatureBit0 = m_syncd.HwFeatureBit0;
}

// ---------------------------------------------------------------- live data

bool KeploInstrument::WaitFor(KeploEvent* event) {
  // Waits without a time limit, so Close must be able to end it. The closing descriptor is only
  // polled here, not read, and therefore wakes all other waiters as well. True means the event was
  // set and no closing is under way.
  return KeploEventHandle::Wait(event, -1, m_pClosing->fd) == 1 && !m_bClosing;
}

// Sets up a live mode with single scans instead of coadds and with reject mode 0. Callers clear
// the old mode before and raise their own flag afterwards, so HandleScan stores live data only
// once the new collect id is in place.
void KeploInstrument::StartLive(std::uint32_t types, std::int32_t resolution) {
  m_nCoadds = 1;
  {
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    m_igram.Res = resolution;
  }
  m_nRejectMode = 0;
  ApplyCollectSettings();
  m_pFt->SetRejectMode(0, LaserReference(), 0);
  m_nCollectId = static_cast<std::int32_t>(m_pFt->StartNewCollect(DmCollect_Default));
  ResetStatistics();
  SetUpdateMode(kActiveUpdateMode);
  CollectNotifications(types, SUBTYPE_SINGLET);
  m_nLiveRes = resolution;
}

std::int32_t KeploInstrument::GetLiveSingleBeam(std::int32_t resolution, double* array, std::int32_t length,
                                                double* start, double* end, std::int32_t* outResolution) {
  if (!ConnectedAndReady()) return -11;
  // Only the first call or a change of resolution restarts the instrument; further calls just wait
  // for the next scan.
  if (!m_bLiveSBeam || m_nLiveRes != resolution) {
    ClearLiveModes();
    StartLive(m_bBandwidthMode ? DATATYPE_MINISBEAM : DATATYPE_SBEAM, resolution);
    m_bLiveSBeam = true;
  }
  if (!WaitFor(m_pMonitorEvent)) {
    KeploTrace("Bad result for waitForMonitorEvent()\n");
    return -4;
  }
  GenericData* beam = nullptr;
  double s = 0.0, e = 0.0;
  {
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    beam = m_bBandwidthMode ? m_pLiveMiniSBeam : m_pMonitorSBeamRef;
    // With a reference of its own the beam can be copied without the lock, while the data thread
    // may already put the next one in the slot.
    if (beam) beam->AddRef();
    // Start and end serve as input and output: the wishes are read here, before CopyRange writes
    // the real positions back.
    s = start ? *start : m_fStart;
    e = end ? *end : m_fEnd;
  }
  if (!beam) {
    KeploTrace("Error: Trouble obtaining pMonitorSBeamRef in GetLiveSingleBeam()\n");
    return -4;
  }
  const std::int32_t n = CopyRange(beam, s, e, array, length, start, end, outResolution,
                                   "*** Error: GetSBeamObjData(): Array passed in is too small\n");
  beam->Release();
  return n;
}

std::int32_t KeploInstrument::GetLiveSpectrum(double start, double end, std::int32_t resolution,
                                              std::int32_t spectrumMode, double* array, std::int32_t length,
                                              double* outStart, double* outEnd, std::int32_t* outResolution) {
  if (!ConnectedAndReady()) return -11;
  {
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    // Either background lets the call through; without both no live spectrum could ever be
    // computed and the wait below would not end.
    if (!m_pBackground && !m_pMiniBackground) {
      KeploTrace("Must have a background first!\n");
      return -5;
    }
  }
  m_nSpectrumMode = spectrumMode;
  if (!m_bLiveSpectrum || m_nLiveRes != resolution) {
    KeploTrace("GetLiveSpectrum(): Starting anew\n");
    ClearLiveModes();
    StartLive(m_bBandwidthMode ? DATATYPE_MINISBEAM : DATATYPE_SBEAM, resolution);
    m_bLiveSpectrum = true;
  }
  GenericData* spectrum = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    // A spectrum kept by an earlier call that only asked for the count is used without waiting.
    // Outside the lock the pointer is only compared with null, never followed.
    spectrum = m_pMonitorSpectrumRef;
  }
  if (!spectrum) {
    if (!WaitFor(m_pMonitorEvent)) {
      KeploTrace("Trouble obtaining m_pMonitorSpectrumRef in GetLiveSpectrum()\n");
      return -4;
    }
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    GenericData* live = m_bBandwidthMode ? m_pLiveMiniSpectrum : m_pLiveSpectrum;
    if (live) {
      live->AddRef();
      Replace(m_pMonitorSpectrumRef, live);
    }
  }
  std::lock_guard<std::recursive_mutex> g(m_dataLock);
  // Tested again under the lock, because WakeWaiters or a finished collection may have dropped the
  // spectrum in between.
  if (!m_pMonitorSpectrumRef) {
    KeploTrace("Trouble obtaining m_pMonitorSpectrumRef in GetLiveSpectrum()\n");
    return -4;
  }
  const std::int32_t n = CopyRange(m_pMonitorSpectrumRef, start, end, array, length, outStart, outEnd,
                                   outResolution, "*** Error: GetSpectrum(): Array passed in is too small\n");
  // A call that only asks for the count keeps the spectrum for the next
  // call; a copy uses it up, so each copying call returns a new one.
  if (array) Drop(m_pMonitorSpectrumRef);
  return n;
}

// Works with a kept object like GetLiveSpectrum, but a short array is filled as far as it goes.
// With 1000 points and a length of 800, 800 values are copied while the return value stays 1000
// and lastIndex 999.
std::int32_t KeploInstrument::GetLiveIGram(std::int32_t resolution, double* array, std::int32_t length,
                                           std::int32_t* firstIndex, std::int32_t* lastIndex,
                                           std::int32_t* outResolution) {
  if (!ConnectedAndReady()) return -11;
  if (!m_bLiveIgram || m_nLiveRes != resolution) {
    ClearLiveModes();
    StartLive(DATATYPE_IGRAM, resolution);
    m_bLiveIgram = true;
  }
  bool held = false;
  {
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    held = m_pIGramRef != nullptr;
  }
  if (!held) {
    if (!WaitFor(m_pIgramEvent)) {
      KeploTrace("Bad result for waitForIGramEvent()\n");
      return -4;
    }
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    if (m_pLiveIgram) {
      // The live slot and the kept slot each own a reference, so the next scan can replace one
      // without touching the other.
      m_pLiveIgram->AddRef();
      Replace(m_pIGramRef, m_pLiveIgram);
    }
  }
  std::lock_guard<std::recursive_mutex> g(m_dataLock);
  if (!m_pIGramRef) {
    KeploTrace("Trouble obtaining m_pIGramRef in GetLiveIGram()\n");
    return -4;
  }
  void* data = nullptr;
  if (m_pIGramRef->LockForRead(&data) != 0) {
    // An object that cannot be read is dropped, so the next call waits for a new one instead of
    // meeting it again.
    Drop(m_pIGramRef);
    return -4;
  }
  const auto n = static_cast<std::int32_t>(m_pIGramRef->GetSize());
  if (array && length > 0) {
    std::memcpy(array, data, static_cast<std::size_t>(std::min(n, length)) * sizeof(double));
  }
  if (outResolution) *outResolution = m_pIGramRef->GetResolution();
  m_pIGramRef->UnlockAfterRead(DATASTATE_UNCHANGED);
  if (firstIndex) *firstIndex = 0;
  if (lastIndex) *lastIndex = n - 1;
  // As with the live spectrum, a call without an array keeps the object so that the following copy
  // matches the count just given.
  if (array) Drop(m_pIGramRef);
  return n;
}

namespace {

// Copies a raw object's int32 values: at most *length of them, and sets
// *length to the object's count; a null array only reports the count.
void CopyRaw(GenericData* object, std::int32_t* array, std::int32_t* length) {
  if (!length) return;
  if (!object) {
    *length = 0;
    return;
  }
  void* data = nullptr;
  // An object that cannot be locked is reported as empty, just like a missing one.
  if (object->LockForRead(&data) != 0) {
    *length = 0;
    return;
  }
  const auto n = static_cast<std::int32_t>(object->GetSize());
  if (array && *length > 0) {
    std::memcpy(array, data, static_cast<std::size_t>(std::min(n, *length)) * sizeof(std::int32_t));
  }
  *length = n;
  object->UnlockAfterRead(DATASTATE_UNCHANGED);
}

}  // namespace

// Nothing is kept between calls: even a call that only asks for the counts waits for a scan and
// uses up its signal, so the next call waits for another one. Returns 0, -11 when not connected
// and ready, or -4 without raw IR data.
std::int32_t KeploInstrument::GetLiveRawData(std::int32_t resolution, std::int32_t* ir,
                                             std::int32_t* irLength, std::int32_t* laser,
                                             std::int32_t* laserLength, std::int32_t* encoder,
                                             std::int32_t* encoderLength, std::int32_t* encoderExtra) {
  if (!ConnectedAndReady()) return -11;
  if (!m_bLiveRaw || m_nLiveRes != resolution) {
    ClearLiveModes();
    StartLive(kRawTypes, resolution);
    m_bLiveRaw = true;
  }
  if (!WaitFor(m_pRawEvent)) {
    KeploTrace("Bad result for waitForRawEvent()\n");
    return -4;
  }
  GenericData *rIr = nullptr, *rLaser = nullptr, *rEncoder = nullptr;
  {
    // All three references are taken under one lock, matching the single lock under which
    // HandleScan stores them, so they belong to the same scan.
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    for (auto [from, to] :
         {std::pair{m_pRawIr, &rIr}, std::pair{m_pRawLaser, &rLaser}, std::pair{m_pRawEncoder, &rEncoder}}) {
      if (from) from->AddRef();
      *to = from;
    }
  }
  // IR data is required. Missing laser or encoder data is not an error and gives a length of 0.
  if (!rIr) {
    if (rLaser) rLaser->Release();
    if (rEncoder) rEncoder->Release();
    return -4;
  }
  CopyRaw(rIr, ir, irLength);
  CopyRaw(rLaser, laser, laserLength);
  if (encoderLength) CopyRaw(rEncoder, encoder, encoderLength);
  if (encoderExtra) {
    *encoderExtra = rEncoder ? static_cast<RawEncoder*>(rEncoder)->GetStartCount() : 0;
  }
  rIr->Release();
  if (rLaser) rLaser->Release();
  if (rEncoder) rEncoder->Release();
  return 0;
}

}  // namespace nalto

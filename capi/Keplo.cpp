// The flat functions: one global instrument behind a gate. Every call
// holds the gate shared while it runs; Keplo_Init and Keplo_Deinit take it
// exclusively after waking every waiting call, so an instrument is never
// freed under a call that is still inside it.
#include <keplo/Keplo.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nalto/NotificationWindow.h>
#include <nalto/mKeplo.h>

#include "KeploEventHandle.h"
#include "KeploInstrument.h"
#include "KeploTrace.h"
#include "KeploTesting.h"

// Callers in other languages or older builds lay these records out by hand, so a changed field
// must stop the build here rather than shift what they read.
static_assert(sizeof(KeploVersionRec) == 120, "record size is fixed");
static_assert(sizeof(KeploProgressRec) == 28, "record size is fixed");
static_assert(sizeof(KeploGpsRec) == 80, "record size is fixed");
static_assert(sizeof(KeploStatusRec) == 72, "record size is fixed");
static_assert(sizeof(KeploInstrumentInfoRec) == 96, "record size is fixed");
static_assert(sizeof(KeploSplTechRec) == 44, "record size is fixed");
static_assert(sizeof(KeploSyncdValsRec) == 28, "record size is fixed");

using nalto::KeploInstrument;
using nalto::KeploTrace;

namespace {

// Lock order: g_life first, then g_targetLock or g_gate. Keplo_Init gives g_targetLock back before
// it takes the gate.
std::mutex g_life;                // orders Init and Deinit
std::shared_mutex g_gate;         // calls shared, Init/Deinit exclusive
KeploInstrument* g_ft = nullptr;  // written under g_life + exclusive gate
// True while EndInstrument waits for the calls inside to leave. Enter then hands out null, so a
// call that arrives in that time returns its error value instead of using the closing instrument.
std::atomic<bool> g_closing{false};

// Guards the target, the paths and the timings below. They are only stored here; Keplo_Init copies
// them, so a change reaches the next instrument and not the running one.
std::mutex g_targetLock;
std::int32_t g_commType = 0;
// The target as raw bytes: a 32-bit port number, or text with its terminator. g_hasTarget records
// whether there was any data, so that Keplo_Init can pass a null pointer when there was none.
std::vector<std::uint8_t> g_target;
bool g_hasTarget = false;
nalto::KeploPaths g_paths;
nalto::KeploTimings g_timings;
// Below 0 until a sample is chosen, and Keplo_Init then leaves the instrument's sample as it is.
// Atomic because it is written without a lock.
std::atomic<std::int32_t> g_emulatedSample{-1};

// A call's hold on the instrument. The pointer may be null, and is valid only as long as this
// object, and with it the shared lock, lives.
struct Gate {
  std::shared_lock<std::shared_mutex> lock;
  KeploInstrument* ft;
};

// Takes the lock before it reads the pointer, so a pointer that is not null cannot be deleted
// until the Gate goes. Code that holds a Gate must not call Keplo_Init or Keplo_Deinit: they wait
// for the gate exclusively and would wait for their own caller.
Gate Enter() {
  std::shared_lock<std::shared_mutex> lock(g_gate);
  KeploInstrument* ft = g_closing ? nullptr : g_ft;
  return Gate{std::move(lock), ft};
}

bool GoodResolution(int r) { return r == 2 || r == 4 || r == 8 || r == 16; }

// Copies the bytes, so the caller's buffer may go once this returns. Null data clears what an
// earlier target left, and the new target takes effect at the next Keplo_Init.
void SetTarget(std::int32_t type, const void* data, std::size_t size) {
  std::lock_guard<std::mutex> g(g_targetLock);
  g_commType = type;
  g_target.clear();
  g_hasTarget = data != nullptr;
  if (data) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    g_target.assign(p, p + size);
  }
}

// Length in bytes with the terminator: two characters give (2 + 1) * 2 = 6. The text must not be
// null and must end in a zero unit.
std::size_t Utf16Bytes(const std::uint16_t* text) {
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return (n + 1) * sizeof(std::uint16_t);
}

// Ends the global instrument: wakes every waiting call, waits for all calls
// to leave, then deletes it. The caller holds g_life.
void EndInstrument() {
  KeploInstrument* ft = g_ft;
  if (!ft) return;
  // Set before the wake-up, as a call that entered after it could start a new wait that nothing
  // ends.
  g_closing = true;
  // Must come before the exclusive lock: a waiting call holds the gate shared, so the lock would
  // not be granted until that call had finished its wait.
  ft->Close();
  std::unique_lock<std::shared_mutex> lock(g_gate);
  // Cleared while no call is inside. From here on Enter finds null, so the delete can run after
  // the gate is open again.
  g_ft = nullptr;
  lock.unlock();
  delete ft;
  // Reset for the next instrument; left set, Enter would hide that one too.
  g_closing = false;
}

// Each Keplo_Init registers this again, so it may run several times at exit. After the first there
// is no instrument left and EndInstrument returns at once.
void AtExit() { Keplo_Deinit(); }

// Runs when the library is loaded, before any Keplo function is called. The registration functions
// below ask for the same three names again to give the caller the number.
__attribute__((constructor)) void OnLoad() {
  KeploTrace("Keplo DLL_PROCESS_ATTACH\n");
  RegisterWindowMessageA("WM_FTIR_STATUS");
  RegisterWindowMessageA("WM_Q8VOR_BUTTON1");
  RegisterWindowMessageA("WM_Q8VOR_BUTTON2");
}

// A spectrum needs a background taken at the same resolution. Gives 0 when there is one, -3
// without a background and -4 on a mismatch: a background at 8 refuses a request at 4. Callers
// return any value other than 0 as it is.
std::int32_t StartSpectrumChecks(KeploInstrument* ft, int resolution) {
  std::int32_t bgRes = 0;
  if (!ft->HasBackground(&bgRes)) {
    KeploTrace("Error: No background is available\n");
    return -3;
  }
  if (bgRes != resolution) {
    KeploTrace("Error: Mismatch in resolution\n");
    return -4;
  }
  return 0;
}

// Shared by the two older progress calls. A missing instrument or a missing required pointer gives
// 4, which is also a value the state itself can have; the trace text tells the cases apart. Only
// rejects may be null.
int ProgressEx(int* current, int* total, int* rejects) {
  Gate g = Enter();
  if (!g.ft) {
    KeploTrace("XX !g_ft\n");
    return 4;
  }
  if (!current) {
    KeploTrace("XX !currentUnits\n");
    return 4;
  }
  if (!total) {
    KeploTrace("XX !totalUnits\n");
    return 4;
  }
  KeploProgressRec rec{};
  g.ft->GetProgress(&rec);
  *current = rec.CurrentScan;
  *total = rec.TotalScans;
  if (rejects) *rejects = rec.RejectedOfLast10;
  if (rec.State == 4) KeploTrace("XX !getProgReturn\n");
  return rec.State;
}

// Fills the record as far as the version goes and leaves later fields alone, so the caller passes
// a zeroed record. It does not set Version.
void BuildStatus(KeploInstrument* ft, KeploStatusRec* rec, std::int32_t version) {
  mKeplo* m = ft->Instrument();
  // Zeroed so that without an instrument object the levels come out as 0 and, with the battery
  // bits clear, the battery values as -1.
  HwStatus hw{};
  HwTemps temps{};
  BatStatusEx bat{};
  if (m) {
    m->GetHwStatus(&hw);
    m->GetHwTemps(&temps);
    m->GetBatStatusEx(&bat);
  }
  // The size of the peak without its sign: -51200 gives 200.
  rec->IrLevel = std::abs(hw.IrPeak) / 256;
  std::int32_t laser = hw.LaserMax / 256;
  // A negative quotient has bit 23 set, so this drops the sign: -256000 / 256 = -1000 becomes
  // 1000.
  if (laser & 0x800000) laser = -laser;
  rec->LaserLevel = laser;
  rec->Constant4 = 4;
  // Bit 0 decides whether the battery values count at all, bit 2 which time is given: status 5
  // reports the minutes to full, 1 the minutes remaining, and 4 gives -1 because bit 0 is clear.
  const bool hasBattery = (bat.First.Status & 0x1) != 0;
  rec->BatteryMinutes = !hasBattery                ? -1
                        : (bat.First.Status & 0x4) ? bat.First.MinutesToFull
                                                   : bat.First.MinutesRemaining;
  rec->BatteryChargePct = hasBattery ? bat.First.ChargePercent : -1;
  rec->BatteryStatus = bat.First.Status;
  rec->IrSrcCurrent = hw.IrSourceAmps;
  rec->IrSrcVoltage = hw.IrSourceVolts;
  rec->TecDeviceTemp = temps.TecDevice;
  rec->CpuBoardTemp = temps.CpuBoard;
  rec->PowerBoardTemp = temps.PowerBoard;
  // The same reading as TecDeviceTemp; the record carries it twice.
  rec->TecDeviceTemp2 = temps.TecDevice;
  rec->ExtTemp0 = temps.External[0];
  if (version >= 102) {
    rec->Status = ft->Status();
    rec->StatusDetail = ft->StatusDetail();
  }
  // The second battery has its own presence bit, and its minutes are the remaining ones whatever
  // its other status bits say.
  if (version >= 103) {
    const bool second = (bat.Second.Status & 0x1) != 0;
    rec->Battery2Minutes = second ? bat.Second.MinutesRemaining : -1;
    rec->Battery2ChargePct = second ? bat.Second.ChargePercent : -1;
  }
  // Last, so that the status read above is the one from before the acknowledgement. This makes a
  // status query more than a plain read.
  ft->AcknowledgeShutdownStatus();
}

}  // namespace

namespace nalto {

void KeploSetPathsForTesting(const KeploPaths& paths) {
  std::lock_guard<std::mutex> g(g_targetLock);
  g_paths = paths;
}

void KeploSetTimingsForTesting(const KeploTimings& timings) {
  std::lock_guard<std::mutex> g(g_targetLock);
  g_timings = timings;
}

// Returned without a Gate, so the pointer is good only until the next Keplo_Init or Keplo_Deinit.
KeploInstrument* KeploCurrentForTesting() { return g_ft; }

// Back to the state at load: type 0 and no target data.
void KeploClearTargetForTesting() { SetTarget(0, nullptr, 0); }

}  // namespace nalto

extern "C" {

// ---------------------------------------------------------------- target and life cycle

int Keplo_SetTargetDeviceUsb(void) {
  SetTarget(CommType_USB, nullptr, 0);
  return 0;
}

int Keplo_SetTargetDeviceSerialPort(int port) {
  // Copied to a fixed 32-bit type, so that the stored target has four bytes.
  const std::int32_t p = port;
  SetTarget(CommType_Serial, &p, sizeof p);
  return 0;
}

int Keplo_SetTargetDeviceNetwork(const uint16_t* address) {
  // A null address is accepted and stored as no target data; Keplo_Init then passes a null pointer
  // on.
  SetTarget(CommType_Network, address, address ? Utf16Bytes(address) : 0);
  return 0;
}

int Keplo_SetTargetDeviceRidgel(const uint16_t* name) {
  SetTarget(CommType_MsgQueue, name, name ? Utf16Bytes(name) : 0);
  return 0;
}

int Keplo_SetTargetDeviceEmulator(void) {
  SetTarget(CommType_Emulator, nullptr, 0);
  return 0;
}

int Keplo_SetTargetDeviceSerialPath(const char* path) {
  // Refused before anything is stored, so the target set earlier stays in force.
  if (!path || !*path) return -1;
  SetTarget(CommType_Serial, path, std::strlen(path) + 1);
  return 0;
}

// Ends the running instrument, then builds one from the stored target, paths and timings. The
// result is the instrument's own Init code, or -1 if it could not be allocated. The new instrument
// stays in place whatever that code is, until Keplo_Deinit or the next Keplo_Init.
int Keplo_Init(void) {
  KeploTrace("Keplo_Init\n");
  std::lock_guard<std::mutex> life(g_life);
  // One instrument per process: a second Init ends the first.
  EndInstrument();
  std::int32_t type = 0;
  std::vector<std::uint8_t> target;
  bool hasTarget = false;
  nalto::KeploPaths paths;
  nalto::KeploTimings timings;
  {
    // Copied under the lock and used after it, so the functions that set the target do not wait
    // while the instrument connects.
    std::lock_guard<std::mutex> g(g_targetLock);
    type = g_commType;
    target = g_target;
    hasTarget = g_hasTarget;
    paths = g_paths;
    timings = g_timings;
  }
  // Held to the end of the function: a call from another thread waits in Enter until the
  // instrument has finished its Init and never sees it half set up.
  std::unique_lock<std::shared_mutex> lock(g_gate);
  auto* ft = new (std::nothrow) KeploInstrument(paths, timings);
  if (!ft) return -1;
  g_ft = ft;
  // A sample chosen before there was an instrument is applied here; Keplo_SetEmulatedSample passes
  // later choices on itself.
  const std::int32_t sample = g_emulatedSample;
  const std::int32_t rc =
      ft->Init(type, hasTarget ? target.data() : nullptr, static_cast<std::int32_t>(target.size()));
  if (sample >= 0 && ft->Instrument()) ft->Instrument()->SetEmulatedSample(sample);
  // Registered after the instrument library has built what a connection
  // needs, so that at exit this runs before those are destroyed.
  std::atexit(AtExit);
  return rc;
}

// Also gives 0 when there is no instrument, so it may be called twice or before Keplo_Init.
int Keplo_Deinit(void) {
  KeploTrace("Keplo_Deinit\n");
  std::lock_guard<std::mutex> life(g_life);
  EndInstrument();
  return 0;
}

// Works without an instrument too: the version is then 0, while a and b get their fixed values in
// either case. The result is 1 only when the connection state is 1.
int Keplo_GetVersion(int* naltoVersion, int* a, int* b) {
  Gate g = Enter();
  if (naltoVersion) {
    *naltoVersion = g.ft && g.ft->Instrument() ? static_cast<int>(g.ft->Instrument()->GetVersion()) : 0;
  }
  if (a) *a = 1522;
  if (b) *b = 12345;
  return g.ft && g.ft->ConnState() == 1 ? 1 : 0;
}

// A missing instrument gives -1 and a missing record -2; the instrument is checked first.
int Keplo_GetVersionEx(KeploVersionRec* rec) {
  Gate g = Enter();
  if (!g.ft) return -1;
  if (!rec) return -2;
  g.ft->FillVersionRecord(rec);
  return 0;
}

// ---------------------------------------------------------------- registration

int Keplo_RegisterStatus(KeploWindow* window, unsigned int* message) {
  Gate g = Enter();
  if (!g.ft) return -1;
  g.ft->SetStatusWindow(window);
  if (message) *message = RegisterWindowMessageA("WM_FTIR_STATUS");
  return 0;
}

int Keplo_RegisterStatusEvents(KeploEvent* event) {
  Gate g = Enter();
  if (!g.ft) return -1;
  g.ft->SetStatusEvent(event);
  return 0;
}

int Keplo_RegisterButton1(KeploWindow* window, unsigned int* message) {
  Gate g = Enter();
  if (!g.ft) return -1;
  g.ft->SetButtonWindow(1, window);
  if (message) *message = RegisterWindowMessageA("WM_Q8VOR_BUTTON1");
  return 0;
}

int Keplo_RegisterButton2(KeploWindow* window, unsigned int* message) {
  Gate g = Enter();
  if (!g.ft) return -1;
  g.ft->SetButtonWindow(2, window);
  if (message) *message = RegisterWindowMessageA("WM_Q8VOR_BUTTON2");
  return 0;
}

// ---------------------------------------------------------------- collections

int Keplo_dptrStartSingleBeam(int coadds, double* start, double* end, int resolution, int background,
                              int clean) {
  // The result is the number of points in the range, or an error: -1 without an instrument or
  // range, -2 for a resolution or scan count that is not accepted, -3 when a collection is running
  // or the start fails.
  Gate g = Enter();
  if (!g.ft) return -1;
  KeploTrace("StartSingleBeam\n");
  if (!start || !end) return -1;
  // Set before the checks below, so a call refused with -2 or -3 has already changed the range.
  g.ft->SetRange(*start, *end);
  if (!GoodResolution(resolution)) return -2;
  if (coadds < 1) return -2;
  if (g.ft->IsBusy()) return -3;
  if (g.ft->StartSingleBeam(coadds, resolution, background != 0, clean != 0) == 0) return -3;
  return KeploInstrument::RangePoints(*start, *end, resolution);
}

int Keplo_dptrStartSpectrum(int coadds, double* start, double* end, int resolution, int, int spectrumMode,
                            int flag) {
  // Unlike the single beam call, this gives -1 for bad arguments, a running collection and a
  // failed start alike. The codes -3 and -4 come from the background checks. The mode and range
  // are stored before any of these are made.
  Gate g = Enter();
  if (!g.ft) return -1;
  KeploTrace("StartSpectrum\n");
  if (!start || !end) return -1;
  g.ft->SetSpectrumMode(spectrumMode);
  g.ft->SetRange(*start, *end);
  if (!GoodResolution(resolution) || coadds < 1 || g.ft->IsBusy()) return -1;
  if (std::int32_t rc = StartSpectrumChecks(g.ft, resolution)) return rc;
  if (g.ft->StartSpectrum(coadds, resolution, flag) == 0) return -1;
  return KeploInstrument::RangePoints(*start, *end, resolution);
}

// Leaves the checks on count and resolution to the instrument and returns its answer as it is.
// Keplo_StartCoaddedIgramNotify does the same, with an event instead of null.
int Keplo_StartCoaddedIgram(int coadds, int resolution, int phasePoints) {
  Gate g = Enter();
  if (!g.ft) return -1;
  KeploTrace("StartIgram\n");
  return g.ft->StartCoaddedIgram(coadds, resolution, phasePoints, nullptr);
}

int Keplo_StartCoaddedIgramNotify(int coadds, int resolution, int phasePoints, KeploEvent* event) {
  Gate g = Enter();
  if (!g.ft) return -1;
  KeploTrace("StartIgram (h)\n");
  return g.ft->StartCoaddedIgram(coadds, resolution, phasePoints, event);
}

int Keplo_KillCollection(void) {
  Gate g = Enter();
  if (!g.ft) return -1;
  return g.ft->KillCollection();
}

// Without an instrument the four result getters, this one to Keplo_dptrGetSpectrum, give 0 and not
// -1. They differ only in the result they ask GetResult for.
int Keplo_dptrGetSingleBeam(double* array, int length, double* start, double* end, int* resolution) {
  Gate g = Enter();
  if (!g.ft) return 0;
  KeploTrace("GetSingleBeam\n");
  return g.ft->GetResult(KeploInstrument::Result::SingleBeam, array, length, start, end, resolution);
}

int Keplo_dptrGetBackground(double* array, int length, double* start, double* end, int* resolution) {
  Gate g = Enter();
  if (!g.ft) return 0;
  KeploTrace("GetBackground\n");
  return g.ft->GetResult(KeploInstrument::Result::Background, array, length, start, end, resolution);
}

int Keplo_dptrGetClean(double* array, int length, double* start, double* end, int* resolution) {
  Gate g = Enter();
  if (!g.ft) return 0;
  KeploTrace("GetClean\n");
  return g.ft->GetResult(KeploInstrument::Result::Clean, array, length, start, end, resolution);
}

int Keplo_dptrGetSpectrum(double* array, int length, double* start, double* end, int* resolution) {
  Gate g = Enter();
  if (!g.ft) return 0;
  KeploTrace("GetSpectrum\n");
  return g.ft->GetResult(KeploInstrument::Result::Spectrum, array, length, start, end, resolution);
}

int Keplo_dptrSetBackground(double* data, int count, double* start, double* end, int resolution) {
  Gate g = Enter();
  if (!g.ft) return -1;
  KeploTrace("SetBackground()\n");
  // All arguments are checked before the first change, so a refused call leaves the present
  // background as it was.
  if (!start || !end || !data || count < 1) return -1;
  g.ft->SetBackgroundData(data, count, *start, *end, resolution);
  return 0;
}

int Keplo_dptrGetCoaddedIgram(double* array, int length) {
  Gate g = Enter();
  if (!g.ft) return -1;
  KeploTrace("GetIgram\n");
  return g.ft->GetCoaddedIgram(array, length);
}

// The calculation is static and takes only the arrays, yet the call still needs an instrument. A
// count of 0 is accepted and gives 0, the same answer as a refusal.
int Keplo_dptrGetRatioSpectrum(double* a, double* b, double* out, int count, int mode) {
  Gate g = Enter();
  if (!g.ft) return 0;
  KeploTrace("GetRatioSpectrum\n");
  if (!a || !b || !out || count < 0) return 0;
  KeploInstrument::RatioSpectrum(a, b, out, count, mode);
  return count;
}

// ---------------------------------------------------------------- live data

int Keplo_dptrGetLiveSingleBeam(int resolution, double* array, int length, double* start, double* end,
                                int* outResolution) {
  Gate g = Enter();
  if (!g.ft) return -1;
  KeploTrace("GetLiveSingleBeam (Res=%d)\n", resolution);
  if (!GoodResolution(resolution)) return -1;
  return g.ft->GetLiveSingleBeam(resolution, array, length, start, end, outResolution);
}

int Keplo_dptrGetLiveSpectrum(double* start, double* end, int resolution, int, int spectrumMode,
                              double* array, int length, double* outStart, double* outEnd,
                              int* outResolution) {
  // The range and mode go along with the call and are not stored with SetRange or SetSpectrumMode,
  // as starting a spectrum does.
  Gate g = Enter();
  if (!g.ft) return -1;
  if (!start || !end || !GoodResolution(resolution)) return -1;
  // Checked on each call, since the background may have been replaced at another resolution since
  // the last one.
  if (std::int32_t rc = StartSpectrumChecks(g.ft, resolution)) return rc;
  return g.ft->GetLiveSpectrum(*start, *end, resolution, spectrumMode, array, length, outStart, outEnd,
                               outResolution);
}

int Keplo_dptrGetLiveIGram(int resolution, double* array, int length, int* firstIndex, int* lastIndex,
                           int* outResolution) {
  Gate g = Enter();
  if (!g.ft || !GoodResolution(resolution)) return -1;
  return g.ft->GetLiveIGram(resolution, array, length, firstIndex, lastIndex, outResolution);
}

// The same read as Keplo_GetDbgData2, with null for the three encoder outputs.
int Keplo_GetLiveRawData(int resolution, int* irArray, int* irLength, int* laserArray, int* laserLength) {
  Gate g = Enter();
  if (!g.ft || !GoodResolution(resolution)) return -1;
  return g.ft->GetLiveRawData(resolution, irArray, irLength, laserArray, laserLength, nullptr, nullptr,
                              nullptr);
}

int Keplo_GetDbgData2(int resolution, int* irArray, int* irLength, int* laserArray, int* laserLength,
                      int* encoderArray, int* encoderLength, int* encoderExtra) {
  Gate g = Enter();
  if (!g.ft || !GoodResolution(resolution)) return -1;
  return g.ft->GetLiveRawData(resolution, irArray, irLength, laserArray, laserLength, encoderArray,
                              encoderLength, encoderExtra);
}

// ---------------------------------------------------------------- progress and status

int Keplo_CheckProgress(int* current, int* total) {
  KeploTrace("CheckProgress: Deprecated function\n");
  return ProgressEx(current, total, nullptr);
}

int Keplo_CheckProgressEx(int* current, int* total, int* rejects) {
  KeploTrace("CheckProgressEx: Deprecated function\n");
  return ProgressEx(current, total, rejects);
}

// Gives the record size, 28, on success. A null record is allowed and then only the size is
// returned, but an instrument is needed even for that.
int Keplo_CheckProgressStruct(KeploProgressRec* rec) {
  Gate g = Enter();
  if (!g.ft) {
    KeploTrace("Error: g_ft == 0\n");
    return -1;
  }
  if (rec) g.ft->GetProgress(rec);
  return static_cast<int>(sizeof(KeploProgressRec));
}

// Built on the version 102 record; every output may be null. Without a battery the minutes are -1.
// The result is the connection: 1 when its state is 1, otherwise 0.
int Keplo_GetStatus(int* irLevel, float* batteryMinutes, float* irSrcCurrent, float* irSrcVoltage,
                    int* laserLevel, float* tecTemp) {
  Gate g = Enter();
  if (!g.ft) return -1;
  KeploStatusRec rec{};
  rec.Version = 102;
  BuildStatus(g.ft, &rec, 102);
  if (irLevel) *irLevel = rec.IrLevel;
  if (batteryMinutes) *batteryMinutes = static_cast<float>(rec.BatteryMinutes);
  if (irSrcCurrent) *irSrcCurrent = rec.IrSrcCurrent;
  if (irSrcVoltage) *irSrcVoltage = rec.IrSrcVoltage;
  if (laserLevel) *laserLevel = rec.LaserLevel;
  if (tecTemp) *tecTemp = rec.TecDeviceTemp;
  return g.ft->ConnState() == 1 ? 1 : 0;
}

// The caller's Version says how long its record is, so it must be set before the call. It decides
// how many bytes are written back.
int Keplo_GetStatusEx(KeploStatusRec* rec) {
  Gate g = Enter();
  if (!g.ft) return -1;
  if (!rec) return -2;
  std::int32_t version = rec->Version;
  // A version outside 100 to 103 is served as 102, so the record must have room for that layout
  // even when Version was left at 0.
  if (version < 100 || version > 103) version = 102;
  // Built at full size here and copied in part, so that nothing is written past the end of an
  // older, shorter record.
  KeploStatusRec full{};
  BuildStatus(g.ft, &full, version);
  // Versions 100 and 101 end before Status, 102 ends before Battery2Minutes, and 103 takes all 72
  // bytes.
  std::size_t size = offsetof(KeploStatusRec, Status);
  if (version >= 102) size = offsetof(KeploStatusRec, Battery2Minutes);
  if (version >= 103) size = sizeof(KeploStatusRec);
  // Leaves out the first four bytes, so the caller's Version stays as it was; version 103 copies
  // 72 - 4 = 68 bytes. This relies on Version being the first field.
  std::memcpy(reinterpret_cast<char*>(rec) + sizeof(std::int32_t),
              reinterpret_cast<const char*>(&full) + sizeof(std::int32_t), size - sizeof(std::int32_t));
  return 1;
}

int Keplo_GetSyncdVals(KeploSyncdValsRec* rec) {
  Gate g = Enter();
  // The caller must set Version to 101 or more; a missing instrument, a null record and an older
  // version all give -1.
  if (!g.ft || !rec || rec->Version < 101) return -1;
  g.ft->GetSyncdVals(rec);
  return 0;
}

// ---------------------------------------------------------------- settings and hardware

int Keplo_SetComputeParams(int phasePoints, int phaseType, int phaseApod, int apod, int zeroFill,
                           int offsetCorr) {
  Gate g = Enter();
  // Gives 0 here, where most setters give -1.
  if (!g.ft) return 0;
  return g.ft->SetComputeParams(phasePoints, phaseType, phaseApod, apod, zeroFill, offsetCorr);
}

int Keplo_SetBandwidthMode(int mode) {
  Gate g = Enter();
  if (!g.ft) return -1;
  // Only 1 switches the mode on; any other value, 2 for example, counts as off.
  g.ft->SetBandwidthMode(mode == 1);
  return 0;
}

int Keplo_GetInstrumentInfo(KeploInstrumentInfoRec* rec) {
  Gate g = Enter();
  if (!g.ft || !g.ft->Instrument()) return -1;
  if (!rec) return -2;
  // Both accepted versions get the same fields, and Version itself is left as the caller set it.
  if (rec->Version != 100 && rec->Version != 101) return -1;
  InstrumentInfoEx info{};
  bool fresh = false;
  // Read into a local record first, so a failure leaves the caller's record untouched.
  if (g.ft->Instrument()->GetInstrumentInfoEx(&info, true, fresh) != 0) return -1;
  rec->InstrumentType = info.InstrumentType;
  rec->ModulatorType = info.ModulatorType;
  rec->Key1161Low = info.Detector;
  rec->Key1161Byte1 = info.DetectorOption;
  rec->Key1171 = info.Source;
  rec->Key1181 = info.Electronics;
  rec->Key1191 = info.Enclosure;
  rec->LaserWavenumber = info.LaserWaveNumber;
  rec->LaserTempSlope = info.LaserTempSlope;
  rec->LaserTempIntercept = info.LaserTempIntercept;
  rec->TechSerialNumber = info.SplTechSerialNumber;
  rec->TechType = info.SplTechType;
  rec->TechSubField1 = info.SplTechSubField1;
  rec->TechSubField2 = info.SplTechSubField2;
  rec->TechSubField3 = info.SplTechSubField3;
  rec->Reserved = 0;
  rec->Key1351 = info.SplTechOption;
  rec->PathLength0 = info.SplTechPathLen[0];
  rec->PathLength1 = info.SplTechPathLen[1];
  rec->PathLength2 = info.SplTechPathLen[2];
  rec->TechFloat1 = info.SplTechExtra[0];
  rec->TechFloat2 = info.SplTechExtra[1];
  rec->TechFloat3 = info.SplTechExtra[2];
  return 0;
}

// Changes only the fields whose flags are set: it reads the present values, replaces the flagged
// ones and writes the whole record back. With the type and first float flags, for example, the
// serial number and the rest go back as they were read.
int Keplo_SetSplTechInfo(KeploSplTechRec* rec, int flags) {
  Gate g = Enter();
  if (!g.ft || !g.ft->Instrument()) return -1;
  if (!rec) return -2;
  mKeplo* m = g.ft->Instrument();
  SplTechInfo info{};
  // Must succeed before the write: the fields without a flag would otherwise be written back as
  // zeros.
  if (m->GetSplTechInfo(&info, true) != 0) return -1;
  if (flags & KEPLO_SPLTECH_SERIAL) info.SerialNumber = rec->SerialNumber;
  if (flags & KEPLO_SPLTECH_TYPE) info.Type = rec->Type;
  if (flags & KEPLO_SPLTECH_SUB1) info.SubField1 = rec->SubField1;
  if (flags & KEPLO_SPLTECH_SUB2) info.SubField2 = rec->SubField2;
  if (flags & KEPLO_SPLTECH_SUB3) info.SubField3 = rec->SubField3;
  if (flags & KEPLO_SPLTECH_KEY1351) info.Option = rec->Key1351;
  if (flags & KEPLO_SPLTECH_FLOAT1) info.Extra[0] = rec->Float1;
  if (flags & KEPLO_SPLTECH_FLOAT2) info.Extra[1] = rec->Float2;
  if (flags & KEPLO_SPLTECH_FLOAT3) info.Extra[2] = rec->Float3;
  return m->SetSplTechInfo(&info) == 0 ? 0 : -1;
}

// Declares g and m in the calling function itself, so the gate is held until that function
// returns. It must therefore stand as a statement of the function body: inside a block of its own,
// the lock would end with the block while the instrument was still in use.
#define KEPLO_WITH_INSTRUMENT(m)               \
  Gate g = Enter();                            \
  if (!g.ft || !g.ft->Instrument()) return -1; \
  mKeplo* m = g.ft->Instrument()

int Keplo_GetLaserWaveNumber(float* wavenumber) {
  KEPLO_WITH_INSTRUMENT(m);
  if (!wavenumber) return -1;
  // As in most of the functions below, the instrument's own code is returned unchanged; -1 from
  // here means that it was never asked.
  return m->GetLaserWaveNumber(wavenumber);
}

int Keplo_SetLaserWaveNumber(float* wavenumber) {
  KEPLO_WITH_INSTRUMENT(m);
  if (!wavenumber) return -1;
  return m->SetLaserWaveNumber(*wavenumber);
}

int Keplo_GetLaserTempCompVals(float* slope, float* intercept) {
  KEPLO_WITH_INSTRUMENT(m);
  if (!slope || !intercept) return -1;
  return m->GetLaserAdjustCoeffs(slope, intercept);
}

int Keplo_SetLaserTempCompVals(float* slope, float* intercept) {
  KEPLO_WITH_INSTRUMENT(m);
  return m->SetLaserAdjustCoeffs(slope, intercept);
}

int Keplo_EnableLaserTempCompensation(int enable) {
  KEPLO_WITH_INSTRUMENT(m);
  return m->EnableLaserTempAdjust(enable != 0);
}

int Keplo_SetLaserStandardizationType(int type) {
  KEPLO_WITH_INSTRUMENT(m);
  return m->SetLaserStandardizationType(type);
}

int Keplo_SetPathlen(float* length) {
  KEPLO_WITH_INSTRUMENT(m);
  if (!length) return -1;
  // The first of the path lengths; Keplo_SetPathlenByIndex reaches the others.
  return m->SetPathLen(0, *length);
}

int Keplo_SetPathlenByIndex(int index, float* length) {
  KEPLO_WITH_INSTRUMENT(m);
  if (!length) return -1;
  return m->SetPathLen(index, *length);
}

// A call without a version, or with one up to 100, still returns 0 but gets a marker instead of a
// length: -1.0 for a null version, -2.0 for an old one. Callers must look at the value and not
// only at the result. From 101 on it is the first path length.
int Keplo_GetPathlenEx(int* version, double* length) {
  KEPLO_WITH_INSTRUMENT(m);
  if (!length) return -1;
  if (!version) {
    *length = -1.0;
    return 0;
  }
  if (*version <= 100) {
    *length = -2.0;
    return 0;
  }
  InstrumentInfoEx info{};
  bool fresh = false;
  m->GetInstrumentInfoEx(&info, false, fresh);
  *length = info.SplTechPathLen[0];
  return 0;
}

int Keplo_GetIrGain(int* gain) {
  KEPLO_WITH_INSTRUMENT(m);
  if (!gain) return -1;
  std::int32_t value = 0;
  // The gain is written whatever this returns, so the caller must go by the result before using
  // it.
  const std::int32_t rc = m->GetIrGainValEx(value);
  *gain = value;
  return rc;
}

int Keplo_SetIrGain(int gain, int persist) {
  KEPLO_WITH_INSTRUMENT(m);
  // Only bit 0 of persist counts: 3 passes true, 2 passes false.
  return m->SetIrGainVal(gain, (persist & 1) != 0);
}

int Keplo_SetAppLedState(int state) {
  KEPLO_WITH_INSTRUMENT(m);
  return m->SetAppLedState(static_cast<AppLedState>(state));
}

// The blocks come as plain pointers, so the compiler cannot check them: each must point to the
// type named in its cast below, in this order.
int Keplo_GetNetConfig(void* netSettings, void* addr1, void* addr2, void* wifiSecurity,
                       void* wifiEnterprise) {
  KEPLO_WITH_INSTRUMENT(m);
  return m->GetNetConfig(
      static_cast<NetConfig::NetSettings*>(netSettings), static_cast<NetConfig::NetAddrSettings*>(addr1),
      static_cast<NetConfig::NetAddrSettings*>(addr2), static_cast<NetConfig::WiFiSecurity*>(wifiSecurity),
      static_cast<NetConfig::WiFiEnterpriseSecurity*>(wifiEnterprise));
}

int Keplo_SetNetConfig(void* netSettings, void* addr1, void* addr2, void* wifiSecurity,
                       void* wifiEnterprise) {
  KEPLO_WITH_INSTRUMENT(m);
  return m->SetNetConfig(
      static_cast<NetConfig::NetSettings*>(netSettings), static_cast<NetConfig::NetAddrSettings*>(addr1),
      static_cast<NetConfig::NetAddrSettings*>(addr2), static_cast<NetConfig::WiFiSecurity*>(wifiSecurity),
      static_cast<NetConfig::WiFiEnterpriseSecurity*>(wifiEnterprise));
}

int Keplo_GetOemNvmemData(unsigned char* data, int length) {
  KEPLO_WITH_INSTRUMENT(m);
  return m->GetOemNvmem(0, data, length);
}

int Keplo_SetOemNvmemData(unsigned char* data, int length) {
  KEPLO_WITH_INSTRUMENT(m);
  return m->SetOemNvmem(0, data, length);
}

int Keplo_I2cAdc_GetReadings(int* values) {
  KEPLO_WITH_INSTRUMENT(m);
  return m->I2cAdc_GetReadings(values);
}

int Keplo_I2cIo_SetPinDirs(int value) {
  KEPLO_WITH_INSTRUMENT(m);
  return m->I2cIo_SetPinDirs(value);
}

int Keplo_I2cIo_SetPinVals(int value) {
  KEPLO_WITH_INSTRUMENT(m);
  return m->I2cIo_SetPinVals(value);
}

int Keplo_I2cIo_GetPinVals(int* value) {
  KEPLO_WITH_INSTRUMENT(m);
  return m->I2cIo_GetPinVals(value);
}

int Keplo_GetExtTemps(float* t0, float* t1, float* t2, float* t3) {
  KEPLO_WITH_INSTRUMENT(m);
  return m->GetExtTemps(t0, t1, t2, t3);
}

int Keplo_GetExtTemp(float* t) {
  KEPLO_WITH_INSTRUMENT(m);
  return m->GetExtTemp(t);
}

int Keplo_GetGpsData(KeploGpsRec* rec) {
  KEPLO_WITH_INSTRUMENT(m);
  if (!rec) return -1;
  GpsData gps{};
  m->GetGpsData(&gps);
  // Set by this function, unlike in Keplo_GetStatusEx; what the caller put there is not read.
  rec->Version = 101;
  rec->Key1E01Low = static_cast<std::int32_t>(gps.StatusLow);
  rec->Key1E01High = static_cast<std::int32_t>(gps.StatusHigh);
  // Taken as seconds since the epoch and turned into local time, so the fields depend on the time
  // zone of the machine.
  const auto seconds = static_cast<std::time_t>(gps.Time);
  std::tm local{};
  // The _r form writes into the local variable and not into storage shared between threads. It
  // gives null for a time whose year does not fit, and the time fields are then all zero.
  if (localtime_r(&seconds, &local)) {
    // The C library counts years from 1900 and months from 0: 124 and 0 become 2024 and 1. The
    // weekday needs no shift, as Sunday is 0.
    rec->Time.Year = static_cast<std::uint16_t>(local.tm_year + 1900);
    rec->Time.Month = static_cast<std::uint16_t>(local.tm_mon + 1);
    rec->Time.DayOfWeek = static_cast<std::uint16_t>(local.tm_wday);
    rec->Time.Day = static_cast<std::uint16_t>(local.tm_mday);
    rec->Time.Hour = static_cast<std::uint16_t>(local.tm_hour);
    rec->Time.Minute = static_cast<std::uint16_t>(local.tm_min);
    rec->Time.Second = static_cast<std::uint16_t>(local.tm_sec);
  } else {
    rec->Time = KeploSystemTime{};
  }
  // The source is cut to whole seconds, so there is no fraction to report.
  rec->Time.Milliseconds = 0;
  rec->Value1 = gps.Latitude;
  rec->Value2 = gps.Longitude;
  rec->Value3 = gps.Altitude;
  rec->Value4 = gps.Speed;
  rec->Bits0to3 = static_cast<std::int32_t>(gps.Satellites);
  rec->Bits4to7 = static_cast<std::int32_t>(gps.FixType);
  rec->Bits8to13 = static_cast<std::int32_t>(gps.Hdop);
  rec->Bits14to19 = static_cast<std::int32_t>(gps.Vdop);
  rec->Value5 = gps.Heading;
  return 0;
}

// ---------------------------------------------------------------- extension: handles

KeploEvent* Keplo_EventCreate(void) { return nalto::KeploEventHandle::Create(); }

// The event and window functions take no gate and need no instrument, so handles can be made
// before Keplo_Init and used after Keplo_Deinit.
int Keplo_EventSet(KeploEvent* event) {
  if (!event) return -1;
  nalto::KeploEventHandle::Set(event);
  return 0;
}

int Keplo_EventWait(KeploEvent* event, int timeoutMs) {
  if (!event) return -1;
  // Every outcome of the wait other than 1 is reported as 0; only a null event gives -1.
  return nalto::KeploEventHandle::Wait(event, timeoutMs) == 1 ? 1 : 0;
}

int Keplo_EventFd(KeploEvent* event) { return event ? event->fd : -1; }

void Keplo_EventDestroy(KeploEvent* event) { nalto::KeploEventHandle::Destroy(event); }

KeploWindow* Keplo_WindowCreate(void) {
  // The handle is a NotificationWindow under an opaque type, and the functions below cast it back,
  // so no other pointer may be passed to them. A failed allocation gives null.
  return reinterpret_cast<KeploWindow*>(new (std::nothrow) NotificationWindow());
}

// Gives 1 with a message, 0 when none came within the timeout and -1 for a null window. The
// outputs are written only in the first case, and each may be null.
int Keplo_WindowGetMessage(KeploWindow* window, int timeoutMs, unsigned int* message, uintptr_t* wParam,
                           intptr_t* lParam) {
  if (!window) return -1;
  NotificationWindow::Message m{};
  if (!reinterpret_cast<NotificationWindow*>(window)->GetMessage(&m, timeoutMs)) return 0;
  if (message) *message = m.msg;
  if (wParam) *wParam = m.wParam;
  if (lParam) *lParam = m.lParam;
  return 1;
}

void Keplo_WindowDestroy(KeploWindow* window) { delete reinterpret_cast<NotificationWindow*>(window); }

unsigned int Keplo_RegisterWindowMessage(const char* name) { return RegisterWindowMessageA(name); }

int Keplo_SetEmulatedSample(int sample) {
  if (sample != EDC_SAMPLE_NONE && sample != EDC_SAMPLE_POLYSTYRENE) return -1;
  // Stored before the gate is entered. If a Keplo_Init is under way and has already read the old
  // value, Enter waits for it to finish and the line below hands the new one to its instrument; a
  // later Keplo_Init reads it itself.
  g_emulatedSample = sample;
  Gate g = Enter();
  if (g.ft && g.ft->Instrument()) g.ft->Instrument()->SetEmulatedSample(sample);
  return 0;
}

}  // extern "C"

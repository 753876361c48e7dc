#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include <nalto/InstrumentRecords.h>
#include <nalto/SettingsRecords.h>

class MetaVals;

namespace nalto {

class DataCollector;
class DataManager;

// The waits of the asynchronous requests: the request is polled every
// `poll` until it finishes, for at most `limit`.
struct AsyncWaitTimings {
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds limit{10000};
};

// The instrument object's settings and hardware information: the value
// accessors, the identity, battery, network and status records and their
// caches. The instrument is reached in four ways, all through the data
// manager and its current collector:
//   - a synchronous value read or write by key (GetHwVal / SetHwVal);
//   - an asynchronous settings request (SetHwValAsync, SetMultipleVals,
//     ForceInstInfoUpdate) whose completion is polled (AsyncWaitTimings);
//   - a generic firmware message (SendMsg) or a path request
//     (SendAsyncRequest / GetAsyncResponse);
//   - values that arrive with every scan, taken by TakeScanValues as each
//     ScanInfo passes the data task.
//
// Write flags: 0x01 marks the last write of a group (the instrument applies
// the group); 0x10 asks the instrument to keep the value. "17" below is
// both.
//
// Caches. Records read on demand (instrument information, engine and
// sampling technique information, hardware information, the first battery,
// hardware features, reset parameters, the PID word) are cached once a read
// succeeded completely; a read that failed is returned best-effort and read
// again next time. Writing the laser wavenumber, the laser adjust
// coefficients, the laser temperature adjustment or the standardization
// type clears the instrument, extended and engine information; the path
// length adjust clears the first two; an NVMEM write clears those three,
// the hardware information and the first battery. Every successful
// connection clears all of them (InvalidateOnDemand), so that a second
// instrument on the same object never shows the first one's identity.
// Scan values are cleared at every connection (ClearScanValues).
//
// Threads: every method runs on its caller's thread and blocks it for its
// instrument traffic (up to the async limit); TakeScanValues runs on the
// data task. Each cache is guarded by a lock and records are copied whole
// under it, so a record never mixes two scans or two reads; no lock is held
// while the instrument is asked.
//
// Known behaviour kept for applications that rely on it:
//   - SetServoMode always returns 0, whatever the write returned.
//   - SetActiveCollectState always returns -1, even when the instrument
//     accepted the value.
//   - SetAppLedState returns 0 whenever a data manager exists.
//   - SetResetParams returns 0 whatever the writes returned.
//   - IsLaserTempAdjustEnabled returns true when the read fails (the key
//     holds the inverse: 1 switches the adjustment off).
//   - GetLaserStandardizationType gives type 2 when the read fails or the
//     instrument does not have the key.
//   - SetLaserStandardizationType(3) writes nothing and returns -1 but
//     still clears the information caches.
//   - GetHwFeatures stores a value whose top byte is not 0xA5 as 0; the call
//     that read it returns -1, later calls return 0 with the stored 0.
//   - GetLatestKnownFwVersion reports 1.85.
//   - The on-demand getters return 0 for a best-effort record (a failed
//     key read leaves that field 0); only the forced update of
//     GetSplTechInfo is reported.
//   - GetGpsData returns 0 also for a null pointer.
//   - GetPidSettings answers from its cache after the first read; the
//     Ridgel instrument packs the four bytes in another order.
class InstrumentSettings {
 public:
  InstrumentSettings(DataManager* dm, const std::atomic<std::int32_t>* commType);
  InstrumentSettings(const InstrumentSettings&) = delete;
  InstrumentSettings& operator=(const InstrumentSettings&) = delete;

  void SetAsyncTimings(const AsyncWaitTimings& t);
  AsyncWaitTimings GetAsyncTimings();

  // Lifecycle hooks of the instrument object.
  void InvalidateOnDemand();
  void ClearScanValues();
  // Updates the scan caches from one scan's metadata (data task).
  void TakeScanValues(MetaVals* meta);

  // ---- synchronous values ----------------------------------------------
  // Getters returning a value give -1 when the read fails.
  std::int32_t GetIrGainVal();
  std::int32_t GetIrGainValEx(std::int32_t& gain);
  std::int32_t GetLasGainVal();
  std::int32_t SetLasGainVal(std::int32_t gain);
  std::int32_t SetLasGainVal(std::int32_t gain, bool persist);
  std::int32_t GetRidgelMCTResistance();
  std::int32_t SetRidgelMCTResistance(std::int32_t value);
  std::int32_t GetRidgelPreampGain();
  std::int32_t SetRidgelPreampGain(std::int32_t value);
  std::int32_t GetRidgelFanControl();
  std::int32_t SetRidgelFanControl(std::int32_t value);
  std::int32_t GetRidgelFanSpeed();
  // Reads at most `length` bytes; the text is always NUL-terminated.
  std::int32_t GetMacAddress(char* text, int length);
  std::int32_t SetMacAddress(const char* text);
  // 32 bytes each way; the text read is NUL-terminated.
  std::int32_t GetDisplayName(char* text);
  std::int32_t SetDisplayName(const char* text);
  std::int32_t GetServoMode();
  std::int32_t SetServoMode(std::int32_t mode);
  // Whole degrees on the wire: the setter refuses a value that is not
  // finite (-1) and clamps the rest to the 32-bit range.
  std::int32_t GetTecTargetTemp(float* temp);
  std::int32_t SetTecTargetTemp(float temp);
  std::int32_t GetIrSrcTargetVolts(float* volts);
  std::int32_t SetIrSrcTargetVolts(float volts);
  std::int32_t GetLaserWaveNumber(float* wavenumber);
  std::int32_t SetLaserWaveNumber(float wavenumber);
  std::int32_t GetPathLenAdjust(float* adjust);
  std::int32_t SetPathLenAdjust(float adjust);
  std::int32_t GetLaserAdjustCoeffs(float* slope, float* intercept);
  std::int32_t SetLaserAdjustCoeffs(const float* slope, const float* intercept);
  std::int32_t ClearLaserAdjustCoeffs();
  std::int32_t EnableLaserTempAdjust(bool enable);
  bool IsLaserTempAdjustEnabled();
  std::int32_t GetLaserStandardizationType(std::int32_t* type);
  std::int32_t SetLaserStandardizationType(std::int32_t type);
  std::int32_t GetResetParams(std::int32_t* ramp, std::int32_t* upper, std::int32_t* lower);
  std::int32_t SetResetParams(std::int32_t ramp, std::int32_t upper, std::int32_t lower);
  std::int32_t GetCbVolts(bool& enabled, std::uint32_t& high, std::uint32_t& low);
  std::int32_t SetCbVolts(bool enabled, std::uint32_t value);
  std::int32_t GetPidSettings(std::int32_t* w, std::int32_t* x, std::int32_t* y, std::int32_t* z);
  std::int32_t SetPidSettings(std::int32_t w, std::int32_t x, std::int32_t y, std::int32_t z);
  std::int32_t SetAppLedState(AppLedState state);
  std::int32_t SetActiveCollectState(bool active);
  std::int32_t I2cIo_SetPinDirs(std::int32_t dirs);
  std::int32_t I2cIo_SetPinVals(std::int32_t vals);
  void SetServoSettings(const RidgelServoSettings* s);
  void GetServoSettings(RidgelServoSettings* s);

  // ---- scan values -------------------------------------------------------
  std::int32_t GetHwStatus(HwStatus* out);
  std::int32_t GetHwTemps(HwTemps* out);
  std::int32_t GetRidgelHwTemps(RidgelHwTemps* out);
  std::int32_t GetBatStatus(BatStatus* out);
  std::int32_t GetBatStatusEx(BatStatusEx* out);
  std::int32_t GetNetStatus(NetStatus* out);
  std::int32_t GetGpsData(GpsData* out);
  std::int32_t I2cAdc_GetReadings(std::int32_t* readings);
  std::int32_t I2cIo_GetPinVals(std::int32_t* vals);
  std::int32_t GetExtTemps(float* t0, float* t1, float* t2, float* t3);
  std::int32_t GetExtTemp(float* temp);
  std::uint32_t GetButtonStatus();
  void ClearButtonStatus();
  bool IsRidgel();

  // ---- records read on demand -------------------------------------------
  std::int32_t GetInstrumentInfo(InstrumentInfo* out);
  std::int32_t GetEngineInfo(EngineInfo* out, bool refresh);
  std::int32_t GetSplTechInfo(SplTechInfo* out, bool refresh);
  std::int32_t GetInstrumentInfoEx(InstrumentInfoEx* out, bool refresh, bool& fresh);
  std::int32_t GetHwFeatures(std::uint32_t* features);
  std::int32_t GetHwInfo(HwInfo* out);
  std::int32_t GetRidgelHwInfo(RidgelHwInfo* out);
  std::int32_t GetBatInfo(BatInfo* out);
  std::int32_t GetBatInfoEx(BatInfoEx* out);

  // ---- asynchronous settings ---------------------------------------------
  // 0 when the instrument finished the request with success; -1 when it
  // finished with failure, did not finish in time, or the record is null;
  // the sending call's code when the request could not be sent (no wait).
  std::int32_t SetEngineInfo(const EngineInfo* info);
  std::int32_t SetSplTechInfo(const SplTechInfo* info);
  std::int32_t SetInstrumentInfoEx(const InstrumentInfoEx* info, bool engine, bool splTech);
  std::int32_t SetPathLen(std::int32_t index, float length);
  std::int32_t SetIrGainVal(std::int32_t gain);
  std::int32_t SetIrGainVal(std::int32_t gain, bool persist);

  // ---- NVMEM, generic messages, path requests -----------------------------
  std::int32_t GetNvMemVal(std::uint32_t key, unsigned char* buffer, std::int32_t* length);
  std::int32_t SetNvMemVal(std::uint32_t key, const unsigned char* buffer, std::int32_t length);
  // 128 on success; -1 null buffer, no collector or failed command (also a
  // reply that is not exactly 128 bytes); -2 length below 128; -3 bank.
  std::int32_t GetOemNvmem(std::int32_t bank, unsigned char* buffer, std::int32_t length);
  std::int32_t SetOemNvmem(std::int32_t bank, const unsigned char* buffer, std::int32_t length);
  std::int32_t GetBtMode(std::uint32_t* mode);
  std::int32_t SetBtMode(std::uint32_t mode);
  std::int32_t GetBtDevInfo(BtDevInfo* info);
  std::int32_t BtFactoryInit();
  // A null pointer skips its section (read) or sends it empty (write). -1
  // also for a reply whose sections run past its end.
  std::int32_t GetNetConfig(NetConfig::NetSettings* net, NetConfig::NetAddrSettings* addr0,
                            NetConfig::NetAddrSettings* addr1, NetConfig::WiFiSecurity* wifi,
                            NetConfig::WiFiEnterpriseSecurity* enterprise);
  std::int32_t SetNetConfig(const NetConfig::NetSettings* net, const NetConfig::NetAddrSettings* addr0,
                            const NetConfig::NetAddrSettings* addr1, const NetConfig::WiFiSecurity* wifi,
                            const NetConfig::WiFiEnterpriseSecurity* enterprise);
  // At most 16 registers (-2 above); `received` gets the number of values
  // read. -1 for any failure, also a reply shorter than 4 bytes per register.
  std::int32_t GetFpgaRegs(const std::uint32_t* addresses, std::int32_t count, std::uint32_t* values,
                           std::int32_t& received);
  std::int32_t SetFpgaRegs(const std::uint32_t* addresses, std::int32_t count, const std::uint32_t* values);

  // ---- versions ------------------------------------------------------------
  // 0 compatible; -1 firmware too old (major/minor get 1.85); -2 this host
  // too old (they get the firmware's minimum host version); -3 unreadable.
  std::int32_t CheckVersions(unsigned char* major, unsigned char* minor);
  static std::int32_t GetLatestKnownFwVersion(unsigned char* major, unsigned char* minor);

  // The HwInfo version rule and the text rule, exposed for the tool.
  static HwVersion DecodeVersion(std::uint32_t v);
  static void CopyInstrumentText(char (&dest)[32], const char* src, std::size_t srcLength);

 private:
  DataCollector* Collector();
  std::int32_t ReadInt(std::uint32_t key, std::int32_t* value);
  std::int32_t ReadFloat(std::uint32_t key, float* value);
  std::int32_t ReadText(std::uint32_t key, char (&dest)[32]);
  std::int32_t WriteInt(std::uint32_t key, std::int32_t value, std::uint32_t flags);
  std::int32_t WriteFloat(std::uint32_t key, float value, std::uint32_t flags);
  std::int32_t ReadValueOr(std::uint32_t key);
  // Polls a settings request until it finishes; its status, or -1 when it
  // did not finish within the limit.
  std::int32_t WaitAsync(std::uint32_t sequence);
  std::int32_t WriteAsync(std::uint32_t key, const void* value, std::int32_t length, std::uint32_t flags,
                          const char* trace);
  std::int32_t SendSettings(MetaVals* list, std::int32_t kind, const char* trace);
  std::int32_t ForceUpdate();
  std::int32_t SendBt(std::uint32_t function, std::uint32_t argument, unsigned char* reply,
                      std::int32_t* replyLength);
  std::int32_t PathRequest(const char* name, const unsigned char* data, std::int32_t length,
                           unsigned char* reply, std::int32_t* replyLength);
  std::int32_t NvMemDefault(std::uint32_t key, const char* error, std::int32_t* gain);
  bool IsRidgelLocked() const;

  // Readers of one record each; true when every key read succeeded.
  bool ReadInstrumentInfo(InstrumentInfo& r);
  bool ReadEngineInfo(EngineInfo& r);
  bool ReadSplTechInfo(SplTechInfo& r);
  bool ReadHwInfo(RidgelHwInfo& r, bool ridgel);
  bool ReadBattery(BatInfo& r, bool second);

  void InvalidateInfo(bool engine);
  void InvalidateForNvMem();

  DataManager* const m_pDataManager;
  const std::atomic<std::int32_t>* const m_pCommType;

  std::mutex m_timingLock;
  AsyncWaitTimings m_Timings;

  // On-demand caches.
  mutable std::mutex m_cacheLock;
  bool m_bInfoValid = false;
  InstrumentInfo m_Info{};
  bool m_bInfoExValid = false;
  InstrumentInfoEx m_InfoEx{};
  bool m_bEngineValid = false;
  EngineInfo m_Engine{};
  bool m_bSplTechValid = false;
  SplTechInfo m_SplTech{};
  bool m_bHwInfoValid = false;
  RidgelHwInfo m_HwInfo{};
  bool m_bBat1Valid = false;
  BatInfo m_Bat1{};
  bool m_bFeaturesValid = false;
  std::uint32_t m_nFeatures = 0;
  bool m_bResetValid = false;
  std::int32_t m_Reset[3] = {};
  bool m_bPidValid = false;
  std::uint32_t m_nPid = 0;
  RidgelServoSettings m_Servo{};
  std::int32_t m_nPinDirs = 0;
  std::int32_t m_nPinValsSet = 0;

  // Scan caches.
  struct ScanValues {
    HwStatus status{};
    HwTemps temps{};
    BatStatusEx bat{};
    NetStatus net{};
    GpsData gps{};
    bool adcSeen = false;
    std::int32_t adc[8] = {};
    bool pinsSeen = false;
    std::int32_t pins = 0;
    std::uint32_t cbVolts = 0;
    bool buttonsSeen = false;
    std::int32_t buttons[4] = {};
    std::uint32_t buttonStatus = 0;
  };
  static ScanValues EmptyScanValues();
  mutable std::mutex m_scanLock;
  ScanValues m_Scan = EmptyScanValues();
};

}  // namespace nalto

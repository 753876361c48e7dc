#pragma once
#include <cstdint>

#include <nalto/FileCollectInfo.h>
#include <nalto/GenericData.h>
#include <nalto/Igram.h>
#include <nalto/InstrumentRecords.h>
#include <nalto/KeyIds.h>
#include <nalto/KeyTable.h>
#include <nalto/MetaVals.h>
#include <nalto/MiniSBeam.h>
#include <nalto/NaltoExport.h>
#include <nalto/NotificationWindow.h>
#include <nalto/RawEncoder.h>
#include <nalto/RawHwData.h>
#include <nalto/RawIgram.h>
#include <nalto/RawLaser.h>
#include <nalto/SBeam.h>
#include <nalto/SettingsRecords.h>
#include <nalto/ScanInfo.h>
#include <nalto/Spectrum.h>
#include <nalto/SystemVals.h>
#include <nalto/VelCurve.h>
#include <nalto/VelCurveStats.h>

namespace nalto {
class FtirImpl;
}

// The instrument object: connects to one instrument over a channel, starts
// and stops collections and delivers every data object the application
// registered for, by notification window or by callback. One instrument
// object may exist in a process at a time.
//
// Every data object handed to the application carries one reference; the
// application calls its Release when done.
class NALTO_API mKeplo {
 public:
  mKeplo();
  virtual ~mKeplo();
  mKeplo(const mKeplo&) = delete;
  mKeplo& operator=(const mKeplo&) = delete;

  // Connection. target: the channel's address, passed to its transport as
  // it is: null for USB (any attached instrument), the emulator and
  // playback; the instrument's IP address (optionally with ":port") as
  // NUL-terminated UTF-16 text for the network; a pointer to a 32-bit
  // serial port number for the serial/Bluetooth channel. targetLength is
  // ignored. 0, -1 while scanning, -3 for a channel without a collector,
  // or the collector's own code. Every successful connection forgets the
  // identity records read from the previous instrument.
  std::int32_t Connect(CommType type, const void* target = nullptr, std::int32_t targetLength = 0);
  std::int32_t Reconnect();
  std::int32_t Disconnect();
  std::int32_t ForceDisconnect(bool force);
  CommType GetCommType();
  void GetCommStats(CommStats* stats);
  std::int32_t RefreshDevices();
  std::int32_t GetNumConnectedDevices();
  // Lists attached instruments; the block is freed with FreeDeviceList.
  static bool GetConnectedDevices(int* count, void** devices);
  static void FreeDeviceList(void* devices);

  // Data notifications; they take effect at ApplyNotificationChanges,
  // which returns the new notification generation.
  void RegisterDataNotifications(MsgNotifyNode& node, std::uint32_t types);
  void RegisterDataNotifications(std::uint32_t types, std::uint32_t subTypes, HWND hWnd, std::uint32_t msg);
  void RegisterDataNotifications(std::uint32_t types, std::uint32_t subTypes, DataNotifyCallback callback);
  void ClearDataNotifications(std::uint32_t types);
  std::int32_t ApplyNotificationChanges();
  std::uint32_t GetAvailTypes();
  std::uint32_t GetAvailSubTypes(std::uint32_t type);

  // Status notifications (one target at a time).
  void RegisterStatusNotifications(HWND hWnd);
  void RegisterStatusNotifications(StatusNotifyCallback callback);

  // Collection control.
  std::uint32_t StartNewCollect(DmCollectMode mode);
  void GetSingleScan();
  std::int32_t StartContinuousData(std::int32_t reserved = 0);
  std::int32_t RestartContinuousData(std::int32_t reserved = 0);
  std::int32_t StopContinuousData();
  std::uint32_t GetScanState(ScanInfo* scan);
  std::int32_t SetNewDataTimeout(std::int32_t ms);
  std::int32_t SetRejectMode(std::uint32_t mode, std::int32_t arg1, std::int32_t arg2);
  std::int32_t SetScanUpdateMode(std::int32_t mode);
  std::int32_t SetIgramSettings(const IgramSettings* settings);
  void GetIgramSettings(IgramSettings* settings);
  void SetIgramCoaddCount(std::int32_t count);
  std::int32_t GetIgramCoaddCount();
  void SetSBeamSettings(const SBeamSettings* settings);
  void GetSBeamSettings(SBeamSettings* settings);
  std::int32_t SetCollectSettings(const IgramSettings* igram, const SBeamSettings* sbeam,
                                  std::int32_t coaddCount);
  void SetSourcesToSave(std::uint32_t singles, std::uint32_t coadds);
  // Chooses what the emulated instrument has in its beam (default: none):
  // EDC_SAMPLE_NONE or EDC_SAMPLE_POLYSTYRENE (InstrumentRecords.h).
  // Applies to the current emulator connection and to later ones. 0, or -1
  // for an unknown sample.
  std::int32_t SetEmulatedSample(std::int32_t sample);
  // Scale of the emulated instrument's detector and electronics noise,
  // drawn afresh for every scan: 1 (the default) is what a portable
  // instrument shows, 0 delivers the recorded scans exactly, up to 100.
  // Applies to the current emulator connection and to later ones. 0, or -1
  // for a level outside 0..100.
  std::int32_t SetEmulatedNoise(double level);

  // Raw value access by key ID (KeyIds.h, KeyTable.h): the value in host
  // form (int32, float, double, or text with its NUL); *length in bytes.
  // flags: bit 0x01 commits a group of writes. 0, or a negative code
  // (-1 without a connection, -2 for a value the instrument does not have).
  std::int32_t GetHwVal(std::uint32_t key, void* value, std::int32_t* length);
  std::int32_t SetHwVal(std::uint32_t key, const void* value, std::int32_t length, std::uint32_t flags);

  // Data object operations.
  GenericData* AllocDataObject(std::uint32_t type, std::uint32_t size);
  void RemoveDataSources(GenericData* object);
  double* GetIgramXAxisPtr(void* igram);
  void GetVelCurveStats(void* velCurve, VelCurveStats* stats);
  static std::int32_t CalcResPts(std::int32_t res);
  double GetMaxLaserPercent(ScanInfo* scan);
  double GetMaxIrPercent(ScanInfo* scan);
  std::uint32_t GetVersion();
  std::int32_t SaveDataToName(GenericData* object, const char* fileName, std::int32_t format);
  std::int32_t LoadDataFromName(GenericData* object, const char* fileName, std::int32_t format);

  // Backgrounds and spectra on demand.
  std::int32_t SetBackground(SBeam** out, const double* data, std::int32_t count, double start, double end,
                             std::int32_t resolution);
  std::int32_t CreateSBeamFromSubrange(SBeam** out, SBeam* source, double a, double b);
  Spectrum* ComputeSpectrum(SBeam* background, SBeam* sample, std::int32_t mode);
  std::int32_t SetMethod(const MethodDefs* method);
  // Stores the playback configuration the next file-playback connection uses.
  std::int32_t SetFileCollectInfo(const FileCollectInfo* info);

  // ---- Settings and hardware information ---------------------------------
  // The records are in SettingsRecords.h. Methods return 0 for success and
  // a negative code for failure (-1 for a null record, a missing
  // connection or a failed exchange) unless stated; getters that return a
  // value give -1 when the read fails. The known behaviour applications
  // rely on (SetServoMode always 0, SetActiveCollectState always -1, the
  // best-effort records, ...) is listed with nalto::InstrumentSettings.

  // Values by key (synchronous). SetIrGainVal and SetPathLen are
  // asynchronous requests: they wait (100 ms polls, at most 10 s) for the
  // instrument to finish and return -1 when it finished with failure or
  // not at all. A gain of -1 means the instrument's stored default.
  std::int32_t GetIrGainVal();
  std::int32_t GetIrGainValEx(std::int32_t& gain);
  std::int32_t SetIrGainVal(std::int32_t gain);
  std::int32_t SetIrGainVal(std::int32_t gain, bool persist);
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
  std::int32_t GetMacAddress(char* text, int length);
  std::int32_t SetMacAddress(const char* text);
  std::int32_t GetDisplayName(char* text);
  std::int32_t SetDisplayName(const char* text);
  std::int32_t GetServoMode();
  std::int32_t SetServoMode(std::int32_t mode);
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
  std::int32_t SetPathLen(std::int32_t index, float length);
  // Remembered by the instrument object; the pins read back arrive with
  // the scans (I2cIo_GetPinVals).
  std::int32_t I2cIo_SetPinDirs(std::int32_t dirs);
  std::int32_t I2cIo_SetPinVals(std::int32_t vals);
  // The three servo values of keys 0x1871, 0x1881, 0x1891 (first three
  // fields); all six fields are remembered.
  void SetServoSettings(const RidgelServoSettings* settings);
  void GetServoSettings(RidgelServoSettings* settings);

  // Values that arrive with every scan (ScanInfo notifications, type
  // 0x8000, must be registered for them to be taken). No instrument traffic.
  // GetExtTemps: bit 1, 2, 4, 8 for each external temperature stored (999
  // marks an absent sensor), -2 when none; GetExtTemp: 1, or -2.
  // I2cAdc_GetReadings / I2cIo_GetPinVals: -1 until a scan carried them.
  // GetButtonStatus: bit 0 / 8 button 1 / 2 held, bits 1, 2 / 9, 10
  // pressed / released since ClearButtonStatus.
  std::int32_t GetHwStatus(HwStatus* status);
  std::int32_t GetHwTemps(HwTemps* temps);
  std::int32_t GetRidgelHwTemps(RidgelHwTemps* temps);
  std::int32_t GetBatStatus(BatStatus* status);
  std::int32_t GetBatStatusEx(BatStatusEx* status);
  std::int32_t GetNetStatus(NetStatus* status);
  std::int32_t GetGpsData(GpsData* gps);
  std::int32_t I2cAdc_GetReadings(std::int32_t* readings);
  std::int32_t I2cIo_GetPinVals(std::int32_t* vals);
  std::int32_t GetExtTemps(float* t0, float* t1, float* t2, float* t3);
  std::int32_t GetExtTemp(float* temp);
  std::uint32_t GetButtonStatus();
  void ClearButtonStatus();
  bool IsRidgel();

  // Records read on demand and cached; refresh forces a new read (and, for
  // the sampling technique, asks the instrument to re-read its accessory
  // first: -1 / fresh = false when that failed).
  std::int32_t GetInstrumentInfo(InstrumentInfo* info);
  std::int32_t GetEngineInfo(EngineInfo* info, bool refresh = false);
  std::int32_t GetSplTechInfo(SplTechInfo* info, bool refresh = false);
  std::int32_t GetInstrumentInfoEx(InstrumentInfoEx* info, bool refresh, bool& fresh);
  std::int32_t GetHwFeatures(std::uint32_t* features);
  std::int32_t GetHwInfo(HwInfo* info);
  std::int32_t GetRidgelHwInfo(RidgelHwInfo* info);
  std::int32_t GetBatInfo(BatInfo* info);
  std::int32_t GetBatInfoEx(BatInfoEx* info);
  // Asynchronous settings requests; the record is read back afterwards.
  std::int32_t SetEngineInfo(const EngineInfo* info);
  std::int32_t SetSplTechInfo(const SplTechInfo* info);
  std::int32_t SetInstrumentInfoEx(const InstrumentInfoEx* info, bool engine, bool splTech);

  // The instrument's stored values, OEM area (128 bytes, bank 0 or 1;
  // returns 128), Bluetooth module, network configuration and FPGA
  // registers (at most 16, -2 above).
  std::int32_t GetNvMemVal(std::uint32_t key, unsigned char* buffer, std::int32_t* length);
  std::int32_t SetNvMemVal(std::uint32_t key, const unsigned char* buffer, std::int32_t length);
  std::int32_t GetOemNvmem(std::int32_t bank, unsigned char* buffer, std::int32_t length);
  std::int32_t SetOemNvmem(std::int32_t bank, const unsigned char* buffer, std::int32_t length);
  std::int32_t GetBtMode(std::uint32_t* mode);
  std::int32_t SetBtMode(std::uint32_t mode);
  std::int32_t GetBtDevInfo(BtDevInfo* info);
  std::int32_t BtFactoryInit();
  std::int32_t GetNetConfig(NetConfig::NetSettings* net, NetConfig::NetAddrSettings* addr0,
                            NetConfig::NetAddrSettings* addr1, NetConfig::WiFiSecurity* wifi,
                            NetConfig::WiFiEnterpriseSecurity* enterprise);
  std::int32_t SetNetConfig(const NetConfig::NetSettings* net, const NetConfig::NetAddrSettings* addr0,
                            const NetConfig::NetAddrSettings* addr1, const NetConfig::WiFiSecurity* wifi,
                            const NetConfig::WiFiEnterpriseSecurity* enterprise);
  std::int32_t GetFpgaRegs(const std::uint32_t* addresses, std::int32_t count, std::uint32_t* values,
                           std::int32_t& received);
  std::int32_t SetFpgaRegs(const std::uint32_t* addresses, std::int32_t count, const std::uint32_t* values);
  // 0 when this host and the firmware accept each other; -1 firmware older
  // than 1.85, -2 host older than the firmware requires (major/minor get
  // the version needed), -3 versions unreadable.
  std::int32_t CheckVersions(unsigned char* major, unsigned char* minor);
  static std::int32_t GetLatestKnownFwVersion(unsigned char* major, unsigned char* minor);

  // Conversion self-test: test 0, 1 or 2, count / 2 repetitions; 0, or -1
  // for another test number.
  std::int32_t RunFilterTest(std::int32_t test, std::int32_t count);

 private:
  nalto::FtirImpl* m_pImpl;
};

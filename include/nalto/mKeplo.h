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

  // Connection. target: the channel's address (null for the emulator and
  // playback). 0, -1 while scanning, -3 for a channel without a collector,
  // or the collector's own code.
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
  void RegisterDataNotifications(std::uint32_t types, std::uint32_t subTypes, HWND hWnd,
                                 std::uint32_t msg);
  void RegisterDataNotifications(std::uint32_t types, std::uint32_t subTypes,
                                 DataNotifyCallback callback);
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
  std::int32_t SetBackground(SBeam** out, const double* data, std::int32_t count, double start,
                             double end, std::int32_t resolution);
  std::int32_t CreateSBeamFromSubrange(SBeam** out, SBeam* source, double a, double b);
  Spectrum* ComputeSpectrum(SBeam* background, SBeam* sample, std::int32_t mode);
  std::int32_t SetMethod(const MethodDefs* method);
  // Stores the playback configuration the next file-playback connection uses.
  std::int32_t SetFileCollectInfo(const FileCollectInfo* info);

 private:
  nalto::FtirImpl* m_pImpl;
};

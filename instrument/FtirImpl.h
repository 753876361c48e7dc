#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <nalto/DQueue.h>
#include <nalto/InstrumentRecords.h>
#include "InstrumentSettings.h"

struct FileCollectInfo;
class GenericData;
class SBeam;
class ScanInfo;
class Spectrum;
struct VelCurveStats;

namespace nalto {

class DataCollector;
class DataManager;
class DTask;

// The implementation behind mKeplo: owns the data manager (which owns the
// collector and the filters) and the data task "FtirImpl", a plain thread
// that turns the data manager's notices into application notifications.
class FtirImpl {
 public:
  FtirImpl();
  ~FtirImpl();
  FtirImpl(const FtirImpl&) = delete;
  FtirImpl& operator=(const FtirImpl&) = delete;

  std::int32_t Connect(CommType type, const void* target);
  std::int32_t Reconnect();
  std::int32_t Disconnect();
  std::int32_t ForceDisconnect(bool force);
  CommType GetCommType() const { return static_cast<CommType>(m_nCommType.load()); }
  void GetCommStats(CommStats* stats);
  // Forgets the device count; the next GetNumConnectedDevices counts again.
  std::int32_t RefreshDevices();
  std::int32_t GetNumConnectedDevices();

  void RegisterDataNotifications(MsgNotifyNode& node, std::uint32_t types);
  void ClearDataNotifications(std::uint32_t types);
  std::int32_t ApplyNotificationChanges();
  std::uint32_t GetAvailTypes();
  static std::uint32_t GetAvailSubTypes(std::uint32_t type);
  void RegisterStatusNotifications(HWND hWnd);
  void RegisterStatusNotifications(StatusNotifyCallback callback);

  std::uint32_t StartNewCollect(std::int32_t mode);
  void GetSingleScan();
  std::int32_t StartContinuousData();
  std::int32_t RestartContinuousData();
  std::int32_t StopContinuousData();
  std::uint32_t GetScanState(ScanInfo* scan);
  std::int32_t SetNewDataTimeout(std::int32_t ms);
  std::int32_t SetRejectMode(std::uint32_t mode, std::int32_t arg1, std::int32_t arg2);
  std::int32_t SetScanUpdateMode(std::int32_t mode);
  std::int32_t SetIgramSettings(const IgramSettings* s);
  void GetIgramSettings(IgramSettings* s);
  void SetIgramCoaddCount(std::int32_t count);
  std::int32_t GetIgramCoaddCount();
  void SetSBeamSettings(const SBeamSettings* s);
  void GetSBeamSettings(SBeamSettings* s);
  std::int32_t SetCollectSettings(const IgramSettings* igram, const SBeamSettings* sbeam,
                                  std::int32_t coaddCount);
  void SetSourcesToSave(std::uint32_t singles, std::uint32_t coadds);
  std::int32_t SetEmulatedSample(std::int32_t sample);
  std::int32_t SetEmulatedNoise(double level);
  std::int32_t GetHwVal(std::uint32_t key, void* value, std::int32_t* length);
  std::int32_t SetHwVal(std::uint32_t key, const void* value, std::int32_t length, std::uint32_t flags);

  std::int32_t SetBackground(SBeam** out, const double* data, std::int32_t count, double start, double end,
                             std::int32_t resolution);
  std::int32_t CreateSBeamFromSubrange(SBeam** out, SBeam* source, double a, double b);
  Spectrum* ComputeSpectrum(SBeam* background, SBeam* sample, std::int32_t mode);
  std::int32_t SetFileCollectInfo(const FileCollectInfo* info);

  bool IsCollecting() const { return m_bCollecting.load(); }
  // Subtype flags registered for one type bit (0 when none); diagnostics.
  std::uint32_t GetRegisteredSubTypes(std::uint32_t type);
  DataManager* GetDataManager() const { return m_pDataManager.get(); }

  // The settings and hardware information accessors and their caches.
  nalto::InstrumentSettings& Settings() { return *m_pSettings; }
  // The conversion self-test (0, or -1 for an unknown test).
  std::int32_t RunFilterTest(std::int32_t test, std::int32_t count);

 private:
  static std::uint32_t DataTaskEntry(void* self);
  std::uint32_t DataTask();
  void Deliver(GenericData* object, std::int32_t generation);
  void SendStatus(std::uint32_t code);
  void PostToDataManager(std::uint32_t code);
  std::int32_t PostToDataTask(std::uint32_t code);
  std::int32_t StartOrRestart(std::uint32_t code);
  std::int32_t WriteValue(std::uint32_t key, std::int32_t value, std::uint32_t flags);
  std::int32_t ReadValue(std::uint32_t key, std::int32_t* value);
  void ApplyEmulatedSample();

  std::unique_ptr<DataManager> m_pDataManager;
  std::unique_ptr<nalto::InstrumentSettings> m_pSettings;
  std::unique_ptr<DQueue> m_pTaskQueue;
  DTask* m_pDataTask = nullptr;
  bool m_bTaskRunning = false;

  // Registrations are changed on API threads and read by the data task.
  std::mutex m_regLock;
  std::map<std::uint32_t, MsgNotifyNode> m_Registrations;
  HWND m_hStatusWnd = nullptr;
  StatusNotifyCallback m_pfnStatusCallback = nullptr;

  DataCollector* m_pColdCollector = nullptr;
  std::atomic<std::int32_t> m_nCommType{0};
  std::atomic<bool> m_bCollecting{false};
  std::atomic<std::int32_t> m_nEmulatedSample{0};
  std::atomic<double> m_dEmulatedNoise{1.0};

  // Cached collection settings; the setters keep them current.
  std::mutex m_cacheLock;
  bool m_bIgramValid = false;
  IgramSettings m_Igram{};
  bool m_bSBeamValid = false;
  SBeamSettings m_SBeam{};
  bool m_bCoaddValid = false;
  std::int32_t m_nCoaddCount = 0;
  std::atomic<std::int32_t> m_nDeviceCount{-1};  // -1: to be counted
};

}  // namespace nalto

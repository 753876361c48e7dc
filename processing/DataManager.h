#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <nalto/DTaskBase.h>
#include "DataManagerMessages.h"
#include "HostMemory.h"
#include "ScanFlowGate.h"

class GenericData;
class MetaVals;
class SBeam;
class ScanInfo;
class Spectrum;

namespace nalto {

class DataBlock;
class DataCollector;
class DataMsg;
class DFilterMsg;
class Filter;
class FilterChain;
class SpectrumCreator;

// What a channel can deliver: the types reported as available (avail*)
// and the part of them the instrument itself delivers (inst*), as single
// (S) and coadd (C) type masks.
struct DmAvailTypes {
  std::uint32_t availS = 0;
  std::uint32_t availC = 0;
  std::uint32_t instS = 0;
  std::uint32_t instC = 0;
};

// The task at the centre of the processing. It owns the data collector of
// the current connection, receives every scan the collector delivers,
// walks each scan through the filter chain one filter at a time, keeps the
// collect state and the reference (background) objects, and hands every
// finished object to the queues registered for it.
//
// A scan travels in its own DataBlock, so several scans can be in the chain
// at once; each filter handles its queue in arrival order.
//
// Threads: the operations below are called from application threads (the
// instrument object); scans, filter replies and requests arrive as
// messages on the task. The task's data lock guards the registrations, the
// chain's activation, the collecting flag, the collect id and state, the
// collector pointer and the reference objects.
class DataManager : public DTaskBase {
 public:
  DataManager();
  ~DataManager() override;

  // Takes a filter chain from its pool, finds the spectrum creator, starts
  // the task and waits until it runs. 0, or -1 when the chain or the task
  // could not be made.
  std::int32_t Init();

  // Replaces the collector by one for the channel (`param` addresses the
  // transport). -1 while collecting; 0 when a collector exists, else -3.
  std::int32_t Connect(std::int32_t commType, void* param);
  // Takes over a collector made elsewhere (a caller-supplied source), as
  // Connect would have built it. -1 while collecting or for null.
  std::int32_t AttachCollector(DataCollector* collector);
  // Prepares and connects the collector and loads the channel's available
  // types. -1 without a collector; the collector's non-zero connect result
  // as is.
  std::int32_t Open();
  std::int32_t Reconnect();

  // Starts a new collect: the new id (and DState_Waiting) stamped into the
  // scans that follow.
  std::uint32_t StartNewCollect(std::int32_t mode);

  // Registrations take effect at the next ApplyNotificationChanges.
  std::int32_t RegisterDataNotifications(DQueue* queue, std::uint32_t types, std::uint32_t subtypes);
  std::int32_t ClearDataNotifications(DQueue* queue, std::uint32_t types);
  // Rebuilds what the instrument and the chain must deliver from the
  // registrations; returns the new generation.
  std::int32_t ApplyNotificationChanges();
  // The subtype mask registered for (queue, type), 0 when none.
  std::uint32_t GetRegisteredSubTypes(DQueue* queue, std::uint32_t type);
  std::int32_t GetRegistrationCount();

  std::uint32_t GetAvailTypes();
  std::uint32_t GetAvailSubTypes(std::uint32_t type);
  void SetSourcesToSave(std::uint32_t singles, std::uint32_t coadds);

  // Background SBeam (0x100) or MiniSBeam (0x200) for the collect modes
  // that use them (1, 50, 100); null otherwise. No reference is added.
  GenericData* GetReferenceObject(std::int32_t type, std::int32_t mode);
  // The spectrum of `sample` against `background`, recording both as its
  // sources; owned by the caller. Null when none could be made.
  Spectrum* ComputeSpectrum(SBeam* background, SBeam* sample, std::int32_t type);

  std::int32_t SetActiveCollectState(bool on);
  std::int32_t SetAppLedState(std::int32_t state);
  bool IsCollecting();
  void SetCollecting(bool on);

  // Forwards to the collector; -1 without one.
  std::int32_t GetHwVal(std::uint32_t key, void* value, std::int32_t* length, std::uint32_t flags);
  std::int32_t SetHwVal(std::uint32_t key, const void* value, std::int32_t length, std::uint32_t flags);
  std::int32_t SetHwValAsync(std::uint32_t key, const void* value, std::int32_t length, std::uint32_t flags,
                             std::uint32_t* sequence);
  std::int32_t SetMultipleVals(MetaVals* list, std::int32_t kind, std::uint32_t* sequence);
  // -1 without a collector; otherwise 1 when the command has finished (and
  // *status holds its status), 0 while it runs.
  std::int32_t GetAsyncCmdStatus(std::uint32_t sequence, std::int32_t* status);
  // The collector for index <= 0, else null.
  DataCollector* GetCollector(std::int32_t index);

  // The queue that receives the notices (the instrument object's data task).
  void SetNotifyQueue(DQueue* queue);
  DQueue* GetNotifyQueue();

  std::int32_t GetCommType();
  std::int32_t GetGeneration();
  std::uint32_t GetCollectId();
  std::int32_t GetDState();
  FilterChain* GetChain() { return m_pChain; }
  std::int32_t GetActiveBlockCount();
  // The bound on scans in flight from the collector (ScanFlowGate.h): every
  // collector the manager opens posts through it.
  nalto::ScanFlowGate& GetScanFlow() { return m_ScanFlow; }
  const DmAvailTypes& GetAvailRecord() const { return m_Avail; }

  // The available-types record of a channel.
  static DmAvailTypes GetChannelTypes(std::int32_t commType);
  // What the instrument of `channel` must send for requirements (reqS,
  // reqC): raw data alone when the host makes anything from it.
  static void ComputeInstrumentTypes(const DmAvailTypes& channel, std::uint32_t reqS, std::uint32_t reqC,
                                     std::uint32_t* instS, std::uint32_t* instC);
  // Writes the host's memory status into the scan's MetaVals (a reading at
  // most HostMemoryTimings::maxAgeMs old). 0, or -1 without a scan or
  // MetaVals. On the task's thread.
  std::int32_t AddHostMemoryInfo(ScanInfo* si);

 protected:
  std::uint32_t TaskEntry() override;

 private:
  friend class DataManagerTestPeer;

  // Holds the task's data lock for a scope.
  class DataGuard {
   public:
    explicit DataGuard(DataManager& dm) : m_dm(dm) { m_dm.LockData(); }
    ~DataGuard() { m_dm.UnlockData(); }
    DataGuard(const DataGuard&) = delete;
    DataGuard& operator=(const DataGuard&) = delete;

   private:
    DataManager& m_dm;
  };

  // Keyed by its data type (one bit) in m_Registrations.
  struct Registration {
    std::uint32_t subtypes;
    DQueue* queue;
  };

  void Dispatch(DMsg* msg);
  std::int32_t HandleNewDataScan(DataMsg* msg);
  std::int32_t HandleStatusOnly(GenericData* object);
  std::int32_t ProcessingDone(DFilterMsg* msg);
  // The next node for the scan after *position with its source (one
  // reference) and reference object; null when none is left.
  Filter* GetNextFilter(ScanInfo* si, GenericData** source, GenericData** reference, std::int32_t* position,
                        std::int32_t mode);
  // Whether a step is made on this thread (Filter::TryConvertHere): only
  // for a scan that entered an empty chain and is still alone in it, with
  // no other scan waiting in the queue, so that scans following each other
  // still have their steps made side by side on the filters' threads.
  bool ConvertHere(const GenericData* source, const GenericData* reference) const;
  bool SendToFilter(Filter* filter, GenericData* source, GenericData* reference, DataBlock* block,
                    MetaVals* meta, ScanInfo* si);
  std::int32_t UpdateCollectState(MetaVals* meta, std::int32_t mode, std::int32_t state,
                                  std::uint32_t subtype);
  void StoreReferenceObjects(ScanInfo* si, std::int32_t mode, std::int32_t state);
  void CheckScanMode(std::int32_t* status, MetaVals* meta);
  // Notices of one scan, posted together (NotifyScanInfo).
  class NoticeBatch;
  // Posts `object`'s notice to every queue registered for it, or adds the
  // notices to `batch` when one is given.
  void NotifyDataRegistrant(GenericData* object, std::int32_t generation, NoticeBatch* batch = nullptr);
  // A scan's notices (its ScanInfo, MetaVals and every object in it) go out
  // together: each registered queue gets its share under one lock and one
  // wake-up (DQueue::PostMany), in the order they were always posted, so
  // that a reader woken by the first notice does not take this thread's
  // CPU again for every one after it.
  void NotifyScanInfo(ScanInfo* si, std::int32_t generation);
  void AddToPullList(ScanInfo* si);
  void ScanFinished(MetaVals* meta);
  // The end of a scan's way through the manager: the collector learns the
  // scan is done, its reference objects are kept, the registrants hear of
  // it (with the block's generation; the current one for a scan without a
  // block, read only now) and it goes on the pull list.
  void DeliverScan(ScanInfo* si, MetaVals* meta, std::int32_t mode, std::int32_t state,
                   const DataBlock* block);
  DataBlock* NewDataBlock();
  void ReleaseDataBlock(DataBlock* block);
  void PostNotice(std::uint32_t code);
  // Posts a plain request to the collector; false without one.
  bool PostToCollector(std::uint32_t code);
  void ReadCollectInfo(MetaVals* meta, std::uint32_t* id, std::int32_t* mode, std::int32_t* state);
  void ReleaseMessage(DMsg* msg);
  // Gives back the flow slot a scan message of the collector holds.
  void EndScanFlow(const DataMsg* msg);

  std::int32_t m_nCommType = 0;
  std::unique_ptr<DataCollector> m_pCollector;
  FilterChain* m_pChain = nullptr;
  DQueue* m_pNotifyQueue = nullptr;
  std::multimap<std::uint32_t, Registration> m_Registrations;
  std::vector<DataBlock*> m_ActiveBlocks;
  nalto::ScanFlowGate m_ScanFlow;
  // The host's memory figures every scan carries; read on the task's thread.
  nalto::HostMemoryCache m_HostMemory;
  // A second scan entered the chain since it was last empty (ConvertHere).
  bool m_bScansOverlap = false;
  bool m_bCollecting = false;
  std::atomic<std::int32_t> m_nGeneration{0};
  std::uint32_t m_nCollectId = 0;
  std::int32_t m_nDState = DState_Idle;
  // The chain's last spectrum creator, or the manager's own when the chain
  // has none.
  SpectrumCreator* m_pSpectrumCreator = nullptr;
  std::unique_ptr<SpectrumCreator> m_pOwnSpectrumCreator;
  GenericData* m_pSBeamBk = nullptr;
  GenericData* m_pMiniSBeamBk = nullptr;
  GenericData* m_pSBeamSample = nullptr;
  GenericData* m_pMiniSBeamSample = nullptr;
  GenericData* m_pSpectrumSample = nullptr;
  DmAvailTypes m_Avail;
  std::atomic<std::uint32_t> m_nSaveSourcesS{0};
  std::atomic<std::uint32_t> m_nSaveSourcesC{0};
  bool m_bWideScan = false;
  std::int32_t m_nSavedServoMode = ServoMode_Normal;
  std::int32_t m_nNormalScanRes = 4;
  bool m_bStopTimerArmed = false;
};

}  // namespace nalto

#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "CollectorMessages.h"
#include "DataRef.h"
#include <nalto/DTaskBase.h>

class DQueue;
class MetaVals;
namespace nalto {
class ScanFlowGate;
}
class RawHwData;
class ScanInfo;
class SystemVals;

namespace nalto {

// Base of the tasks that produce scans: the firmware collector, the
// emulated instrument and the file player. The data manager creates one per
// connection, prepares it with Init, hands it its input queue with
// SetDataQueue, connects it, and then drives it by task messages
// (CollectorMessages.h) and direct calls. The collector posts every scan to
// the data queue as a DataMsg DCN_NEW_DATA (see PostScan) and its notices
// as plain DMsgs.
//
// Threads: TaskEntry runs on the collector's own task; every other
// operation runs on its caller's thread (the data manager's task or an
// application thread). The value lists are guarded by their data locks, the
// wanted type masks by the task's data lock.
//
// Return values are 0 for success and negative for failure unless stated.
// The operations a concrete collector does not replace keep the results
// given here, so callers can treat a negative result as "not supported".
class DataCollector : public DTaskBase {
 public:
  ~DataCollector() override;

  // The queue that receives scans and notices (the data manager's input
  // queue). Returns 0.
  std::int32_t SetDataQueue(DQueue* queue);
  DQueue* GetDataQueue() const { return m_pDataQueue.load(); }
  // The bound on scans in flight to the data queue's owner (ScanFlowGate.h),
  // set with the data queue; null: no bound. The gate outlives the
  // collector.
  void SetScanFlow(nalto::ScanFlowGate* gate);
  // Scans dropped because processing was behind (PostScan without a free
  // slot).
  std::uint64_t ScanFlowDrops() const { return m_nFlowDrops.load(); }

  // Prepares the collector before Connect; every collector creates its
  // value lists here (CreateValueLists).
  virtual std::int32_t Init() = 0;
  virtual std::int32_t Connect();                   // 0
  virtual std::int32_t Reconnect();                 // 0
  virtual std::int32_t Disconnect();                // 0
  virtual std::int32_t ForceDisconnect(bool flag);  // 0
  // The type masks the source can supply; -1 when a pointer is null.
  virtual std::int32_t GetAvailTypes(std::uint32_t* singles, std::uint32_t* coadds) = 0;
  // The data manager's required types for this source.
  virtual std::int32_t SetDataTypes(std::uint32_t singles, std::uint32_t coadds) = 0;
  // Merges the pending settings into the current ones; see the .cpp.
  // 0, or -1 when a list is missing (nothing happens then).
  virtual std::int32_t ApplySettings(bool increment);
  // Reads one value in host form (32-bit integer, float, double, or text
  // with its NUL) into `value`; *length is the buffer's size in bytes.
  virtual std::int32_t GetHwVal(std::uint32_t key, void* value, std::int32_t* length,
                                std::uint32_t flags);  // -1
  // Writes one value given in host form, `length` bytes at `value`. Flag
  // bit DC_HWVAL_COMMIT marks the last write of a group.
  virtual std::int32_t SetHwVal(std::uint32_t key, const void* value, std::int32_t length,
                                std::uint32_t flags);  // -1
  virtual std::int32_t SetHwValAsync(std::uint32_t key, const void* value, std::int32_t length,
                                     std::uint32_t flags, std::uint32_t* sequence);  // -1
  // Kind 0 carries a new collect (MKEY_GEN_COLLECT_ID, MKEY_GEN_COLLECT_MODE);
  // other kinds carry settings requests of the instrument object.
  virtual std::int32_t SetMultipleVals(MetaVals* list, std::int32_t kind,
                                       std::uint32_t* sequence);  // -1
  // True when the command of `sequence` has finished; *status is then its
  // status (0 success). Here: finished, status 2, so that requests fail at
  // once on collectors that do not support them.
  virtual bool GetAsyncCmdStatus(std::uint32_t sequence, std::int32_t* status);
  virtual std::int32_t ForceInstInfoUpdate(std::uint32_t* sequence);  // -1
  // A request addressed by a path name, with `length` bytes of data.
  virtual std::int32_t SendAsyncRequest(const char* name, const void* data, std::int32_t length,
                                        std::uint32_t* requestId);  // -1
  // Polls a request: *state 10 pending, 13 finished (then *result and up to
  // *length response bytes into dest). Here: *state 0, -1.
  virtual std::int32_t GetAsyncResponse(std::uint32_t requestId, std::uint32_t* state, std::int32_t* result,
                                        void* dest, std::int32_t* length);
  virtual std::int32_t StartCollectBkgnd();   // 0
  virtual std::int32_t StartCollectSample();  // 0
  virtual std::int32_t Reserved20();          // -1
  // Both flags false, 0 (null pointers are skipped).
  virtual std::int32_t Reserved21(bool* first, bool* second);
  // Replaces the current settings by a copy of `list`, keeping the change
  // bits; see the .cpp. 0, or -1 without a current list or a list.
  virtual std::int32_t CopySettings(MetaVals* list);
  virtual std::int32_t RefreshSystemVals() = 0;
  // Called by the data manager with each finished scan's MetaVals. Nothing
  // here.
  virtual void ScanFinished(MetaVals* meta);
  virtual std::int32_t GetNvMemVal(std::uint32_t id, void* dest, std::int32_t* length);      // 0
  virtual std::int32_t SetNvMemVal(std::uint32_t id, const void* src, std::int32_t length);  // 0
  virtual std::int32_t SendMsg(std::uint32_t command, const void* data, std::int32_t length, void* reply,
                               std::int32_t* replyLength);  // -1
  // Scans lost: here the scans dropped because processing was behind
  // (ScanFlowDrops, at most INT32_MAX).
  virtual std::int32_t GetLossCount();
  // Stores the value; milliseconds, interpreted by the firmware collector.
  virtual void SetNewDataTimeout(std::int32_t ms);
  // The channel number (CommType) of the collector.
  virtual std::int32_t GetCommType() = 0;

  // The value lists (null before Init). They stay owned by the collector;
  // a caller that reads one while the collector runs holds its data lock.
  MetaVals* GetCurrentSettings() const { return m_pCurrentSettings.get(); }
  MetaVals* GetPendingSettings() const { return m_pPendingSettings.get(); }
  SystemVals* GetSystemVals() const { return m_pSystemVals.get(); }
  std::int32_t GetNewDataTimeout() const { return m_nNewDataTimeout.load(); }
  // The wanted type masks, read under the task's data lock.
  void GetWantedTypes(std::uint32_t* singles, std::uint32_t* coadds);

 protected:
  // The subclass names the task and starts it (StartTask(8)) in its own
  // constructor, and ends it (DeleteTask) first thing in its destructor,
  // before anything its task body uses goes away.
  DataCollector(const char* name, std::uint8_t priority);

  // Creates both MetaVals (default capacity) and the SystemVals; lists that
  // already exist (an earlier Init) are kept. 0, or -1 when an allocation
  // failed. The lists' data locks are taken in the order current settings,
  // pending settings (or system values), then any other list.
  std::int32_t CreateValueLists();
  // A raw block of at least `capacity` words with one reference, or null:
  // from the block source when one is installed, else from the raw block
  // pool. The source lets a test stand in for an exhausted pool; it is set
  // before the task is first asked for a scan.
  typedef RawHwData* (*RawBlockSource)(std::int32_t capacity);
  RawHwData* AllocRawBlock(std::int32_t capacity);
  RawBlockSource m_pfnRawBlockSource = nullptr;

  // Stores the wanted type masks under the task's data lock.
  void SetWantedTypes(std::uint32_t singles, std::uint32_t coadds);

  // Posts a scan to the data queue: DataMsg DCN_NEW_DATA, parameter 0,
  // m_pObject = scan (its reference passes to the receiver), m_pObject2 =
  // meta (no reference of its own), values 0 and DC_SCAN_WHOLE. Without a
  // data queue the scan is released. With a scan flow gate the scan takes
  // the slot WaitForScanSlot reserved, or else a free one; when none is free
  // the scan is dropped: released, counted and traced (processing is
  // behind and a live source cannot wait). 0, or -1 when it was not
  // delivered.
  std::int32_t PostScan(ScanInfo* scan, MetaVals* meta);
  // For a source that can wait (file playback), called on the task before
  // it makes a scan: reserves a slot of the scan flow gate for the next
  // PostScan, waiting as long as the chain is full. Returns false, with no
  // slot, as soon as a message that changes what the task does waits on
  // its queue (see WaitQuiet). True at once without a gate or with a slot
  // still reserved.
  bool WaitForScanSlot();
  // Gives back a slot reserved and not used (a collection that stopped).
  void ReturnScanSlot();
  // Waits `ms` milliseconds on the task's queue: true when the time passed,
  // false as soon as a message that changes what the task does waits there
  // (the exit message, a start or a stop; it is not taken). A single-scan
  // request waits its turn. Task thread only; the delays of a collector
  // wait here, so that a stop or the exit message ends them at once.
  bool WaitQuiet(std::int32_t ms);
  // Posts a plain notice DMsg (reply queue = own input queue) to `queue`;
  // nothing for a null queue. 0 or -1.
  std::int32_t PostNotice(DQueue* queue, std::uint32_t code, std::int32_t param);

  std::atomic<DQueue*> m_pDataQueue{nullptr};
  // The collector's own lists (see CreateValueLists): the settings lists
  // hold one reference each, the system values list is owned outright.
  DataRef<MetaVals> m_pCurrentSettings;
  DataRef<MetaVals> m_pPendingSettings;
  std::unique_ptr<SystemVals> m_pSystemVals;
  std::uint32_t m_nAvailSingles = 0;
  std::uint32_t m_nAvailCoadds = 0;
  std::uint32_t m_nWantedSingles = 0;  // task data lock
  std::uint32_t m_nWantedCoadds = 0;   // task data lock
  std::atomic<std::int32_t> m_nNewDataTimeout{-1};

 private:
  std::atomic<nalto::ScanFlowGate*> m_pScanFlow{nullptr};
  bool m_bSlotReserved = false;  // task thread only
  std::atomic<std::uint64_t> m_nFlowDrops{0};

  friend class DataCollectorTestPeer;
  void ReleaseValueLists();
};

// Flag bit of SetHwVal: the last write of a group; the collector applies
// the pending settings after it.
constexpr std::uint32_t DC_HWVAL_COMMIT = 0x01;

}  // namespace nalto

#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "CollectorTimings.h"
#include "DataCollector.h"
#include "FirmwareProtocol.h"

class GenericData;
class MetaVals;
class ScanInfo;
class ValList;

namespace nalto {

class FtirDeviceIf;

// The data collector of a real instrument: talks to the firmware with the
// message protocol over the transport it owns (USB, network, serial). It
// opens and closes the firmware connection, starts and stops collections,
// polls the firmware for finished scans, pulls each scan's objects and
// metadata into a ScanInfo for the data manager, watches for loss of the
// link and for the firmware's shutdown notices, and carries out the value,
// memory, request and generic message calls routed to it.
//
// Threads: the task loop runs on the collector's own thread; every other
// operation on its caller's thread. The transport's exchange lock keeps
// whole exchanges apart; the wanted type masks are guarded by the task's
// data lock; the connection state, counters and poll settings are atomics.
class ColdDataCollector : public DataCollector {
 public:
  // Takes ownership of `device` (deleted with the collector).
  explicit ColdDataCollector(FtirDeviceIf* device, const CollectorTimings& timings = {});
  ~ColdDataCollector() override;

  std::int32_t Init() override;
  // 0; -1 the transport did not open; -2 the link is lost or the connect
  // transfer failed; -4 the firmware refused the connection; -3 the
  // post-connect failed.
  std::int32_t Connect() override;
  std::int32_t Reconnect() override;
  std::int32_t Disconnect() override;
  std::int32_t ForceDisconnect(bool flag) override;
  std::int32_t GetAvailTypes(std::uint32_t* singles, std::uint32_t* coadds) override;
  std::int32_t SetDataTypes(std::uint32_t singles, std::uint32_t coadds) override;
  std::int32_t GetHwVal(std::uint32_t key, void* value, std::int32_t* length, std::uint32_t flags) override;
  std::int32_t SetHwVal(std::uint32_t key, const void* value, std::int32_t length,
                        std::uint32_t flags) override;
  std::int32_t SetHwValAsync(std::uint32_t key, const void* value, std::int32_t length, std::uint32_t flags,
                             std::uint32_t* sequence) override;
  std::int32_t SetMultipleVals(MetaVals* list, std::int32_t kind, std::uint32_t* sequence) override;
  bool GetAsyncCmdStatus(std::uint32_t sequence, std::int32_t* status) override;
  std::int32_t ForceInstInfoUpdate(std::uint32_t* sequence) override;
  std::int32_t SendAsyncRequest(const char* name, const void* data, std::int32_t length,
                                std::uint32_t* requestId) override;
  std::int32_t GetAsyncResponse(std::uint32_t requestId, std::uint32_t* state, std::int32_t* result,
                                void* dest, std::int32_t* length) override;
  std::int32_t StartCollectBkgnd() override;
  std::int32_t StartCollectSample() override;
  std::int32_t RefreshSystemVals() override;
  std::int32_t GetNvMemVal(std::uint32_t id, void* dest, std::int32_t* length) override;
  std::int32_t SetNvMemVal(std::uint32_t id, const void* src, std::int32_t length) override;
  std::int32_t SendMsg(std::uint32_t command, const void* data, std::int32_t length, void* reply,
                       std::int32_t* replyLength) override;
  std::int32_t GetLossCount() override;
  void SetNewDataTimeout(std::int32_t ms) override;
  std::int32_t GetCommType() override;

  // The battery words; opens the transport when it is not open.
  std::int32_t GetBatStatus(FwBatteryWords* words);

  // Read-outs.
  std::int32_t GetConnState() const { return m_nConnState.load(); }
  std::uint16_t GetFwCmdVersion() const { return m_nFwCmdVersion.load(); }
  std::int32_t GetFillPollLimit() const { return m_nFillPollLimit.load(); }
  std::int32_t GetCollectPollMs() const { return m_nCollectPollMs.load(); }
  std::int32_t GetFillPollMs() const { return m_nFillPollMs.load(); }
  bool GetFillTimeoutEnabled() const { return m_bFillTimeoutEnabled.load(); }
  // Scans the firmware had ready that could not be delivered (no ScanInfo).
  std::uint32_t GetDroppedScans() const { return m_nDroppedScans.load(); }
  std::uint32_t GetScanCounter() const { return m_nScanCounter.load(); }
  FtirDeviceIf* GetDevice() const { return m_pDevice.get(); }

  // Test hook: where the task takes each scan's ScanInfo (null: the pool),
  // so that a test can stand in for an exhausted pool. Set before the first
  // collection starts.
  using ScanInfoSource = ScanInfo* (*)();
  void SetScanInfoSource(ScanInfoSource source) { m_pfnScanInfoSource = source; }

 protected:
  std::uint32_t TaskEntry() override;

 private:
  enum class State { Idle, Collecting, WaitingForFill, ConnectionLost, ShutdownWait, ShuttingDown };

  std::int32_t Handshake(bool reconnect);
  std::int32_t FillValList(ValList* list, std::uint32_t listType);
  // Task loop pieces (task thread).
  void HandleIdleMessage(DMsg* msg, State& state, DQueue*& requester);
  void ProcessMsg(DMsg* msg, State& state, DQueue*& requester);
  void Collect(State& state, DQueue*& requester, std::int32_t& fillCount);
  std::int32_t StartHwCollecting();
  void StopCollect(DQueue* queue, std::int32_t value);
  void ConnectionLost(DQueue* queue, State& state);
  std::int32_t GetScan();
  std::int32_t LoadObject(std::uint32_t type, bool coadd, GenericData** object);
  void FixUp(GenericData* object, MetaVals* meta, bool single);
  void CheckScanStatus(MetaVals* meta);
  void TraceDataRate();

  const CollectorTimings m_Timings;
  std::unique_ptr<FtirDeviceIf> m_pDevice;
  FirmwareProtocol m_Protocol;

  std::atomic<std::int32_t> m_nConnState{0};
  std::atomic<std::int32_t> m_nLossCount{0};
  std::atomic<std::uint16_t> m_nFwCmdVersion{0};
  std::atomic<std::uint32_t> m_nScanCounter{0};
  std::atomic<std::int32_t> m_nCommType{1};
  std::atomic<std::int32_t> m_nFillPollLimit{0};
  std::atomic<bool> m_bFillTimeoutEnabled{true};
  std::atomic<std::int32_t> m_nCollectPollMs{0};
  std::atomic<std::int32_t> m_nFillPollMs{0};
  std::atomic<std::uint32_t> m_nDroppedScans{0};
  std::atomic<std::uint32_t> m_nAvailSinglesA{0}, m_nAvailCoaddsA{0};

  // Task thread only.
  std::uint64_t m_nXferTimeMs = 0;
  std::uint64_t m_nXferBytes = 0;
  std::uint64_t m_nXferStart = 0;
  std::int32_t m_nFirstChannelPos = 0;
  std::int32_t m_nSecondChannelPos = 1;
  std::int32_t m_nSamplingTech = 0;
  bool m_bSamplingTechKnown = false;
  std::vector<std::uint8_t> m_ObjectBuffer;
  ScanInfoSource m_pfnScanInfoSource = nullptr;
};

}  // namespace nalto

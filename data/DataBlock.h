#pragma once
#include <cstddef>
#include <cstdint>

#include <nalto/GenericData.h>
#include <nalto/ManagedData.h>

class ScanInfo;

namespace nalto {

class FilterChain;

// The pooled record that carries one scan through the processing chain: the
// scan (one reference held by the block), the chain it runs through and the
// node it is at, and the generation, subtype and collect state it was taken
// with. Everything is 0 or null when constructed.
//
// A block is handed from task to task with its messages and used by one
// task at a time; it does not lock.
//
// The scan accessors are templates so that this header needs no ScanInfo
// definition: they are instantiated where a ScanInfo is known, and the
// conversion to and from the data object base is checked there.
class DataBlock : public ManagedData {
 public:
  DataBlock();
  ~DataBlock() override;

  // Releases the held scan and clears it; block number and collect state
  // 0. The other fields keep their values until next set.
  void Reset() override;

  std::int32_t GetBlockNum() const { return m_nBlockNum; }
  void SetBlockNum(std::int32_t blockNum) { m_nBlockNum = blockNum; }
  std::int32_t GetChainPos() const { return m_nChainPos; }
  void SetChainPos(std::int32_t pos) { m_nChainPos = pos; }
  // The chain's reference is managed by whoever sets it.
  FilterChain* GetFilterChain() const { return m_pChain; }
  void SetFilterChain(FilterChain* chain) { m_pChain = chain; }
  std::int32_t GetGeneration() const { return m_nGeneration; }
  void SetGeneration(std::int32_t generation) { m_nGeneration = generation; }
  std::uint32_t GetSubType() const { return m_nSubType; }
  void SetSubType(std::uint32_t mask) { m_nSubType = mask; }
  std::int32_t GetCollectState() const { return m_nCollectState; }
  void SetCollectState(std::int32_t state) { m_nCollectState = state; }

  // The held scan, no reference added.
  template <class S = ScanInfo>
  S* GetScanInfo() const {
    return static_cast<S*>(m_pScan);
  }
  // Takes over the caller's reference to the scan. A different scan held
  // before is released.
  template <class S = ScanInfo>
  void SetScanInfo(S* scan) {
    SetScanObject(scan);
  }
  void SetScanInfo(std::nullptr_t) { SetScanObject(nullptr); }

 private:
  void SetScanObject(GenericData* scan);

  std::int32_t m_nBlockNum;
  std::int32_t m_nChainPos;
  FilterChain* m_pChain;
  std::int32_t m_nGeneration;
  std::uint32_t m_nSubType;
  GenericData* m_pScan;
  std::int32_t m_nCollectState;
};

}  // namespace nalto

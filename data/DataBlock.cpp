/*
 * Keeps the block's one scan reference balanced across reuse: Reset and the header's SetScanInfo
 * both go through SetScanObject, which releases the scan it displaces.
 */
#include "DataBlock.h"

namespace nalto {

DataBlock::DataBlock()
    : m_nBlockNum(0),
      m_nChainPos(0),
      m_pChain(nullptr),
      m_nGeneration(0),
      m_nSubType(0),
      m_pScan(nullptr),
      m_nCollectState(0) {}

DataBlock::~DataBlock() = default;

void DataBlock::Reset() {
  SetScanObject(nullptr);
  m_nBlockNum = 0;
  m_nCollectState = 0;
}

void DataBlock::SetScanObject(GenericData* scan) {
  GenericData* previous = m_pScan;
  m_pScan = scan;
  if (previous != nullptr && previous != scan) previous->Release();
}

}  // namespace nalto

#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "DataCollector.h"
#include <nalto/KeyTable.h>

class MetaVals;
class RawHwData;
class ScanInfo;

namespace nalto {

// Base of the collectors that make their scans on the host rather than
// receive them from an instrument: the emulated instrument and the file
// player. Both deliver raw hardware data only, stamp the collect ID and mode
// given through SetHwVal into every scan, and run the same task: idle until
// a start or single-scan request, then while collecting one scan after
// another; after a scan that found no memory, one attempt a second until a
// scan succeeds again. A stop request is answered with
// DCN_STOPPED_COLLECTING 0.
class HostScanCollector : public DataCollector {
 public:
  ~HostScanCollector() override;

  // Raw hardware data as singles, no coadds. -1 when a pointer is null.
  std::int32_t GetAvailTypes(std::uint32_t* singles, std::uint32_t* coadds) override;
  // 0 when the singles are exactly raw hardware data, else -1.
  std::int32_t SetDataTypes(std::uint32_t singles, std::uint32_t coadds) override;

 protected:
  // Results of ProduceScan that the task acts on; a subclass may add other
  // negative ones.
  static constexpr std::int32_t kScanOk = 0;
  static constexpr std::int32_t kScanNoMemory = -99;
  // No scan was made because a message came in while waiting (the delay
  // before a scan, or room in the chain): the task handles it first.
  static constexpr std::int32_t kScanInterrupted = -97;

  // `tag` begins the collector's own traces ("EDC", "FDC"). As for every
  // collector, the subclass starts the task in its constructor and ends it
  // first thing in its destructor.
  HostScanCollector(const char* name, const char* tag);

  std::uint32_t TaskEntry() override;
  // Produces and posts one scan (runs on the task).
  virtual std::int32_t ProduceScan() = 0;
  // Called on the task before the scan of a start or single-scan request.
  // Nothing here.
  virtual void RewindSource();
  // True when the result of a start request's first scan ends the
  // collection at once: the requester then gets DCN_STOPPED_COLLECTING -1.
  // False here.
  virtual bool StartFailed(std::int32_t result);

  // Bytes a host-form value of the key's type takes; 0 for text and for keys
  // that are not values.
  static std::int32_t HostValueSize(std::uint32_t key);
  // A text of at most `size` bytes that need not end in NUL, as a
  // NUL-terminated text of at most the longest stored length.
  struct BoundedText {
    BoundedText(const void* p, std::size_t size);
    char text[KEY_MAX_TEXT_CHARS + 1];
  };
  // A host-form value of MKEY_GEN_COLLECT_ID / _MODE becomes the collect ID
  // / mode of the following scans; other keys are ignored.
  void TakeCollectKey(std::uint32_t key, const void* value);
  // A new scan holding `block` (one reference of the scan's own) and a copy
  // of the current settings, which is stamped with the collect ID, mode and
  // state (collecting); *meta is that copy, or null when there are no
  // settings or the MetaVals pool is empty (traced). Null when no ScanInfo
  // could be allocated (traced; the copy is released then).
  ScanInfo* NewScan(RawHwData* block, MetaVals** meta);

  const char* const m_szTag;
  RawHwData* m_pPendingBlock = nullptr;  // task thread only
  std::int32_t m_nScanCounter = 0;       // task thread only
  std::atomic<std::int32_t> m_nCollectId{0};
  std::atomic<std::int32_t> m_nCollectMode{0};
};

}  // namespace nalto

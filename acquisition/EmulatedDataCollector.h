#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "HostScanCollector.h"
#include <nalto/InstrumentRecords.h>

namespace nalto {

// The collector of channel 90: stands in for an instrument. It answers the
// settings and identity queries from value lists filled with a fixed
// emulated instrument and, while collecting, delivers a scan every half
// second by replaying two recorded raw hardware blocks alternately. It also
// answers the two FPGA register path requests with fixed data, through the
// process-wide request tracker (AsyncRequestManager::Global).
class EmulatedDataCollector : public HostScanCollector {
 public:
  static constexpr std::int32_t kCommType = 90;
  // Words of each recorded raw block.
  static constexpr std::int32_t kBlockWords = 58515;
  // Milliseconds slept before each scan is produced.
  static constexpr std::int32_t kScanIntervalMs = 500;

  EmulatedDataCollector();
  ~EmulatedDataCollector() override;

  // Creates the value lists, stores the identity and the settings.
  std::int32_t Init() override;
  // System-realm keys read the identity, meta-realm keys the current
  // settings. Numbers need *length >= 4 (8 for a double) and leave *length
  // as it is; a text (system realm only) needs its length + 1 and sets
  // *length to that. Too small: *length 0, -1. -2 for an absent key or a
  // text in the meta realm.
  std::int32_t GetHwVal(std::uint32_t key, void* value, std::int32_t* length, std::uint32_t flags) override;
  // System realm: the identity; meta realm: the pending settings, applied
  // when flags has DC_HWVAL_COMMIT. MKEY_GEN_COLLECT_ID / _MODE also become
  // the collect ID / mode stamped into every following scan. -1 for a
  // value shorter than its type, -2 for a key that is not a value type.
  std::int32_t SetHwVal(std::uint32_t key, const void* value, std::int32_t length,
                        std::uint32_t flags) override;
  // Applies every entry of the list's packed image as SetHwVal does, and
  // the pending settings once after the last. 0, or -1 when an entry failed
  // or the list has no data. No sequence number is produced.
  std::int32_t SetMultipleVals(MetaVals* list, std::int32_t kind, std::uint32_t* sequence) override;
  // Every command counts as finished with status 0.
  bool GetAsyncCmdStatus(std::uint32_t sequence, std::int32_t* status) override;
  // Counts the calls; the count is the sequence number.
  std::int32_t ForceInstInfoUpdate(std::uint32_t* sequence) override;
  // "/fpga/regs/getb" and "/fpga/regs/setb" only, answered at once.
  std::int32_t SendAsyncRequest(const char* name, const void* data, std::int32_t length,
                                std::uint32_t* requestId) override;
  std::int32_t GetAsyncResponse(std::uint32_t requestId, std::uint32_t* state, std::int32_t* result,
                                void* dest, std::int32_t* length) override;
  std::int32_t RefreshSystemVals() override;
  std::int32_t GetCommType() override { return kCommType; }

  // Under the current settings' data lock stores the emulated settings and
  // status values; then copies them into the pending settings. 0.
  virtual std::int32_t InitMetaVals();

  // Puts a sample into the emulated beam: EDC_SAMPLE_NONE (the default) or
  // EDC_SAMPLE_POLYSTYRENE. Scans produced from then on show it: the same
  // two recordings, taken through the film. The first call with the film
  // makes those recordings (a fraction of a second, once per process). 0,
  // or -1 for an unknown sample (nothing changes).
  //
  // Typical use: collect a background with the empty beam, put the film in,
  // collect a sample; its spectrum is the film's absorbance.
  std::int32_t SetEmulatedSample(std::int32_t sample);
  std::int32_t GetEmulatedSample() const { return m_nSample.load(); }

  // Scale of the detector and electronics noise drawn for every scan
  // (nalto::ScanNoise): 1 (the default) is a portable instrument's, 0 gives
  // every scan exactly as recorded. 0, or -1 for a level outside
  // 0..100 or not a number (nothing changes).
  std::int32_t SetNoiseLevel(double level);
  double GetNoiseLevel() const { return m_dNoiseLevel.load(); }

 protected:
  // Produces and posts one scan: 0, or -99 when no raw block could be
  // allocated (the block alternation and the scan counter still advance).
  std::int32_t ProduceScan() override;

 private:
  std::int32_t ApplyWireEntry(std::uint32_t key, const unsigned char* value, std::uint32_t size);

  std::int32_t m_nScanInterval = kScanIntervalMs;
  std::int32_t m_nNextBlock = 0;  // task thread only
  std::atomic<std::uint32_t> m_nUpdateCounter{0};
  std::atomic<std::int32_t> m_nSample{EDC_SAMPLE_NONE};
  std::atomic<double> m_dNoiseLevel{1.0};
  std::vector<std::int32_t> m_vNoisyWords;  // task thread only
};

}  // namespace nalto

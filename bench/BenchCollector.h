#pragma once
#include <atomic>
#include <cstdint>

#include "DataCollector.h"

namespace nalto {

// A collector that stands in for the emulated instrument (it reports the
// emulator's channel and delivers the same scans with the same settings) but
// posts a scan only when the benchmark asks for one, so that the benchmark
// decides the pace and knows the moment each scan was posted.
class BenchCollector : public DataCollector {
 public:
  BenchCollector();
  ~BenchCollector() override;

  // The value lists, filled with the emulated instrument's settings.
  std::int32_t Init() override;
  std::int32_t GetAvailTypes(std::uint32_t* singles, std::uint32_t* coadds) override;
  std::int32_t SetDataTypes(std::uint32_t singles, std::uint32_t coadds) override;
  // Takes the collect id and mode of a new collect (kind 0).
  std::int32_t SetMultipleVals(MetaVals* list, std::int32_t kind, std::uint32_t* sequence) override;
  // Accepts the data manager's servo mode writes.
  std::int32_t SetHwVal(std::uint32_t key, const void* value, std::int32_t length,
                        std::uint32_t flags) override;
  std::int32_t RefreshSystemVals() override;
  std::int32_t GetCommType() override;

  // Builds the next scan (the recorded blocks alternate) and posts it to the
  // data queue as the emulated collector does. Returns its scan number, or -1
  // when it could not be made; *postNs (steady clock) is taken right before
  // the post.
  std::int32_t PostNextScan(std::int64_t* postNs);
  // Coadd count stamped into the following scans.
  void SetCoaddCount(std::int32_t count);

 protected:
  std::uint32_t TaskEntry() override;

 private:
  std::atomic<std::int32_t> m_nCollectId{0};
  std::atomic<std::int32_t> m_nCollectMode{0};
  std::int32_t m_nNextBlock = 0;
  std::int32_t m_nScanCounter = 0;
};

}  // namespace nalto

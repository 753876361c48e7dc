#pragma once
#include <cstdint>
#include <limits>
#include <vector>

#include <nalto/CpuFeatures.h>

namespace nalto {

// Figures of the analog laser channel of one scan.
struct LaserStats {
  std::int32_t maxVal = std::numeric_limits<std::int32_t>::min();
  std::int32_t minVal = std::numeric_limits<std::int32_t>::max();
  std::int32_t maxIndex = -1;
  std::int32_t minIndex = -1;
  std::int32_t maxPeakToPeak = std::numeric_limits<std::int32_t>::min();  // largest
  std::int32_t minPeakToPeak = std::numeric_limits<std::int32_t>::max();  // smallest
  std::int32_t maxPeakToPeakIndex = -1;
  std::int32_t minPeakToPeakIndex = -1;
};

// The alternating maximum / minimum search over the analog laser channel.
//
// From sample 0 the search finds the next local maximum and the next local
// minimum; whichever comes first is the first extremum, and from there it
// takes maxima and minima in turn until it reaches the last sample. Each
// extremum becomes a provisional crossing position (its sample index in fine
// units plus its interpolated sub-sample offset); the first ten are kept, to
// tell which kind of extremum the timestamped crossings start on.
//
// Along the way it tracks the global maximum and minimum of the channel and,
// before each provisional entry after the first, the peak-to-peak distance
// of the last maximum and minimum. Only samples below index 30000 count for
// these statistics.
//
// The search state belongs to one scan: every Search starts afresh, and a
// peak-to-peak distance is only formed once the scan has yielded both a
// maximum and a minimum, so it is always the difference of two samples
// (saturated to 32 bits). Each distance is compared with both the largest
// and the smallest so far, so the first one counts for both.
class LaserExtrema {
 public:
  static constexpr std::int32_t kKeptEntries = 10;
  static constexpr std::int32_t kStatsIndexLimit = 30000;

  // Searches y[0 .. count-1] (count <= 0: nothing, no entries); phases is
  // the number of fine units per sample. Reads nothing outside y. The
  // working arrays grow to the largest count searched and are reused.
  // `path` picks the instructions; every path gives the same results.
  void Search(const std::int32_t* y, std::int32_t count, std::int32_t phases,
              VectorPath path = CpuFeatures::Fastest());

  const LaserStats& Stats() const { return m_stats; }
  // The first extremum of the last search was a maximum.
  bool FirstIsMaximum() const { return m_bFirstIsMax; }
  // Provisional entries the last search made (all of them, not only the kept
  // ones) and the kept ones, in fine units.
  std::int32_t EntryCount() const { return m_nEntries; }
  std::int32_t KeptCount() const { return m_nEntries < kKeptEntries ? m_nEntries : kKeptEntries; }
  std::int64_t Kept(std::int32_t k) const { return m_kept[k]; }
  // True when position lies within tolerance (exclusive) of a kept entry.
  bool NearKept(std::int64_t position, std::int64_t tolerance) const;

 private:
  bool m_bFirstIsMax = false;

  LaserStats m_stats;
  std::int32_t m_nEntries = 0;
  std::int64_t m_kept[kKeptEntries] = {};
  // Sample indices and values of the last search's extrema; grow to the
  // largest channel searched and are reused.
  std::vector<std::int32_t> m_vExtrema;
  std::vector<std::int32_t> m_vValues;
};

}  // namespace nalto

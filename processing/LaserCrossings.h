#pragma once
#include <cstdint>
#include <vector>

#include <nalto/CpuFeatures.h>

namespace nalto {

// The table of reference-laser crossings of one scan, decoded from the
// timestamps in the side channel of the raw words, in fine units (P per IR
// sample).
//
// The stream starts with two 16-bit counter readings A and B: the first
// crossing lies at A + (B - A) / 2 half-units, the odd half of B - A pending.
// Every further value g is the interval to the previous crossing in half
// units: g / 2 whole units, two odd halves making one more. The counter lags
// the IR converter, which the laser offset (minus one sample, P) corrects.
//
// B - A is taken modulo 2^16, the width of the counter, so a reading that
// wrapped between A and B still gives the first crossing next to A. Entries
// never exceed the 32-bit range: a table that would, ends there.
//
// The table keeps its storage between scans and grows only when a larger
// block arrives.
class LaserCrossings {
 public:
  // Decodes words[0 .. count-1] (at most count - 1 entries, every value
  // taking four words). A value whose data words lack the valid bit ends the
  // table ("Error: Found Laser Timestamp data without Valid bit set\n",
  // traced at most once per scanCounter). Returns the number of entries.
  std::int32_t Decode(const std::int32_t* words, std::int32_t count, std::int32_t phases,
                      std::int32_t laserOffset, std::int32_t scanCounter);
  // Empties the table (storage kept).
  void Clear() { m_nCount = 0; }

  std::int32_t Count() const { return m_nCount; }
  const std::int32_t* Entries() const { return m_vEntries.data(); }
  std::int32_t operator[](std::int32_t j) const { return m_vEntries[static_cast<std::size_t>(j)]; }

  // Where fine position cb lies between its neighbouring crossings, as a
  // fraction in [0, 1): (cb - c[i-1]) / (c[i] - c[i-1]) for the first entry
  // c[i] above cb. 0 with "Error: Igram peak too late to get next laser
  // edge\n" when no entry lies above cb, or with "Error: Igram peak too early
  // to get previous laser edge\n" when that entry is the first or second.
  double Fraction(std::int64_t cb) const;

  // Velocity curve intervals of the table into out (at most capacity):
  // mode 0 the intervals c[i] - c[i-1] (i >= 1); mode 1 the double
  // intervals c[j] - c[j-2] for j = 2, 4, 6, ...; mode 2 the same for
  // j = 3, 5, 7, ...; any other mode none. Then trailing entries are dropped
  // while the last one exceeds the mean of the entries left (integer
  // division) by more than 25: the mirror's turnaround at the end of the
  // scan. Returns the number of entries kept.
  // `path` picks the instructions; every path gives the same intervals.
  std::int32_t Intervals(std::int32_t mode, std::int32_t* out, std::int32_t capacity,
                         VectorPath path = CpuFeatures::Fastest()) const;

 private:
  std::vector<std::int32_t> m_vEntries;
  std::int32_t m_nCount = 0;
  std::int32_t m_nLastReportedScan = -1;
};

}  // namespace nalto

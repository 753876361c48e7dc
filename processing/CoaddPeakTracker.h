#pragma once
#include <array>
#include <cstdint>

namespace nalto {

// Positions of the most recent accepted positive interferogram peaks (at
// most kMaxPositions; the oldest goes first) with their sum and integer
// mean. Fixed storage: tracking never allocates.
class CoaddPeakTracker {
 public:
  static constexpr std::int32_t kMaxPositions = 64;

  void Clear();
  bool Empty() const { return m_nCount == 0; }
  std::int32_t GetCount() const { return m_nCount; }
  // Sum of the held positions divided by their count (truncating); 0 when
  // empty.
  std::int32_t GetMean() const { return m_nMean; }
  // |position - mean|.
  std::int64_t Distance(std::int32_t position) const;
  // Appends a position, dropping the oldest when kMaxPositions are held.
  void Add(std::int32_t position);

 private:
  std::array<std::int32_t, kMaxPositions> m_positions{};
  std::int32_t m_nFirst = 0;  // index of the oldest position
  std::int32_t m_nCount = 0;
  std::int64_t m_nSum = 0;
  std::int32_t m_nMean = 0;
};

}  // namespace nalto

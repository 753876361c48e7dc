#pragma once
#include <atomic>
#include <cstdint>

#include <nalto/BufferData.h>
#include <nalto/NaltoExport.h>

// The instrument's raw block for one scan: 32-bit words in interleaved
// pairs, one word of each pair per channel. The first channel is the
// reference laser, the second the IR detector; the channel positions (0 or
// 1) say where in each pair a channel's word stands. A channel sample is its
// word shifted right arithmetically by 8 bits; the low byte carries flags.
// Names, self-test check and files: BufferData.h.
class NALTO_API RawHwData : public BufferData<std::int32_t> {
 public:
  explicit RawHwData(std::int32_t capacity);
  ~RawHwData() override;

  // Writes an even number of words: an odd size is first reduced by one (in
  // the object too). When the first channel's position is not 0, the upper
  // 24 bits of the two words of each pair are exchanged (low bytes stay), so
  // that a file always holds the laser channel in its even words.
  std::int32_t WriteBinary(std::ostream& stream) override;

  void SetChannelPositions(std::int32_t first, std::int32_t second);
  std::int32_t GetFirstChannelPos() const { return m_nFirstChannel.load(std::memory_order_relaxed); }
  std::int32_t GetSecondChannelPos() const { return m_nSecondChannel.load(std::memory_order_relaxed); }
  // Laser sample i: word 2 * i + first position, shifted right by 8; IR
  // sample i likewise with the second position. A word beyond the size
  // gives 0.
  std::int32_t GetFirstChannel(std::int32_t index);
  std::int32_t GetSecondChannel(std::int32_t index);
  // Copies min(count, capacity) words and sets the size to that number
  // (under the data lock). Returns the number copied; -1 for null words.
  std::int32_t SetFromWords(const std::int32_t* words, std::uint32_t count);

 private:
  std::int32_t ChannelSample(std::int32_t index, std::int32_t position);

  std::atomic<std::int32_t> m_nFirstChannel{0};
  std::atomic<std::int32_t> m_nSecondChannel{1};
};

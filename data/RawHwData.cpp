/*
 * Stores raw hardware words in interleaved pairs, one word per channel, and hands out one
 * channel's samples by index. Two atomic positions say which word of a pair belongs to which
 * channel, and both the sample getters and the binary writer follow them. `SetFromWords` fills the
 * block under a write lock.
 */
#include <nalto/RawHwData.h>

#include <algorithm>
#include <cstring>
#include <ostream>

#include "DataFiles.h"

using namespace nalto;

RawHwData::RawHwData(std::int32_t capacity) : BufferData(DATATYPE_RAWHWDATA, capacity) {}

RawHwData::~RawHwData() = default;

void RawHwData::SetChannelPositions(std::int32_t first, std::int32_t second) {
  m_nFirstChannel.store(first, std::memory_order_relaxed);
  m_nSecondChannel.store(second, std::memory_order_relaxed);
}

std::int32_t RawHwData::ChannelSample(std::int32_t index, std::int32_t position) {
  // Index 3 at position 1 reads word 7. The 64-bit product cannot overflow, and the separate test
  // on `index` stops index -1 with position 2 from reaching word 0.
  const std::int64_t word = 2 * static_cast<std::int64_t>(index) + position;
  if (index < 0 || word < 0 || word >= static_cast<std::int64_t>(GetSize())) return 0;
  // The low byte is not part of the sample: 0x00012A05 gives 0x12A.
  return Elements()[static_cast<std::size_t>(word)] >> 8;
}

std::int32_t RawHwData::GetFirstChannel(std::int32_t index) {
  return ChannelSample(index, GetFirstChannelPos());
}

std::int32_t RawHwData::GetSecondChannel(std::int32_t index) {
  return ChannelSample(index, GetSecondChannelPos());
}

std::int32_t RawHwData::SetFromWords(const std::int32_t* words, std::uint32_t count) {
  if (words == nullptr) return -1;
  void* data = nullptr;
  if (LockForWrite(&data) != 0) return -1;
  // Words beyond the capacity are dropped; the result tells how many were kept.
  const std::uint32_t n = std::min(count, GetCapacity());
  if (n != 0) std::memcpy(data, words, static_cast<std::size_t>(n) * sizeof(std::int32_t));
  UnlockWithSize(DATASTATE_UNCHANGED, n);
  return static_cast<std::int32_t>(n);
}

std::int32_t RawHwData::WriteBinary(std::ostream& stream) {
  std::uint32_t n = GetSize();
  // The loop below reads whole pairs, so 7 words become 6, in the object as well.
  if (n % 2 != 0) {
    --n;
    SetSize(n);
  }
  if (GetFirstChannelPos() == 0) {
    return WriteBinaryFile(*this, stream, Elements(), n, sizeof(std::int32_t));
  }
  if (WriteHeader(stream, 0) != 0) return -1;
  // Pairs with the laser word second: exchange the words' upper 24 bits.
  const std::int32_t* d = Elements();
  unsigned char chunk[4096];
  std::size_t used = 0;
  auto put = [&](std::uint32_t w) {
    chunk[used++] = static_cast<unsigned char>(w);
    chunk[used++] = static_cast<unsigned char>(w >> 8);
    chunk[used++] = static_cast<unsigned char>(w >> 16);
    chunk[used++] = static_cast<unsigned char>(w >> 24);
  };
  for (std::uint32_t i = 0; i < n && !stream.fail(); i += 2) {
    const auto w0 = static_cast<std::uint32_t>(d[i]);
    const auto w1 = static_cast<std::uint32_t>(d[i + 1]);
    // Low bytes stay in place: 0xA01, 0xB02 goes out as 0xB01, 0xA02.
    put((w1 & ~0xFFu) | (w0 & 0xFFu));
    put((w0 & ~0xFFu) | (w1 & 0xFFu));
    // Each pass adds 8 bytes, so the chunk fills exactly after 512 pairs.
    if (used == sizeof chunk) {
      stream.write(reinterpret_cast<const char*>(chunk), static_cast<std::streamsize>(used));
      used = 0;
    }
  }
  if (used != 0) stream.write(reinterpret_cast<const char*>(chunk), static_cast<std::streamsize>(used));
  return stream.fail() ? -1 : 0;
}

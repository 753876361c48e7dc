#include <nalto/RawHwData.h>

#include <algorithm>
#include <cstring>
#include <ostream>

#include "DataFileLineWriter.h"
#include "DataFiles.h"

using namespace nalto;

RawHwData::RawHwData(std::int32_t capacity)
    : m_nCapacity(static_cast<std::uint32_t>(std::max(capacity, 0))),
      m_pBuffer(new std::int32_t[m_nCapacity]()) {
  SetDataPtr(m_pBuffer.get());
}

RawHwData::~RawHwData() = default;

std::uint32_t RawHwData::GetType() { return DATATYPE_RAWHWDATA; }
const char* RawHwData::GetName() { return "RawHwData"; }
const char* RawHwData::GetShortName() { return "Raw"; }
std::int32_t RawHwData::GetFormatVersion() { return 1; }
bool RawHwData::CheckTestPattern() { return true; }
std::int32_t RawHwData::GetElementSize() { return sizeof(std::int32_t); }
std::uint32_t RawHwData::GetCapacity() { return m_nCapacity; }

void RawHwData::SetChannelPositions(std::int32_t first, std::int32_t second) {
  m_nFirstChannel.store(first, std::memory_order_relaxed);
  m_nSecondChannel.store(second, std::memory_order_relaxed);
}

std::int32_t RawHwData::ChannelSample(std::int32_t index, std::int32_t position) {
  const std::int64_t word = 2 * static_cast<std::int64_t>(index) + position;
  if (index < 0 || word < 0 || word >= static_cast<std::int64_t>(GetSize())) return 0;
  return m_pBuffer[static_cast<std::size_t>(word)] >> 8;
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
  const std::uint32_t n = std::min(count, m_nCapacity);
  if (n != 0) std::memcpy(data, words, static_cast<std::size_t>(n) * sizeof(std::int32_t));
  UnlockWithSize(DATASTATE_UNCHANGED, n);
  return static_cast<std::int32_t>(n);
}

std::int32_t RawHwData::ReadText(std::istream& stream) {
  return ReadTextNumbers<std::uint32_t, std::int32_t>(*this, stream);
}

std::int32_t RawHwData::WriteText(std::ostream& stream) {
  DataFileLineWriter lines(stream);
  const std::uint32_t n = GetSize();
  for (std::uint32_t i = 0; i < n; ++i) lines.HexComma(static_cast<std::uint32_t>(m_pBuffer[i]));
  return lines.Finish();
}

std::int32_t RawHwData::ReadBinary(std::istream& stream) { return ReadBinaryFile(*this, stream); }

std::int32_t RawHwData::WriteBinary(std::ostream& stream) {
  std::uint32_t n = GetSize();
  if (n % 2 != 0) {
    --n;
    SetSize(n);
  }
  if (GetFirstChannelPos() == 0) {
    return WriteBinaryFile(*this, stream, m_pBuffer.get(), n, sizeof(std::int32_t));
  }
  if (WriteHeader(stream, 0) != 0) return -1;
  // Pairs with the laser word second: exchange the words' upper 24 bits.
  unsigned char chunk[4096];
  std::size_t used = 0;
  auto put = [&](std::uint32_t w) {
    chunk[used++] = static_cast<unsigned char>(w);
    chunk[used++] = static_cast<unsigned char>(w >> 8);
    chunk[used++] = static_cast<unsigned char>(w >> 16);
    chunk[used++] = static_cast<unsigned char>(w >> 24);
  };
  for (std::uint32_t i = 0; i < n && !stream.fail(); i += 2) {
    const auto w0 = static_cast<std::uint32_t>(m_pBuffer[i]);
    const auto w1 = static_cast<std::uint32_t>(m_pBuffer[i + 1]);
    put((w1 & ~0xFFu) | (w0 & 0xFFu));
    put((w0 & ~0xFFu) | (w1 & 0xFFu));
    if (used == sizeof chunk) {
      stream.write(reinterpret_cast<const char*>(chunk), static_cast<std::streamsize>(used));
      used = 0;
    }
  }
  if (used != 0) stream.write(reinterpret_cast<const char*>(chunk), static_cast<std::streamsize>(used));
  return stream.fail() ? -1 : 0;
}

std::int32_t RawHwData::ReadGrams(std::istream&) { return -1; }

std::int32_t RawHwData::WriteGrams(std::ostream& stream) {
  DataFileLineWriter lines(stream);
  const std::uint32_t n = GetSize();
  lines.GramsHeader(n, 0.0, static_cast<double>(n) - 1.0, 1, 1, 4);
  for (std::uint32_t i = 0; i < n; ++i) lines.UInt(static_cast<std::uint32_t>(m_pBuffer[i]));
  return lines.Finish();
}

/*
 * Gathers stream bytes until a header and both its pieces are complete, hands each such frame on,
 * and keeps the remainder for the next Feed.
 */
#include "SimFrameParser.h"

namespace nalto {

bool SimFrameParser::Feed(const std::uint8_t* data, std::size_t size, const FrameFn& fn) {
  if (m_bBroken) return false;
  m_Buffer.insert(m_Buffer.end(), data, data + size);
  std::size_t at = 0;
  while (m_Buffer.size() - at >= NetFrameHeader::kSize) {
    const NetFrameHeader h = NetFrameHeader::Decode(m_Buffer.data() + at);
    // Tested before waiting for the pieces, so that an oversize length does not make the buffer
    // grow to match.
    if (h.firstLength > m_nMaxPiece || h.secondLength > m_nMaxPiece) {
      m_bBroken = true;
      m_Buffer.clear();
      return false;
    }
    const std::size_t total = NetFrameHeader::kSize + std::size_t(h.firstLength) + h.secondLength;
    if (m_Buffer.size() - at < total) break;
    fn(h, m_Buffer.data() + at, total);
    at += total;
  }
  m_Buffer.erase(m_Buffer.begin(), m_Buffer.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

}  // namespace nalto

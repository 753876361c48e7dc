#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "NetFrame.h"

namespace nalto {

// Cuts the byte stream of a network or serial link into frames.
class SimFrameParser {
 public:
  using FrameFn =
      std::function<void(const NetFrameHeader& header, const std::uint8_t* frame, std::size_t size)>;

  // Pieces longer than maxPiece make the stream unusable.
  explicit SimFrameParser(std::uint32_t maxPiece) : m_nMaxPiece(maxPiece) {}

  // Adds bytes; calls `fn` with every completed frame (header, the whole
  // frame's bytes). false once a header announced an oversize piece: the
  // rest of the stream is not read.
  bool Feed(const std::uint8_t* data, std::size_t size, const FrameFn& fn);
  void Reset() {
    m_Buffer.clear();
    m_bBroken = false;
  }
  bool Broken() const { return m_bBroken; }

 private:
  std::uint32_t m_nMaxPiece;
  std::vector<std::uint8_t> m_Buffer;
  bool m_bBroken = false;
};

}  // namespace nalto

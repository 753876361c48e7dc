#pragma once
#include <cstdint>
#include <cstring>
#include <memory>

#include <nalto/DataTypes.h>

// Element buffer framed by one guard slot before the first element and one
// after the last allocated element. Each slot is one element wide and holds
// DATA_GUARD_WORD in its first four bytes, so that writes just outside the
// elements can be detected when the buffer is checked (at the owner's
// destruction). The elements start zeroed.
namespace nalto {

template <class E>
class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::uint32_t capacity)
      : m_nCapacity(capacity), m_pSlots(new E[static_cast<std::size_t>(capacity) + 2]()) {
    std::memcpy(&m_pSlots[0], &DATA_GUARD_WORD, sizeof DATA_GUARD_WORD);
    std::memcpy(&m_pSlots[static_cast<std::size_t>(capacity) + 1], &DATA_GUARD_WORD,
                sizeof DATA_GUARD_WORD);
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  E* Data() { return m_pSlots.get() + 1; }
  std::uint32_t Capacity() const { return m_nCapacity; }

  bool StartIntact() const { return Intact(0); }
  bool EndIntact() const { return Intact(static_cast<std::size_t>(m_nCapacity) + 1); }


 private:
  static_assert(sizeof(E) >= sizeof(std::uint32_t), "a guard slot holds a 32-bit guard word");

  bool Intact(std::size_t slot) const {
    std::uint32_t word;
    std::memcpy(&word, &m_pSlots[slot], sizeof word);
    return word == DATA_GUARD_WORD;
  }

  const std::uint32_t m_nCapacity;
  const std::unique_ptr<E[]> m_pSlots;
};

}  // namespace nalto

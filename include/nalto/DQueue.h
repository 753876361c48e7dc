#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include <nalto/NaltoExport.h>
#include <nalto/TaskCodes.h>

// Unbounded thread-safe FIFO of pointer-sized values. The queue never owns
// what it holds: neither Flush nor the destructor releases entries. Any
// thread may post; posting never blocks on the reader.
class NALTO_API DQueue {
 public:
  explicit DQueue(std::int32_t nominalSize = 8);
  ~DQueue();
  DQueue(const DQueue&) = delete;
  DQueue& operator=(const DQueue&) = delete;

  // Appends at the back and signals the reader; returns Q_NO_ERR.
  std::uint8_t Post(void* entry);
  // Option bit Q_POST_FRONT inserts at the front; other bits are ignored.
  std::uint8_t PostOpt(void* entry, std::uint8_t option);
  // Appends entries[0 .. n-1] at the back, in that order, under one lock,
  // and then wakes the waiting readers once: a reader woken by the first
  // finds all of them there, instead of being woken (and taking the
  // poster's CPU) once per entry. Returns Q_NO_ERR.
  std::uint8_t PostMany(void* const* entries, std::size_t n);
  // Non-blocking take: the oldest entry with Q_NO_ERR, or null with Q_EMPTY.
  void* Accept(std::uint8_t* result);
  // Blocking take; timeout 0 waits without limit. Null with Q_TIMEOUT on timeout.
  void* Pend(std::uint32_t timeoutMs, std::uint8_t* result);
  // Waits up to timeoutMs (at least 1) until the queue holds more than
  // `count` entries, without taking any: true when it does. Meant for the
  // queue's one reader, which alone takes entries, so that the entries it
  // has seen stay put.
  bool WaitForMore(std::size_t count, std::uint32_t timeoutMs);
  // True when match(entry) holds for an entry in the queue. For the reader,
  // for the same reason; match must not touch the queue.
  bool AnyEntry(bool (*match)(const void* entry)) const;
  // Discards every entry (without releasing it); returns Q_NO_ERR.
  std::uint8_t Flush();

  std::int32_t GetNominalSize() const { return m_lSize; }
  std::size_t GetCount() const;

 private:
  bool TakeLocked(void** entry);
  void GrowLocked();

  std::int32_t m_lSize;
  // Ring buffer: storage grows by doubling and is never shrunk, so a queue
  // in steady use does not allocate.
  std::vector<void*> m_Items;
  std::size_t m_nHead = 0;
  std::size_t m_nCount = 0;
  mutable std::mutex m_Lock;
  // Readers blocked in Pend wait here on m_Lock; m_nWaiters counts them so
  // that a post without a waiting reader does no wake-up at all.
  std::condition_variable m_Ready;
  std::uint32_t m_nWaiters = 0;
  // Posts that have stored their entry but may still be waking a reader
  // after leaving the lock. The destructor waits for them, so that a reader
  // may delete the queue as soon as it has its entry.
  std::atomic<std::uint32_t> m_nWaking{0};
};

#include <nalto/DQueue.h>

#include <chrono>
#include <thread>

DQueue::DQueue(std::int32_t nominalSize) : m_lSize(nominalSize) {
  m_Items.resize(nominalSize > 0 && nominalSize < 4096 ? static_cast<std::size_t>(nominalSize) : 8);
}

DQueue::~DQueue() {
  // A post that handed its entry to a reader may still be signalling the
  // reader; the queue stays until it is done.
  while (m_nWaking.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void DQueue::GrowLocked() {
  std::vector<void*> bigger(m_Items.size() * 2);
  for (std::size_t i = 0; i < m_nCount; ++i) bigger[i] = m_Items[(m_nHead + i) % m_Items.size()];
  m_Items.swap(bigger);
  m_nHead = 0;
}

std::uint8_t DQueue::Post(void* entry) { return PostOpt(entry, 0); }

std::uint8_t DQueue::PostOpt(void* entry, std::uint8_t option) {
  // A waiting reader is woken after the lock is left: woken inside it, the
  // reader would run only to block on the lock the poster still holds, and
  // take a second trip through the scheduler. The wake-up is counted before
  // the entry becomes visible, so a reader that takes the entry and deletes
  // the queue at once (a reply queue on a caller's stack) waits in the
  // destructor until the poster is done with the queue.
  bool wake;
  {
    std::lock_guard<std::mutex> g(m_Lock);
    if (m_nCount == m_Items.size()) GrowLocked();
    if (option & Q_POST_FRONT) {
      m_nHead = (m_nHead + m_Items.size() - 1) % m_Items.size();
      m_Items[m_nHead] = entry;
    } else {
      m_Items[(m_nHead + m_nCount) % m_Items.size()] = entry;
    }
    ++m_nCount;
    wake = m_nWaiters != 0;
    if (wake) m_nWaking.fetch_add(1, std::memory_order_relaxed);
  }
  if (wake) {
    m_Ready.notify_one();
    m_nWaking.fetch_sub(1, std::memory_order_release);
  }
  return Q_NO_ERR;
}

std::uint8_t DQueue::PostMany(void* const* entries, std::size_t n) {
  if (n == 0) return Q_NO_ERR;
  std::uint32_t waiters;
  {
    std::lock_guard<std::mutex> g(m_Lock);
    while (m_Items.size() - m_nCount < n) GrowLocked();
    for (std::size_t i = 0; i < n; ++i) m_Items[(m_nHead + m_nCount + i) % m_Items.size()] = entries[i];
    m_nCount += n;
    waiters = m_nWaiters;
    if (waiters != 0) m_nWaking.fetch_add(1, std::memory_order_relaxed);
  }
  if (waiters != 0) {
    // As many readers as there are entries may have one each.
    if (n == 1 || waiters == 1)
      m_Ready.notify_one();
    else
      m_Ready.notify_all();
    m_nWaking.fetch_sub(1, std::memory_order_release);
  }
  return Q_NO_ERR;
}

bool DQueue::TakeLocked(void** entry) {
  if (m_nCount == 0) return false;
  *entry = m_Items[m_nHead];
  m_Items[m_nHead] = nullptr;
  m_nHead = (m_nHead + 1) % m_Items.size();
  --m_nCount;
  return true;
}

void* DQueue::Accept(std::uint8_t* result) {
  void* entry = nullptr;
  bool got;
  {
    std::lock_guard<std::mutex> g(m_Lock);
    got = TakeLocked(&entry);
  }
  if (result) *result = got ? Q_NO_ERR : Q_EMPTY;
  return entry;
}

void* DQueue::Pend(std::uint32_t timeoutMs, std::uint8_t* result) {
  void* entry = nullptr;
  std::unique_lock<std::mutex> g(m_Lock);
  if (!TakeLocked(&entry)) {
    const auto ready = [this] { return m_nCount != 0; };
    ++m_nWaiters;
    if (timeoutMs == 0) {
      m_Ready.wait(g, ready);
    } else {
      m_Ready.wait_until(g, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs), ready);
    }
    --m_nWaiters;
    if (!TakeLocked(&entry)) {
      if (result) *result = Q_TIMEOUT;
      return nullptr;
    }
  }
  if (result) *result = Q_NO_ERR;
  return entry;
}

bool DQueue::WaitForMore(std::size_t count, std::uint32_t timeoutMs) {
  std::unique_lock<std::mutex> g(m_Lock);
  if (m_nCount > count) return true;
  ++m_nWaiters;
  const bool ready = m_Ready.wait_for(g, std::chrono::milliseconds(timeoutMs ? timeoutMs : 1),
                                      [this, count] { return m_nCount > count; });
  --m_nWaiters;
  return ready;
}

bool DQueue::AnyEntry(bool (*match)(const void* entry)) const {
  std::lock_guard<std::mutex> g(m_Lock);
  for (std::size_t i = 0; i < m_nCount; ++i)
    if (match(m_Items[(m_nHead + i) % m_Items.size()])) return true;
  return false;
}

std::uint8_t DQueue::Flush() {
  std::lock_guard<std::mutex> g(m_Lock);
  for (auto& e : m_Items) e = nullptr;
  m_nHead = 0;
  m_nCount = 0;
  return Q_NO_ERR;
}

std::size_t DQueue::GetCount() const {
  std::lock_guard<std::mutex> g(m_Lock);
  return m_nCount;
}

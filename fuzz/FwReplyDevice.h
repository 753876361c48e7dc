#pragma once
// A transport whose replies are the fuzzer's bytes: every message written is
// answered by the next reply of the list (none left: the read fails). A
// bounded read takes at most its size; a read-all refuses a reply larger
// than its capacity and leaves it waiting, as a real transport does.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "FtirDeviceIf.h"
#include "FuzzSupport.h"

namespace nalto::fuzz {

class FwReplyDevice : public FtirDeviceIf {
 public:
  void Add(const std::uint8_t* data, std::size_t size) { m_replies.emplace_back(data, data + size); }
  void Clear() { m_replies.clear(); }
  void SetDeviceParam(const void*) override {}
  std::int32_t Open() override { return 0; }
  std::int32_t Close() override { return 0; }
  bool IsOpen() override { return true; }
  std::int32_t GetConnState() override { return CONN_GOOD; }
  std::int32_t Read(std::uint8_t* buffer, std::uint32_t size, std::uint32_t* received) override {
    if (m_replies.empty()) return -1;
    const std::vector<std::uint8_t> r = std::move(m_replies.front());
    m_replies.pop_front();
    const std::uint32_t n = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(r.size()));
    if (n > 0) std::memcpy(buffer, r.data(), n);
    *received = n;
    return 0;
  }
  std::int32_t ReadAll(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* received) override {
    if (m_replies.empty() || m_replies.front().size() > capacity) return -1;
    return Read(buffer, capacity, received);
  }
  std::int32_t Write(const std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t) override {
    return 0;
  }
  std::int32_t Write(const std::uint8_t*, std::uint32_t length, std::uint32_t* written) override {
    *written = length;
    return 0;
  }
  std::uint32_t GetMaxMessageSize() override { return 1u << 20; }
  std::int32_t GetCommType() override { return 2; }

 private:
  std::deque<std::vector<std::uint8_t>> m_replies;
};

// Splits the input into replies: each a 16-bit little-endian length and
// that many bytes (cut short at the end of the input).
inline void AddReplies(FwReplyDevice& dev, FuzzInput& in) {
  while (in.RestSize() > 0) {
    const std::size_t n = std::min<std::size_t>(in.U16(), in.RestSize());
    dev.Add(in.Rest(), n);
    for (std::size_t i = 0; i < n; ++i) in.Byte();
  }
}

}  // namespace nalto::fuzz

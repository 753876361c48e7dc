#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "FtirDeviceIf.h"

namespace linktest {

using Bytes = std::vector<std::uint8_t>;

// A command block of the instrument protocol (16 bytes, or 48 for the
// extended commands).
inline Bytes Command(std::uint8_t code, std::size_t size = 16) {
  Bytes b(size, 0);
  b[0] = code;
  if (code == 0x01) {  // connect: host command version 1.42
    b[4] = 0x01;
    b[5] = 0x2A;
  }
  return b;
}

// One write-then-read exchange under the exchange lock, as the collector
// does it. Returns the read's result; the reply goes to *reply.
inline int Exchange(nalto::FtirDeviceIf& d, const Bytes& cmd, std::uint32_t readSize, Bytes* reply,
                    bool readAll = false) {
  std::lock_guard<nalto::FtirDeviceIf> lock(d);
  std::uint32_t written = 0;
  if (d.Write(cmd.data(), static_cast<std::uint32_t>(cmd.size()), &written) != 0) return -100;
  Bytes buf(readSize);
  std::uint32_t got = 0;
  int r = readAll ? d.ReadAll(buf.data(), readSize, &got) : d.Read(buf.data(), readSize, &got);
  buf.resize(r == 0 ? got : 0);
  if (reply) *reply = buf;
  return r;
}

inline std::int64_t MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace linktest

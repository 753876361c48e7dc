// The serial link's frame reader (the host side of a serial instrument):
// any bytes from the line. Every receive ends within the line's read
// time-out, fills no more than its buffers, and reports a length only when
// it succeeds.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "BtCom.h"
#include "SerialPort.h"

namespace {

struct Line {
  nalto::PtyMaster master;
  nalto::BtCom* com = nullptr;
  Line() {
    if (!master.Open()) std::abort();
    nalto::SerialTimings t;
    t.statusStart = std::chrono::milliseconds(1000000);  // no loss rules
    t.heartbeatPeriod = std::chrono::milliseconds(1000000);
    t.readBase = std::chrono::milliseconds(2);
    t.readPerByte = std::chrono::microseconds(1);
    t.openSettle = std::chrono::milliseconds(0);
    t.readPoll = std::chrono::milliseconds(1);
    com = new nalto::BtCom(t);
    if (!com->OpenPort(master.SlavePath(), 115200)) std::abort();
  }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Line line;
  if (size > 4096) return 0;
  // A request first (it drops what an earlier input left on the line), then
  // the input as the instrument's answer, and an empty frame behind it so
  // that a reader waiting for a header always gets one.
  const std::uint8_t cmd[16] = {0x01};
  Check(line.com->SendMsg(cmd, sizeof cmd, nullptr, 0) == 0);
  std::uint8_t sink[256];
  while (line.master.Read(sink, sizeof sink, nullptr, 0) > 0) {
  }
  std::vector<std::uint8_t> bytes(data, data + size);
  const std::uint8_t empty[16] = {0xB7, 1};
  bytes.insert(bytes.end(), empty, empty + sizeof empty);
  Check(line.master.Write(bytes.data(), bytes.size(), nullptr, 1000) == static_cast<long>(bytes.size()));
  std::uint8_t first[64 + 8], second[32 + 8];
  std::uint32_t n1 = 64, n2 = 32;
  first[64] = second[32] = 0x5A;
  const std::int32_t r = line.com->GetMsg(first, &n1, second, &n2);
  Check(first[64] == 0x5A && second[32] == 0x5A);  // nothing past the buffers
  if (r == 0) {
    Check(n1 <= 64 && n2 <= 32);
  } else {
    Check(r == -1 && n1 == 0 && n2 == 0);
  }
  return 0;
}

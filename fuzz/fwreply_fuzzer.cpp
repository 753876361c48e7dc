// Reply blocks of the firmware protocol: the first input byte picks a
// command, the rest is the firmware's reply. Whatever the reply, nothing is
// read past what arrived, nothing is written past the caller's buffers
// (each exactly its stated size), and the lengths handed back fit them.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzSupport.h"
#include "FirmwareProtocol.h"
#include "FwReplyDevice.h"
#include <nalto/KeyIds.h>

using namespace nalto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::uint8_t which = in.Byte();
  const std::uint8_t room = in.Byte();
  // One protocol object for the run (its buffers are large); the replies
  // are refilled for every input.
  static fuzz::FwReplyDevice dev;
  static FirmwareProtocol proto(&dev);
  dev.Clear();
  dev.Add(in.Rest(), in.RestSize());
  std::vector<std::uint8_t> buf(room);
  std::int32_t len = room;
  std::uint32_t u = 0, v = 0;
  std::int32_t s = 0;
  switch (which % 12) {
    case 0: {
      std::uint16_t ver, flags;
      proto.SendConnectCmd(&ver, &flags);
      break;
    }
    case 1: {
      FwScanHeader h;
      proto.GetNextScan(which & 0x80 ? 0x0129 : 0x012A, &h);
      break;
    }
    case 2: {
      FwObjectInfo info;
      proto.GetDataObjInfo(0x1, which & 0x80, &info);
      break;
    }
    case 3:
      proto.GetAsyncCmdStatus(1, &s);
      break;
    case 4:
      proto.SendAsyncRequest("/fpga/regs/getb", buf.data(), 0, &u);
      break;
    case 5: {
      const std::int32_t r = proto.GetAsyncResponse(1, &u, &s, buf.data(), &len);
      if (r == 0 && (len < 0 || len > room)) std::abort();
      break;
    }
    case 6: {
      FwBatteryWords w;
      proto.GetBatStatus(&w);
      break;
    }
    case 7:
    case 8: {
      static const std::uint32_t keys[] = {MKEY_GEN_RES, MKEY_HW_PATH_LEN_ADJUST, MKEY_IR_SHIFT_RATIO,
                                           SYSKEY_DISPLAY_NAME, 0x0007};
      const std::int32_t r = proto.GetHwVal(keys[which % 5], buf.data(), &len);
      if (r == 0 && (len <= 0 || len > room)) std::abort();
      break;
    }
    case 9: {
      const std::int32_t r = proto.GetNvMemVal(1, buf.data(), &len);
      if (r == 0 && (len < 0 || len > room)) std::abort();
      break;
    }
    case 10: {
      const std::uint8_t payload[4] = {};
      const std::int32_t r = proto.SendMsg(0x50, payload, 4, buf.data(), &len);
      if (r == 0 && (len < 0 || len > room)) std::abort();
      break;
    }
    default:
      proto.GetDataTypes(&u, &v);
      proto.SendMsgData(0x10, buf.data(), 0);
      break;
  }
  return 0;
}

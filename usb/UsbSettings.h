#pragma once
#include <cstdint>
#include <string>

namespace nalto {

// Where the USB library looks for instruments. Every default lives here.
struct UsbSettings {
  // Instruments on the generic driver: vendor and product ID, and the class
  // of their vendor-specific interface.
  std::uint16_t vendorId = 0x1A2B;
  std::uint16_t productId = 0x0201;
  std::uint8_t interfaceClass = 0xFF;
  // Control-code driver: device nodes <prefix>0 .. <prefix>9.
  std::string controlDevicePrefix = "/dev/J6-FTIR-";
  // Bulk-pipe driver: one directory per device under this folder, holding
  // the pipe files PIPE00 .. PIPE05.
  std::string bulkPipeRoot = "/dev/naltobulk";
  // Machine-wide table of the bulk-pipe devices in use.
  std::string deviceTableName = "NaltoWire64SharedData";
};

}  // namespace nalto

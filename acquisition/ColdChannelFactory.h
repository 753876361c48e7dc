#pragma once
#include <cstdint>
#include <functional>

#include "CollectorTimings.h"
#include "NetTimings.h"
#include "SerialTimings.h"

namespace nalto {

class DataCollector;

class FtirDeviceIf;

// Makes the firmware collector of the instrument channels (1 and 201 USB,
// 2 network, 3 serial/Bluetooth): the channel's transport, given the
// application's device parameter, owned by a new ColdDataCollector.
class ColdChannelFactory {
 public:
  // Makes a transport for a channel, or null when there is none.
  using TransportMaker = std::function<FtirDeviceIf*(std::int32_t commType, const void* param)>;

  // The collector for `commType`, or null when the channel has no transport
  // in this build (or the transport could not be made).
  static DataCollector* CreateCollector(std::int32_t commType, const void* param);
  // The transport for `commType` (null: none), already given `param`.
  static FtirDeviceIf* CreateTransport(std::int32_t commType, const void* param);

  // Test hooks: a maker that replaces the built-in transports, and the
  // timings of the collectors and links made from now on. Reset restores
  // them all.
  static void SetTransportMaker(TransportMaker maker);
  static void SetTimings(const CollectorTimings& timings);
  // The clock rules of the network and serial links made from now on.
  static void SetLinkTimings(const NetTimings& net, const SerialTimings& serial);
  static void Reset();
};

}  // namespace nalto

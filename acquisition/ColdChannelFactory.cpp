/*
 * Builds the collector for an instrument channel in two steps: first a transport, then a
 * ColdDataCollector that takes ownership of it. The maker and the timings live in one shared state
 * behind a mutex; the creating functions copy what they need under the lock and work outside it.
 * Settings must therefore be in place before the object they are meant for is made.
 */
#include "ColdChannelFactory.h"

#include <mutex>
#include <new>

#include "ColdDataCollector.h"
#include "ColdFtirBtIf.h"
#include "ColdFtirDevice.h"
#include "ColdFtirNetIf.h"
#include "FtirDeviceIf.h"

namespace nalto {

namespace {

struct FactoryState {
  std::mutex lock;
  ColdChannelFactory::TransportMaker maker;
  CollectorTimings timings;
  NetTimings net;
  SerialTimings serial;
};

FactoryState& State() {
  // A local static is built on first use, so the state exists even for a call made during static
  // initialisation.
  static FactoryState state;
  return state;
}

// The transports built into the library, by channel.
FtirDeviceIf* BuiltInTransport(std::int32_t commType) {
  NetTimings net;
  SerialTimings serial;
  {
    std::lock_guard<std::mutex> g(State().lock);
    net = State().net;
    serial = State().serial;
  }
  switch (commType) {
    case 1:
    case 201:
      return new (std::nothrow) ColdFtirDevice(commType);
    case 2:
      return new (std::nothrow) ColdFtirNetIf(net);
    case 3:
      return new (std::nothrow) ColdFtirBtIf(serial);
    default:
      return nullptr;
  }
}

}  // namespace

FtirDeviceIf* ColdChannelFactory::CreateTransport(std::int32_t commType, const void* param) {
  TransportMaker maker;
  {
    std::lock_guard<std::mutex> g(State().lock);
    // The maker is copied so that it runs with the lock free; one that calls back into this
    // factory would otherwise block on the non-recursive mutex.
    maker = State().maker;
  }
  FtirDeviceIf* device = maker ? maker(commType, param) : BuiltInTransport(commType);
  if (device) device->SetDeviceParam(param);
  return device;
}

DataCollector* ColdChannelFactory::CreateCollector(std::int32_t commType, const void* param) {
  FtirDeviceIf* device = CreateTransport(commType, param);
  if (!device) return nullptr;
  CollectorTimings timings;
  {
    std::lock_guard<std::mutex> g(State().lock);
    timings = State().timings;
  }
  auto* collector = new (std::nothrow) ColdDataCollector(device, timings);
  // Without a collector nothing owns the transport yet, so it is deleted here.
  if (!collector) delete device;
  return collector;
}

void ColdChannelFactory::SetTransportMaker(TransportMaker maker) {
  std::lock_guard<std::mutex> g(State().lock);
  State().maker = std::move(maker);
}

void ColdChannelFactory::SetTimings(const CollectorTimings& timings) {
  std::lock_guard<std::mutex> g(State().lock);
  State().timings = timings;
}

void ColdChannelFactory::SetLinkTimings(const NetTimings& net, const SerialTimings& serial) {
  std::lock_guard<std::mutex> g(State().lock);
  // Both are set under one lock, so BuiltInTransport cannot pair a new net with an old serial.
  State().net = net;
  State().serial = serial;
}

void ColdChannelFactory::Reset() {
  std::lock_guard<std::mutex> g(State().lock);
  State().maker = nullptr;
  State().timings = CollectorTimings();
  State().net = NetTimings();
  State().serial = SerialTimings();
}

}  // namespace nalto

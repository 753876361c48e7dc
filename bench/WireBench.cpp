// Scans per second and latency of the network channel's firmware objects
// over loopback TCP and over a pseudo-terminal, beside the same simulator
// reached in process: an instrument object collects single beams from the
// firmware simulator's network profile. Latency: from the moment the
// simulator makes a scan (the host's scan poll) to the delivery of that
// scan's single beam to the application.
//   nalto_wire_bench [scans]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nalto/SBeam.h>
#include <nalto/mKeplo.h>

#include "ColdChannelFactory.h"
#include "FirmwareSim.h"
#include "NetAddress.h"
#include "SimPtyServer.h"
#include "SimTcpServer.h"
#include "SimTransport.h"

using namespace nalto;
using Clock = std::chrono::steady_clock;

namespace {

// Guards g_delivered: OnData appends to it while Run polls its size.
std::mutex g_mu;
std::vector<Clock::time_point> g_delivered;

// Stamps the arrival of a single beam. The object comes as an integer that carries its pointer,
// and it is released whether or not it was counted, so objects of other types do not pile up.
void OnData(std::uint32_t, std::intptr_t object) {
  auto* obj = reinterpret_cast<GenericData*>(object);
  if (obj->GetType() == DATATYPE_SBEAM && obj->GetSubType() == SUBTYPE_SINGLET) {
    std::lock_guard<std::mutex> g(g_mu);
    g_delivered.push_back(Clock::now());
  }
  obj->Release();
}

// The latencies stay 0 when no delivery could be matched to a scan.
struct Result {
  double scansPerSecond = 0, latencyMedianMs = 0, latencyP90Ms = 0;
};

// Collects `scans` single beams; `connect` connects the instrument object.
template <class ConnectFn>
Result Run(FirmwareSim& sim, int scans, ConnectFn connect) {
  {
    // The list is shared by all runs, so leftovers of the run before would meet the scan count at
    // once. The block gives the lock back before the collection starts, since OnData needs it.
    std::lock_guard<std::mutex> g(g_mu);
    g_delivered.clear();
  }
  // Written by the watch thread alone and read after its join, so it needs no lock.
  std::vector<Clock::time_point> made;
  std::atomic<bool> stop{false};
  std::thread watch([&] {
    std::uint32_t seen = sim.ScansProduced();
    while (!stop) {
      const std::uint32_t n = sim.ScansProduced();
      // One entry per scan even if several were made between two polls: seen 5 and n 7 add two
      // entries. The poll interval below limits how exact these times are.
      while (seen < n) {
        made.push_back(Clock::now());
        ++seen;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  Result r;
  {
    // The inner block destroys the instrument object before Run returns, so main stops its server
    // only after the client is gone.
    mKeplo k;
    if (connect(k) != 0) {
      std::fprintf(stderr, "connect failed\n");
      std::exit(1);
    }
    k.SetIgramCoaddCount(4);
    k.RegisterDataNotifications(DATATYPE_SBEAM, SUBTYPE_SINGLET, &OnData);
    k.ApplyNotificationChanges();
    k.StartNewCollect(DmCollect_Background);
    // Taken before the start command, so the rate includes the time to the first scan.
    const auto start = Clock::now();
    k.StartContinuousData();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard<std::mutex> g(g_mu);
      if (static_cast<int>(g_delivered.size()) >= scans) break;
    }
    const auto end = Clock::now();
    k.StopContinuousData();
    stop = true;
    watch.join();
    std::vector<double> lat;
    {
      std::lock_guard<std::mutex> g(g_mu);
      // Each delivery belongs to the last scan made before it (the paced
      // runs leave the chain idle between scans).
      for (const auto& d : g_delivered) {
        // The first scan later than the delivery; the one before it is the match. With scans at 0,
        // 100 and 200 ms, a delivery at 107 ms finds 200, steps back to 100 and counts 7 ms. A
        // delivery before the first scan has no match and is skipped.
        auto it = std::upper_bound(made.begin(), made.end(), d);
        if (it == made.begin()) continue;
        lat.push_back(std::chrono::duration<double, std::milli>(d - *(it - 1)).count());
      }
      r.scansPerSecond = g_delivered.size() / std::chrono::duration<double>(end - start).count();
    }
    std::sort(lat.begin(), lat.end());
    if (!lat.empty()) {
      // With 20 sorted values these are the entries at index 10 and 18; the integer division keeps
      // both below the size.
      r.latencyMedianMs = lat[lat.size() / 2];
      r.latencyP90Ms = lat[lat.size() * 9 / 10];
    }
  }
  return r;
}

FirmwareSimConfig Config(std::uint32_t intervalMs) {
  FirmwareSimConfig cfg;
  cfg.profile = FirmwareSimConfig::Profile::Network;
  cfg.scanIntervalMs = intervalMs;
  return cfg;
}

// Takes the rate from the unpaced run and the latencies from the paced one, where no queue of
// scans adds to them.
void Print(const char* name, const Result& fast, const Result& paced) {
  std::printf(
      "%-12s %8.1f scans/s (as fast as it goes)   latency median %7.2f ms   p90 %7.2f ms (a scan every 100 "
      "ms)\n",
      name, fast.scansPerSecond, paced.latencyMedianMs, paced.latencyP90Ms);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number gives 0 and so becomes 8; the paced runs take half the count, at least
  // 4.
  const int scans = argc > 1 ? std::max(8, std::atoi(argv[1])) : 40;
  CollectorTimings timings;  // the collector's own rules
  ColdChannelFactory::SetTimings(timings);
  Result fast, paced;
  for (std::uint32_t interval : {0u, 100u}) {
    auto sim = std::make_shared<FirmwareSim>(Config(interval));
    ColdChannelFactory::SetTransportMaker(
        [sim](std::int32_t, const void*) -> FtirDeviceIf* { return new SimTransport(sim, 2); });
    (interval ? paced : fast) =
        Run(*sim, interval ? scans / 2 : scans, [](mKeplo& k) { return k.Connect(CommType_Network); });
    // Takes the in-process transport out again, so that the runs below use their own channels.
    ColdChannelFactory::SetTransportMaker(nullptr);
  }
  Print("in-process", fast, paced);
  for (std::uint32_t interval : {0u, 100u}) {
    FirmwareSim sim(Config(interval));
    SimTcpServer server(sim);
    // Port 0 lets the system pick a free port, which the address below then asks for.
    if (server.Start(0) < 0) return 1;
    const std::u16string address = Utf8ToUtf16("127.0.0.1:" + std::to_string(server.Port()));
    (interval ? paced : fast) = Run(sim, interval ? scans / 2 : scans,
                                    [&](mKeplo& k) { return k.Connect(CommType_Network, address.c_str()); });
    server.Stop();
  }
  Print("tcp", fast, paced);
  for (std::uint32_t interval : {0u, 100u}) {
    FirmwareSim sim(Config(interval));
    SimPtyServer server(sim);
    const std::string path = server.Start();
    if (path.empty()) return 1;
    (interval ? paced : fast) = Run(sim, interval ? scans / 2 : scans,
                                    [&](mKeplo& k) { return k.Connect(CommType_Serial, path.c_str()); });
    server.Stop();
  }
  Print("pty", fast, paced);
  ColdChannelFactory::Reset();
  return 0;
}
